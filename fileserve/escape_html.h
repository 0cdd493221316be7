#ifndef VESKARA_FILESERVE_ESCAPE_HTML_H_
#define VESKARA_FILESERVE_ESCAPE_HTML_H_

#include <string>
#include <string_view>

namespace fileserve {

// Replaces & < > " ' by character references; every other byte, valid UTF-8
// or not, is copied. EscapeHtml("it's") gives "it&#39;s".
std::string EscapeHtml(std::string_view text);
// The same, appended to `out`.
void AppendEscapedHtml(std::string& out, std::string_view text);

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_ESCAPE_HTML_H_
