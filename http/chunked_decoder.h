#ifndef VESKARA_HTTP_CHUNKED_DECODER_H_
#define VESKARA_HTTP_CHUNKED_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace http {

// Follows a chunked request body (RFC 9112 section 7.1) through any split of
// its bytes, telling how many belong to the body and how many of those are
// payload. Chunk extensions and trailer fields are skipped; nothing is
// copied, since the server only ever discards request bodies.
class ChunkedDecoder {
 public:
  struct Progress {
    size_t consumed = 0;  // bytes of `data` that belong to the body
    int64_t payload = 0;  // of those, chunk data bytes
  };

  // Consumes bytes until the body ends, the input runs out, an error, or
  // `max_payload` payload bytes have been passed.
  Progress Feed(std::string_view data,
                int64_t max_payload = std::numeric_limits<int64_t>::max());
  bool done() const { return state_ == State::kDone; }
  // True while the next body byte would be payload.
  bool wants_payload() const { return state_ == State::kData; }
  bool failed() const { return state_ == State::kError; }
  // True when a chunk line (size and extensions) or the trailer section
  // ran past kFramingLimit bytes: far beyond what any client sends, and
  // treated like a body that is too long rather than read on without end.
  bool framing_too_long() const { return state_ == State::kTooLong; }

  static constexpr size_t kFramingLimit = 4096;

 private:
  enum class State {
    kSize,
    kExtension,
    kData,
    kDataEnd,  // the line end after a chunk's data
    kTrailer,
    kTrailerLine,
    kLineFeed,  // a CR has come; its LF leads to after_line_feed_
    kDone,
    kError,
    kTooLong,
  };
  // Where the size line's end leads: the data, the trailer after the last
  // chunk, or the error of a line without a size. The framing count starts
  // again there: for the next chunk line, or for the whole trailer section.
  State AfterSizeLine();
  // At a byte where a line may end: CR waits for its LF, LF goes on to
  // `next` at once, any other byte goes to `otherwise`.
  void AtLineEnd(char c, State next, State otherwise);

  State state_ = State::kSize;
  State after_line_feed_ = State::kError;
  uint64_t size_ = 0;
  bool size_digits_ = false;
  size_t framing_ = 0;  // bytes of the current chunk line or the trailer
};

}  // namespace http

#endif  // VESKARA_HTTP_CHUNKED_DECODER_H_
