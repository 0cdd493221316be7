#ifndef VESKARA_HTTP_RESPONSE_H_
#define VESKARA_HTTP_RESPONSE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "http/header_fields.h"

namespace http {

// A written body of up to this many bytes waits for the handler to return,
// so that it can carry its length; a longer one goes out in chunks of this
// size.
inline constexpr size_t kBodyBufferSize = 2048;

// One stretch of a file body: bytes of framing written before it, then
// `length` bytes of the file from `offset`.
struct FilePiece {
  std::string prefix;
  int64_t offset = 0;
  int64_t length = 0;
};

// What a handler answers, described rather than sent: status, header fields
// and a body that is either bytes written into it or stretches of an open
// file. The connection frames and sends it after the handler returns, so a
// handler never touches a socket and file bytes can go out by sendfile.
//
// The rules mirror a streaming writer's: the first status fixed wins, writing
// body bytes fixes 200 when no status is fixed, header changes after the
// status is fixed have no effect, bodies are refused for 1xx, 204 and 304
// and past a "Content-Length" the handler set, and the body of a "HEAD"
// request is counted but dropped.
class Response {
 public:
  explicit Response(bool head_request) : head_request_(head_request) {}
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;

  // Header changes; ignored once the status is fixed.
  void SetHeader(std::string_view name, std::string_view value);
  void RemoveHeader(std::string_view name);
  std::string_view GetHeader(std::string_view name) const {
    return header_.Get(name);
  }

  // Fixes the status unless one is fixed already.
  void WriteStatus(int code);
  // Appends body bytes; false when the status or the handler's
  // "Content-Length" refuses them.
  bool Write(std::string_view bytes);
  // Tells how many body bytes are coming, so that a large body written in
  // many pieces is not copied over and over as it grows.
  void ReserveBody(size_t bytes) {
    if (!head_request_) body_.reserve(bytes);
  }
  // Makes the body the given stretches of the file, then `trailer`. The
  // handler must have set "Content-Length" to their total; the response
  // owns the file from here on and closes it when it is destroyed.
  void SendFile(base::Fd file, std::vector<FilePiece> pieces,
                std::string trailer = {});
  // Asks the connection to read and discard at most `limit` bytes of the
  // request body before answering; when the body holds more, the response
  // gets "Connection: close" and the connection ends after it.
  void DiscardRequestBody(int64_t limit) { discard_body_limit_ = limit; }

  int status() const { return status_; }
  bool status_fixed() const { return status_ != 0; }
  const HeaderFields& header() const { return header_; }
  bool head_request() const { return head_request_; }
  // Body bytes the handler wrote, counted also when they were dropped.
  int64_t written() const { return written_; }
  const std::string& body() const { return body_; }
  const base::Fd& file() const { return file_; }
  const std::vector<FilePiece>& file_pieces() const { return pieces_; }
  const std::string& file_trailer() const { return trailer_; }
  int64_t discard_body_limit() const { return discard_body_limit_; }
  // The body length that the handler's "Content-Length" declares, read once
  // when the field is set: nothing when there is no such field or its value
  // is empty, -1 when the value is no decimal number.
  std::optional<int64_t> declared_length() const { return declared_length_; }

  // True when the status may carry a body (RFC 9110 section 6.4.1).
  static bool StatusAllowsBody(int code) {
    return !(code >= 100 && code < 200) && code != 204 && code != 304;
  }

 private:
  bool head_request_;
  int status_ = 0;
  HeaderFields header_;
  int64_t written_ = 0;
  std::optional<int64_t> declared_length_;
  std::string body_;
  base::Fd file_;
  std::vector<FilePiece> pieces_;
  std::string trailer_;
  int64_t discard_body_limit_ = -1;
};

}  // namespace http

#endif  // VESKARA_HTTP_RESPONSE_H_
