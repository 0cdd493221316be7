#include "fileserve/escape.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/ascii.h"

namespace fileserve {
namespace {

// For each byte value, the text written in its place; empty for a byte that
// is written as it is.
using Replacements = std::array<std::string_view, 256>;

// Appends `text` with every byte replaced as the table says. Runs of bytes
// that stay go in one append.
void AppendReplacing(std::string& out, std::string_view text,
                     const Replacements& replacements) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view replacement =
        replacements[static_cast<unsigned char>(text[i])];
    if (replacement.empty()) continue;
    out.append(text, start, i - start);
    out += replacement;
    start = i + 1;
  }
  out.append(text, start);
}

// Numeric references for the quotes work in every HTML version and in
// attribute values delimited by either quote.
constexpr Replacements kHtmlReferences = [] {
  Replacements references{};
  references['&'] = "&amp;";
  references['<'] = "&lt;";
  references['>'] = "&gt;";
  references['"'] = "&#34;";
  references['\''] = "&#39;";
  return references;
}();

// The bytes that a link path keeps as they are besides letters and digits:
// the unreserved marks, "/" and the path characters of RFC 3986 section 3.3
// (sub-delimiters, ":" and "@"), except "!", "'", "(", ")" and "*", which are
// escaped all the same as the listing's links require.
constexpr std::string_view kKeptMarks = "-._~$&+,/:;=@";

// "%00" to "%FF" back to back, for the link path's table to point into.
constexpr std::array<char, 3 * 256> kPercentForms = [] {
  std::array<char, 3 * 256> forms{};
  for (std::size_t byte = 0; byte < 256; ++byte) {
    forms[3 * byte] = '%';
    forms[3 * byte + 1] = base::kUpperHexDigits[byte >> 4];
    forms[3 * byte + 2] = base::kUpperHexDigits[byte & 0x0F];
  }
  return forms;
}();

constexpr Replacements kLinkPathEscapes = [] {
  constexpr std::array<bool, 256> kKept = base::AlnumAnd(kKeptMarks);
  Replacements escapes{};
  for (std::size_t byte = 0; byte < 256; ++byte) {
    if (!kKept[byte]) escapes[byte] = {kPercentForms.data() + 3 * byte, 3};
  }
  return escapes;
}();

}  // namespace

std::string EscapeHtml(std::string_view text) {
  std::string out;
  AppendEscapedHtml(out, text);
  return out;
}

void AppendEscapedHtml(std::string& out, std::string_view text) {
  AppendReplacing(out, text, kHtmlReferences);
}

std::string EscapeLinkPath(std::string_view path) {
  std::string out;
  AppendEscapedLinkPath(out, path);
  return out;
}

void AppendEscapedLinkPath(std::string& out, std::string_view path) {
  // A lone "*" would otherwise become "%2A"; it is left alone, as the
  // listing's link for a file named "*" shows.
  if (path == "*") {
    out += path;
    return;
  }
  // Escaping never produces or removes ":" or "/", so the first segment of
  // the result holds ":" exactly when the first segment of the input does.
  // Such a relative reference would be read as a scheme (RFC 3986 section
  // 4.2), hence the "./" in front.
  for (const char c : path) {
    if (c == '/') break;
    if (c == ':') {
      out += "./";
      break;
    }
  }
  AppendReplacing(out, path, kLinkPathEscapes);
}

}  // namespace fileserve
