// Parses arbitrary text as a media type. What parses must come back the same
// from its canonical form: the server writes that form into "Content-Type",
// and a client reading it must see the type and parameters it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mediatype/media_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = mediatype::ParseMediaType(input);
  if (!parsed) return 0;

  const std::string written = mediatype::FormatMediaType(*parsed);
  const auto again = mediatype::ParseMediaType(written);
  if (!again || again->type != parsed->type ||
      again->params != parsed->params) {
    abort();
  }
  // The canonical form is a fixed point.
  if (mediatype::FormatMediaType(*again) != written) abort();
  return 0;
}
