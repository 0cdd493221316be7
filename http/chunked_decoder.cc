#include "http/chunked_decoder.h"

#include <algorithm>

#include "base/ascii.h"

namespace http {
void ChunkedDecoder::EndSizeLine() {
  // The trailer section counts as one, from its first byte on.
  framing_ = 0;
  if (!size_digits_) {
    state_ = State::kError;
  } else {
    state_ = size_ == 0 ? State::kTrailer : State::kData;
  }
}

ChunkedDecoder::Progress ChunkedDecoder::Feed(std::string_view data,
                                              int64_t max_payload) {
  Progress progress;
  size_t i = 0;
  while (i < data.size() && state_ != State::kDone && state_ != State::kError &&
         state_ != State::kTooLong) {
    char c = data[i];
    if (state_ != State::kData && state_ != State::kDataCr &&
        state_ != State::kDataLf && ++framing_ > kFramingLimit) {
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
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          EndSizeLine();
        } else {
          state_ = State::kError;
        }
        ++i;
        break;
      }
      case State::kExtension:
        if (c == '\n') EndSizeLine();
        ++i;
        break;
      case State::kSizeLf:
        if (c == '\n') {
          EndSizeLine();
        } else {
          state_ = State::kError;
        }
        ++i;
        break;
      case State::kData: {
        auto allowed = static_cast<uint64_t>(max_payload - progress.payload);
        if (allowed == 0) {
          progress.consumed = i;
          return progress;
        }
        size_t take = static_cast<size_t>(
            std::min({size_, allowed, static_cast<uint64_t>(data.size() - i)}));
        i += take;
        size_ -= take;
        progress.payload += static_cast<int64_t>(take);
        if (size_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
        state_ = c == '\r'   ? State::kDataLf
                 : c == '\n' ? State::kSize
                             : State::kError;
        size_digits_ = false;
        ++i;
        break;
      case State::kDataLf:
        state_ = c == '\n' ? State::kSize : State::kError;
        ++i;
        break;
      case State::kTrailer:
        state_ = c == '\r'   ? State::kTrailerLf
                 : c == '\n' ? State::kDone
                             : State::kTrailerLine;
        ++i;
        break;
      case State::kTrailerLine:
        if (c == '\n') state_ = State::kTrailer;
        ++i;
        break;
      case State::kTrailerLf:
        state_ = c == '\n' ? State::kDone : State::kError;
        ++i;
        break;
      case State::kDone:
      case State::kError:
      case State::kTooLong:
        break;
    }
  }
  progress.consumed = i;
  return progress;
}

}  // namespace http
