// Scans arbitrary text for entity tags. A scanned tag and the rest after it
// must be views into the text that account for every byte but the trimmed
// white space, and the comparisons must keep their algebra: strong matching
// implies weak matching, both are symmetric, and a list never does better
// under strong comparison than under weak.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fileserve/entity_tag.h"

namespace {

bool IsTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool AllTrimmed(std::string_view text) {
  for (char c : text) {
    if (!IsTrimmed(c)) return false;
  }
  return true;
}

void CheckScan(std::string_view input) {
  const auto scanned = fileserve::ScanEntityTag(input);
  if (!scanned) return;
  const std::string_view tag = scanned->tag;
  const std::string_view rest = scanned->rest;
  const char* begin = input.data();
  const char* end = input.data() + input.size();
  if (tag.data() < begin || tag.data() + tag.size() > end) abort();
  if (rest.data() != tag.data() + tag.size()) abort();
  if (rest.data() + rest.size() > end) abort();
  // Only trimmed white space may lie before the tag and after the rest.
  if (!AllTrimmed(std::string_view(begin, tag.data()))) abort();
  if (!AllTrimmed(std::string_view(rest.data() + rest.size(), end))) abort();
  if (!rest.empty() && IsTrimmed(rest.back())) abort();

  // The tag itself: an optional "W/", then an opaque part in quotes that
  // holds no quote of its own (RFC 9110 section 8.8.3).
  std::string_view opaque = tag;
  if (opaque.starts_with("W/")) opaque.remove_prefix(2);
  if (opaque.size() < 2 || opaque.front() != '"' || opaque.back() != '"') {
    abort();
  }
  if (opaque.substr(1, opaque.size() - 2).find('"') != std::string_view::npos) {
    abort();
  }

  // A list that opens with the current tag matches it at once: weakly
  // always, strongly unless the tag is weak.
  using fileserve::TagComparison;
  using fileserve::TagListResult;
  if (fileserve::ScanEntityTagList(input, tag, TagComparison::kWeak) !=
      TagListResult::kMatch) {
    abort();
  }
  const TagListResult strong =
      fileserve::ScanEntityTagList(input, tag, TagComparison::kStrong);
  if ((strong == TagListResult::kMatch) == tag.starts_with("W/")) abort();
}

// The comparisons are defined on tags, as a list scan hands them over; on
// such tags both are symmetric (RFC 9110 section 8.8.3.2).
void CheckComparisons(std::string_view a, std::string_view b) {
  const bool strong = fileserve::StrongMatch(a, b);
  const bool weak = fileserve::WeakMatch(a, b);
  if (strong != fileserve::StrongMatch(b, a)) abort();
  if (weak != fileserve::WeakMatch(b, a)) abort();
  if (strong && !weak) abort();
}

void CheckList(std::string_view list, std::string_view current) {
  using fileserve::TagComparison;
  using fileserve::TagListResult;
  const TagListResult strong =
      fileserve::ScanEntityTagList(list, current, TagComparison::kStrong);
  const TagListResult weak =
      fileserve::ScanEntityTagList(list, current, TagComparison::kWeak);
  // Both scans walk the same elements and every strong match is a weak one,
  // so they part only where the weak scan stops early on a match.
  if (strong != weak && weak != TagListResult::kMatch) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckScan(input);

  // The first byte splits the rest into a list and the current tag.
  if (size == 0) return 0;
  const std::string_view rest = input.substr(1);
  const size_t split = size_t{data[0]} * (rest.size() + 1) / 256;
  const std::string_view list = rest.substr(0, split);
  const std::string_view current = rest.substr(split);
  if (fileserve::StrongMatch(list, "")) abort();
  const auto requested_tag = fileserve::ScanEntityTag(list);
  const auto current_tag = fileserve::ScanEntityTag(current);
  if (requested_tag && current_tag) {
    CheckComparisons(requested_tag->tag, current_tag->tag);
  }
  CheckList(list, current);
  return 0;
}
