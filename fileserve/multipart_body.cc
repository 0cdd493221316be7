#include "fileserve/multipart_body.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fileserve {
namespace {

// The fixed text around the variable parts of the framing. Building and
// counting both use these, so the two cannot drift apart.
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kDash = "--";
constexpr std::string_view kContentRangeStart = "Content-Range: bytes ";
constexpr std::string_view kContentTypeStart = "Content-Type: ";

int64_t Length(std::string_view text) {
  return static_cast<int64_t>(text.size());
}

// The number of characters "%d" writes for `value`.
int64_t DecimalLength(int64_t value) {
  int64_t length = value < 0 ? 2 : 1;
  // Dividing towards zero keeps the loop clear of negating -2^63.
  while (value / 10 != 0) {
    value /= 10;
    ++length;
  }
  return length;
}

// The part's delimiter, its header and the empty line that ends the header
// (RFC 2046 section 5.1.1): everything that goes before the range's bytes.
std::string PartPrefix(const ByteRange& range, bool first,
                       std::string_view media_type, int64_t size,
                       std::string_view boundary) {
  std::string prefix;
  // Every delimiter after the first begins with the CRLF that RFC 2046
  // counts as part of it rather than of the data before it.
  if (!first) prefix += kCrlf;
  prefix += kDash;
  prefix += boundary;
  prefix += kCrlf;
  prefix += kContentRangeStart;
  prefix += std::to_string(range.start);
  prefix += '-';
  prefix += std::to_string(range.start + range.length - 1);
  prefix += '/';
  prefix += std::to_string(size);
  prefix += kCrlf;
  prefix += kContentTypeStart;
  prefix += media_type;
  prefix += kCrlf;
  prefix += kCrlf;
  return prefix;
}

}  // namespace

MultipartBody BuildMultipartBody(const std::vector<ByteRange>& ranges,
                                 std::string_view media_type, int64_t size,
                                 std::string_view boundary) {
  MultipartBody body;
  body.pieces.reserve(ranges.size());
  bool first = true;
  for (const ByteRange& range : ranges) {
    body.pieces.push_back(
        http::FilePiece{PartPrefix(range, first, media_type, size, boundary),
                        range.start, range.length});
    first = false;
  }
  body.trailer.reserve(2 * kCrlf.size() + 2 * kDash.size() + boundary.size());
  body.trailer += kCrlf;
  body.trailer += kDash;
  body.trailer += boundary;
  body.trailer += kDash;
  body.trailer += kCrlf;
  return body;
}

int64_t MultipartSize(const std::vector<ByteRange>& ranges,
                      std::string_view media_type, int64_t size) {
  const auto boundary = static_cast<int64_t>(kBoundaryLength);
  const int64_t crlf = Length(kCrlf);
  const int64_t dash = Length(kDash);
  // The "-" and "/" between the three numbers of "bytes %d-%d/%d".
  const int64_t separators = 2;
  // The lines of every part header that do not depend on its range.
  const int64_t fixed_header =
      Length(kContentRangeStart) + separators + DecimalLength(size) + crlf +
      Length(kContentTypeStart) + Length(media_type) + crlf + crlf;

  int64_t total = crlf + dash + boundary + dash + crlf;
  bool first = true;
  for (const ByteRange& range : ranges) {
    total += (first ? 0 : crlf) + dash + boundary + crlf + fixed_header +
             DecimalLength(range.start) +
             DecimalLength(range.start + range.length - 1) + range.length;
    first = false;
  }
  return total;
}

}  // namespace fileserve
