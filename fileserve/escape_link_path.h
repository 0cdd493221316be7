#ifndef VESKARA_FILESERVE_ESCAPE_LINK_PATH_H_
#define VESKARA_FILESERVE_ESCAPE_LINK_PATH_H_

#include <string>
#include <string_view>

namespace fileserve {

// Percent-encodes a path for use in a link (RFC 3986 section 3.3): every byte
// other than letters, digits and -._~$&+,/:;=@ becomes %XX in upper-case hex.
// A lone "*" stays as it is, and a result whose first segment holds ":" gets
// "./" in front so that it is not read as a scheme.
// EscapeLinkPath("a b") gives "a%20b"; EscapeLinkPath("x:y") gives "./x:y".
std::string EscapeLinkPath(std::string_view path);
// The same, appended to `out`.
void AppendEscapedLinkPath(std::string& out, std::string_view path);

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_ESCAPE_LINK_PATH_H_
