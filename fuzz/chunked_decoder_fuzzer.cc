// Feeds arbitrary bytes to the chunked body decoder, once whole and once in
// pieces as a socket might deliver them, with and without a payload limit
// per call. Besides memory errors it stops on any broken promise: how the
// bytes are split, and how much payload each call may pass, must not change
// where the body ends, how much of it is payload, or how it ends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/chunked_decoder.h"

namespace {

struct Outcome {
  size_t consumed = 0;
  int64_t payload = 0;
  bool done = false;
  bool failed = false;
  bool too_long = false;
};

bool Stopped(const http::ChunkedDecoder& decoder) {
  return decoder.done() || decoder.failed() || decoder.framing_too_long();
}

// Feeds `body` in pieces of `piece` bytes (the rest at once when 0), each
// call passing at most `limit` payload bytes, until the decoder stops or
// takes nothing more.
Outcome Decode(std::string_view body, size_t piece, int64_t limit) {
  http::ChunkedDecoder decoder;
  Outcome out;
  size_t given = 0;
  while (!Stopped(decoder)) {
    const size_t end =
        piece == 0 ? body.size() : std::min(body.size(), given + piece);
    const std::string_view available =
        body.substr(out.consumed, end - out.consumed);
    const http::ChunkedDecoder::Progress p = decoder.Feed(available, limit);
    if (p.consumed > available.size() || p.payload < 0 || p.payload > limit ||
        static_cast<uint64_t>(p.payload) > p.consumed) {
      abort();
    }
    // Short of its limit, a decoder that has not stopped takes all it is
    // given.
    if (!Stopped(decoder) && p.payload < limit &&
        p.consumed != available.size()) {
      abort();
    }
    out.consumed += p.consumed;
    out.payload += p.payload;
    if (p.consumed == 0 && end == body.size()) break;
    given = end;
  }
  out.done = decoder.done();
  out.failed = decoder.failed();
  out.too_long = decoder.framing_too_long();
  if (out.done + out.failed + out.too_long > 1) abort();
  // A stopped decoder takes nothing more.
  if (Stopped(decoder) && decoder.Feed(body.substr(out.consumed)).consumed) {
    abort();
  }
  return out;
}

bool Same(const Outcome& a, const Outcome& b) {
  return a.consumed == b.consumed && a.payload == b.payload &&
         a.done == b.done && a.failed == b.failed && a.too_long == b.too_long;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size and the payload limit, so that
  // every split gets explored without a second input.
  const size_t piece = size_t{data[0]} % 17 + 1;
  const int64_t limit = int64_t{data[0]} / 17 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  const Outcome whole = Decode(body, 0, INT64_MAX);
  if (!Same(whole, Decode(body, piece, INT64_MAX))) abort();
  if (!Same(whole, Decode(body, 0, limit))) abort();
  if (!Same(whole, Decode(body, piece, limit))) abort();
  return 0;
}
