#include "httpserver/connection.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/logger.h"
#include "base/read_at.h"
#include "http/chunked_decoder.h"
#include "http/request_head.h"
#include "http/response_head.h"
#include "http/status_text.h"
#include "httpserver/read_buffer.h"
#include "httpserver/task.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using base::LogLine;
using http::ChunkedDecoder;
using http::FilePiece;
using http::Framing;
using http::HeadError;
using http::Request;
using http::Response;

// A head may take 1 MiB, plus what one read may bring beyond it.
constexpr size_t kHeadAllowance = 1048576 + 4096;
// Unread request bodies below this are read away to keep the connection.
constexpr int64_t kDrainLimit = 262144;
constexpr auto kLingerDelay = 500ms;
// After a POST some clients send a stray CR LF (RFC 9112 section 2.2).
constexpr size_t kPostCrLfAllowance = 4;
// File bodies up to this size are copied into the head's write instead of
// being sent by sendfile after it.
constexpr int64_t kSmallFileBody = 16384;
// Room for a typical head in front of such a body, so that neither grows
// the buffer.
constexpr size_t kHeadRoom = 512;

enum class Io { kOk, kEof, kFailed, kWouldBlock };

// The answers to heads that cannot be served, written without a handler.
struct EarlyResponse {
  int code;
  std::string_view reason;  // appended to the status text when not empty
  std::string_view body;    // the status text when empty
};

EarlyResponse EarlyResponseFor(HeadError error) {
  switch (error) {
    case HeadError::kUnsupportedTransferEncoding:
      return {501, {}, "Unsupported transfer encoding"};
    case HeadError::kUnsupportedVersion:
      return {505, "unsupported protocol version", {}};
    case HeadError::kMissingHost:
      return {400, "missing required Host header", {}};
    case HeadError::kMalformedHost:
      return {400, "malformed Host header", {}};
    case HeadError::kInvalidHeaderName:
      return {400, "invalid header name", {}};
    case HeadError::kInvalidHeaderValue:
      return {400, "invalid header value", {}};
    case HeadError::kIncomplete:
    case HeadError::kBadRequest:
      break;
  }
  return {400, {}, {}};
}

std::string EarlyResponseBytes(const EarlyResponse& early) {
  std::string status = std::to_string(early.code);
  status += ' ';
  status += http::StatusText(early.code);
  if (!early.reason.empty()) {
    status += ": ";
    status += early.reason;
  }
  std::string out = "HTTP/1.1 " + status;
  out +=
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\n\r\n";
  out += early.body.empty() ? std::string_view(status) : early.body;
  return out;
}

std::string RemoteAddress(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return "unknown";
  }
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

// The fault's message and, as its trace, the type that was thrown.
std::string DescribeFault(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    std::string type = typeid(e).name();
    int status = 0;
    if (char* readable =
            abi::__cxa_demangle(type.c_str(), nullptr, nullptr, &status)) {
      type = readable;
      std::free(readable);
    }
    return std::string(e.what()) + "\nthrown as " + type + "\n";
  } catch (...) {
    return "unknown fault\nthrown as a value of unknown type\n";
  }
}

class Connection {
 public:
  Connection(EventLoop& loop, base::Fd socket, const http::Handler& handler)
      : loop_(loop), socket_(std::move(socket)), handler_(handler) {}

  bool Register() { return loop_.Register(socket_.get(), waiters_); }

  // Waits until a request may begin without holding a buffer meanwhile.
  Task<void> AwaitRequest();
  // Reads, answers and completes one request; false when the connection
  // must end (it has then been shut down as its last response requires).
  Task<bool> ServeOne();

 private:
  // The state of the current request's body on the connection.
  struct Body {
    bool chunked = false;
    int64_t remaining = 0;  // declared bytes not yet read
    ChunkedDecoder decoder;
    bool finished() const { return chunked ? decoder.done() : remaining == 0; }
  };
  enum class Discard { kFinished, kTooMuch, kFailed };

  // Awaitable single read into the read buffer; kWouldBlock only after a
  // wake-up that found nothing, and the caller simply tries again.
  struct ReadOp {
    Connection* c;
    size_t limit;
    Io result = Io::kWouldBlock;
    bool await_ready() {
      result = c->TryRead(limit);
      return result != Io::kWouldBlock;
    }
    void await_suspend(std::coroutine_handle<> h) { c->waiters_.reader = h; }
    Io await_resume() {
      if (result == Io::kWouldBlock) {
        c->waiters_.reader = {};
        result = c->TryRead(limit);
      }
      return result;
    }
  };

