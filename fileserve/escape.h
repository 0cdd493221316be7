#ifndef VESKARA_FILESERVE_ESCAPE_H_
#define VESKARA_FILESERVE_ESCAPE_H_

#include <string>
#include <string_view>

// Escaping of the names that listings and redirects write into HTML and into
// links. Each escape replaces single bytes by a table, so it runs in one pass
// and copies the bytes it keeps in runs.
namespace fileserve {

// Replaces & < > " ' by character references; every other byte, valid UTF-8
// or not, is copied. EscapeHtml("it's") gives "it&#39;s".
std::string EscapeHtml(std::string_view text);
// The same, appended to `out`.
void AppendEscapedHtml(std::string& out, std::string_view text);

// Percent-encodes a path for use in a link (RFC 3986 section 3.3): every byte
// other than letters, digits and -._~$&+,/:;=@ becomes %XX in upper-case hex.
// A lone "*" stays as it is, and a result whose first segment holds ":" gets
// "./" in front so that it is not read as a scheme.
// EscapeLinkPath("a b") gives "a%20b"; EscapeLinkPath("x:y") gives "./x:y".
std::string EscapeLinkPath(std::string_view path);
// The same, appended to `out` as the value of an HTML attribute: the "&" that
// a link path keeps is written "&amp;", since a parser would otherwise read
// "&copy" in "cut&copy.txt" as a character reference.
// AppendEscapedHref(out, "a b&c.txt") appends "a%20b&amp;c.txt".
void AppendEscapedHref(std::string& out, std::string_view path);

// Makes a relative path that holds raw name bytes safe for "Location": only
// "%", "#", "?" and "\" are escaped, since a client would read them as an
// escape, a fragment, a query or a "/" (URL Standard), and a first segment
// holding ":" gets "./" in front. Spaces, control bytes and bytes from 0x80
// up stay raw, as clients take them.
// EscapeLocationPath("../100%.txt") gives "../100%25.txt";
// EscapeLocationPath("a:b/") gives "./a:b/".
std::string EscapeLocationPath(std::string_view path);

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_ESCAPE_H_
