// Looks for a declared encoding in arbitrary file heads. Only the first 1024
// bytes may be read, so they are handed over again in a buffer of exactly
// their size, where AddressSanitizer sees any read past them, and the
// answers must not change. An answer is an encoding the label table names,
// it stays once a shorter start of the same bytes gave it (the prescan reads
// forward and never looks back), and the type sent is the one asked about
// or that type without its parameter, which still parses.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "mediatype/declared_charset.h"
#include "mediatype/media_type.h"

namespace {

constexpr std::string_view kTypes[] = {
    "text/html; charset=utf-8",
    "text/css; charset=utf-8",
    "text/plain; charset=utf-8",
};

void CheckEncoding(std::string_view encoding) {
  if (encoding.empty()) return;
  if (mediatype::EncodingForLabel(encoding) != encoding) abort();
  // Neither rule lets a page or style sheet declare this one as such.
  if (encoding == "x-user-defined") abort();
}

// Whether a longer input keeps what its start declared.
void CheckPrefix(std::string_view input, std::size_t cut,
                 std::string_view (*declared)(std::string_view)) {
  const std::string_view early = declared(input.substr(0, cut));
  if (!early.empty() && declared(input) != early) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view html = mediatype::HtmlDeclaredCharset(input);
  const std::string_view css = mediatype::CssDeclaredCharset(input);
  CheckEncoding(html);
  CheckEncoding(css);
  if (css == "UTF-16BE" || css == "UTF-16LE") abort();
  if ((html == "UTF-16LE" || html == "UTF-16BE") &&
      !input.starts_with(std::string_view("<\0?\0x\0", 6)) &&
      !input.starts_with(std::string_view("\0<\0?\0x", 6))) {
    abort();
  }

  const std::vector<char> copy(
      input.begin(),
      input.begin() + static_cast<std::ptrdiff_t>(std::min(
                          input.size(), mediatype::kDeclaredCharsetBytes)));
  const std::string_view head(copy.data(), copy.size());
  if (mediatype::HtmlDeclaredCharset(head) != html) abort();
  if (mediatype::CssDeclaredCharset(head) != css) abort();

  CheckPrefix(head, head.size() / 2, mediatype::HtmlDeclaredCharset);
  CheckPrefix(head, head.size() / 2, mediatype::CssDeclaredCharset);

  for (const std::string_view type : kTypes) {
    const std::string_view sent =
        mediatype::TypeForDeclaredCharset(type, input);
    if (mediatype::TypeForDeclaredCharset(type, head) != sent) abort();
    if (sent != type && (!mediatype::MayDeclareCharset(type) ||
                         sent != type.substr(0, type.find(';')))) {
      abort();
    }
    if (!mediatype::ParseMediaType(sent)) abort();
  }
  return 0;
}
