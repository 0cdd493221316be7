#ifndef VESKARA_FILESERVE_RANGE_PARSER_H_
#define VESKARA_FILESERVE_RANGE_PARSER_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "http/multipart_byteranges.h"

namespace fileserve {

using ByteRange = http::ByteRange;

enum class RangeError {
  kMalformed,  // "invalid range"
  kNoOverlap,  // "invalid range: failed to overlap"
};

// The message a 416 answer carries for the error.
std::string_view RangeErrorMessage(RangeError error);

// Reads a "Range" value (RFC 9110 section 14.2) against a file of `size`
// bytes, keeping the ranges in request order, neither merged nor sorted.
// An empty value, or one with no elements ("bytes=", "bytes= , "), gives no
// ranges. Ranges that begin at or past the end are dropped, and so are
// ranges of no bytes (a suffix of 0, any suffix of an empty file); when
// nothing else is left that is kNoOverlap.
// ParseRange("bytes=-3", 10) gives {{7, 3}}.
base::Expected<std::vector<ByteRange>, RangeError> ParseRange(
    std::string_view value, int64_t size);

// The same reading a share at a time, for a value so long (a client may send
// a megabyte of ranges) that reading it at once would hold up everyone else.
// ParseRange is a RangeParser stepped to its end.
class RangeParser {
 public:
  // `value` must outlive the parser.
  RangeParser(std::string_view value, int64_t size);

  // Reads at most `elements` more elements of the list; true once the value
  // is read to its end or has failed.
  bool Step(size_t elements);
  // What ParseRange gives, once Step has returned true.
  base::Expected<std::vector<ByteRange>, RangeError> Take();

 private:
  std::string_view rest_;
  int64_t size_;
  std::vector<ByteRange> ranges_;
  bool failed_to_overlap_ = false;
  bool malformed_ = false;
  bool done_ = false;
};

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_RANGE_PARSER_H_
