#ifndef VESKARA_HTTP_RESPONSE_H_
#define VESKARA_HTTP_RESPONSE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/body_source.h"
#include "http/header_fields.h"
#include "http/multipart_byteranges.h"
#include "http/open_file.h"

namespace http {

// A written body of up to this many bytes waits for the handler to return,
// so that it can carry its length; a longer one goes out in chunks of this
// size.
inline constexpr size_t kBodyBufferSize = 2048;

// The body of a response is one of these.
// The bytes written into the response (Response::body()).
struct WrittenBytes {};
// `length` bytes of an open file from `offset`.
struct FileStretch {
  SharedFile file;
  int64_t offset = 0;
  int64_t length = 0;
};
// A "multipart/byteranges" body of stretches of an open file.
struct MultipartBody {
  SharedFile file;
  MultipartByteranges parts;
};
// A source that makes the body while it is sent.
struct SourceBody {
  std::unique_ptr<BodySource> source;
};
using Body = std::variant<WrittenBytes, FileStretch, MultipartBody, SourceBody>;

// What a handler answers, described rather than sent: status, header fields
// and a Body. The connection frames and sends it after the handler returns,
// so a handler never touches a socket and file bytes can go out by sendfile.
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
  // Makes the body `length` bytes of the file from `offset`. The handler
  // must have set "Content-Length" to `length`.
  void SendFile(SharedFile file, int64_t offset, int64_t length);
  // Makes the body the parts of `body`, with their bytes from the file. The
  // handler must have set "Content-Length" to the body's size.
  void SendMultipart(SharedFile file, MultipartByteranges body);
  // Makes the body what the source produces. The status stays open until
  // the source has prepared it.
  void SendSource(std::unique_ptr<BodySource> source);
  // Takes the source back out, leaving the bytes written as the body; the
  // one who prepares a source holds it meanwhile, so that a source may make
  // the body another kind (SendFile) without destroying itself.
  std::unique_ptr<BodySource> TakeSource();
  // Asks the connection to read and discard at most `limit` bytes of the
  // request body before answering; when the body holds more, the response
  // gets "Connection: close" and the connection ends after it.
  void DiscardRequestBody(int64_t limit) { discard_body_limit_ = limit; }
  // The request body ran past that limit. As with a handler that reads
  // through a limited reader, the response closes the connection, and says
  // so among its own fields since none of it has been sent.
  void CloseForUnreadBody() { header_.Set("Connection", "close"); }

  int status() const { return status_; }
  bool status_fixed() const { return status_ != 0; }
  const HeaderFields& header() const { return header_; }
  bool head_request() const { return head_request_; }
  // Body bytes the handler wrote, counted also when they were dropped.
  int64_t written() const { return written_; }
  int64_t discard_body_limit() const { return discard_body_limit_; }
  // The body length that the handler's "Content-Length" declares, read once
  // when the field is set: nothing when there is no such field or its value
  // is empty, -1 when the value is no decimal number.
  std::optional<int64_t> declared_length() const { return declared_length_; }

  const Body& payload() const { return payload_; }
  // The bytes written, the body when the payload is WrittenBytes.
  const std::string& body() const { return body_; }

  // True when the status may carry a body (RFC 9110 sections 15.2, 15.3.5
  // and 15.4.5).
  static bool StatusAllowsBody(int code) {
    return !(code >= 100 && code < 200) && code != 204 && code != 304;
  }

 private:
  bool head_request_;
  int status_ = 0;
  HeaderFields header_;
  std::optional<int64_t> declared_length_;
  int64_t written_ = 0;
  int64_t discard_body_limit_ = -1;
  Body payload_;
  std::string body_;
};

}  // namespace http

#endif  // VESKARA_HTTP_RESPONSE_H_
