// Conditional requests: If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since and If-Range against a file's modification time, the
// three request date forms, files whose time is the epoch, and the
// If-Modified-Since check of directory listings.

#include <gtest/gtest.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

// The page was written at 12:00:00.7, so every comparison must drop the
// fraction from the file's time while keeping any fraction of the request's.
constexpr timespec kPageTime = {1623758400, 700000000};
constexpr const char* kPageDate = "Tue, 15 Jun 2021 12:00:00 GMT";
constexpr const char* kSecondBefore = "Tue, 15 Jun 2021 11:59:59 GMT";
constexpr const char* kSecondAfter = "Tue, 15 Jun 2021 12:00:01 GMT";
constexpr const char* kFuture = "Fri, 01 Jan 2100 00:00:00 GMT";
constexpr const char* kEpochDate = "Thu, 01 Jan 1970 00:00:00 GMT";

constexpr const char* kPageBody = "<p>conditional requests</p>\n";
constexpr const char* kEpochBody = "written at the epoch\n";

// A served file with what its full answer carries.
struct ServedFile {
  std::string path;
  std::string body;
  std::string type;
  std::optional<std::string> last_modified;  // Nothing: must be absent.
};

const ServedFile& Page() {
  static const ServedFile kPage = {"/page.html", kPageBody,
                                   "text/html; charset=utf-8", kPageDate};
  return kPage;
}

const ServedFile& EpochFile() {
  static const ServedFile kEpoch = {"/epoch.txt", kEpochBody,
                                    "text/plain; charset=utf-8", std::nullopt};
  return kEpoch;
}

std::string Field(const std::string& name, const std::string& value) {
  return name + ": " + value + "\r\n";
}

// Every range row asks for the first four bytes, so a kept range is told
// from a dropped one by status, "Content-Range" and body alike.
std::string FirstFour() { return Field("Range", "bytes=0-3"); }

