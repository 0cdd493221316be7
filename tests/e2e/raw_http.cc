/*
 * Reads HTTP/1.1 responses byte for byte from a loopback TCP socket for end-to-end tests.
 * RawConnection collects received bytes in buffer_ through ReadMore, and ReadResponse hands the
 * whole buffer to ParseResponse, with eof_ as `at_eof`, until the parser reports done or an error.
 * On done, only the consumed bytes are erased, so a pipelined answer waits for the next call.
 * ParseResponse splits off the head, parses the status line and fields, then picks one body
 * framing: none, chunked, Content-Length, or until close. Failures become text in error_, with
 * Printable escaping the received bytes, and every socket wait is a poll bounded by
 * kSafetyTimeout.
 */
#include "tests/e2e/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

namespace veskara::e2e {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// Folds only ASCII A–Z; every other byte, including non-ASCII ones, is returned unchanged, so the
// result never depends on the locale.
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Sizes must match first, so "content-length" equals "Content-Length" but not "Content-Length "
// with a trailing space.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Strips only spaces and horizontal tabs from both ends; input made only of those gives an empty
// view.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9112 section 6.3: a status of 1xx, 204 or 304, and any answer to
// HEAD, ends with its header whatever the header says.
bool BodyForbidden(int status, bool head_request) {
  return head_request || (status >= 100 && status < 200) || status == 204 ||
         status == 304;
}

ParseResult Error(std::string message) {
  ParseResult result;
  result.status = ParseStatus::kError;
  result.error = std::move(message);
  return result;
}

// Without EOF this returns a default ParseResult, which is kNeedMore with consumed 0; at EOF no
// more bytes can come, so the gap becomes an error naming `what`.
ParseResult NeedMore(bool at_eof, std::string_view what) {
  if (at_eof) {
    return Error("connection closed before the end of the " +
                 std::string(what));
  }
  return ParseResult{};
}

// "HTTP/1.1 204 No Content" gives version "HTTP/1.1", status 204 and reason "No Content";
// "HTTP/1.1 204" is accepted with an empty reason, and "HTTP/1.1 2045" fails because the byte
// after the three status characters is not a space.
bool ParseStatusLine(std::string_view line, HttpResponse& response) {
  const std::size_t first_space = line.find(' ');
  if (first_space == std::string_view::npos) return false;
  response.version = std::string(line.substr(0, first_space));
  if (!response.version.starts_with("HTTP/")) return false;
  std::string_view rest = line.substr(first_space + 1);
  if (rest.size() < 3) return false;
  int status = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + 3, status);
  if (ec != std::errc() || end != rest.data() + 3) return false;
  response.status = status;
  rest.remove_prefix(3);
  if (!rest.empty()) {
    if (rest.front() != ' ') return false;
    response.reason = std::string(rest.substr(1));
  }
  return true;
}

