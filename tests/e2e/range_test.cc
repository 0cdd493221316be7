// Byte ranges: single ranges, multipart bodies byte for byte, 416 answers
// for malformed and unsatisfiable values, the sum rule, bodies that end
// early, and many concurrent multipart responses whose clients go away.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/raw_http.h"
#include "tests/e2e/server_fixture.h"
#include "tests/e2e/server_process.h"

namespace veskara::e2e {
namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kMultipartPrefix = "multipart/byteranges; boundary=";
constexpr timespec kFileTime = {1700000000, 0};
constexpr const char* kFileDate = "Tue, 14 Nov 2023 22:13:20 GMT";

// Bytes that differ from their neighbours at almost every offset, so that a
// part taken from the wrong place or from another response shows.
std::string PatternBytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 0x9e3779b97f4a7c15u + 1;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state & 0xff);
  }
  return bytes;
}

struct ByteSpan {
  std::int64_t first = 0;
  std::int64_t last = 0;  // Inclusive, as "Content-Range" writes it.

  std::int64_t length() const { return last - first + 1; }
};

std::string ContentRange(ByteSpan span, std::size_t size) {
  return "bytes " + std::to_string(span.first) + "-" +
         std::to_string(span.last) + "/" + std::to_string(size);
}

// The boundary announced by a multipart "Content-Type", or nothing when the
// type has another form.
std::optional<std::string> BoundaryOf(const HttpResponse& response) {
  const std::string type = response.Header("Content-Type").value_or("");
  if (!type.starts_with(kMultipartPrefix)) return std::nullopt;
  return type.substr(std::string_view(kMultipartPrefix).size());
}

bool IsBoundary(const std::string& boundary) {
  static const std::regex kBoundary("[0-9a-f]{60}");
  return std::regex_match(boundary, kBoundary);
}

// The exact body that a multipart answer for `spans` of `content` must
// carry: every delimiter, both part header lines in their order, the data,
// and the closing delimiter.
std::string MultipartBody(const std::string& boundary,
                          const std::vector<ByteSpan>& spans,
                          const std::string& content, const std::string& type) {
  std::string body;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) body += "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Range: " + ContentRange(spans[i], content.size()) + "\r\n";
    body += "Content-Type: " + type + "\r\n\r\n";
    body += content.substr(static_cast<std::size_t>(spans[i].first),
                           static_cast<std::size_t>(spans[i].length()));
  }
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

// Reports where two long bodies first differ, rather than printing both.
std::string FirstDifference(const std::string& got, const std::string& want) {
  const auto [got_at, want_at] =
      std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const auto offset = static_cast<std::size_t>(got_at - got.begin());
  return "bodies of " + std::to_string(got.size()) + " and " +
         std::to_string(want.size()) + " bytes first differ at offset " +
         std::to_string(offset) + ": got \"" +
         Printable(got.substr(offset, 80)) + "\", want \"" +
         Printable(want.substr(offset, 80)) + "\"";
}

// Checks a multipart answer against the spans it was asked for.
void ExpectMultipart(const HttpResponse& response,
                     const std::vector<ByteSpan>& spans,
                     const std::string& content, const std::string& type) {
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(response.Header("Content-Range"), std::nullopt);
  const std::optional<std::string> boundary = BoundaryOf(response);
  ASSERT_TRUE(boundary.has_value())
      << "Content-Type " << response.Header("Content-Type").value_or("none");
  EXPECT_TRUE(IsBoundary(*boundary)) << "boundary \"" << *boundary << "\"";
  // The length is known before the body exists, so it is never chunked.
  EXPECT_EQ(response.framing, Framing::kContentLength);
  EXPECT_EQ(response.Header("Content-Length"),
            std::to_string(response.body.size()));
  const std::string want = MultipartBody(*boundary, spans, content, type);
  EXPECT_TRUE(response.body == want) << FirstDifference(response.body, want);
}

