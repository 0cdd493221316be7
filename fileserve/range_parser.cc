#include "fileserve/range_parser.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/numbers.h"

namespace fileserve {
namespace {

using base::Unexpected;

constexpr std::string_view kUnitPrefix = "bytes=";

// Reads one or more decimal digits filling all of `text`, after one optional
// sign: "+5" reads 5, and "-0" reads 0, since -0 is no negative number. Any
// other negative number is refused here, as every place a number stands in
// refuses it. Values beyond 64 bits are refused instead of wrapping.
std::optional<int64_t> ParseNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::optional<int64_t> value = base::ParseDecimal<int64_t>(text);
  if (!value || (negative && *value != 0)) return std::nullopt;
  return value;
}

// The range one element of the list gives; kNoOverlap for one that selects
// no byte of the file, and so is dropped, kMalformed for one that is no
// range.
base::Expected<ByteRange, RangeError> ParseElement(std::string_view element,
                                                   int64_t size) {
  const size_t dash = element.find('-');
  if (dash == std::string_view::npos) return Unexpected(RangeError::kMalformed);
  const std::string_view first = base::TrimSpace(element.substr(0, dash));
  const std::string_view last = base::TrimSpace(element.substr(dash + 1));

  if (first.empty()) {
    // A suffix range: the last n bytes (RFC 9110 section 14.1.2).
    // Its length takes no "-", not even as the sign of a zero.
    if (last.starts_with('-')) return Unexpected(RangeError::kMalformed);
    const std::optional<int64_t> n = ParseNumber(last);
    if (!n) return Unexpected(RangeError::kMalformed);
    const int64_t length = *n < size ? *n : size;
    // RFC 9110 section 14.1.2 counts a suffix of length zero as unsatisfiable,
    // and on an empty file every suffix selects nothing. Such a range is
    // treated like one that begins past the end, so that every kept range
    // holds at least one byte and a "Content-Range" for it can name its
    // last byte.
    if (length == 0) return Unexpected(RangeError::kNoOverlap);
    return ByteRange{size - length, length};
  }

  const std::optional<int64_t> start = ParseNumber(first);
  if (!start) return Unexpected(RangeError::kMalformed);
  // The last part is not read when the range starts past the end: the
  // element is dropped whatever follows its "-".
  if (*start >= size) return Unexpected(RangeError::kNoOverlap);
  if (last.empty()) {
    return ByteRange{*start, size - *start};
  }
  const std::optional<int64_t> end = ParseNumber(last);
  if (!end || *end < *start) return Unexpected(RangeError::kMalformed);
  // Clamping before the subtraction keeps e - s + 1 within range even for
  // an end of 2^63 - 1.
  const int64_t last_byte = *end < size ? *end : size - 1;
  return ByteRange{*start, last_byte - *start + 1};
}

}  // namespace

std::string_view RangeErrorMessage(RangeError error) {
  switch (error) {
    case RangeError::kMalformed:
      return "invalid range";
    case RangeError::kNoOverlap:
      return "invalid range: failed to overlap";
  }
  return "invalid range";
}

RangeParser::RangeParser(std::string_view value, int64_t size)
    : rest_(value), size_(size) {
  if (value.empty()) {
    done_ = true;
    return;
  }
  // The unit is matched byte for byte, in the lower case that RFC 9110
  // section 14.1.2 writes it in; no other unit is understood.
  if (!rest_.starts_with(kUnitPrefix)) {
    malformed_ = done_ = true;
    return;
  }
  rest_.remove_prefix(kUnitPrefix.size());
  // One allocation for the whole list: a long one would otherwise be copied
  // into ever larger fresh memory as it grows.
  ranges_.reserve(
      static_cast<size_t>(std::count(rest_.begin(), rest_.end(), ',')) + 1);
}

bool RangeParser::Step(size_t elements) {
  // Each element is visited once and the list only grows at its end, so the
  // parse stays linear in the length of the value however many ranges it
  // holds.
  for (; !done_ && elements > 0; --elements) {
    const size_t comma = rest_.find(',');
    const std::string_view element = base::TrimSpace(rest_.substr(0, comma));
    if (!element.empty()) {
      const base::Expected<ByteRange, RangeError> range =
          ParseElement(element, size_);
      if (range) {
        ranges_.push_back(*range);
      } else if (range.error() == RangeError::kNoOverlap) {
        failed_to_overlap_ = true;
      } else {
        malformed_ = done_ = true;
        return true;
      }
    }
    if (comma == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(comma + 1);
    }
  }
  return done_;
}

base::Expected<std::vector<ByteRange>, RangeError> RangeParser::Take() {
  if (malformed_) return Unexpected(RangeError::kMalformed);
  if (failed_to_overlap_ && ranges_.empty()) {
    return Unexpected(RangeError::kNoOverlap);
  }
  return std::move(ranges_);
}

base::Expected<std::vector<ByteRange>, RangeError> ParseRange(
    std::string_view value, int64_t size) {
  RangeParser parser(value, size);
  while (!parser.Step(std::numeric_limits<size_t>::max())) {
  }
  return parser.Take();
}

}  // namespace fileserve