  Io TryRead(size_t limit);
  ReadOp Read(size_t limit) { return ReadOp{this, limit}; }
  Task<bool> SendAll(std::vector<iovec> iov, bool more);
  // `more` tells the system that further bytes follow at once.
  Task<bool> SendBytes(std::string_view bytes, bool more) {
    std::vector<iovec> iov(1);
    iov[0] = {const_cast<char*>(bytes.data()), bytes.size()};
    return SendAll(std::move(iov), more);
  }
  Task<bool> SendFileRange(int file, int64_t offset, int64_t length);
  Task<Discard> DiscardBody(Body& body, int64_t limit);
  Task<bool> Complete(const Request& request, Response& response, Body& body,
                      bool continue_pending);
  Task<void> LingeringClose();
  Task<bool> SendEarly(const EarlyResponse& early);

  EventLoop& loop_;
  base::Fd socket_;
  const http::Handler& handler_;
  IoWaiters waiters_;
  ReadBuffer in_;
  bool after_post_ = false;
};

Io Connection::TryRead(size_t limit) {
  std::span<char> space = in_.Space(limit);
  for (;;) {
    ssize_t n = ::recv(socket_.get(), space.data(), space.size(), 0);
    if (n > 0) {
      // A short read has drained the socket for now.
      if (static_cast<size_t>(n) < space.size()) waiters_.readable = false;
      in_.Commit(static_cast<size_t>(n));
      return Io::kOk;
    }
    if (n == 0) return Io::kEof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Io::kFailed;
    waiters_.readable = false;
    return Io::kWouldBlock;
  }
}

Task<void> Connection::AwaitRequest() {
  if (!in_.empty()) co_return;
  in_.ReleaseIfEmpty();
  if (!waiters_.readable && !waiters_.hung_up) {
    co_await loop_.Readable(waiters_);
  }
}