// Decodes a chunked body starting at `data`; on success returns the bytes
// taken, including the last chunk and any trailer section.
ParseResult ParseChunked(std::string_view data, bool at_eof,
                         HttpResponse& response) {
  // Every offset here is relative to the start of the chunked body, not to the whole response.
  std::size_t pos = 0;
  while (true) {
    const std::size_t line_end = data.find(kCrlf, pos);
    if (line_end == std::string_view::npos) {
      return NeedMore(at_eof, "chunk size line");
    }
    std::string_view size_text = data.substr(pos, line_end - pos);
    // Chunk extensions after ';' are dropped before the size is read.
    if (const std::size_t semicolon = size_text.find(';');
        semicolon != std::string_view::npos) {
      size_text = size_text.substr(0, semicolon);
    }
    std::size_t size = 0;
    // Base 16, so "1a" gives 26; a "0x" prefix, a space before ';', or a value that overflows
    // size_t leaves unparsed text or an error code and is rejected below.
    const auto [end, ec] = std::from_chars(
        size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || ec != std::errc() ||
        end != size_text.data() + size_text.size()) {
      return Error("bad chunk size line \"" +
                   Printable(data.substr(pos, line_end - pos)) + "\"");
    }
    // Advanced before the zero check, so the trailer loop starts right after "0\r\n".
    pos = line_end + kCrlf.size();
    if (size == 0) break;
    // Waits until the chunk's data and its closing CRLF have both arrived, which also guarantees
    // the two bytes the CRLF check below reads.
    if (data.size() - pos < size + kCrlf.size()) {
      return NeedMore(at_eof, "chunk data");
    }
    response.body.append(data.substr(pos, size));
    // "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n" gives body "helloabc", chunk_sizes {5, 3} and, after
    // the trailer loop, consumed 23.
    response.chunk_sizes.push_back(size);
    pos += size;
    if (data.substr(pos, kCrlf.size()) != kCrlf) {
      return Error("chunk data not followed by CRLF");
    }
    pos += kCrlf.size();
  }
  // The trailer section: field lines up to an empty line.
  while (true) {
    // Trailer field lines are skipped without parsing or storing them; the first empty line ends
    // the body.
    const std::size_t line_end = data.find(kCrlf, pos);
    if (line_end == std::string_view::npos) {
      return NeedMore(at_eof, "chunked trailer");
    }
    const bool empty_line = line_end == pos;
    pos = line_end + kCrlf.size();
    if (empty_line) break;
  }
  ParseResult result;
  result.status = ParseStatus::kDone;
  result.consumed = pos;
  return result;
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const HeaderField& field : headers) {
    if (EqualsIgnoreCase(field.name, name)) return field.value;
  }
  return std::nullopt;
}

// Counts duplicates, so two Content-Length lines give 2, while Header() returns only the first.
std::size_t HttpResponse::HeaderCount(std::string_view name) const {
  std::size_t count = 0;
  for (const HeaderField& field : headers) {
    if (EqualsIgnoreCase(field.name, name)) ++count;
  }
  return count;
}

std::vector<std::string> HttpResponse::HeaderNames() const {
  std::vector<std::string> names;
  names.reserve(headers.size());
  for (const HeaderField& field : headers) names.push_back(field.name);
  return names;
}

ParseResult ParseResponse(std::string_view data, bool head_request,
                          bool at_eof) {
  const std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    // An empty buffer at EOF gets its own message: the server closed without sending a single
    // byte.
    if (at_eof && data.empty()) return Error("connection closed, no response");
    return NeedMore(at_eof, "response head");
  }
  // The size includes the blank line; "HTTP/1.1 204 No Content\r\n\r\n" has head_end 23 and
  // head_size 27.
  const std::size_t head_size = head_end + 4;
  HttpResponse response;
  response.head = std::string(data.substr(0, head_size));

  // Keeps the CRLF of the last field line but not the blank line, so every line here ends in CRLF
  // and the loop below stops when the view empties. With only a status line, 25 bytes are taken
  // and nothing remains.
  std::string_view lines = data.substr(0, head_end + kCrlf.size());
  std::size_t line_end = lines.find(kCrlf);
  if (!ParseStatusLine(lines.substr(0, line_end), response)) {
    return Error("bad status line \"" + Printable(lines.substr(0, line_end)) +
                 "\"");
  }
  lines.remove_prefix(line_end + kCrlf.size());
  while (!lines.empty()) {
    line_end = lines.find(kCrlf);
    const std::string_view line = lines.substr(0, line_end);
    const std::size_t colon = line.find(':');
    // A colon at position 0 means an empty name. Only the value is trimmed, so "Name :" keeps the
    // space in the name.
    if (colon == std::string_view::npos || colon == 0) {
      return Error("bad header line \"" + Printable(line) + "\"");
    }
    response.headers.push_back(
        HeaderField{std::string(line.substr(0, colon)),
                    std::string(TrimSpaces(line.substr(colon + 1)))});
    lines.remove_prefix(line_end + kCrlf.size());
  }

  const std::string_view rest = data.substr(head_size);
  ParseResult result;
  // The order decides the framing: a forbidden body wins, then chunked, then Content-Length, then
  // close. Only a first Transfer-Encoding field whose whole trimmed value is "chunked" counts, so
  // "gzip, chunked" falls through.
  if (BodyForbidden(response.status, head_request)) {
    response.framing = Framing::kNone;
    result.consumed = head_size;
  } else if (const std::optional<std::string> coding =
                 response.Header("Transfer-Encoding");
             coding && EqualsIgnoreCase(TrimSpaces(*coding), "chunked")) {
    response.framing = Framing::kChunked;
    ParseResult chunked = ParseChunked(rest, at_eof, response);
    if (chunked.status != ParseStatus::kDone) return chunked;
    // ParseChunked counts from the start of `rest`, so the head size is added back.
    result.consumed = head_size + chunked.consumed;
  } else if (const std::optional<std::string> length =
                 response.Header("Content-Length")) {
    response.framing = Framing::kContentLength;
    std::size_t size = 0;
    // Decimal digits only: unsigned parsing rejects "-5" and "+5", and "5 5" fails the end check.
    const auto [end, ec] =
        std::from_chars(length->data(), length->data() + length->size(), size);
    if (length->empty() || ec != std::errc() ||
        end != length->data() + length->size()) {
      return Error("bad Content-Length \"" + Printable(*length) + "\"");
    }
    // With Content-Length 10 and 4 body bytes this waits, or fails at EOF.
    if (rest.size() < size) return NeedMore(at_eof, "body");
    response.body = std::string(rest.substr(0, size));
    result.consumed = head_size + size;
  } else {
    response.framing = Framing::kClose;
    // A close-delimited body has no end marker before EOF, so nothing counts as complete until
    // then; at EOF every byte after the head is body.
    if (!at_eof) return ParseResult{};
    response.body = std::string(rest);
    result.consumed = data.size();
  }
  result.status = ParseStatus::kDone;
  result.response = std::move(response);
  return result;
}