class ConditionalTest : public ServerFixture {
 protected:
  void SetUp() override {
    tree_.AddFile("page.html", kPageBody, kPageTime);
    tree_.AddFile("epoch.txt", kEpochBody, timespec{0, 0});
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
};

// Checks one answer for `file` against the form its status must take.
void ExpectFileOutcome(const HttpResponse& response, const ServedFile& file,
                       int status, bool head_request) {
  EXPECT_EQ(response.status, status);
  // "Last-Modified" is set before any condition is weighed, so it stands on
  // every one of these answers.
  EXPECT_EQ(response.Header("Last-Modified"), file.last_modified);
  const std::string size = std::to_string(file.body.size());
  switch (status) {
    case 304:
      EXPECT_EQ(response.Header("Content-Type"), std::nullopt);
      EXPECT_EQ(response.Header("Content-Length"), std::nullopt);
      EXPECT_EQ(response.Header("Transfer-Encoding"), std::nullopt);
      EXPECT_EQ(response.Header("Accept-Ranges"), std::nullopt);
      EXPECT_EQ(response.body, "");
      break;
    case 412:
      // Refused before the media type is decided: nothing but the date.
      EXPECT_EQ(response.Header("Content-Type"), std::nullopt);
      EXPECT_EQ(response.Header("Accept-Ranges"), std::nullopt);
      if (!head_request) {
        EXPECT_EQ(response.Header("Content-Length"), "0");
      }
      EXPECT_EQ(response.body, "");
      break;
    case 200:
      EXPECT_EQ(response.Header("Content-Type"), file.type);
      EXPECT_EQ(response.Header("Content-Length"), size);
      EXPECT_EQ(response.Header("Accept-Ranges"), "bytes");
      EXPECT_EQ(response.Header("Content-Range"), std::nullopt);
      EXPECT_EQ(response.body, head_request ? "" : file.body);
      break;
    case 206:
      EXPECT_EQ(response.Header("Content-Type"), file.type);
      EXPECT_EQ(response.Header("Content-Length"), "4");
      EXPECT_EQ(response.Header("Accept-Ranges"), "bytes");
      EXPECT_EQ(response.Header("Content-Range"), "bytes 0-3/" + size);
      EXPECT_EQ(response.body, head_request ? "" : file.body.substr(0, 4));
      break;
    default:
      ADD_FAILURE() << "no expectations for status " << status;
  }
}

struct ConditionalCase {
  std::string method;
  const ServedFile* file;
  std::string headers;
  int status;
};

TEST_F(ConditionalTest, FileAnswersFollowTheConditionalFields) {
  const ServedFile* page = &Page();
  const ServedFile* epoch = &EpochFile();
  const std::vector<ConditionalCase> cases = {
      {"GET", page, "", 200},
      {"HEAD", page, "", 200},

      // If-Modified-Since compares whole seconds of the file's time.
      {"GET", page, Field("If-Modified-Since", kPageDate), 304},
      {"HEAD", page, Field("If-Modified-Since", kPageDate), 304},
      {"GET", page, Field("if-modified-since", kPageDate), 304},
      {"GET", page, Field("If-Modified-Since", kSecondAfter), 304},
      {"GET", page, Field("If-Modified-Since", kFuture), 304},
      {"GET", page, Field("If-Modified-Since", kSecondBefore), 200},
      // A fraction in the request's date counts.
      {"GET", page,
       Field("If-Modified-Since", "Tue, 15 Jun 2021 12:00:00.1 GMT"), 304},
      {"GET", page,
       Field("If-Modified-Since", "Tue, 15 Jun 2021 11:59:59.9 GMT"), 200},
      {"GET", page,
       Field("If-Modified-Since", "Tue, 15 Jun 2021 11:59:59,999 GMT"), 200},
      // Only GET and HEAD, in capitals, are answered with 304.
      {"POST", page, Field("If-Modified-Since", kPageDate), 200},
      {"get", page, Field("If-Modified-Since", kPageDate), 200},

      // The three date forms, and what makes a date unreadable; an
      // unreadable date counts as an absent field.
      {"GET", page,
       Field("If-Modified-Since", "Tuesday, 15-Jun-21 12:00:00 GMT"), 304},
      {"GET", page,
       Field("If-Modified-Since", "Tuesday, 15-Jun-21 11:59:59 GMT"), 200},
      {"GET", page,
       Field("If-Modified-Since", "Tuesday, 15-Jun-21 12:00:00 UTC"), 304},
      // An hour count after "GMT" does not shift the clock, and an unknown
      // abbreviation leaves it at UTC.
      {"GET", page,
       Field("If-Modified-Since", "Tuesday, 15-Jun-21 12:00:00 GMT+5"), 304},
      {"GET", page,
       Field("If-Modified-Since", "Tuesday, 15-Jun-21 12:00:00 XYZ"), 304},
      {"GET", page, Field("If-Modified-Since", "Tue Jun 15 12:00:00 2021"),
       304},
      {"GET", page, Field("If-Modified-Since", "Tue Jun 15 11:59:59 2021"),
       200},
      {"GET", page, Field("If-Modified-Since", "tue, 15 jun 2021 12:00:00 GMT"),
       304},
      {"GET", page,
       Field("If-Modified-Since", "Tue,  15 Jun 2021   12:00:00 GMT"), 304},
      // The day name must be one but is not checked against the date.
      {"GET", page, Field("If-Modified-Since", "Sun, 15 Jun 2021 12:00:00 GMT"),
       304},
      {"GET", page, Field("If-Modified-Since", "Tue, 15 Jun 2021 12:00:00 gmt"),
       200},
      {"GET", page,
       Field("If-Modified-Since", "Tue, 15 Jun 2021 12:00:00 GMT x"), 200},
      {"GET", page, Field("If-Modified-Since", "Tue, 31 Jun 2021 12:00:00 GMT"),
       200},
      {"GET", page, Field("If-Modified-Since", "Tue, 15 Jun 2021 24:00:00 GMT"),
       200},
      {"GET", page, Field("If-Modified-Since", "yesterday"), 200},

      // If-None-Match: "*" matches any file, and a tag list that matches
      // nothing switches If-Modified-Since off.
      {"GET", page, Field("If-None-Match", "*"), 304},
      {"HEAD", page, Field("If-None-Match", "*"), 304},
      {"POST", page, Field("If-None-Match", "*"), 412},
      {"DELETE", page, Field("If-None-Match", "*"), 412},
      {"GET", page, Field("If-None-Match", "\"v1\", *"), 304},
      {"GET", page, Field("If-None-Match", "\"v1\""), 200},
      {"GET", page,
       Field("If-None-Match", "\"v1\"") + Field("If-Modified-Since", kFuture),
       200},
      {"GET", page,
       Field("If-None-Match", ",") + Field("If-Modified-Since", kPageDate),
       200},
      // Only the first of two lines counts; an empty value is absent.
      {"GET", page,
       Field("If-None-Match", "\"v1\"") + Field("If-None-Match", "*"), 200},
      {"GET", page,
       "If-None-Match:\r\n" + Field("If-Modified-Since", kPageDate), 304},

      // If-Unmodified-Since refuses a file changed after the date, for
      // every method.
      {"GET", page, Field("If-Unmodified-Since", kSecondBefore), 412},
      {"POST", page, Field("If-Unmodified-Since", kSecondBefore), 412},
      {"GET", page, Field("If-Unmodified-Since", kPageDate), 200},
      {"GET", page, Field("If-Unmodified-Since", "not a date"), 200},
      // If-Match "*" answers first, so the date is never read.
      {"GET", page,
       Field("If-Match", "*") + Field("If-Unmodified-Since", kSecondBefore),
       200},

      // If-Match: no tag ever matches, "*" does.
      {"GET", page, Field("If-Match", "*"), 200},
      {"GET", page, Field("If-Match", ","), 412},
      {"POST", page, Field("If-Match", ","), 412},
      {"GET", page, Field("If-Match", "\"v1\""), 412},
      {"GET", page, Field("If-Match", "\"v1\" *"), 200},
      {"GET", page, Field("If-Match", "v1, *"), 412},
      {"GET", page, Field("If-Match", ",") + Field("If-Match", "*"), 412},
      // A passed If-Match still lets If-None-Match answer.
      {"GET", page, Field("If-Match", "*") + Field("If-None-Match", "*"), 304},

      // If-Range keeps the range only for a date equal in whole seconds.
      {"GET", page, FirstFour(), 206},
      {"HEAD", page, FirstFour(), 206},
      {"GET", page, FirstFour() + Field("If-Range", kPageDate), 206},
      {"HEAD", page, FirstFour() + Field("If-Range", kPageDate), 206},
      {"GET", page,
       FirstFour() + Field("If-Range", "Tue, 15 Jun 2021 12:00:00.9 GMT"), 206},
      {"GET", page, FirstFour() + Field("If-Range", kSecondAfter), 200},
      {"GET", page, FirstFour() + Field("If-Range", kSecondBefore), 200},
      {"GET", page, FirstFour() + Field("If-Range", "not a date"), 200},
      {"GET", page, FirstFour() + Field("If-Range", "*"), 200},
      {"GET", page, FirstFour() + Field("If-Range", "\"v1\""), 200},
      {"GET", page, FirstFour() + Field("If-Range", "W/\"v1\""), 200},
      {"GET", page,
       FirstFour() + Field("If-Range", "\"v1\" " + std::string(kPageDate)),
       200},
      // Methods other than GET and HEAD do not consult If-Range.
      {"POST", page, FirstFour() + Field("If-Range", kSecondAfter), 206},
      // An older If-Modified-Since lets the request on to If-Range.
      {"GET", page,
       Field("If-Modified-Since", kSecondBefore) + FirstFour() +
           Field("If-Range", kPageDate),
       206},

      // A file written exactly at the epoch has no time to compare.
      {"GET", epoch, "", 200},
      {"GET", epoch, Field("If-Modified-Since", kEpochDate), 200},
      {"GET", epoch, Field("If-Modified-Since", kFuture), 200},
      {"GET", epoch,
       Field("If-Unmodified-Since", "Wed, 31 Dec 1969 23:59:59 GMT"), 200},
      {"GET", epoch, Field("If-None-Match", "*"), 304},
      // If-Range tests equality alone, and the epoch is a time like others
      // there.
      {"GET", epoch, FirstFour() + Field("If-Range", kEpochDate), 206},
      {"GET", epoch,
       FirstFour() + Field("If-Range", "Thu, 01 Jan 1970 00:00:01 GMT"), 200},
  };
  for (const ConditionalCase& c : cases) {
    const std::string request =
        Request(c.method, c.file->path, "HTTP/1.1", c.headers);
    SCOPED_TRACE("request \"" + Printable(request) + "\"");
    const bool head_request = c.method == "HEAD";
    ExpectFileOutcome(Fetch(request, head_request), *c.file, c.status,
                      head_request);
  }
}

TEST_F(ConditionalTest, ReloadWithTheReceivedDateIsNotModified) {
  // A browser keeps the "Last-Modified" it was given and sends it back as
  // If-Modified-Since; the file's fraction of a second must not make the
  // two differ.
  RawConnection connection(port());
  ASSERT_TRUE(connection.Send(Request("GET", "/page.html")))
      << connection.error();
  const std::optional<HttpResponse> first = connection.ReadResponse();
  ASSERT_TRUE(first.has_value()) << connection.error();
  ASSERT_EQ(first->status, 200);
  const std::optional<std::string> received = first->Header("Last-Modified");
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, kPageDate);