class RangeTest : public ServerFixture {
 protected:
  void SetUp() override {
    tree_.AddFile("ten.txt", kTen, kFileTime);
    tree_.AddFile("empty.txt", "", kFileTime);
    tree_.AddFile("page.html", Page(), kFileTime);
    tree_.AddFile("tiny.txt", Tiny(), kFileTime);
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  static constexpr const char* kTen = "0123456789";

  // 1,000 bytes served as HTML, whose multipart size is worked out by hand.
  static const std::string& Page() {
    static const std::string kPage = [] {
      std::string page = "<!doctype html>\n";
      while (page.size() < 1000) page += "<p>0123456789</p>\n";
      page.resize(1000);
      return page;
    }();
    return kPage;
  }

  // Room for ten thousand one-byte ranges with the sum rule to spare.
  static const std::string& Tiny() {
    static const std::string kTiny = PatternBytes(20000, 7);
    return kTiny;
  }
};

struct RangeCase {
  std::string path;
  std::string range;
  int status;
  std::optional<std::string> content_range;  // Nothing: must be absent.
  // The data for 200 and single-range 206, the message for 416.
  std::string body;
  // For a multipart answer, its parts in order.
  std::vector<ByteSpan> parts = {};
};

TEST_F(RangeTest, AnswersEachRangeValue) {
  const std::string ten = kTen;
  constexpr const char* kInvalid = "invalid range";
  constexpr const char* kNoOverlap = "invalid range: failed to overlap";
  const std::vector<RangeCase> cases = {
      {"/ten.txt", "bytes=0-", 206, "bytes 0-9/10", ten},
      {"/ten.txt", "bytes=-3", 206, "bytes 7-9/10", "789"},
      {"/ten.txt", "bytes=-50", 206, "bytes 0-9/10", ten},
      {"/ten.txt", "bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"/ten.txt", "bytes=+1-+2", 206, "bytes 1-2/10", "12"},
      {"/ten.txt", "bytes= 1 - 2", 206, "bytes 1-2/10", "12"},
      {"/ten.txt", "bytes=\t1-2\t", 206, "bytes 1-2/10", "12"},
      {"/ten.txt", "bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"/ten.txt", "bytes=9-9", 206, "bytes 9-9/10", "9"},
      {"/ten.txt", "bytes=-+3", 206, "bytes 7-9/10", "789"},
      {"/ten.txt", "bytes=0-1,,", 206, "bytes 0-1/10", "01"},
      // An element that fails to overlap is dropped when another is kept.
      {"/ten.txt", "bytes=10-,0-1", 206, "bytes 0-1/10", "01"},
      {"/ten.txt", "bytes=0-9,10-", 206, "bytes 0-9/10", ten},
      // So is a range of no bytes.
      {"/ten.txt", "bytes=-0,0-1", 206, "bytes 0-1/10", "01"},
      // Large numbers are clamped when they still fit in 64 bits.
      {"/ten.txt", "bytes=0-9223372036854775807", 206, "bytes 0-9/10", ten},
      {"/ten.txt", "bytes=-9223372036854775807", 206, "bytes 0-9/10", ten},

      // Nothing satisfiable: "Content-Range" names the size.
      {"/ten.txt", "bytes=10-", 416, "bytes */10", kNoOverlap},
      {"/ten.txt", "bytes=10-20,11-", 416, "bytes */10", kNoOverlap},
      {"/ten.txt", "bytes=9223372036854775807-", 416, "bytes */10", kNoOverlap},
      {"/ten.txt", "bytes=-0", 416, "bytes */10", kNoOverlap},
      {"/ten.txt", "bytes=-0,-0", 416, "bytes */10", kNoOverlap},
      {"/empty.txt", "bytes=0-", 416, "bytes */0", kNoOverlap},
      {"/empty.txt", "bytes=-5", 416, "bytes */0", kNoOverlap},
      {"/empty.txt", "bytes=-0", 416, "bytes */0", kNoOverlap},

      // Malformed values, wherever the fault stands in the list.
      {"/ten.txt", "bytes=0-1,x", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=10-,x", 416, std::nullopt, kInvalid},
      {"/ten.txt", "Bytes=0-1", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes =0-1", 416, std::nullopt, kInvalid},
      {"/ten.txt", "items=0-1", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=5-2", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=1", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=-", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=--1", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=0--1", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=-1-2", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=1-2-3", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=0x1-2", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=1.5-2", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=++1-2", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=99999999999999999999-", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=0-99999999999999999999", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=-9223372036854775808", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=-99999999999999999999", 416, std::nullopt, kInvalid},
      {"/ten.txt", "bytes=0-1;2-3", 416, std::nullopt, kInvalid},
      {"/empty.txt", "bytes=x", 416, std::nullopt, kInvalid},

      // No range at all, or more data than the file: the whole file.
      {"/ten.txt", "bytes=", 200, std::nullopt, ten},
      {"/ten.txt", "bytes= , ,", 200, std::nullopt, ten},
      {"/ten.txt", "bytes=0-5,0-5", 200, std::nullopt, ten},
      {"/ten.txt", "bytes=0-4,5-9,0-0", 200, std::nullopt, ten},
      {"/empty.txt", "bytes=", 200, std::nullopt, ""},

      // A sum equal to the size keeps every part, repeated ones included.
      {"/ten.txt", "bytes=0-4,0-4", 206, std::nullopt, "", {{0, 4}, {0, 4}}},
      {"/ten.txt", "bytes=5-9,0-4", 206, std::nullopt, "", {{5, 9}, {0, 4}}},
      {"/ten.txt",
       "bytes=-1,0-0,3-4",
       206,
       std::nullopt,
       "",
       {{9, 9}, {0, 0}, {3, 4}}},
  };
  for (const RangeCase& c : cases) {
    const std::string request =
        Request("GET", c.path, "HTTP/1.1", "Range: " + c.range + "\r\n");
    SCOPED_TRACE("request \"" + Printable(request) + "\"");
    const HttpResponse response = Fetch(request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.Header("Content-Range"), c.content_range);
    EXPECT_EQ(response.Header("Last-Modified"), kFileDate);
    if (!c.parts.empty()) {
      ExpectMultipart(response, c.parts, kTen, kPlainText);
      EXPECT_EQ(response.Header("Accept-Ranges"), "bytes");
    } else if (c.status == 416) {
      // The error response replaces the file's type and offers no ranges.
      EXPECT_EQ(response.Header("Content-Type"), kPlainText);
      EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(response.Header("Accept-Ranges"), std::nullopt);
      EXPECT_EQ(response.body, c.body + "\n");
      EXPECT_EQ(response.Header("Content-Length"),
                std::to_string(c.body.size() + 1));
    } else {
      EXPECT_EQ(response.Header("Content-Type"), kPlainText);
      EXPECT_EQ(response.Header("Accept-Ranges"), "bytes");
      EXPECT_EQ(response.body, c.body);
      EXPECT_EQ(response.Header("Content-Length"),
                std::to_string(c.body.size()));
    }
  }
}

TEST_F(RangeTest, HeadOfSeveralRangesAnnouncesTheGetLength) {
  const std::string ranges = "Range: bytes=0-4,5-9\r\n";
  RawConnection connection(port());
  ASSERT_TRUE(connection.Send(Request("GET", "/ten.txt", "HTTP/1.1", ranges)))
      << connection.error();
  const std::optional<HttpResponse> get = connection.ReadResponse();
  ASSERT_TRUE(get.has_value()) << connection.error();
  ExpectMultipart(*get, {{0, 4}, {5, 9}}, kTen, kPlainText);

  ASSERT_TRUE(connection.Send(Request("HEAD", "/ten.txt", "HTTP/1.1", ranges)))
      << connection.error();
  const std::optional<HttpResponse> head =
      connection.ReadResponse(/*head_request=*/true);
  ASSERT_TRUE(head.has_value()) << connection.error();
  EXPECT_EQ(head->status, 206);
  const std::optional<std::string> boundary = BoundaryOf(*head);
  ASSERT_TRUE(boundary.has_value())
      << "Content-Type " << head->Header("Content-Type").value_or("none");
  EXPECT_TRUE(IsBoundary(*boundary)) << "boundary \"" << *boundary << "\"";
  EXPECT_EQ(head->Header("Content-Length"), get->Header("Content-Length"));
  EXPECT_EQ(head->Header("Accept-Ranges"), "bytes");

  // A body after the HEAD answer would be read as this response's start.
  ASSERT_TRUE(connection.Send(Request("GET", "/ten.txt")))
      << connection.error();
  const std::optional<HttpResponse> after = connection.ReadResponse();
  ASSERT_TRUE(after.has_value()) << connection.error();
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, kTen);
}

TEST_F(RangeTest, EveryMultipartAnswerDrawsItsOwnBoundary) {
  const std::string request =
      Request("GET", "/ten.txt", "HTTP/1.1", "Range: bytes=0-1,8-9\r\n");
  const HttpResponse first = Fetch(request);
  const HttpResponse second = Fetch(request);
  ExpectMultipart(first, {{0, 1}, {8, 9}}, kTen, kPlainText);
  ExpectMultipart(second, {{0, 1}, {8, 9}}, kTen, kPlainText);
  const std::optional<std::string> first_boundary = BoundaryOf(first);
  const std::optional<std::string> second_boundary = BoundaryOf(second);
  ASSERT_TRUE(first_boundary.has_value() && second_boundary.has_value());
  EXPECT_NE(*first_boundary, *second_boundary);
}

TEST_F(RangeTest, HtmlPartsAreFramedByteForByte) {
  const HttpResponse response = Fetch(
      Request("GET", "/page.html", "HTTP/1.1", "Range: bytes=0-9,20-29\r\n"));
  ASSERT_EQ(response.status, 206);
  // 346 bytes of framing and 20 of data.
  EXPECT_EQ(response.Header("Content-Length"), "366");
  ASSERT_EQ(response.body.size(), 366u);
  const std::optional<std::string> boundary = BoundaryOf(response);
  ASSERT_TRUE(boundary.has_value())
      << "Content-Type " << response.Header("Content-Type").value_or("none");
  ASSERT_TRUE(IsBoundary(*boundary)) << "boundary \"" << *boundary << "\"";

  const std::string& page = Page();
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"first delimiter", "--" + *boundary + "\r\n"},
      {"first range", "Content-Range: bytes 0-9/1000\r\n"},
      {"first type", std::string("Content-Type: ") + kHtml + "\r\n"},
      {"end of the first part header", "\r\n"},
      {"first data", page.substr(0, 10)},
      {"second delimiter", "\r\n--" + *boundary + "\r\n"},
      {"second range", "Content-Range: bytes 20-29/1000\r\n"},
      {"second type", std::string("Content-Type: ") + kHtml + "\r\n"},
      {"end of the second part header", "\r\n"},
      {"second data", page.substr(20, 10)},
      {"closing delimiter", "\r\n--" + *boundary + "--\r\n"},
  };
  std::string_view rest = response.body;
  for (const auto& [label, want] : pieces) {
    SCOPED_TRACE(label);
    ASSERT_EQ(rest.substr(0, want.size()), want)
        << "at offset " << response.body.size() - rest.size();
    rest.remove_prefix(want.size());
  }
  EXPECT_EQ(rest, "") << "bytes after the closing delimiter";
}

TEST_F(RangeTest, TenThousandRangesWithinTheSize) {
  constexpr int kCount = 10000;
  std::string value = "bytes=";
  std::vector<ByteSpan> spans;
  for (int i = 0; i < kCount; ++i) {
    if (i > 0) value += ",";
    value += std::to_string(i) + "-" + std::to_string(i);
    spans.push_back({i, i});
  }
  const HttpResponse response = Fetch(
      Request("GET", "/tiny.txt", "HTTP/1.1", "Range: " + value + "\r\n"));
  ExpectMultipart(response, spans, Tiny(), kPlainText);
}

TEST_F(RangeTest, TenThousandRangesBeyondTheSizeGetTheWholeFile) {
  // Three bytes each: 30,000 in all, more than the 20,000 of the file.
  std::string value = "bytes=";
  for (int i = 0; i < 10000; ++i) value += i > 0 ? ",0-2" : "0-2";
  const HttpResponse response = Fetch(
      Request("GET", "/tiny.txt", "HTTP/1.1", "Range: " + value + "\r\n"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Range"), std::nullopt);
  EXPECT_EQ(response.Header("Content-Type"), kPlainText);
  EXPECT_EQ(response.Header("Content-Length"), "20000");
  EXPECT_TRUE(response.body == Tiny())
      << FirstDifference(response.body, Tiny());
}

// Splits raw bytes read until the server closed into the parsed head and
// whatever body bytes came after it.
struct RawAnswer {
  std::optional<HttpResponse> head;
  std::string body;
};

RawAnswer SplitRawAnswer(const std::string& raw) {
  RawAnswer answer;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  const std::size_t head_size = head_end + 4;
  // Parsed as the answer to HEAD, so that only the head is taken.
  ParseResult parsed = ParseResponse(std::string_view(raw).substr(0, head_size),
                                     /*head_request=*/true, /*at_eof=*/false);
  if (parsed.status != ParseStatus::kDone) return answer;
  answer.head = std::move(parsed.response);
  answer.body = raw.substr(head_size);
  return answer;
}

// A kernel file whose size, as stat reports it, is larger than what a read
// of it yields. A regular file that ends before its announced size is
// otherwise hard to make on purpose: the server's view of the size and the
// bytes it reads come from the same file.
struct ShortFile {
  std::string path;
  std::int64_t announced_size = 0;
  std::string content;
};

std::optional<ShortFile> FindShortFile() {
  const char* const kCandidates[] = {
      "/sys/devices/system/cpu/online",
      "/sys/devices/system/cpu/possible",
      "/sys/devices/system/cpu/present",
  };
  for (const char* path : kCandidates) {
    struct stat info {};
    if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string content((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
    if (content.empty() ||
        info.st_size <= static_cast<std::int64_t>(content.size())) {
      continue;
    }
    return ShortFile{path, info.st_size, std::move(content)};
  }
  return std::nullopt;
}

class RangeShortFileTest : public ServerFixture {};

TEST_F(RangeShortFileTest, BodyThatEndsEarlyClosesTheConnection) {
  const std::optional<ShortFile> file = FindShortFile();
  if (!file) {
    GTEST_SKIP() << "no kernel file that reads shorter than its size";
  }
  tree_.AddSymlink("short.txt", file->path);
  ASSERT_NO_FATAL_FAILURE(StartServer());

  const std::string size = std::to_string(file->announced_size);
  const std::string& content = file->content;
  struct Case {
    std::string range;  // Empty: no "Range" field.
    int status;
    std::string content_length;
    bool multipart;
  };
  const std::vector<Case> cases = {
      {"", 200, size, false},
      {"bytes=0-99", 206, "100", false},
      {"bytes=0-0,1-99", 206, "", true},
  };
  for (const Case& c : cases) {
    const std::string request =
        Request("GET", "/short.txt", "HTTP/1.1",
                c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    SCOPED_TRACE("request \"" + Printable(request) + "\" for " + file->path +
                 " of " + size + " bytes that reads as \"" +
                 Printable(content) + "\"");
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(request)) << connection.error();
    const RawAnswer answer = SplitRawAnswer(connection.ReadUntilClose());
    // The server must close: a kept connection would take the missing
    // bytes from whatever it sends next.
    const RawConnection::CloseState state = connection.WaitForClose();
    EXPECT_TRUE(state == RawConnection::CloseState::kClosed ||
                state == RawConnection::CloseState::kReset)
        << ToString(state);
    ASSERT_TRUE(answer.head.has_value()) << "no complete response head";
    const HttpResponse& head = *answer.head;
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.Header("Transfer-Encoding"), std::nullopt);
    if (!c.multipart) {
      EXPECT_EQ(head.Header("Content-Length"), c.content_length);
      EXPECT_EQ(answer.body, content);
      continue;
    }
    const std::optional<std::string> boundary = BoundaryOf(head);
    ASSERT_TRUE(boundary.has_value())
        << "Content-Type " << head.Header("Content-Type").value_or("none");
    const std::int64_t full_size = file->announced_size;
    std::string padded = content;
    padded.resize(static_cast<std::size_t>(full_size), '\0');
    const std::string whole =
        MultipartBody(*boundary, {{0, 0}, {1, 99}}, padded, kPlainText);
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(whole.size()));
    // The second part's header goes out before its data runs short.
    const std::size_t second_data_at =
        whole.find("\r\n\r\n", whole.find("bytes 1-99/")) + 4;
    const std::string want =
        whole.substr(0, second_data_at) + content.substr(1);
    EXPECT_TRUE(answer.body == want) << FirstDifference(answer.body, want);
  }

  // The failures stayed with their connections.
  tree_.AddFile("ok.txt", "ok\n");
  const HttpResponse after = Fetch(Request("GET", "/ok.txt"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "ok\n");
}

class RangeOwnershipTest : public ServerFixture {
 protected:
  static constexpr std::size_t kFileSize = 1 << 20;
  static constexpr int kClients = 100;
  static constexpr int kRangesPerClient = 20;

  void SetUp() override {
    content_ = PatternBytes(kFileSize, 11);
    tree_.AddFile("big.txt", content_, kFileTime);
    ASSERT_NO_FATAL_FAILURE(StartServer());
  }

  // Client k asks for its own spans, all of length 20,000 + k, so that
  // bytes that strayed from one response into another cannot match.
  static std::vector<ByteSpan> SpansOf(int client) {
    const std::int64_t length = 20000 + client;
    const std::int64_t room = static_cast<std::int64_t>(kFileSize) - length;
    std::vector<ByteSpan> spans;
    for (int j = 0; j < kRangesPerClient; ++j) {
      const std::int64_t first =
          (static_cast<std::int64_t>(j) * 52361 + client * 9973) % room;
      spans.push_back({first, first + length - 1});
    }
    return spans;
  }

  static std::string RangeField(const std::vector<ByteSpan>& spans) {
    std::string field = "Range: bytes=";
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (i > 0) field += ",";
      field +=
          std::to_string(spans[i].first) + "-" + std::to_string(spans[i].last);
    }
    return field + "\r\n";
  }

  std::string content_;
};

TEST_F(RangeOwnershipTest, ClientsThatLeaveEarlyReleaseEverything) {
  // One multipart answer first, so that whatever the server opens once for
  // good (the media type tables) is counted in the baseline. The server
  // closes that connection itself, so its descriptor is gone once the close
  // is seen here.
  {
    const std::vector<ByteSpan> warm_spans = {{0, 9}, {100, 109}};
    RawConnection connection(port());
    ASSERT_TRUE(connection.Send(
        Request("GET", "/big.txt", "HTTP/1.1",
                RangeField(warm_spans) + "Connection: close\r\n")))
        << connection.error();
    const std::optional<HttpResponse> warm = connection.ReadResponse();
    ASSERT_TRUE(warm.has_value()) << connection.error();
    ExpectMultipart(*warm, warm_spans, content_, kPlainText);
    ASSERT_EQ(connection.WaitForClose(), RawConnection::CloseState::kClosed);
  }
  const std::optional<std::size_t> baseline = server_->OpenDescriptors();
  ASSERT_TRUE(baseline.has_value()) << "cannot list /proc/<pid>/fd";

  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int client = 0; client < kClients; ++client) {
    threads.emplace_back([&, client] {
      const std::vector<ByteSpan> spans = SpansOf(client);
      RawConnection connection(port());
      if (!connection.Send(
              Request("GET", "/big.txt", "HTTP/1.1", RangeField(spans)))) {
        failures[static_cast<std::size_t>(client)] = connection.error();
        return;
      }
      if (client % 2 == 0) {
        // Takes a different share of the body each time, then hangs up with
        // the rest unread.
        const std::string got =
            connection.ReadAtLeast(static_cast<std::size_t>(client + 1) * 4000);
        if (got.empty())
          failures[static_cast<std::size_t>(client)] = "no bytes";
        return;
      }
      const std::optional<HttpResponse> response = connection.ReadResponse();
      if (!response) {
        failures[static_cast<std::size_t>(client)] = connection.error();
        return;
      }
      const std::optional<std::string> boundary = BoundaryOf(*response);
      if (response->status != 206 || !boundary) {
        failures[static_cast<std::size_t>(client)] =
            "status " + std::to_string(response->status) + ", Content-Type " +
            response->Header("Content-Type").value_or("none");
        return;
      }
      const std::string want =
          MultipartBody(*boundary, spans, content_, kPlainText);
      if (response->body != want) {
        failures[static_cast<std::size_t>(client)] =
            FirstDifference(response->body, want);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int client = 0; client < kClients; ++client) {
    EXPECT_EQ(failures[static_cast<std::size_t>(client)], "")
        << "client " << client << " asking for \""
        << Printable(RangeField(SpansOf(client)), 80) << "\"";
  }

  const std::optional<std::size_t> now = server_->WaitForDescriptors(*baseline);
  ASSERT_TRUE(now.has_value()) << "the server is gone";
  EXPECT_LE(*now, *baseline) << "descriptors still open after the burst";

  const std::vector<ByteSpan> spans = {{5, 14}, {1000, 1999}};
  ExpectMultipart(
      Fetch(Request("GET", "/big.txt", "HTTP/1.1", RangeField(spans))), spans,
      content_, kPlainText);
}

}  // namespace
}  // namespace veskara::e2e