// `limit` counts input bytes, not output, so escapes can make the text longer; "a\r\n" becomes
// a\r\n with visible backslashes, and a tab becomes \x09.
std::string Printable(std::string_view bytes, std::size_t limit) {
  std::string out;
  const std::string_view shown = bytes.substr(0, limit);
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  // The note appears only when input was cut and gives the full input size.
  if (shown.size() < bytes.size()) {
    out += "... (" + std::to_string(bytes.size()) + " bytes)";
  }
  return out;
}

// Failures do not throw: error_ is set and the fd reset, so connected() reports false.
// SOCK_CLOEXEC keeps the socket out of processes started through exec.
RawConnection::RawConnection(int port, int receive_buffer)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!fd_.valid()) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  // Set before connecting, since the window the client offers is fixed then.
  if (receive_buffer > 0 &&
      setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                 sizeof(receive_buffer)) != 0) {
    error_ = std::string("setsockopt SO_RCVBUF: ") + std::strerror(errno);
    fd_.Reset();
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is cast to 16 bits, so values outside 0–65535 wrap.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address),
              sizeof(address)) != 0) {
    error_ = "connect to 127.0.0.1:" + std::to_string(port) + ": " +
             std::strerror(errno);
    fd_.Reset();
  }
}

RawConnection::~RawConnection() = default;
RawConnection::RawConnection(RawConnection&& other) noexcept = default;
RawConnection& RawConnection::operator=(RawConnection&& other) noexcept =
    default;

