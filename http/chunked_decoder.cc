/*
 * Runs a byte-at-a-time state machine whose whole position lives in the decoder's fields, so a
 * body split at any byte resumes where the last Feed stopped. Every line end goes through
 * AtLineEnd, which lets a CR be matched by an LF in a later call. AfterSizeLine picks data or
 * trailer when a size line ends. Bytes outside chunk data count against kFramingLimit, while data
 * is skipped in bulk, up to max_payload.
 */
#include "http/chunked_decoder.h"

#include <algorithm>

#include "base/ascii.h"

namespace http {

ChunkedDecoder::State ChunkedDecoder::AfterSizeLine() {
  framing_ = 0;
  // A line without digits, like ";x\n", fails here.
  if (!size_digits_) return State::kError;
  return size_ == 0 ? State::kTrailer : State::kData;
}

void ChunkedDecoder::AtLineEnd(char c, State next, State otherwise) {
  if (c == '\r') {
    state_ = State::kLineFeed;
    after_line_feed_ = next;
  } else {
    state_ = c == '\n' ? next : otherwise;
  }
}

ChunkedDecoder::Progress ChunkedDecoder::Feed(std::string_view data,
                                              int64_t max_payload) {
  Progress progress;
  size_t i = 0;
  while (i < data.size() && state_ != State::kDone && state_ != State::kError &&
         state_ != State::kTooLong) {
    char c = data[i];
    // CR and LF count too. Data bytes never count, so a long chunk is never cut short.
    if (state_ != State::kData && ++framing_ > kFramingLimit) {
      state_ = State::kTooLong;
      break;
    }
    switch (state_) {
      case State::kSize: {
        int v = base::HexDigitValue(c);
        if (v >= 0) {
          // Sixty bits of size are more than any disk holds.
          if (size_ >> 60) {
            state_ = State::kError;
            break;
          }
          size_ = size_ * 16 + static_cast<uint64_t>(v);
          size_digits_ = true;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::kExtension;
        } else {
          // Any other byte ends the size: "1a\r\n" gives 26 bytes of data, while "1g" fails.
          AtLineEnd(c, AfterSizeLine(), State::kError);
        }
        ++i;
        break;
      }
      case State::kExtension:
        // A CR here is skipped like any byte; only the LF ends the line.
        if (c == '\n') state_ = AfterSizeLine();
        ++i;
        break;
      case State::kData: {
        auto allowed = static_cast<uint64_t>(max_payload - progress.payload);
        // Returning while still in kData keeps wants_payload true, so the next Feed resumes the
        // chunk.
        if (allowed == 0) {
          progress.consumed = i;
          return progress;
        }
        // With 10 bytes left in the chunk and 4 in hand, take is 4, and 6 remain for the next
        // call.
        size_t take = static_cast<size_t>(
            std::min({size_, allowed, static_cast<uint64_t>(data.size() - i)}));
        i += take;
        size_ -= take;
        progress.payload += static_cast<int64_t>(take);
        if (size_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd:
        // Cleared so the next size line must bring its own digits.
        size_digits_ = false;
        AtLineEnd(c, State::kSize, State::kError);
        ++i;
        break;
      case State::kTrailer:
        // An empty line ends the trailer section; any other line is a
        // trailer field, skipped.
        AtLineEnd(c, State::kDone, State::kTrailerLine);
        ++i;
        break;
      case State::kTrailerLine:
        if (c == '\n') state_ = State::kTrailer;
        ++i;
        break;
      case State::kLineFeed:
        state_ = c == '\n' ? after_line_feed_ : State::kError;
        ++i;
        break;
      case State::kDone:
      case State::kError:
      case State::kTooLong:
        break;
    }
  }
  // The byte that hit the limit and any bytes after kDone are left out of consumed.
  progress.consumed = i;
  return progress;
}

}  // namespace http
