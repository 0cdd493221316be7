#include "fileserve/escape_html.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace fileserve {
namespace {

// The bytes that are replaced and their character references. Numeric
// references for the quotes work in every HTML version and in attribute
// values delimited by either quote.
struct Reference {
  char byte;
  std::string_view text;
};
constexpr Reference kReferences[] = {
    {'&', "&amp;"}, {'<', "&lt;"},   {'>', "&gt;"},
    {'"', "&#34;"}, {'\'', "&#39;"},
};
constexpr std::string_view kSpecial = "&<>\"'";

std::string_view ReferenceFor(char byte) {
  for (const Reference& r : kReferences) {
    if (r.byte == byte) return r.text;
  }
  return {};  // Unreachable for the bytes of kSpecial.
}

}  // namespace

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t i = text.find_first_of(kSpecial);
       i != std::string_view::npos; i = text.find_first_of(kSpecial, start)) {
    out.append(text.substr(start, i - start));
    out.append(ReferenceFor(text[i]));
    start = i + 1;
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace fileserve
