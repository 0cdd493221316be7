#include "http/multipart_byteranges.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Two boundaries of the drawn length with different digits: the size must
// not depend on which one the body carries.
const std::string kBoundaries[] = {
    std::string(kBoundaryLength, '0'),
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab",
};

// A file whose bytes are letters in a pattern that repeats every 26 bytes,
// so that a range taken from the wrong offset shows, and no byte can be
// mistaken for framing.
std::string FakeFile(int64_t size) {
  std::string file(static_cast<size_t>(size), 'a');
  for (size_t i = 0; i < file.size(); ++i) {
    file[i] = static_cast<char>('a' + (i * 7) % 26);
  }
  return file;
}

// The body bytes a connection sends for `body` over `file`: each part's
// head and its stretch of the file, then the close delimiter.
std::string Assemble(const MultipartByteranges& body, const std::string& file) {
  std::string out;
  for (size_t i = 0; i < body.ranges().size(); ++i) {
    body.AppendPartHead(out, i);
    out.append(file, static_cast<size_t>(body.ranges()[i].start),
               static_cast<size_t>(body.ranges()[i].length));
  }
  body.AppendClose(out);
  return out;
}

// The bytes the framing alone takes, without the file's.
int64_t FramingSize(const MultipartByteranges& body) {
  std::string out;
  for (size_t i = 0; i < body.ranges().size(); ++i) body.AppendPartHead(out, i);
  body.AppendClose(out);
  return static_cast<int64_t>(out.size());
}

// A layout the test expects to exist; a refusal fails the test with the
// exception value() throws.
MultipartByteranges MustMake(const std::vector<ByteRange>& ranges,
                             std::string_view media_type, int64_t size,
                             std::string_view boundary) {
  return MultipartByteranges::Make(ranges, media_type, size, boundary).value();
}

struct Part {
  std::vector<std::pair<std::string, std::string>> header;
  std::string data;
};

// Removes `want` from the front of `rest`, or records where it was missing.
bool Consume(std::string_view& rest, std::string_view want) {
  if (!rest.starts_with(want)) {
    ADD_FAILURE() << "expected " << testing::PrintToString(std::string(want))
                  << " before "
                  << testing::PrintToString(std::string(rest.substr(0, 80)));
    return false;
  }
  rest.remove_prefix(want.size());
  return true;
}

// Reads a multipart body back as RFC 2046 section 5.1.1 frames it: a first
// delimiter line, parts whose data runs up to the CRLF before the next
// delimiter, and a close delimiter with nothing after it. Nothing when the
// framing is broken; the reason is recorded as a test failure.
std::optional<std::vector<Part>> ParseMultipart(std::string_view body,
                                                std::string_view boundary) {
  const std::string delimiter = "\r\n--" + std::string(boundary);
  std::vector<Part> parts;
  std::string_view rest = body;
  if (!Consume(rest, delimiter.substr(2))) return std::nullopt;
  while (true) {
    if (!Consume(rest, "\r\n")) return std::nullopt;
    Part part;
    while (!rest.starts_with("\r\n")) {
      const size_t end = rest.find("\r\n");
      const size_t colon = rest.find(": ");
      if (end == std::string_view::npos || colon > end) {
        ADD_FAILURE() << "no header line at "
                      << testing::PrintToString(
                             std::string(rest.substr(0, 80)));
        return std::nullopt;
      }
      part.header.emplace_back(rest.substr(0, colon),
                               rest.substr(colon + 2, end - colon - 2));
      rest.remove_prefix(end + 2);
    }
    rest.remove_prefix(2);
    const size_t data_end = rest.find(delimiter);
    if (data_end == std::string_view::npos) {
      ADD_FAILURE() << "part " << parts.size() << " has no delimiter after it";
      return std::nullopt;
    }
    part.data = rest.substr(0, data_end);
    rest.remove_prefix(data_end + delimiter.size());
    parts.push_back(std::move(part));
    if (rest.starts_with("--")) break;
  }
  if (!Consume(rest, "--\r\n")) return std::nullopt;
  if (!rest.empty()) {
    ADD_FAILURE() << rest.size() << " bytes after the close delimiter";
    return std::nullopt;
  }
  return parts;
}

// The part header every range must carry, in this order.
std::vector<std::pair<std::string, std::string>> WantHeader(
    const ByteRange& range, std::string_view media_type, int64_t size) {
  return {
      {"Content-Range", "bytes " + std::to_string(range.start) + "-" +
                            std::to_string(range.start + range.length - 1) +
                            "/" + std::to_string(size)},
      {"Content-Type", std::string(media_type)},
  };
}

