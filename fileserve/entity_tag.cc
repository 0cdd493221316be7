/*
 * Parses and compares entity tags for conditional requests: ScanEntityTag cuts one quoted tag,
 * with an optional "W/" mark, off the front of the text and returns what follows it.
 * ScanEntityTagList repeats that over a comma-separated list and stops at the first "*", the first
 * tag that matches the current one, or the first malformed tag.
 */
#include "fileserve/entity_tag.h"

#include <cstddef>

#include "base/ascii.h"

namespace fileserve {
namespace {

// etagc of RFC 9110 section 8.8.3: "!", "#" to "~", and obs-text.
bool IsTagByte(char c) {
  const unsigned char b = static_cast<unsigned char>(c);
  return b == 0x21 || (b >= 0x23 && b <= 0x7E) || b >= 0x80;
}

std::string_view DropWeakMark(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

bool Matches(std::string_view requested, std::string_view current,
             TagComparison comparison) {
  return comparison == TagComparison::kStrong ? StrongMatch(requested, current)
                                              : WeakMatch(requested, current);
}

}  // namespace

std::optional<ScannedEntityTag> ScanEntityTag(std::string_view text) {
  text = base::TrimSpace(text);
  const size_t open = text.starts_with("W/") ? 2 : 0;
  // At least the two quotes must follow any "W/", so a bare token or a lone "W/" fails here.
  if (text.size() < open + 2 || text[open] != '"') return std::nullopt;
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '"') {
      // The tag keeps its quotes and weak mark: `W/"x", "y"` gives the tag `W/"x"` and the rest `,
      // "y"`.
      return ScannedEntityTag{text.substr(0, i + 1), text.substr(i + 1)};
    }
    if (!IsTagByte(text[i])) return std::nullopt;
  }
  return std::nullopt;
}

bool StrongMatch(std::string_view requested, std::string_view current) {
  // A weak tag never matches strongly, since a requested tag must start with a quote and equal the
  // current one.
  return !current.empty() && requested == current && requested.starts_with('"');
}

bool WeakMatch(std::string_view requested, std::string_view current) {
  return !current.empty() && DropWeakMark(requested) == DropWeakMark(current);
}

TagListResult ScanEntityTagList(std::string_view list, std::string_view current,
                                TagComparison comparison) {
  while (true) {
    list = base::TrimSpace(list);
    if (list.empty()) return TagListResult::kNoMatch;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // A "*" answers kAny even after earlier tags in the list failed to match.
    if (list.front() == '*') return TagListResult::kAny;
    const std::optional<ScannedEntityTag> scanned = ScanEntityTag(list);
    if (!scanned) return TagListResult::kMalformed;
    if (Matches(scanned->tag, current, comparison)) {
      return TagListResult::kMatch;
    }
    list = scanned->rest;
  }
}

}  // namespace fileserve
