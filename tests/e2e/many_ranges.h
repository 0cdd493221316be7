#ifndef VESKARA_TESTS_E2E_MANY_RANGES_H_
#define VESKARA_TESTS_E2E_MANY_RANGES_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "tests/e2e/server_fixture.h"

namespace veskara::e2e {

// The most ranges that fit in a head of 1 MiB as "0-0," each: a client that
// asks for them pays 4 bytes a range, the server a part header of some 150
// bytes and a piece to send.
inline constexpr std::size_t kManyRanges = 262000;
// A file that holds more bytes than the ranges ask for together, so that
// the answer is a multipart 206 and not the whole file.
inline constexpr std::size_t kManyRangesFileSize = 1048576;

// A GET of `target` with kManyRanges one-byte ranges, all "0-0".
inline std::string ManyRangesRequest(std::string_view target,
                                     std::string_view extra_headers = "") {
  std::string value = "bytes=0-0";
  value.reserve(4 * kManyRanges + 8);
  for (std::size_t i = 1; i < kManyRanges; ++i) value += ",0-0";
  return Request("GET", target, "HTTP/1.1",
                 "Range: " + value + "\r\n" + std::string(extra_headers));
}

// Whether `head` (a response head, or the first bytes of a response) is
// that of a multipart 206.
inline bool IsMultipartHead(std::string_view head) {
  return head.starts_with("HTTP/1.1 206 Partial Content\r\n") &&
         head.find("\r\nContent-Type: multipart/byteranges; boundary=") !=
             std::string_view::npos;
}

}  // namespace veskara::e2e

#endif  // VESKARA_TESTS_E2E_MANY_RANGES_H_