// Each pass waits up to kSafetyTimeout for POLLOUT, then loops on partial sends until every byte
// is written.
bool RawConnection::Send(std::string_view bytes) {
  if (!fd_.valid()) {
    error_ = "send on a connection that is not open";
    return false;
  }
  while (!bytes.empty()) {
    pollfd entry{fd_.get(), POLLOUT, 0};
    const int ready = poll(&entry, 1, static_cast<int>(kSafetyTimeout.count()));
    // An interrupted poll restarts with the full timeout.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      error_ = ready == 0 ? "send timed out" : std::strerror(errno);
      return false;
    }
    // MSG_NOSIGNAL keeps a server that closed early from killing the test
    // binary with SIGPIPE; the failure is reported instead.
    const ssize_t sent =
        send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error_ = std::string("send: ") + std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Performs at most one successful read per call; returns true for new data, end of stream or a
// reset, so callers check eof_ to tell them apart.
bool RawConnection::ReadMore() {
  if (!fd_.valid()) {
    error_ = "read on a connection that is not open";
    return false;
  }
  while (true) {
    if (!PollReadable()) return false;
    // A 16 KiB stack buffer bounds how much one call appends.
    char chunk[16384];
    const ssize_t got = read(fd_.get(), chunk, sizeof(chunk));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A reset is treated as the end of the stream, and reset_ keeps it apart from an orderly
      // close for error messages and WaitForClose.
      if (errno == ECONNRESET) {
        reset_ = true;
        eof_ = true;
        return true;
      }
      error_ = std::string("read: ") + std::strerror(errno);
      return false;
    }
    if (got == 0) {
      eof_ = true;
    } else {
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
}

// poll also counts hangup or error conditions as ready, and the read that follows in ReadMore then
// reports them.
bool RawConnection::PollReadable() {
  while (true) {
    pollfd entry{fd_.get(), POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(kSafetyTimeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      error_ = "no bytes from the server within the safety timeout";
      return false;
    }
    if (ready < 0) {
      error_ = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
}

bool RawConnection::WaitUntilReadable() {
  if (!fd_.valid()) {
    error_ = "wait on a connection that is not open";
    return false;
  }
  // Buffered bytes or an earlier end of stream count as readable without polling.
  return !buffer_.empty() || eof_ || PollReadable();
}

std::optional<HttpResponse> RawConnection::ReadResponse(bool head_request) {
  while (true) {
    // The whole buffer is parsed again from its start on each pass, since a partial parse keeps no
    // state.
    ParseResult result = ParseResponse(buffer_, head_request, eof_);
    if (result.status == ParseStatus::kDone) {
      buffer_.erase(0, result.consumed);
      return std::move(result.response);
    }
    if (result.status == ParseStatus::kError) {
      error_ = result.error + (reset_ ? " (connection reset)" : "") +
               "; received \"" + Printable(buffer_) + "\"";
      return std::nullopt;
    }
    if (!ReadMore()) {
      // ReadMore has already set error_; the received bytes are added for context.
      error_ += "; received \"" + Printable(buffer_) + "\"";
      return std::nullopt;
    }
  }
}

// Bytes already buffered count as data before anything is read.
RawConnection::CloseState RawConnection::WaitForClose() {
  if (!buffer_.empty()) return CloseState::kDataArrived;
  // At most one read happens here; a false from ReadMore, whether a timeout or a failed read,
  // gives kTimedOut.
  if (!eof_ && !ReadMore()) return CloseState::kTimedOut;
  if (!buffer_.empty()) return CloseState::kDataArrived;
  return reset_ ? CloseState::kReset : CloseState::kClosed;
}

std::string RawConnection::ReadAtLeast(std::size_t count) {
  // `count` is compared with the whole buffer, including bytes left from earlier calls.
  while (buffer_.size() < count && !eof_ && ReadMore()) {
  }
  // The buffer is handed over and left empty, while eof_ stays set for later calls.
  return std::exchange(buffer_, std::string());
}

std::string RawConnection::ReadUntilClose() {
  while (!eof_ && ReadMore()) {
  }
  return std::exchange(buffer_, std::string());
}

void RawConnection::ShutdownWrite() {
  if (fd_.valid()) shutdown(fd_.get(), SHUT_WR);
}

// A linger of {on, 0 seconds} makes the close send a reset; buffer_ and eof_ are left as they
// were.
void RawConnection::Close(bool reset) {
  if (reset && fd_.valid()) {
    const linger abort{1, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  }
  fd_.Reset();
}

std::string ToString(RawConnection::CloseState state) {
  switch (state) {
    case RawConnection::CloseState::kClosed:
      return "closed";
    case RawConnection::CloseState::kReset:
      return "reset";
    case RawConnection::CloseState::kDataArrived:
      return "more data arrived";
    case RawConnection::CloseState::kTimedOut:
      return "still open after the safety timeout";
  }
  // Reached only for a value outside the four enumerators.
  return "unknown";
}

}  // namespace veskara::e2e
