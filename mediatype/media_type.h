#ifndef VESKARA_MEDIATYPE_MEDIA_TYPE_H_
#define VESKARA_MEDIATYPE_MEDIA_TYPE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace mediatype {

// A parsed media type (RFC 2045 section 5.1, with RFC 2231 parameters).
struct MediaType {
  // "type/subtype" (or a lone "type"), lower-cased.
  std::string type;
  // Parameters sorted by name; names lower-cased, values decoded (RFC 2231
  // continuations joined and extended values percent-decoded).
  std::vector<std::pair<std::string, std::string>> params;
};

enum class MediaTypeError {
  kNoMediaType,         // nothing where the type token should be
  kInvalidMediaType,    // the type or subtype is not a token
  kInvalidParameter,    // a parameter without "=", or a bad value
  kDuplicateParameter,  // the same parameter name twice
};

// Parses text such as "Text/HTML; Charset=\"utf-8\"": a token, optionally
// "/" and a token, then parameters ";" name "=" value, the value a token or
// a quoted-string (RFC 2045 section 5.1). White space (ASCII blanks and line
// breaks) around the parts is allowed, and so is a rest of only semicolons
// and white space at the end; an empty parameter before another one is not.
// RFC 2231: "name*=utf-8''%E2%82%AC" is decoded (charsets utf-8 and
// us-ascii), "name*0=", "name*1*=" ... are joined; the sections must run
// from 0 without gaps. A parameter named twice, also once plainly and once
// in RFC 2231 form ("name" and "name*") or "name*" beside "name*0", is
// kDuplicateParameter.
// ParseMediaType("text/plain;format=flowed") gives {"text/plain",
// {{"format", "flowed"}}}.
base::Expected<MediaType, MediaTypeError> ParseMediaType(std::string_view text);

// Writes the canonical form: the type lower-cased, then "; name=value" for
// each parameter in name order (names lower-cased). A value that is not a
// token is quoted, with "\"" and "\\" escaped by a backslash; a value with
// bytes outside printable ASCII (0x20 to 0x7E) takes RFC 2231's extended
// form (name*=utf-8''%XX...). Empty text when the type, the subtype or a
// parameter name is not a token. FormatMediaType({"text/plain", {{"charset",
// "utf-8"}}}) gives "text/plain; charset=utf-8".
std::string FormatMediaType(const MediaType& media_type);

}  // namespace mediatype

#endif  // VESKARA_MEDIATYPE_MEDIA_TYPE_H_