  ASSERT_TRUE(connection.Send(Request("GET", "/page.html", "HTTP/1.1",
                                      Field("If-Modified-Since", *received))))
      << connection.error();
  const std::optional<HttpResponse> reload = connection.ReadResponse();
  ASSERT_TRUE(reload.has_value()) << connection.error();
  ExpectFileOutcome(*reload, Page(), 304, false);

  // Any byte after the 304's head would be read as this response's start.
  ASSERT_TRUE(connection.Send(Request("GET", "/page.html")))
      << connection.error();
  const std::optional<HttpResponse> again = connection.ReadResponse();
  ASSERT_TRUE(again.has_value()) << connection.error();
  ExpectFileOutcome(*again, Page(), 200, false);
}

class ConditionalDirectoryTest : public ServerFixture {
 protected:
  static constexpr timespec kDirectoryTime = {1600000000, 250000000};
  static constexpr const char* kDirectoryDate = "Sun, 13 Sep 2020 12:26:40 GMT";
  static constexpr const char* kListing =
      "<pre>\n<a href=\"x.txt\">x.txt</a>\n</pre>\n";

  void SetUp() override {
    tree_.AddFile("dir/x.txt", "x\n");
    tree_.SetModificationTime("dir", kDirectoryTime);
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }
};

TEST_F(ConditionalDirectoryTest, OnlyIfModifiedSinceIsWeighed) {
  struct Case {
    std::string method;
    std::string headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "", 200},
      {"GET", Field("If-Modified-Since", kDirectoryDate), 304},
      {"HEAD", Field("If-Modified-Since", kDirectoryDate), 304},
      {"GET", Field("If-Modified-Since", "Sun, 13 Sep 2020 12:26:39 GMT"), 200},
      {"POST", Field("If-Modified-Since", kDirectoryDate), 200},
      // The fields that a file would answer are not looked at.
      {"GET", Field("If-None-Match", "*"), 200},
      {"GET", Field("If-Match", ","), 200},
      {"GET", Field("If-Unmodified-Since", kEpochDate), 200},
      {"GET", FirstFour(), 200},
      {"GET", FirstFour() + Field("If-Range", kDirectoryDate), 200},
  };
  for (const Case& c : cases) {
    const std::string request =
        Request(c.method, "/dir/", "HTTP/1.1", c.headers);
    SCOPED_TRACE("request \"" + Printable(request) + "\"");
    const bool head_request = c.method == "HEAD";
    const HttpResponse response = Fetch(request, head_request);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 304) {
      // The directory's check runs before its date is set, unlike a file's.
      EXPECT_EQ(response.Header("Last-Modified"), std::nullopt);
      EXPECT_EQ(response.Header("Content-Type"), std::nullopt);
      EXPECT_EQ(response.Header("Content-Length"), std::nullopt);
      EXPECT_EQ(response.body, "");
    } else {
      EXPECT_EQ(response.Header("Last-Modified"), kDirectoryDate);
      EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(response.Header("Content-Range"), std::nullopt);
      EXPECT_EQ(response.body, kListing);
    }
  }
}

}  // namespace
}  // namespace veskara::e2e