// The worked example: ranges 0-9 and 20-29 of a 1000-byte HTML file.
TEST(MultipartByterangesTest, TwoRangesOfAThousandBytes) {
  const std::vector<ByteRange> ranges = {{0, 10}, {20, 10}};
  constexpr std::string_view kType = "text/html; charset=utf-8";
  const std::string& boundary = kBoundaries[1];
  const std::string file = FakeFile(1000);

  const MultipartByteranges body = MustMake(ranges, kType, 1000, boundary);
  EXPECT_EQ(body.size(), 366);
  EXPECT_EQ(body.ranges(), ranges);

  const std::string wire = Assemble(body, file);
  ASSERT_EQ(wire.size(), 366u);

  // Walked line by line, so that a wrong byte is reported where it stands.
  std::string_view rest = wire;
  const std::string dashes = "--" + boundary;
  ASSERT_TRUE(Consume(rest, dashes + "\r\n"));
  ASSERT_TRUE(Consume(rest, "Content-Range: bytes 0-9/1000\r\n"));
  ASSERT_TRUE(Consume(rest, "Content-Type: text/html; charset=utf-8\r\n"));
  ASSERT_TRUE(Consume(rest, "\r\n"));
  ASSERT_TRUE(Consume(rest, file.substr(0, 10)));
  ASSERT_TRUE(Consume(rest, "\r\n" + dashes + "\r\n"));
  ASSERT_TRUE(Consume(rest, "Content-Range: bytes 20-29/1000\r\n"));
  ASSERT_TRUE(Consume(rest, "Content-Type: text/html; charset=utf-8\r\n"));
  ASSERT_TRUE(Consume(rest, "\r\n"));
  ASSERT_TRUE(Consume(rest, file.substr(20, 10)));
  ASSERT_TRUE(Consume(rest, "\r\n" + dashes + "--\r\n"));
  EXPECT_TRUE(rest.empty()) << rest.size() << " bytes left over";

  // And read back as a multipart parser would.
  const auto parts = ParseMultipart(wire, boundary);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  for (size_t i = 0; i < ranges.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "part " << i);
    EXPECT_EQ((*parts)[i].header, WantHeader(ranges[i], kType, 1000));
    EXPECT_EQ((*parts)[i].data,
              file.substr(static_cast<size_t>(ranges[i].start),
                          static_cast<size_t>(ranges[i].length)));
  }
}

struct LayoutCase {
  std::vector<ByteRange> ranges;
  std::string_view media_type;
  int64_t size;
};

// Range lists whose numbers cross every change in digit count that the
// size count must follow, with media types of different lengths.
const LayoutCase kLayoutCases[] = {
    {{{0, 10}, {20, 10}}, "text/html; charset=utf-8", 1000},
    {{{0, 1}, {9, 1}}, "text/plain; charset=utf-8", 10},
    {{{0, 5}, {0, 5}}, "application/octet-stream", 10},
    {{{8, 2}, {0, 3}, {4, 1}}, "", 10},
    {{{9, 1}, {10, 1}}, "image/png", 11},
    {{{0, 10}, {10, 90}, {99, 1}}, "text/css; charset=utf-8", 100},
    {{{95, 10}, {999, 1}, {1000, 1}}, "a/b", 1001},
    {{{0, 1}}, "text/html; charset=utf-8", 1},
    {{}, "text/plain", 10},
    {{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}},
     "application/javascript",
     8},
    {{{0, 1}, {kMax - 1, 1}}, "video/mp4", kMax},
    {{{999999999999, 1}, {1000000000000, 1}}, "x/y", 1000000000001},
    {{{0, 10}, {1000000000000000000, 10}}, "text/plain", 1000000000000000010},
};

// The size known in advance must be exactly the bytes that are sent.
TEST(MultipartByterangesTest, SizeMatchesTheLaidOutBody) {
  for (const LayoutCase& c : kLayoutCases) {
    for (const std::string& boundary : kBoundaries) {
      SCOPED_TRACE(testing::Message()
                   << c.ranges.size() << " ranges, media type \""
                   << c.media_type << "\", size " << c.size << ", boundary "
                   << boundary);
      const MultipartByteranges body =
          MustMake(c.ranges, c.media_type, c.size, boundary);
      int64_t data = 0;
      for (const ByteRange& range : c.ranges) data += range.length;
      EXPECT_EQ(body.size(), FramingSize(body) + data);
    }
  }
}

// A body longer than a signed 64-bit count can tell is refused rather than
// announced with a wrapped length.
TEST(MultipartByterangesTest, BodiesTooLongToCountAreRefused) {
  const std::string& boundary = kBoundaries[0];
  EXPECT_FALSE(MultipartByteranges::Make({{0, kMax - 10}, {0, 10}},
                                         "text/plain", kMax, boundary));
  EXPECT_FALSE(MultipartByteranges::Make({{0, kMax - 200}, {kMax - 200, 200}},
                                         "text/plain", kMax, boundary));
  // Up to the limit itself it still counts. Both ranges end in numbers of
  // nineteen digits, so their framing is the same size.
  const int64_t framing =
      FramingSize(MustMake({{0, kMax - 1000}}, "a/b", kMax, boundary));
  auto fits =
      MultipartByteranges::Make({{0, kMax - framing}}, "a/b", kMax, boundary);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), kMax);
}

// Every body over a file small enough to hold reads back into the parts
// asked for, in order, each with its header and its bytes.
TEST(MultipartByterangesTest, BodiesReadBackPartByPart) {
  for (const LayoutCase& c : kLayoutCases) {
    if (c.ranges.empty() || c.size > 100000) continue;
    SCOPED_TRACE(testing::Message()
                 << c.ranges.size() << " ranges, media type \"" << c.media_type
                 << "\", size " << c.size);
    const std::string file = FakeFile(c.size);
    const std::string& boundary = kBoundaries[1];
    const std::string wire =
        Assemble(MustMake(c.ranges, c.media_type, c.size, boundary), file);
    const auto parts = ParseMultipart(wire, boundary);
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->size(), c.ranges.size());
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "part " << i);
      EXPECT_EQ((*parts)[i].header,
                WantHeader(c.ranges[i], c.media_type, c.size));
      EXPECT_EQ((*parts)[i].data,
                file.substr(static_cast<size_t>(c.ranges[i].start),
                            static_cast<size_t>(c.ranges[i].length)));
    }
  }
}

}  // namespace
}  // namespace http
