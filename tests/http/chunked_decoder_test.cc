#include "http/chunked_decoder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {
namespace {

enum class End { kDone, kNeedMore, kFailed };

std::string EndName(End end) {
  switch (end) {
    case End::kDone:
      return "kDone";
    case End::kNeedMore:
      return "kNeedMore";
    case End::kFailed:
      return "kFailed";
  }
  return "unknown";
}

End EndOf(const ChunkedDecoder& decoder) {
  if (decoder.failed()) return End::kFailed;
  return decoder.done() ? End::kDone : End::kNeedMore;
}

struct ChunkedCase {
  std::string input;
  End end;
  // Checked unless the body failed: how much of a failed body was looked at
  // before the fault showed is nobody's business.
  size_t consumed = 0;
  int64_t payload = 0;
};

const ChunkedCase kChunkedCases[] = {
    {"0\r\n\r\n", End::kDone, 5, 0},
    {"5\r\nhello\r\n0\r\n\r\n", End::kDone, 15, 5},
    // Bytes behind the body belong to the next request.
    {"5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", End::kDone, 15, 5},
    {"0\r\n\r\n0\r\n\r\n", End::kDone, 5, 0},
    {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", End::kDone, 20, 5},
    // Hexadecimal sizes in either case and with leading zeros; chunk data
    // that looks like framing is still data.
    {"a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n", End::kDone, 35, 20},
    {"1f\r\n" + std::string(31, 'x') + "\r\n0\r\n\r\n", End::kDone, 42, 31},
    {"0005\r\nhello\r\n0000\r\n\r\n", End::kDone, 21, 5},
    {"4\r\n\r\n\r\n\r\n0\r\n\r\n", End::kDone, 14, 4},
    // Chunk extensions are skipped.
    {"5;name=value\r\nhello\r\n0;last\r\n\r\n", End::kDone, 31, 5},
    {"5;a=\"x;y\";b\r\nhello\r\n0\r\n\r\n", End::kDone, 25, 5},
    // Trailer fields are skipped.
    {"0\r\nX-Checksum: 1\r\nY: 2\r\n\r\n", End::kDone, 26, 0},
    {"2\r\nab\r\n0\r\nX: 1\r\n\r\nnext", End::kDone, 18, 2},
    // Lines may end with a bare LF.
    {"5\nhello\n0\n\n", End::kDone, 11, 5},
    {"5\r\nhello\n0\nX: 1\r\n\n", End::kDone, 18, 5},
    // Not finished yet.
    {"", End::kNeedMore, 0, 0},
    {"5", End::kNeedMore, 1, 0},
    {"5\r\nhel", End::kNeedMore, 6, 3},
    {"5\r\nhello", End::kNeedMore, 8, 5},
    {"5\r\nhello\r\n", End::kNeedMore, 10, 5},
    {"5\r\nhello\r\n0\r\n", End::kNeedMore, 13, 5},
    {"0\r\nX: 1\r\n", End::kNeedMore, 9, 0},
    // Malformed.
    {"\r\n", End::kFailed},
    {"\n", End::kFailed},
    {"x\r\n", End::kFailed},
    {"-5\r\n", End::kFailed},
    {"+5\r\n", End::kFailed},
    {"0x5\r\n", End::kFailed},
    {";ext\r\n", End::kFailed},
    {" 5\r\n", End::kFailed},
    {"5\rX", End::kFailed},
    {"5\r\nhelloXX", End::kFailed},
    {"5\r\nhello\rX", End::kFailed},
    {"5\r\nhello\r\n\r\n", End::kFailed},
    {"0\r\n\r\r", End::kFailed},
    {"0\r\nX: 1\r\n\rX", End::kFailed},
    // Sizes beyond anything storable fail rather than wrap around.
    {"10000000000000000\r\n", End::kFailed},
    {"FFFFFFFFFFFFFFFFF\r\n", End::kFailed},
    {"10000000000000005\r\nhello\r\n0\r\n\r\n", End::kFailed},
};

TEST(ChunkedDecoderTest, WholeBody) {
  for (const ChunkedCase& c : kChunkedCases) {
    SCOPED_TRACE(testing::Message()
                 << "input " << testing::PrintToString(c.input));
    ChunkedDecoder decoder;
    const ChunkedDecoder::Progress progress = decoder.Feed(c.input);
    EXPECT_EQ(EndName(EndOf(decoder)), EndName(c.end));
    if (c.end == End::kFailed) continue;
    EXPECT_EQ(progress.consumed, c.consumed);
    EXPECT_EQ(progress.payload, c.payload);
  }
}

// The bytes of a body arrive in whatever pieces the network makes; every
// split into two feeds, and a feed per byte, must add up to the whole.
TEST(ChunkedDecoderTest, EverySplitAgrees) {
  for (const ChunkedCase& c : kChunkedCases) {
    SCOPED_TRACE(testing::Message()
                 << "input " << testing::PrintToString(c.input));
    const std::string_view input = c.input;
    for (size_t split = 0; split <= input.size(); ++split) {
      SCOPED_TRACE(testing::Message() << "split " << split);
      ChunkedDecoder decoder;
      const ChunkedDecoder::Progress first =
          decoder.Feed(input.substr(0, split));
      ASSERT_LE(first.consumed, split);
      if (first.consumed < split) {
        // Only the end of the body or a fault stops short of the input.
        ASSERT_NE(EndOf(decoder), End::kNeedMore);
      }
      // Whatever the first feed left over is offered again, as a reader
      // keeps unconsumed bytes in its buffer.
      const ChunkedDecoder::Progress second =
          decoder.Feed(input.substr(first.consumed));
      EXPECT_EQ(EndName(EndOf(decoder)), EndName(c.end));
      if (c.end == End::kFailed) continue;
      EXPECT_EQ(first.consumed + second.consumed, c.consumed);
      EXPECT_EQ(first.payload + second.payload, c.payload);
    }

    ChunkedDecoder decoder;
    size_t consumed = 0;
    int64_t payload = 0;
    for (char byte : input) {
      if (EndOf(decoder) != End::kNeedMore) break;
      const ChunkedDecoder::Progress progress =
          decoder.Feed(std::string_view(&byte, 1));
      consumed += progress.consumed;
      payload += progress.payload;
    }
    EXPECT_EQ(EndName(EndOf(decoder)), EndName(c.end)) << "byte by byte";
    if (c.end == End::kFailed) continue;
    EXPECT_EQ(consumed, c.consumed) << "byte by byte";
    EXPECT_EQ(payload, c.payload) << "byte by byte";
  }
}

// The drain reads a bounded amount of payload and must be able to tell
// whether more would follow, so the decoder stops in front of the next
// payload byte and carries on from there.
TEST(ChunkedDecoderTest, StopsAtMaxPayloadAndResumes) {
  const std::string_view body = "a\r\n0123456789\r\n0\r\n\r\n";
  ChunkedDecoder decoder;
  const ChunkedDecoder::Progress first = decoder.Feed(body, 4);
  EXPECT_EQ(first.payload, 4);
  EXPECT_EQ(first.consumed, 7u);
  EXPECT_TRUE(decoder.wants_payload());
  EXPECT_FALSE(decoder.done());
  EXPECT_FALSE(decoder.failed());

  const ChunkedDecoder::Progress rest = decoder.Feed(body.substr(7));
  EXPECT_EQ(rest.payload, 6);
  EXPECT_EQ(rest.consumed, body.size() - 7);
  EXPECT_TRUE(decoder.done());
  EXPECT_FALSE(decoder.wants_payload());
}

// A stop that falls on the end of a chunk goes on through the framing to the
// next chunk's data, since only there is the next byte payload.
TEST(ChunkedDecoderTest, StopAtChunkEndWaitsInFrontOfNextChunk) {
  const std::string_view body = "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n";
  ChunkedDecoder decoder;
  const ChunkedDecoder::Progress first = decoder.Feed(body, 3);
  EXPECT_EQ(first.payload, 3);
  EXPECT_EQ(first.consumed, 11u);
  EXPECT_TRUE(decoder.wants_payload());
}

// Passing one payload byte per feed walks through every chunk boundary and
// still adds up to the whole body.
TEST(ChunkedDecoderTest, OnePayloadByteAtATime) {
  struct Body {
    std::string_view bytes;
    int64_t payload;
  };
  const Body bodies[] = {
      {"5\r\nhello\r\n0\r\n\r\n", 5},
      {"3\r\nabc\r\n1;x\r\nd\r\n2\r\nef\r\n0\r\nT: 1\r\n\r\n", 6},
      {"2\nab\n1\nc\n0\n\n", 3},
  };
  for (const auto& [body, want_payload] : bodies) {
    SCOPED_TRACE(testing::Message()
                 << "body " << testing::PrintToString(std::string(body)));
    ChunkedDecoder decoder;
    size_t consumed = 0;
    int64_t payload = 0;
    for (size_t feeds = 0; !decoder.done() && feeds <= body.size(); ++feeds) {
      const ChunkedDecoder::Progress progress =
          decoder.Feed(body.substr(consumed), 1);
      ASSERT_FALSE(decoder.failed());
      ASSERT_LE(progress.payload, 1);
      consumed += progress.consumed;
      payload += progress.payload;
      if (!decoder.done()) {
        EXPECT_EQ(progress.payload, 1);
        EXPECT_TRUE(decoder.wants_payload()) << "after " << consumed;
      }
    }
    EXPECT_TRUE(decoder.done());
    EXPECT_EQ(consumed, body.size());
    EXPECT_EQ(payload, want_payload);
  }
}

}  // namespace
}  // namespace http
