// Sniffs arbitrary file heads. The answer goes straight into "Content-Type",
// so it must never be empty and must itself parse as a media type; and since
// only the first 512 bytes are looked at, nothing after them may change it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mediatype/content_sniffer.h"
#include "mediatype/media_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view sniffed = mediatype::SniffMediaType(input);
  if (sniffed.empty()) abort();
  if (!mediatype::ParseMediaType(sniffed)) abort();
  if (mediatype::SniffMediaType(input.substr(0, 512)) != sniffed) abort();
  return 0;
}