Task<bool> Connection::SendAll(std::vector<iovec> iov, bool more) {
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
    ssize_t n =
        ::sendmsg(socket_.get(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return false;
      co_await loop_.Writable(waiters_);
      continue;
    }
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  co_return true;
}

// False when the socket failed or the file ended before `length` bytes.
Task<bool> Connection::SendFileRange(int file, int64_t offset, int64_t length) {
  off_t pos = offset;
  int64_t left = length;
  while (left > 0) {
    size_t piece = static_cast<size_t>(std::min<int64_t>(left, 1 << 30));
    ssize_t n = ::sendfile(socket_.get(), file, &pos, piece);
    if (n > 0) {
      left -= n;
    } else if (n == 0) {
      co_return false;  // the file has become shorter
    } else if (errno == EAGAIN) {
      co_await loop_.Writable(waiters_);
    } else if (errno != EINTR) {
      co_return false;
    }
  }
  co_return true;
}

// Reads and drops body bytes until the body ends or more than `limit`
// payload bytes would be needed to reach its end.
Task<Connection::Discard> Connection::DiscardBody(Body& body, int64_t limit) {
  int64_t taken = 0;
  for (;;) {
    std::string_view pending = in_.view();
    if (body.chunked) {
      ChunkedDecoder::Progress p = body.decoder.Feed(pending, limit - taken);
      in_.Consume(p.consumed);
      taken += p.payload;
      if (body.decoder.done()) co_return Discard::kFinished;
      if (body.decoder.failed()) co_return Discard::kFailed;
      if (taken == limit && body.decoder.wants_payload()) {
        co_return Discard::kTooMuch;
      }
    } else {
      auto n = static_cast<int64_t>(std::min<size_t>(
          pending.size(), static_cast<size_t>(body.remaining)));
      n = std::min(n, limit - taken);
      in_.Consume(static_cast<size_t>(n));
      taken += n;
      body.remaining -= n;
      if (body.remaining == 0) co_return Discard::kFinished;
      if (taken == limit) co_return Discard::kTooMuch;
    }
    Io r;
    while ((r = co_await Read(ReadBuffer::kChunk)) == Io::kWouldBlock) {
    }
    if (r != Io::kOk) co_return Discard::kFailed;
  }
}

Task<void> Connection::LingeringClose() {
  // Closing with unread input would reset the connection and could destroy
  // the response before the client reads it; stop sending and give the
  // client a moment instead.
  ::shutdown(socket_.get(), SHUT_WR);
  co_await loop_.Sleep(kLingerDelay);
}

Task<bool> Connection::SendEarly(const EarlyResponse& early) {
  std::string bytes = EarlyResponseBytes(early);
  co_await SendBytes(bytes, false);
  co_return false;
}

Task<bool> Connection::ServeOne() {
  // Find the head: skip a CR LF left over from a POST, then read until the
  // empty line, within the allowance.
  size_t skip = after_post_ ? kPostCrLfAllowance : 0;
  size_t scanned = 0;
  size_t head_end = 0;
  for (;;) {
    std::string_view pending = in_.view();
    while (skip > 0 && !pending.empty() &&
           (pending.front() == '\r' || pending.front() == '\n')) {
      in_.Consume(1);
      pending.remove_prefix(1);
      --skip;
      scanned = 0;
    }
    if (!pending.empty()) skip = 0;
    head_end = http::FindHeadEnd(pending, scanned);
    if (head_end != 0) break;
    scanned = pending.size();
    if (pending.size() >= kHeadAllowance) {
      std::string bytes = EarlyResponseBytes({431, {}, {}});
      if (co_await SendBytes(bytes, false)) {
        co_await LingeringClose();
      }
      co_return false;
    }
    Io r;
    while ((r = co_await Read(kHeadAllowance - pending.size())) ==
           Io::kWouldBlock) {
    }
    if (r != Io::kOk) {
      // A client that leaves between requests is no error; one that leaves
      // within a head gets its answer in case it still listens.
      if (in_.empty() || skip > 0) co_return false;
      co_return co_await SendEarly({400, {}, {}});
    }
  }

  auto parsed = http::ParseRequestHead(in_.view().substr(0, head_end));
  if (!parsed) co_return co_await SendEarly(EarlyResponseFor(parsed.error()));
  in_.Consume(head_end);
  Request& request = parsed->request;
  after_post_ = request.method == "POST";

  Body body;
  body.chunked = request.content_length < 0;
  body.remaining = std::max<int64_t>(request.content_length, 0);

  // Expect (RFC 9110 section 10.1.1).
  bool continue_pending = false;
  std::string_view expect = request.header.Get("Expect");
  if (!expect.empty()) {
    if (!http::HasToken(expect, "100-continue")) {
      Response refusal(false);
      refusal.SetHeader("Connection", "close");
      refusal.WriteStatus(417);
      co_await Complete(request, refusal, body, false);
      co_return false;
    }
    continue_pending = request.AtLeast11() && request.content_length != 0;
  }

  Response response(request.method == "HEAD");
  try {
    handler_.Serve(request, response);
  } catch (...) {
    // A fault nobody planned for ends this connection without an answer;
    // every other connection goes on.
    LogLine("http: panic serving " + RemoteAddress(socket_.get()) + ": " +
            DescribeFault(std::current_exception()));
    co_return false;
  }
  co_return co_await Complete(request, response, body, continue_pending);
}

Task<bool> Connection::Complete(const Request& request, Response& response,
                                Body& body, bool continue_pending) {
  // A handler that asked to see the body gets it read (and dropped) now,
  // before anything is sent.
  bool closing = continue_pending && response.discard_body_limit() < 0;
  bool too_much = false;
  if (response.discard_body_limit() >= 0 && !body.finished()) {
    if (continue_pending) {
      constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await SendBytes(kContinue, false)) co_return false;
    }
    Discard d = co_await DiscardBody(body, response.discard_body_limit());
    closing = d != Discard::kFinished;
    too_much = d == Discard::kTooMuch;
  }

  Framing framing = http::DecideFraming(request, response);
  framing.closing = framing.closing || closing;
  // An unread body left in front of the next request is read away, unless
  // it is so large that closing is cheaper.
  if (!framing.closing && !body.finished()) {
    if (!body.chunked && body.remaining >= kDrainLimit) {
      too_much = true;
    } else {
      Discard d = co_await DiscardBody(body, kDrainLimit);
      too_much = d == Discard::kTooMuch;
      framing.closing = d != Discard::kFinished;
    }
  }
  if (too_much) framing.closing = framing.body_too_large = true;
  const bool linger = too_much;
  const int64_t length = framing.length;
  const bool chunked = framing.chunked;
  const bool has_file = response.file().valid();

  bool sent_all = true;
  const bool send_body =
      Response::StatusAllowsBody(framing.status) && !response.head_request();
  const std::vector<FilePiece>& pieces = response.file_pieces();
  const bool small_file =
      send_body && has_file && pieces.size() == 1 && pieces[0].prefix.empty() &&
      response.file_trailer().empty() && pieces[0].length <= kSmallFileBody;
  std::string out;
  if (small_file) {
    out.reserve(kHeadRoom + static_cast<size_t>(pieces[0].length));
  }
  http::AppendResponseHead(out, request, response, framing, time(nullptr));
  if (small_file) {
    // A small file leaves with its head in one write: copying a few
    // kilobytes costs less than a second send and a second segment.
    const size_t head_size = out.size();
    out.resize(head_size + static_cast<size_t>(pieces[0].length));
    // A short count is a body that ended early, whatever stopped it.
    const size_t got =
        base::ReadAt(response.file().get(), out.data() + head_size,
                     static_cast<size_t>(pieces[0].length), pieces[0].offset)
            .size;
    out.resize(head_size + got);
    sent_all = co_await SendBytes(out, false) &&
               got == static_cast<size_t>(pieces[0].length);
  } else if (send_body && has_file) {
    sent_all = co_await SendBytes(out, true);
    const int file = response.file().get();
    for (const FilePiece& p : response.file_pieces()) {
      if (!sent_all) break;
      if (!p.prefix.empty()) {
        sent_all = co_await SendBytes(p.prefix, true);
      }
      sent_all = sent_all && co_await SendFileRange(file, p.offset, p.length);
    }
    const std::string& trailer = response.file_trailer();
    if (sent_all && !trailer.empty()) {
      sent_all = co_await SendBytes(trailer, false);
    }
  } else if (send_body && chunked) {
    // One write carries the head and the body in chunks of the body
    // buffer's size, so that a client sees what a streaming writer sends.
    const std::string& b = response.body();
    std::vector<std::string> sizes;
    std::vector<iovec> iov;
    iov.reserve(3 * (b.size() / http::kBodyBufferSize + 1) + 2);
    iov.push_back({out.data(), out.size()});
    for (size_t at = 0; at < b.size(); at += http::kBodyBufferSize) {
      size_t n = std::min(http::kBodyBufferSize, b.size() - at);
      char hex[24];
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, n, 16);
      sizes.emplace_back(hex, end);
      sizes.back() += "\r\n";
    }
    static constexpr char kCrLf[] = "\r\n";
    static constexpr char kLast[] = "0\r\n\r\n";
    for (size_t i = 0; i < sizes.size(); ++i) {
      size_t at = i * http::kBodyBufferSize;
      iov.push_back({sizes[i].data(), sizes[i].size()});
      iov.push_back({const_cast<char*>(b.data()) + at,
                     std::min(http::kBodyBufferSize, b.size() - at)});
      iov.push_back({const_cast<char*>(kCrLf), 2});
    }
    iov.push_back({const_cast<char*>(kLast), 5});
    sent_all = co_await SendAll(std::move(iov), false);
  } else {
    std::vector<iovec> iov;
    iov.push_back({out.data(), out.size()});
    const std::string& b = response.body();
    size_t n = b.size();
    if (!send_body) n = 0;
    if (length >= 0) n = std::min(n, static_cast<size_t>(length));
    if (n > 0) iov.push_back({const_cast<char*>(b.data()), n});
    sent_all = co_await SendAll(std::move(iov), false);
    if (send_body && length > static_cast<int64_t>(n)) sent_all = false;
  }

  if (!sent_all) co_return false;
  if (framing.closing) {
    if (linger) co_await LingeringClose();
    co_return false;
  }
  co_return true;
}

Detached Run(EventLoop& loop, base::Fd socket, const http::Handler& handler) {
  Connection connection(loop, std::move(socket), handler);
  if (!connection.Register()) co_return;
  try {
    do {
      co_await connection.AwaitRequest();
    } while (co_await connection.ServeOne());
  } catch (const std::exception&) {
    // Out of memory or the like for this one connection: it ends here and
    // every other connection goes on.
  }
}

}  // namespace

void ServeConnection(EventLoop& loop, base::Fd socket,
                     const http::Handler& handler) {
  try {
    Run(loop, std::move(socket), handler);
  } catch (const std::bad_alloc&) {
    // No memory for the connection's frame: the socket has been closed
    // with it.
  }
}

}  // namespace httpserver
