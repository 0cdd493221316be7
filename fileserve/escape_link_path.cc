#include "fileserve/escape_link_path.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/ascii.h"

namespace fileserve {
namespace {

// The bytes that a link path keeps as they are besides letters and digits:
// the unreserved marks, "/" and the path characters of RFC 3986 section 3.3
// (sub-delimiters, ":" and "@"), except "!", "'", "(", ")" and "*", which are
// escaped all the same as the listing's links require.
constexpr std::string_view kKeptMarks = "-._~$&+,/:;=@";

// Whether each byte value is written unescaped.
constexpr std::array<bool, 256> kKept = base::AlnumAnd(kKeptMarks);

constexpr std::string_view kUpperHex = "0123456789ABCDEF";

bool IsKept(char c) { return kKept[static_cast<unsigned char>(c)]; }

}  // namespace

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
  const std::string_view first_segment = path.substr(0, path.find('/'));
  if (first_segment.find(':') != std::string_view::npos) out += "./";
  // Runs of kept bytes go in one append.
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (IsKept(path[i])) continue;
    out.append(path, start, i - start);
    const auto byte = static_cast<unsigned char>(path[i]);
    const char escaped[] = {'%', kUpperHex[byte >> 4], kUpperHex[byte & 0x0F]};
    out.append(escaped, sizeof escaped);
    start = i + 1;
  }
  out.append(path, start);
}

}  // namespace fileserve
