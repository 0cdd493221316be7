// Reads arbitrary "Range" values against a file size taken from the input.
// Every range kept must be a non-empty stretch inside the file, and the
// multipart body laid out for the ranges must be exactly as long as the
// "Content-Length" computed before it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fileserve/range_parser.h"
#include "http/multipart_byteranges.h"

namespace {

// Larger than any file this server will meet, and small enough that the
// total of 64 ranges of such a file cannot overflow int64_t.
constexpr int64_t kLargestMultipartFile = int64_t{1} << 48;
constexpr size_t kMostMultipartRanges = 64;

// Media types of the parts; one is picked by the file size, so the lengths
// of the part headers vary too.
constexpr std::string_view kPartTypes[] = {
    "text/html; charset=utf-8",
    "application/octet-stream",
    "",
    "image/png",
};

void CheckMultipart(const std::vector<fileserve::ByteRange>& ranges,
                    int64_t size) {
  const std::string_view type =
      kPartTypes[static_cast<size_t>(size) % std::size(kPartTypes)];
  const std::string boundary(http::kBoundaryLength, 'b');
  const auto body =
      http::MultipartByteranges::Make(ranges, type, size, boundary);
  // Files this small never make a body too long to count.
  if (!body) abort();
  int64_t data = 0;
  for (const fileserve::ByteRange& range : ranges) data += range.length;
  if (body->ranges() != ranges) abort();
  std::string framing;
  for (size_t i = 0; i < ranges.size(); ++i) body->AppendPartHead(framing, i);
  body->AppendClose(framing);
  if (body->size() != static_cast<int64_t>(framing.size()) + data) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(uint64_t)) return 0;
  uint64_t bits = 0;
  std::memcpy(&bits, data, sizeof bits);
  // Any size a file can have, the extremes included.
  const auto file_size = static_cast<int64_t>(bits & INT64_MAX);
  const std::string_view value(
      reinterpret_cast<const char*>(data) + sizeof bits, size - sizeof bits);

  const auto ranges = fileserve::ParseRange(value, file_size);
  if (!ranges) return 0;
  for (const fileserve::ByteRange& range : *ranges) {
    if (range.start < 0 || range.length < 1 || range.start >= file_size ||
        range.length > file_size - range.start) {
      abort();
    }
  }
  if (!ranges->empty() && ranges->size() <= kMostMultipartRanges &&
      file_size <= kLargestMultipartFile) {
    CheckMultipart(*ranges, file_size);
  }
  return 0;
}
