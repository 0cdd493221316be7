#include "fileserve/precondition_step.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/year_one.h"
#include "fileserve/entity_tag.h"
#include "fileserve/last_modified.h"
#include "http/http_date.h"

namespace fileserve {
namespace {

// Methods are compared byte for byte: "get" has no special meaning.
bool IsGetOrHead(const http::Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

// RFC 9110 section 13.1 compares a request's tags with the response's own,
// which only a handler's "Etag" sets; the file tree sets none.
std::string_view ResponseTag(const http::Response& response) {
  return response.GetHeader("Etag");
}

// The modification time with its fraction of a second dropped, as
// "Last-Modified" carries it.
http::HttpInstant Truncated(const timespec& modified) {
  return {static_cast<int64_t>(modified.tv_sec), 0};
}

// Whether a tag list field names the response's tag ("*" names any tag;
// a malformed list names none); nothing when the field is absent or empty.
std::optional<bool> TagListNames(const http::Response& response,
                                 const http::Request& request,
                                 std::string_view field,
                                 TagComparison comparison) {
  const std::string_view value = request.header.Get(field);
  if (value.empty()) return std::nullopt;
  switch (ScanEntityTagList(value, ResponseTag(response), comparison)) {
    case TagListResult::kAny:
    case TagListResult::kMatch:
      return true;
    case TagListResult::kNoMatch:
    case TagListResult::kMalformed:
      break;
  }
  return false;
}

// Whether the file was modified after the date of a date field; nothing when
// the field is absent or empty, holds no date, or the file has no time.
std::optional<bool> ModifiedAfter(const http::Request& request,
                                  std::string_view field,
                                  const timespec& modified) {
  const std::string_view value = request.header.Get(field);
  if (value.empty() || IsUnsetTime(modified)) return std::nullopt;
  const auto date = http::ParseHttpDate(value);
  if (!date) return std::nullopt;
  return *date < Truncated(modified);
}

// The condition that holds when what a field found is `holds_when`; kNone
// when the field found nothing to weigh.
Condition ConditionWhen(std::optional<bool> found, bool holds_when) {
  if (!found) return Condition::kNone;
  return *found == holds_when ? Condition::kTrue : Condition::kFalse;
}

// RFC 9110 section 13.1.1: the list names the tag.
Condition CheckIfMatch(const http::Response& response,
                       const http::Request& request) {
  return ConditionWhen(
      TagListNames(response, request, "If-Match", TagComparison::kStrong),
      true);
}

// RFC 9110 section 13.1.4: the file is no newer than the date.
Condition CheckIfUnmodifiedSince(const http::Request& request,
                                 const timespec& modified) {
  return ConditionWhen(ModifiedAfter(request, "If-Unmodified-Since", modified),
                       false);
}

// RFC 9110 section 13.1.2: the list names no tag.
Condition CheckIfNoneMatch(const http::Response& response,
                           const http::Request& request) {
  return ConditionWhen(
      TagListNames(response, request, "If-None-Match", TagComparison::kWeak),
      false);
}

// RFC 9110 section 13.1.5. A date validates only when it names the very second
// of the modification time; earlier-or-equal is not enough for a range.
Condition CheckIfRange(const http::Response& response,
                       const http::Request& request, const timespec& modified) {
  if (!IsGetOrHead(request)) return Condition::kNone;
  const std::string_view value = request.header.Get("If-Range");
  if (value.empty()) return Condition::kNone;
  if (const std::optional<ScannedEntityTag> scanned = ScanEntityTag(value)) {
    return StrongMatch(scanned->tag, ResponseTag(response)) ? Condition::kTrue
                                                            : Condition::kFalse;
  }
  // Only the zero instant counts as no time here: a file dated exactly at the
  // Unix epoch can still be validated by a date of that second.
  if (modified.tv_sec == base::kYearOne && modified.tv_nsec == 0) {
    return Condition::kFalse;
  }
  const auto date = http::ParseHttpDate(value);
  if (!date) return Condition::kFalse;
  return date->seconds == static_cast<int64_t>(modified.tv_sec)
             ? Condition::kTrue
             : Condition::kFalse;
}

}  // namespace

// RFC 9110 section 13.1.3: the file is newer than the date.
Condition CheckIfModifiedSince(const http::Request& request,
                               const timespec& modified) {
  if (!IsGetOrHead(request)) return Condition::kNone;
  return ConditionWhen(ModifiedAfter(request, "If-Modified-Since", modified),
                       true);
}

void WriteNotModified(http::Response& response) {
  // RFC 9110 section 15.4.5: a 304 describes no body of its own.
  response.RemoveHeader("Content-Type");
  response.RemoveHeader("Content-Length");
  // RFC 9110 section 15.4.5: next to an entity tag the date is of no further
  // use to a cache; without one it is the validator the client holds.
  if (!response.GetHeader("Etag").empty()) {
    response.RemoveHeader("Last-Modified");
  }
  response.WriteStatus(304);
}

PreconditionOutcome RunPreconditionStep(http::Response& response,
                                        const http::Request& request,
                                        const timespec& modified) {
  // RFC 9110 section 13.2.2: If-Unmodified-Since stands in for an absent
  // If-Match, and If-Modified-Since for an absent If-None-Match.
  Condition condition = CheckIfMatch(response, request);
  if (condition == Condition::kNone) {
    condition = CheckIfUnmodifiedSince(request, modified);
  }
  if (condition == Condition::kFalse) {
    response.WriteStatus(412);
    return {.done = true, .range = {}};
  }

  switch (CheckIfNoneMatch(response, request)) {
    case Condition::kFalse:
      if (IsGetOrHead(request)) {
        WriteNotModified(response);
      } else {
        response.WriteStatus(412);
      }
      return {.done = true, .range = {}};
    case Condition::kNone:
      if (CheckIfModifiedSince(request, modified) == Condition::kFalse) {
        WriteNotModified(response);
        return {.done = true, .range = {}};
      }
      break;
    case Condition::kTrue:
      break;
  }

  std::string_view range = request.header.Get("Range");
  if (!range.empty() &&
      CheckIfRange(response, request, modified) == Condition::kFalse) {
    range = {};
  }
  return {.done = false, .range = range};
}

}  // namespace fileserve
