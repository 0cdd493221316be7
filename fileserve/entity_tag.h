#ifndef VESKARA_FILESERVE_ENTITY_TAG_H_
#define VESKARA_FILESERVE_ENTITY_TAG_H_

#include <optional>
#include <string_view>

namespace fileserve {

// An entity tag read from the front of a text (RFC 9110 section 8.8.3).
struct ScannedEntityTag {
  std::string_view tag;   // "W/" if weak, the quotes, the opaque part
  std::string_view rest;  // what follows the closing quote, untrimmed
};

// Reads one entity tag after trimming space, tab, CR and LF at both ends;
// nothing when the text does not begin with a well-formed tag.
// ScanEntityTag(" W/\"x\", \"y\"") gives {"W/\"x\"", ", \"y\""}.
std::optional<ScannedEntityTag> ScanEntityTag(std::string_view text);

// Strong comparison: equal bytes and neither weak (RFC 9110 section 8.8.3.2).
// An empty `current` tag matches nothing.
bool StrongMatch(std::string_view requested, std::string_view current);
// Weak comparison: equal once one leading "W/" is dropped from each.
bool WeakMatch(std::string_view requested, std::string_view current);

// How a list of tags ("If-Match", "If-None-Match") came out.
enum class TagListResult {
  kAny,        // the scan reached "*"
  kMatch,      // a tag matched
  kNoMatch,    // the list ended without a match
  kMalformed,  // an element was no tag; the scan stopped there
};

enum class TagComparison { kStrong, kWeak };

// Scans a comma-separated list of entity tags against the current tag.
// Elements need no comma between them; "*" counts only where the scan
// reaches it.
TagListResult ScanEntityTagList(std::string_view list, std::string_view current,
                                TagComparison comparison);

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_ENTITY_TAG_H_
