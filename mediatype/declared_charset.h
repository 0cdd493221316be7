#ifndef VESKARA_MEDIATYPE_DECLARED_CHARSET_H_
#define VESKARA_MEDIATYPE_DECLARED_CHARSET_H_

#include <cstddef>
#include <string_view>

namespace mediatype {

// How much of the start of a file a declared encoding is looked for in: the
// 1024 bytes that the HTML standard encourages browsers to prescan, which
// also bound where a style sheet's "@charset" rule counts.
inline constexpr std::size_t kDeclaredCharsetBytes = 1024;

// The encoding that `label` names in the WHATWG Encoding Standard's table,
// by the name the table gives it, after dropping ASCII white space at both
// ends and ignoring ASCII case; empty for a label the table lacks.
// EncodingForLabel(" Latin1 ") gives "windows-1252".
std::string_view EncodingForLabel(std::string_view label);

// The encoding that an HTML page's first 1024 bytes declare, as the HTML
// standard's prescan of a byte stream finds it: the first <meta> outside
// comments and other tags whose "charset" attribute, or whose "http-equiv"
// of "content-type" together with a "charset=" in its "content", names a
// known label. A UTF-16 label in a <meta> gives "UTF-8", and
// "x-user-defined" gives "windows-1252", as in browsers; an XML declaration
// written in UTF-16 at the very start gives "UTF-16LE" or "UTF-16BE". Empty
// when nothing is declared, including a tag cut off at byte 1024.
// HtmlDeclaredCharset("<meta charset=latin1>") gives "windows-1252".
std::string_view HtmlDeclaredCharset(std::string_view head);

// The encoding that a style sheet's "@charset" rule declares (CSS Syntax,
// "determine the fallback encoding"): the file must begin with exactly
// `@charset "LABEL";`, ending within its first 1024 bytes, and a UTF-16
// label gives "UTF-8". Empty otherwise.
// CssDeclaredCharset("@charset \"koi8-r\";") gives "KOI8-R".
std::string_view CssDeclaredCharset(std::string_view head);

// Whether TypeForDeclaredCharset may answer other than `media_type`, so
// that the start of a file sent as `media_type` is worth reading: only for
// exactly "text/html; charset=utf-8" and "text/css; charset=utf-8".
bool MayDeclareCharset(std::string_view media_type);

// The media type to send for a file that was to be sent as `media_type` and
// begins with `head`. A charset parameter in "Content-Type" outranks what
// the file says of itself, so "text/html; charset=utf-8" becomes "text/html"
// when the page declares an encoding other than UTF-8 and UTF-16, and
// "text/css; charset=utf-8" becomes "text/css" when the style sheet does.
// A page that begins with a byte order mark keeps its type: the mark
// decides its encoding in browsers whatever it declares, and the parameter
// tells other clients the same for a UTF-8 one. Every other type comes back
// as it went in.
// TypeForDeclaredCharset("text/css; charset=utf-8",
//                        "@charset \"latin1\";") gives "text/css".
std::string_view TypeForDeclaredCharset(std::string_view media_type,
                                        std::string_view head);

}  // namespace mediatype

#endif  // VESKARA_MEDIATYPE_DECLARED_CHARSET_H_
