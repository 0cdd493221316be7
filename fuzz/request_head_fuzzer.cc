// Feeds arbitrary bytes to the request head reader and, after a head that
// parses, to the chunked body decoder. Besides memory errors it stops on any
// broken promise of the incremental contract: the result must not depend on
// how the bytes were split or on what follows the head.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/expected.h"
#include "http/chunked_decoder.h"
#include "http/request_head.h"

namespace {

void CheckHeadEnd(std::string_view input, size_t split) {
  const size_t end = http::FindHeadEnd(input, 0);
  if (end > input.size()) abort();
  const std::string_view prefix = input.substr(0, split);
  const size_t early = http::FindHeadEnd(prefix, 0);
  if (early != 0) {
    // The first end within a prefix is the first end of the whole input.
    if (early != end) abort();
    return;
  }
  // A search that resumes after the prefix, as the connection's does, finds
  // the same end, also one that straddles the split.
  if (http::FindHeadEnd(input, prefix.size()) != end) {
    abort();
  }
}

void CheckHead(
    std::string_view input,
    const base::Expected<http::ParsedHead, http::HeadError>& parsed) {
  const size_t end = http::FindHeadEnd(input, 0);
  if (!parsed) {
    const bool incomplete = parsed.error() == http::HeadError::kIncomplete;
    if (incomplete != (end == 0)) abort();
  } else if (parsed->size > input.size() || parsed->size != end) {
    abort();
  }
  if (end == 0) return;

  // The bytes after the head belong to the body or the next request and
  // must not change how the head itself reads.
  const auto alone = http::ParseRequestHead(input.substr(0, end));
  if (alone.has_value() != parsed.has_value()) abort();
  if (!parsed) {
    if (alone.error() != parsed.error()) abort();
    return;
  }
  const http::Request& a = alone->request;
  const http::Request& b = parsed->request;
  if (alone->size != parsed->size || a.method != b.method ||
      a.target != b.target || a.path != b.path || a.raw_query != b.raw_query ||
      a.major != b.major || a.minor != b.minor ||
      a.content_length != b.content_length) {
    abort();
  }
}

// Decodes the bytes after a head as a chunked body twice, in one piece and
// split in two as they might arrive from the socket; both ways must agree.
void CheckChunkedBody(std::string_view body, size_t split) {
  http::ChunkedDecoder whole;
  const http::ChunkedDecoder::Progress all = whole.Feed(body);
  if (all.consumed > body.size() || all.payload < 0 ||
      static_cast<uint64_t>(all.payload) > all.consumed) {
    abort();
  }
  if (whole.done() && whole.failed()) abort();

  split = split > body.size() ? body.size() : split;
  http::ChunkedDecoder pieces;
  http::ChunkedDecoder::Progress first = pieces.Feed(body.substr(0, split));
  size_t consumed = first.consumed;
  int64_t payload = first.payload;
  if (!pieces.done() && !pieces.failed()) {
    // A decoder that neither finished nor failed has taken all it was given.
    if (first.consumed != split) abort();
    const http::ChunkedDecoder::Progress second =
        pieces.Feed(body.substr(split));
    consumed += second.consumed;
    payload += second.payload;
  }
  if (consumed != all.consumed || payload != all.payload ||
      pieces.done() != whole.done() || pieces.failed() != whole.failed()) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the split points, so every split gets explored
  // without a second input.
  const size_t split = size == 0 ? 0 : size_t{data[0]} * (size + 1) / 256;
  CheckHeadEnd(input, split);

  const auto parsed = http::ParseRequestHead(input);
  CheckHead(input, parsed);
  if (parsed) {
    const std::string_view body = input.substr(parsed->size);
    CheckChunkedBody(body, size == 0 ? 0 : size_t{data[size - 1]});
  }
  return 0;
}
