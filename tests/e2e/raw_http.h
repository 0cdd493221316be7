#ifndef VESKARA_TESTS_E2E_RAW_HTTP_H_
#define VESKARA_TESTS_E2E_RAW_HTTP_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace veskara::e2e {

// Every wait on a socket or a child process gives up after this long. It is a
// guard against a hung server, never a measure of speed: a healthy server
// answers in milliseconds.
inline constexpr std::chrono::milliseconds kSafetyTimeout{10000};

// One header line of a response, split at its first ":" with the optional
// white space around the value removed. Names keep the case the server used.
struct HeaderField {
  std::string name;
  std::string value;

  bool operator==(const HeaderField&) const = default;
};

// How the body of a response was delimited on the wire.
enum class Framing {
  kNone,           // HEAD request or a status that forbids a body.
  kContentLength,  // "Content-Length" counted the body.
  kChunked,        // "Transfer-Encoding: chunked".
  kClose,          // Neither: the body ran until the server closed.
};

// One response as read off the wire.
struct HttpResponse {
  std::string head;     // Status line through the empty line, byte for byte.
  std::string version;  // For example "HTTP/1.1".
  int status = 0;
  std::string reason;
  std::vector<HeaderField> headers;  // In the order the server sent them.
  std::string body;                  // Decoded from the chunked coding if any.
  Framing framing = Framing::kNone;
  // The sizes of the data chunks of a chunked body in order; the final
  // zero-length chunk is not listed.
  std::vector<std::size_t> chunk_sizes;

  // Returns the value of the first field called `name` (ASCII letters
  // compared without case), or nothing when the response has no such field.
  std::optional<std::string> Header(std::string_view name) const;
  // Returns how many lines carry a field called `name`.
  std::size_t HeaderCount(std::string_view name) const;
  // Returns the field names in the order the server sent them.
  std::vector<std::string> HeaderNames() const;
};

enum class ParseStatus { kNeedMore, kDone, kError };

struct ParseResult {
  ParseStatus status = ParseStatus::kNeedMore;
  std::size_t consumed = 0;  // Bytes of the input that the response took.
  HttpResponse response;     // Complete only when status is kDone.
  std::string error;         // Set when status is kError.
};

// Parses one response from the front of `data`, which holds everything
// received so far. `head_request` says the request was HEAD, so no body
// follows whatever the headers announce. `at_eof` says the server has closed
// its side: it ends a body that has neither a length nor chunking, and turns
// every other incomplete response into an error. Bytes after the response
// (a pipelined answer) are left alone: `consumed` tells where they start.
//
//   ParseResponse("HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 ...", false, false)
//   gives kDone with consumed == 27.
ParseResult ParseResponse(std::string_view data, bool head_request,
                          bool at_eof);

// Makes bytes readable in a failure message: CR, LF, NUL and other control
// bytes become escapes, and long input is cut to its first `limit` bytes with
// a note of the full size.
std::string Printable(std::string_view bytes, std::size_t limit = 200);

// A client TCP connection to 127.0.0.1 that sends exact bytes and reads
// responses one at a time. Every wait is bounded by kSafetyTimeout.
class RawConnection {
 public:
  // Connects at once; connected() tells whether that worked. A positive
  // `receive_buffer` sets the socket's receive buffer (SO_RCVBUF) to about
  // that many bytes before connecting, so that little of a response fits in
  // this side's kernel while the client does not read.
  explicit RawConnection(int port, int receive_buffer = 0);
  ~RawConnection();

  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;

  bool connected() const { return fd_.valid(); }
  // Describes the last failure of any operation.
  const std::string& error() const { return error_; }

  // Writes all of `bytes`; false when the connection fails first.
  [[nodiscard]] bool Send(std::string_view bytes);

  // Waits until bytes from the server wait to be read, or its side has
  // closed, without reading them. False on the safety timeout.
  [[nodiscard]] bool WaitUntilReadable();

  // Reads the next response. Bytes that arrived after an earlier response
  // are used first, so pipelined answers come out one per call. Returns
  // nothing (and sets error()) on malformed bytes, a close in the middle of a
  // response, or the safety timeout.
  std::optional<HttpResponse> ReadResponse(bool head_request = false);

  enum class CloseState {
    kClosed,       // The server closed its side (read returned 0).
    kReset,        // The server reset the connection.
    kDataArrived,  // More bytes came, or were already waiting unread.
    kTimedOut,     // Nothing happened within the safety timeout.
  };
  // Waits until the server closes the connection or sends anything.
  CloseState WaitForClose();

  // Reads until at least `count` bytes have arrived since the last response
  // or read, the server closes, or the safety timeout passes, and returns
  // every byte received (possibly more than `count`, fewer on a close or a
  // timeout). For clients that take only the start of a body.
  std::string ReadAtLeast(std::size_t count);

  // Reads every byte until the server closes, the connection is reset or the
  // safety timeout passes, starting with bytes already received. For
  // requests whose answer is not known to be a well-formed response.
  std::string ReadUntilClose();

  // Shuts down the sending side, telling the server no request follows.
  void ShutdownWrite();

  // Closes the connection now. With `reset`, a zero linger time makes the
  // close drop what is unread and send a reset instead of the end of the
  // stream, as a client that vanishes does.
  void Close(bool reset = false);

 private:
  // Waits until the socket is readable; false (with error_ set) on the
  // safety timeout or a failed poll.
  bool PollReadable();
  // Waits for and appends one read's worth of bytes to buffer_. Returns
  // false on timeout or a failed read; sets eof_ at the end of the stream.
  bool ReadMore();

  base::Fd fd_;
  std::string buffer_;
  bool eof_ = false;
  bool reset_ = false;
  std::string error_;
};

std::string ToString(RawConnection::CloseState state);

}  // namespace veskara::e2e

#endif  // VESKARA_TESTS_E2E_RAW_HTTP_H_
