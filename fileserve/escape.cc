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

constexpr std::string_view PercentForm(char c) {
  return {kPercentForms.data() + 3 * static_cast<unsigned char>(c), 3};
}

constexpr Replacements kLinkPathEscapes = [] {
  constexpr std::array<bool, 256> kKept = base::AlnumAnd(kKeptMarks);
  Replacements escapes{};
  for (std::size_t byte = 0; byte < 256; ++byte) {
    if (!kKept[byte]) escapes[byte] = PercentForm(static_cast<char>(byte));
  }
  return escapes;
}();

constexpr Replacements kHrefEscapes = [] {
  Replacements escapes = kLinkPathEscapes;
  escapes['&'] = "&amp;";
  return escapes;
}();

constexpr Replacements kLocationEscapes = [] {
  Replacements escapes{};
  for (const char c : std::string_view("%#?\\")) {
    escapes[static_cast<unsigned char>(c)] = PercentForm(c);
  }
  return escapes;
}();

// Escaping never produces or removes ":" or "/", so the first segment of a
// result holds ":" exactly when the first segment of its input does. Such a
// relative reference would be read as a scheme (RFC 3986 section 4.2), hence
// the "./" in front.
void AppendDotSlashBeforeScheme(std::string& out, std::string_view path) {
  for (const char c : path) {
    if (c == '/') return;
    if (c == ':') {
      out += "./";
      return;
    }
  }
}

void AppendLinkPath(std::string& out, std::string_view path,
                    const Replacements& escapes) {
  // A lone "*" would otherwise become "%2A"; it is left alone, as the
  // listing's link for a file named "*" shows.
  if (path == "*") {
    out += path;
    return;
  }
  AppendDotSlashBeforeScheme(out, path);
  AppendReplacing(out, path, escapes);
}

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
  AppendLinkPath(out, path, kLinkPathEscapes);
  return out;
}

void AppendEscapedHref(std::string& out, std::string_view path) {
  AppendLinkPath(out, path, kHrefEscapes);
}

std::string EscapeLocationPath(std::string_view path) {
  std::string out;
  AppendDotSlashBeforeScheme(out, path);
  AppendReplacing(out, path, kLocationEscapes);
  return out;
}

}  // namespace fileserve
