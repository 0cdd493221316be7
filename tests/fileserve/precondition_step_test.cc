#include "fileserve/precondition_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fileserve/condition.h"
#include "fileserve/last_modified.h"
#include "http/request.h"
#include "http/response.h"

namespace fileserve {
namespace {

using Field = std::pair<std::string_view, std::string_view>;

// A file modified at 2024-03-09 12:00:00.7 UTC, and the two unset times.
constexpr time_t kNoon = 1709985600;
constexpr timespec kFile = {kNoon, 700000000};
constexpr timespec kEpoch = {0, 0};
constexpr timespec kYearOne = {-62135596800, 0};

constexpr std::string_view kAtNoon = "Sat, 09 Mar 2024 12:00:00 GMT";
constexpr std::string_view kSecondBefore = "Sat, 09 Mar 2024 11:59:59 GMT";
constexpr std::string_view kSecondAfter = "Sat, 09 Mar 2024 12:00:01 GMT";
constexpr std::string_view kFuture = "Fri, 01 Jan 2100 00:00:00 GMT";
constexpr std::string_view kEpochDate = "Thu, 01 Jan 1970 00:00:00 GMT";
constexpr std::string_view kRange = "bytes=0-99";

http::Request MakeRequest(std::string_view method,
                          const std::vector<Field>& fields) {
  http::Request request;
  request.method = std::string(method);
  for (const auto& [name, value] : fields) request.header.Add(name, value);
  return request;
}

std::string Describe(const std::vector<Field>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += "\n  ";
    out += name;
    out += ": ";
    out += testing::PrintToString(std::string(value));
  }
  return out;
}

// The names of the response's header fields, sorted and joined by spaces.
std::string HeaderNames(const http::Response& response) {
  std::vector<std::string> names;
  for (const auto& field : response.header().fields()) {
    names.emplace_back(field.first);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

struct StepCase {
  std::string_view method;
  std::vector<Field> fields;
  timespec modified;
  const char* etag;  // the response's "Etag"; nullptr: none set
  bool done;
  int status;  // 0: none written
  std::string_view range;
  std::string_view headers;  // the response's header names afterwards
};

// Headers placed before the step: "Last-Modified" as the content responder
// sets it, and the two that a 304 must not carry.
constexpr std::string_view kAll = "Content-Length Content-Type Last-Modified";
constexpr std::string_view kNoDate = "Content-Length Content-Type";
constexpr std::string_view kNotModified = "Last-Modified";

TEST(PreconditionStepTest, Table) {
  const StepCase cases[] = {
      // No conditions: the range goes through untouched.
      {"GET", {{"Range", kRange}}, kFile, nullptr, false, 0, kRange, kAll},
      {"GET", {}, kFile, nullptr, false, 0, "", kAll},
      {"GET", {{"Range", ""}}, kFile, nullptr, false, 0, "", kAll},

      // If-Match: "*" passes and keeps If-Unmodified-Since from being read.
      {"GET",
       {{"If-Match", "*"},
        {"If-Unmodified-Since", kSecondBefore},
        {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       kRange,
       kAll},
      {"GET", {{"If-Match", "\"a\" *"}}, kFile, nullptr, false, 0, "", kAll},
      {"PUT", {{"If-Match", "*"}}, kFile, nullptr, false, 0, "", kAll},
      // Tags that match nothing, only commas, or a malformed list: 412.
      {"GET", {{"If-Match", "\"a\""}}, kFile, nullptr, true, 412, "", kAll},
      {"GET",
       {{"If-Match", "\"a\", W/\"b\""}},
       kFile,
       nullptr,
       true,
       412,
       "",
       kAll},
      {"GET", {{"If-Match", ","}}, kFile, nullptr, true, 412, "", kAll},
      {"GET", {{"If-Match", " , ,"}}, kFile, nullptr, true, 412, "", kAll},
      {"GET", {{"If-Match", "x, *"}}, kFile, nullptr, true, 412, "", kAll},
      {"HEAD", {{"If-Match", "x"}}, kFile, nullptr, true, 412, "", kAll},
      // A failed If-Match is not rescued by a passing date.
      {"GET",
       {{"If-Match", "\"a\""}, {"If-Unmodified-Since", kFuture}},
       kFile,
       nullptr,
       true,
       412,
       "",
       kAll},
      // An empty If-Match is absent, so the date is read.
      {"GET",
       {{"If-Match", ""}, {"If-Unmodified-Since", kSecondBefore}},
       kFile,
       nullptr,
       true,
       412,
       "",
       kAll},

      // If-Unmodified-Since compares the whole seconds of the time, for
      // every method.
      {"GET",
       {{"If-Unmodified-Since", kSecondBefore}},
       kFile,
       nullptr,
       true,
       412,
       "",
       kAll},
      {"POST",
       {{"If-Unmodified-Since", kSecondBefore}},
       kFile,
       nullptr,
       true,
       412,
       "",
       kAll},
      {"GET",
       {{"If-Unmodified-Since", kAtNoon}, {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       kRange,
       kAll},
      {"GET",
       {{"If-Unmodified-Since", kFuture}},
       kFile,
       nullptr,
       false,
       0,
       "",
       kAll},
      {"GET",
       {{"If-Unmodified-Since", "yesterday"}},
       kFile,
       nullptr,
       false,
       0,
       "",
       kAll},
      // Unset times take no part.
      {"GET",
       {{"If-Unmodified-Since", "Wed, 31 Dec 1969 23:59:59 GMT"}},
       kEpoch,
       nullptr,
       false,
       0,
       "",
       kNoDate},
      {"GET",
       {{"If-Unmodified-Since", "Sun, 31 Dec 0000 23:59:59 GMT"}},
       kYearOne,
       nullptr,
       false,
       0,
       "",
       kNoDate},

      // If-None-Match "*": 304 for GET and HEAD, 412 for every other method,
      // compared byte for byte.
      {"GET",
       {{"If-None-Match", "*"}},
       kFile,
       nullptr,
       true,
       304,
       "",
       kNotModified},
      {"HEAD",
       {{"If-None-Match", "*"}},
       kFile,
       nullptr,
       true,
       304,
       "",
       kNotModified},
      {"GET",
       {{"If-None-Match", "\"a\", *"}},
       kFile,
       nullptr,
       true,
       304,
       "",
       kNotModified},
      {"POST", {{"If-None-Match", "*"}}, kFile, nullptr, true, 412, "", kAll},
      {"get", {{"If-None-Match", "*"}}, kFile, nullptr, true, 412, "", kAll},
      {"GET", {{"If-None-Match", "*"}}, kEpoch, nullptr, true, 304, "", ""},
      // Tags, commas or a malformed list pass, and If-Modified-Since is then
      // not read, not even a date in the future.
      {"GET",
       {{"If-None-Match", "\"a\""},
        {"If-Modified-Since", kFuture},
        {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       kRange,
       kAll},
      {"GET",
       {{"If-None-Match", ","}, {"If-Modified-Since", kAtNoon}},
       kFile,
       nullptr,
       false,
       0,
       "",
       kAll},
      {"GET",
       {{"If-None-Match", "x, *"}, {"If-Modified-Since", kAtNoon}},
       kFile,
       nullptr,
       false,
       0,
       "",
       kAll},
      // Only the first of two lines counts.
      {"GET",
       {{"If-None-Match", "\"a\""}, {"If-None-Match", "*"}},
       kFile,
       nullptr,
       false,
       0,
       "",
       kAll},
      // A passing If-Match leaves If-None-Match to decide.
      {"GET",
       {{"If-Match", "*"}, {"If-None-Match", "*"}},
       kFile,
       nullptr,
       true,
       304,
       "",
       kNotModified},

      // If-Modified-Since: equal to "Last-Modified" or later is not modified,
      // the sub-second part of the file's time not counting.
      {"GET",
       {{"If-Modified-Since", kAtNoon}, {"Range", kRange}},
       kFile,
       nullptr,
       true,
       304,
       "",
       kNotModified},
      {"HEAD",
       {{"If-Modified-Since", kAtNoon}},
       kFile,
       nullptr,
       true,
       304,
       "",
       kNotModified},
      {"GET",
       {{"If-Modified-Since", kFuture}},
       kFile,
       nullptr,
       true,
       304,
       "",
       kNotModified},
      {"GET",
       {{"If-Modified-Since", "Saturday, 09-Mar-24 12:00:00 GMT"}},
       kFile,
       nullptr,
       true,
       304,
       "",
       kNotModified},
      {"GET",
       {{"If-Modified-Since", "Sat Mar  9 12:00:00 2024"}},
       kFile,
       nullptr,
       true,
       304,
       "",
       kNotModified},
      {"GET",
       {{"If-Modified-Since", kSecondBefore}, {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       kRange,
       kAll},
      // Ignored for other methods, unreadable dates and unset times.
      {"POST",
       {{"If-Modified-Since", kAtNoon}},
       kFile,
       nullptr,
       false,
       0,
       "",
       kAll},
      {"GET",
       {{"If-Modified-Since", "Sat, 09 Mar 2024 12:00:00 gmt"}},
       kFile,
       nullptr,
       false,
       0,
       "",
       kAll},
      {"GET", {{"If-Modified-Since", ""}}, kFile, nullptr, false, 0, "", kAll},
      {"GET",
       {{"If-Modified-Since", kEpochDate}},
       kEpoch,
       nullptr,
       false,
       0,
       "",
       kNoDate},
      {"GET",
       {{"If-Modified-Since", kFuture}},
       kYearOne,
       nullptr,
       false,
       0,
       "",
       kNoDate},

      // If-Range with a tag, strong or weak, or "*": no tag is ever sent, so
      // the whole file goes out.
      {"GET",
       {{"If-Range", "\"a\""}, {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       "",
       kAll},
      {"GET",
       {{"If-Range", "W/\"a\""}, {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       "",
       kAll},
      {"GET",
       {{"If-Range", "*"}, {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       "",
       kAll},
      {"GET",
       {{"If-Range", "not a date"}, {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       "",
       kAll},
      // A date must name the very second of the file's time.
      {"GET",
       {{"If-Range", kAtNoon}, {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       kRange,
       kAll},
      {"HEAD",
       {{"If-Range", kAtNoon}, {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       kRange,
       kAll},
      {"GET",
       {{"If-Range", "Sat, 09 Mar 2024 12:00:00.9 GMT"}, {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       kRange,
       kAll},
      {"GET",
       {{"If-Range", "Sat Mar  9 12:00:00 2024"}, {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       kRange,
       kAll},
      {"GET",
       {{"If-Range", kSecondAfter}, {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       "",
       kAll},
      {"GET",
       {{"If-Range", kSecondBefore}, {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       "",
       kAll},
      {"GET",
       {{"If-Range", "Sat, 09 Mar 2024 12:00:00 gmt"}, {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       "",
       kAll},
      // The epoch counts as a time here; only the zero instant does not.
      {"GET",
       {{"If-Range", kEpochDate}, {"Range", kRange}},
       kEpoch,
       nullptr,
       false,
       0,
       kRange,
       kNoDate},
      {"GET",
       {{"If-Range", "Mon, 01 Jan 0001 00:00:00 GMT"}, {"Range", kRange}},
       kYearOne,
       nullptr,
       false,
       0,
       "",
       kNoDate},
      // Not looked at for other methods.
      {"POST",
       {{"If-Range", "\"a\""}, {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       kRange,
       kAll},
      // If-Range is weighed only after the other conditions passed.
      {"GET",
       {{"If-Modified-Since", kSecondBefore},
        {"If-Range", kAtNoon},
        {"Range", kRange}},
       kFile,
       nullptr,
       false,
       0,
       kRange,
       kAll},

      // With a response entity tag, as this server never sets one: strong
      // comparison for If-Match and If-Range, weak for If-None-Match.
      {"GET",
       {{"If-Match", "\"v0\", \"v1\""}, {"Range", kRange}},
       kFile,
       "\"v1\"",
       false,
       0,
       kRange,
       "Content-Length Content-Type Etag "
       "Last-Modified"},
      {"GET",
       {{"If-Match", "W/\"v1\""}},
       kFile,
       "\"v1\"",
       true,
       412,
       "",
       "Content-Length Content-Type Etag Last-Modified"},
      {"GET",
       {{"If-Match", "W/\"v1\""}},
       kFile,
       "W/\"v1\"",
       true,
       412,
       "",
       "Content-Length Content-Type Etag Last-Modified"},
      {"GET",
       {{"If-Match", "\"\""}},
       kFile,
       "",
       true,
       412,
       "",
       "Content-Length Content-Type Etag Last-Modified"},
      // A 304 next to a non-empty tag drops "Last-Modified".
      {"GET",
       {{"If-None-Match", "W/\"v1\""}},
       kFile,
       "\"v1\"",
       true,
       304,
       "",
       "Etag"},
      {"HEAD",
       {{"If-None-Match", "\"v1\""}},
       kFile,
       "W/\"v1\"",
       true,
       304,
       "",
       "Etag"},
      {"GET",
       {{"If-None-Match", "*"}},
       kFile,
       "",
       true,
       304,
       "",
       "Etag Last-Modified"},
      {"DELETE",
       {{"If-None-Match", "\"v1\""}},
       kFile,
       "\"v1\"",
       true,
       412,
       "",
       "Content-Length Content-Type Etag Last-Modified"},
      {"GET",
       {{"If-None-Match", "\"v0\""}, {"If-Modified-Since", kAtNoon}},
       kFile,
       "\"v1\"",
       false,
       0,
       "",
       "Content-Length Content-Type Etag Last-Modified"},
      {"GET",
       {{"If-Range", "\"v1\""}, {"Range", kRange}},
       kFile,
       "\"v1\"",
       false,
       0,
       kRange,
       "Content-Length Content-Type Etag Last-Modified"},
      {"GET",
       {{"If-Range", " \"v1\" and more"}, {"Range", kRange}},
       kFile,
       "\"v1\"",
       false,
       0,
       kRange,
       "Content-Length Content-Type Etag Last-Modified"},
      {"GET",
       {{"If-Range", "W/\"v1\""}, {"Range", kRange}},
       kFile,
       "W/\"v1\"",
       false,
       0,
       "",
       "Content-Length Content-Type Etag Last-Modified"},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "method " << c.method << ", modified " << c.modified.tv_sec
                 << "." << c.modified.tv_nsec << ", etag "
                 << (c.etag ? testing::PrintToString(std::string(c.etag))
                            : std::string("none"))
                 << ", fields:" << Describe(c.fields));
    const http::Request request = MakeRequest(c.method, c.fields);
    http::Response response(/*head_request=*/false);
    SetLastModified(response, c.modified);
    response.SetHeader("Content-Type", "text/css; charset=utf-8");
    response.SetHeader("Content-Length", "1000");
    if (c.etag != nullptr) response.SetHeader("Etag", c.etag);

    const PreconditionOutcome outcome =
        RunPreconditionStep(response, request, c.modified);

    EXPECT_EQ(outcome.done, c.done);
    EXPECT_EQ(response.status(), c.status);
    EXPECT_EQ(outcome.range, c.range);
    EXPECT_EQ(HeaderNames(response), c.headers);
    EXPECT_EQ(response.written(), 0);
    if (!c.range.empty()) {
      // The range value is a view of the request's own field.
      EXPECT_EQ(outcome.range.data(), request.header.Get("Range").data());
    }
  }
}

// The rule on its own, as directories use it: the three results are told
// apart here, where the step's outcome would merge "no answer" and true.
TEST(CheckIfModifiedSinceTest, Table) {
  struct Case {
    std::string_view method;
    std::string_view date;  // empty: no field
    timespec modified;
    Condition want;
  };
  const Case cases[] = {
      {"GET", kAtNoon, kFile, Condition::kFalse},
      {"HEAD", kAtNoon, kFile, Condition::kFalse},
      {"GET", kFuture, kFile, Condition::kFalse},
      {"GET", kAtNoon, {kNoon, 0}, Condition::kFalse},
      {"GET", kSecondBefore, kFile, Condition::kTrue},
      {"GET", kAtNoon, {kNoon + 1, 0}, Condition::kTrue},
      {"GET", "", kFile, Condition::kNone},
      {"GET", "noon", kFile, Condition::kNone},
      {"POST", kAtNoon, kFile, Condition::kNone},
      {"head", kAtNoon, kFile, Condition::kNone},
      {"GET", kFuture, kEpoch, Condition::kNone},
      {"GET", kFuture, kYearOne, Condition::kNone},
      // Half a second after the epoch is a time like any other.
      {"GET", kEpochDate, {0, 500000000}, Condition::kFalse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "method " << c.method << ", date "
                 << testing::PrintToString(std::string(c.date)) << ", modified "
                 << c.modified.tv_sec << "." << c.modified.tv_nsec);
    std::vector<Field> fields;
    if (!c.date.empty()) fields.emplace_back("If-Modified-Since", c.date);
    const http::Request request = MakeRequest(c.method, fields);
    EXPECT_EQ(CheckIfModifiedSince(request, c.modified), c.want);
  }
}

}  // namespace
}  // namespace fileserve
