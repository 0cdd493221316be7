#include "fileserve/escape_html.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace fileserve {
namespace {

// The character reference for each byte that is replaced, empty for the
// others. Numeric references for the quotes work in every HTML version and
// in attribute values delimited by either quote.
constexpr std::array<std::string_view, 256> kReferences = [] {
  std::array<std::string_view, 256> references{};
  references['&'] = "&amp;";
  references['<'] = "&lt;";
  references['>'] = "&gt;";
  references['"'] = "&#34;";
  references['\''] = "&#39;";
  return references;
}();

}  // namespace

std::string EscapeHtml(std::string_view text) {
  std::string out;
  AppendEscapedHtml(out, text);
  return out;
}

void AppendEscapedHtml(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view reference =
        kReferences[static_cast<unsigned char>(text[i])];
    if (reference.empty()) continue;
    out.append(text, start, i - start);
    out += reference;
    start = i + 1;
  }
  out.append(text, start);
}

}  // namespace fileserve
