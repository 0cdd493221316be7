#include "httpserver/connection.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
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
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "base/logger.h"
#include "base/read_at.h"
#include "base/turn_budget.h"
#include "http/chunked_decoder.h"
#include "http/request_head.h"
#include "http/response_head.h"
#include "httpserver/read_buffer.h"
#include "httpserver/task.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using http::ChunkedDecoder;
using http::Framing;
using http::HeadError;
using http::Request;
using http::Response;

// A head may take 1 MiB, plus what one read may bring beyond it.
constexpr size_t kHeadAllowance = 1048576 + 4096;
// What one turn reads of a head longer than one chunk.
constexpr size_t kLongHeadRead = 64 * 1024;
// Unread request bodies below this are read away to keep the connection.
constexpr int64_t kDrainLimit = 262144;
constexpr auto kLingerDelay = 500ms;
// What one discarding read of a lingering close drops at most.
constexpr size_t kDiscardAtOnce = 1 << 20;
// After a POST some clients send a stray CR LF (RFC 9112 section 2.2).
constexpr uint8_t kPostCrLfAllowance = 4;
// Bodies up to this size are copied into the head's write instead of being
// sent by sendfile after it: copying a few kilobytes costs less than a
// second send and a second segment. They are the files read whole.
constexpr int64_t kSmallBody = http::OpenFile::kReadWhole;
// Room for a typical head in front of such a body, so that neither grows
// the buffer.
constexpr size_t kHeadRoom = 512;
// What a read for one small range of a multipart body takes in at least.
constexpr int64_t kRangeReadAhead = 4096;
// What a body made of many small pieces gathers for one write.
constexpr size_t kWriteBatch = 64 * 1024;
// A system call's weight in a turn's budget.
constexpr uint32_t kCall = base::TurnBudget::kCall;

enum class Io { kOk, kEof, kFailed, kWouldBlock };

// How a connection goes on after a response.
enum class Next {
  kKeep,    // reads the next request
  kClose,   // closes at once
  kLinger,  // closes after the lingering close
};

// The answers to heads that cannot be served, written without a handler.
struct Early {
  int code;
  std::string_view reason;  // appended to the status text when not empty
  std::string_view body;    // the status text when empty
};

Early EarlyFor(HeadError error) {
  switch (error) {
    case HeadError::kUnsupportedTransferEncoding:
      return {501, {}, "Unsupported transfer encoding"};
    case HeadError::kUnsupportedVersion:
      return {505, "unsupported protocol version", {}};
    case HeadError::kMissingHost:
      return {400, "missing required Host header", {}};
    case HeadError::kMalformedHost:
      return {400, "malformed Host header", {}};
    case HeadError::kHostNotAllowed:
      return {421, "host not allowed", {}};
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
      : loop_(loop), handler_(handler), socket_(std::move(socket)) {
    // A new connection reads at once: its request is often there already.
    // It is registered with the loop only when it first has to wait, so
    // that one answered and closed without waiting costs no registration.
    waiters_.fd = socket_.get();
    waiters_.readable = true;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    loop_.DropInput(waiters_);
    loop_.Close(std::move(socket_));
  }

  // Serves requests one after another until one of them, or the client,
  // ends the connection; then closes it as the last response requires.
  Task<void> Run();

 private:
  // The state of the current request's body on the connection.
  struct Body {
    bool chunked = false;
    int64_t remaining = 0;  // declared bytes not yet read
    ChunkedDecoder decoder;
    bool finished() const { return chunked ? decoder.done() : remaining == 0; }
  };
  enum class Discard { kFinished, kTooMuch, kFailed };
  // What completing a response learns of how the connection must end,
  // beyond what the framing says.
  struct Ending {
    bool close = false;   // the request's body was not read to its end
    bool linger = false;  // bytes the client sent stay unread for good
  };

  // The states of one exchange, in the order they run.
  Task<std::optional<size_t>> ReadHead(Next& next);
  Task<Next> Exchange(size_t head_size);
  Task<bool> ReadBodyForHandler(Response& response, Body& body,
                                bool continue_pending, Ending& ending);
  Task<bool> Prepare(Response& response);
  Task<void> DrainUnreadBody(Body& body, Framing& framing, Ending& ending);
  Task<bool> SendBody(std::string& out, Response& response,
                      const Framing& framing);
  Task<Next> NextAfter(const Framing& framing, const Ending& ending,
                       bool body_read);

  // One sender per kind of body; each starts with the head in `out`.
  Task<bool> SendPayload(std::string& out, const http::WrittenBytes&,
                         const Response& response, const Framing& framing);
  Task<bool> SendPayload(std::string& out, const http::FileStretch& stretch,
                         const Response& response, const Framing& framing);
  Task<bool> SendPayload(std::string& out, const http::MultipartBody& body,
                         const Response& response, const Framing& framing);
  Task<bool> SendPayload(std::string& out, const http::SourceBody& body,
                         const Response& response, const Framing& framing);

  // The connection's own input and output.
  Io TryRead(size_t limit);
  Task<Io> Read(size_t limit);
  Task<bool> Send(std::string_view head, std::string_view body, bool more);
  Task<bool> Send(std::string_view bytes, bool more) {
    return Send(bytes, {}, more);
  }
  Task<bool> SendFileRange(int file, int64_t offset, int64_t length);
  // Counts `steps` more work in this connection's turn and, once the turn
  // is spent, lets the other connections have theirs.
  Task<void> YieldWhenSpent(uint32_t steps);
  Task<Discard> DiscardBody(Body& body, int64_t limit);
  Task<Next> SendEarly(const Early& early);
  // Calls the handler's code, turning a fault nobody planned for into the
  // fault line; false when there was one.
  template <typename F>
  bool Guarded(F&& work);
  // True when closing at once might destroy the response: the kernel
  // answers input it finds unread at the close, or input that arrives
  // after it, with a reset, and a reset discards whatever of the response
  // has not reached the client yet. So a plain close is kept for a
  // connection that has failed, or one whose request is all read and whose
  // response has all arrived. A client that has only closed its sending
  // side may still be reading the response.
  Task<bool> CloseMayLoseResponse(bool body_read);
  Task<void> LingeringClose();

  // An idle keep-alive connection is this object and little more, so its
  // members are laid out without holes.
  EventLoop& loop_;
  const http::Handler& handler_;
  base::Fd socket_;
  // CR LF bytes still to be skipped before the next head (RFC 9112 section
  // 2.2: some clients send one after a POST's body).
  uint8_t stray_crlf_ = 0;
  IoWaiters waiters_;
  ReadBuffer in_;
};

Io Connection::TryRead(size_t limit) {
  const ssize_t n = loop_.Receive(waiters_, in_.Space(limit));
  if (n > 0) {
    in_.Commit(static_cast<size_t>(n));
    return Io::kOk;
  }
  if (n == 0) return Io::kEof;
  return errno == EAGAIN ? Io::kWouldBlock : Io::kFailed;
}

Task<Io> Connection::Read(size_t limit) {
  for (;;) {
    const Io r = TryRead(limit);
    if (r != Io::kWouldBlock) co_return r;
    if (!co_await loop_.Input(waiters_)) co_return Io::kFailed;
  }
}

Task<void> Connection::YieldWhenSpent(uint32_t steps) {
  if (!loop_.turn().Left(steps)) co_await loop_.NextTurn();
}

// Sends `head`, then `body`, in as few writes as the socket takes and
// without copying them together; `more` tells the system that further bytes
// follow at once.
Task<bool> Connection::Send(std::string_view head, std::string_view body,
                            bool more) {
  while (!head.empty() || !body.empty()) {
    iovec pieces[2] = {{const_cast<char*>(head.data()), head.size()},
                       {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = head.empty() ? pieces + 1 : pieces;
    message.msg_iovlen = head.empty() || body.empty() ? 1 : 2;
    const ssize_t n =
        co_await loop_.SendMessage(waiters_, message, more ? MSG_MORE : 0);
    if (n == -EINTR || n == -EAGAIN) continue;
    if (n < 0) co_return false;
    const auto sent = static_cast<size_t>(n);
    const size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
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
      co_await YieldWhenSpent(kCall);
    } else if (n == 0) {
      co_return false;  // the file has become shorter
    } else if (errno == EAGAIN) {
      if (!co_await loop_.Writable(waiters_)) co_return false;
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
      if (body.decoder.framing_too_long()) co_return Discard::kTooMuch;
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
    if (co_await Read(ReadBuffer::kChunk) != Io::kOk) {
      co_return Discard::kFailed;
    }
  }
}

Task<bool> Connection::CloseMayLoseResponse(bool body_read) {
  if (waiters_.failed) co_return false;
  if (waiters_.readable || !body_read) co_return true;
  // Input may have come since the loop last looked, and a response not yet
  // acknowledged may still meet input that comes after the close.
  const EventLoop::SocketQueues queues = co_await loop_.Queues(waiters_);
  co_return queues.unsent != 0 || queues.unread != 0;
}

Task<void> Connection::LingeringClose() {
  // Closing with unread input would reset the connection and could destroy
  // the response before the client reads it. So the sending side is shut
  // down first, and for a moment whatever the client still sends is read
  // and dropped, so that the close finds nothing unread unless the client
  // is sending yet. Input still pending is dropped too, and with it the
  // buffer.
  ::shutdown(socket_.get(), SHUT_WR);
  in_ = ReadBuffer();
  loop_.DropInput(waiters_);
  const auto deadline = std::chrono::steady_clock::now() + kLingerDelay;
  for (bool waiting = true;;) {
    // TCP drops truncated input without copying it anywhere, so the frame
    // of a lingering connection holds no buffer.
    ssize_t n = ::recv(socket_.get(), nullptr, kDiscardAtOnce, MSG_TRUNC);
    if (n > 0) {
      // A client that keeps sending gets its reads a turn at a time, and
      // the close once the time is up, whatever it still sends.
      if (std::chrono::steady_clock::now() >= deadline) co_return;
      co_await YieldWhenSpent(kCall);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN || !waiting) co_return;
    if (!loop_.EnsureRegistered(waiters_)) co_return;
    // Once the time is up, what came meanwhile is read once more.
    waiting = co_await loop_.ReadableUntil(waiters_, deadline);
  }
}

Task<Next> Connection::SendEarly(const Early& early) {
  std::string bytes = http::EarlyResponse(early.code, early.reason, early.body);
  if (!co_await Send(bytes, false)) co_return Next::kClose;
  co_return co_await CloseMayLoseResponse(true) ? Next::kLinger : Next::kClose;
}

template <typename F>
bool Connection::Guarded(F&& work) {
  try {
    work();
    return true;
  } catch (...) {
    // A fault nobody planned for ends this connection without completing
    // its answer; every other connection goes on.
    base::LogLine("http: panic serving " + RemoteAddress(socket_.get()) + ": " +
                  DescribeFault(std::current_exception()));
    return false;
  }
}

Task<void> Connection::Run() {
  Next next = Next::kKeep;
  while (next == Next::kKeep) {
    std::optional<size_t> head = co_await ReadHead(next);
    if (!head) break;
    if (*head == 0) {
      // Between requests a connection waits here, so that an idle one holds
      // no buffer and no frame but this one.
      if (!co_await loop_.Input(waiters_)) break;
      continue;
    }
    next = co_await Exchange(*head);
  }
  if (next == Next::kLinger) co_await LingeringClose();
}

// Waits for a complete head in the read buffer, within the allowance; its
// size, 0 when there is nothing to read yet and the connection should wait
// for input, or nothing when the connection ends (with `next` saying how).
Task<std::optional<size_t>> Connection::ReadHead(Next& next) {
  // Skip a CR LF left over from a POST, then read until the empty line.
  size_t scanned = 0;
  for (;;) {
    std::string_view pending = in_.view();
    while (stray_crlf_ > 0 && !pending.empty() &&
           (pending.front() == '\r' || pending.front() == '\n')) {
      in_.Consume(1);
      pending.remove_prefix(1);
      --stray_crlf_;
      scanned = 0;
    }
    if (!pending.empty()) stray_crlf_ = 0;
    if (size_t end = http::FindHeadEnd(pending, scanned); end != 0) {
      co_return end;
    }
    const size_t have = pending.size();
    scanned = have;
    if (have >= kHeadAllowance) {
      next = co_await SendEarly({431, {}, {}});
      if (next == Next::kClose) next = Next::kLinger;
      co_return std::nullopt;
    }
    if (have == 0) {
      // Between requests: hold no buffer while the client thinks.
      in_.Shrink();
      if (!waiters_.readable && !waiters_.hung_up) co_return 0;
    } else if (have >= ReadBuffer::kChunk) {
      // A long head is read a turn's share at a time.
      in_.Reserve(kHeadAllowance);
      co_await YieldWhenSpent(kCall);
    }
    // Heads are read outside the serving phase, so that every head served
    // in a phase was there before the phase opened anything.
    if (loop_.InServingPhase()) co_await loop_.NextTurn();
    Io r = co_await Read(std::min(kHeadAllowance - have, kLongHeadRead));
    if (r != Io::kOk) {
      // A client that leaves between requests is no error; one that leaves
      // within a head gets its answer in case it still listens.
      next = Next::kClose;
      if (in_.empty() || stray_crlf_ > 0) co_return std::nullopt;
      next = co_await SendEarly({400, {}, {}});
      co_return std::nullopt;
    }
  }
}

Task<Next> Connection::Exchange(size_t head_size) {
  // Reading a long head was a turn's work already; parsing it is another.
  if (head_size > ReadBuffer::kChunk) co_await loop_.NextTurn();
  auto parsed = http::ParseRequestHead(in_.view().substr(0, head_size));
  if (!parsed) co_return co_await SendEarly(EarlyFor(parsed.error()));
  in_.Consume(head_size);
  in_.Shrink();
  // Held apart so that a head of a megabyte is gone before a long body is
  // sent.
  std::optional<http::ParsedHead> head(std::move(*parsed));
  const Request& request = head->request;
  stray_crlf_ = request.method == "POST" ? kPostCrLfAllowance : 0;

  Body body;
  body.chunked = request.content_length < 0;
  body.remaining = std::max<int64_t>(request.content_length, 0);

  // Expect (RFC 9110 section 10.1.1): an expectation other than
  // 100-continue is refused without asking the handler.
  const std::string_view expect = request.header.Get("Expect");
  const bool refused =
      !expect.empty() && !http::HasToken(expect, "100-continue");
  const bool continue_pending = !expect.empty() && !refused &&
                                request.AtLeast11() &&
                                request.content_length != 0;
  Response response(!refused && request.method == "HEAD");
  if (refused) {
    response.SetHeader("Connection", "close");
    response.WriteStatus(417);
  } else {
    if (http::OpenMemo::Names* names = loop_.foreseen()) {
      handler_.Foresee(request, *names);
    }
    const http::OpenMemo::Phase phase = co_await loop_.NextServingPhase();
    if (!Guarded([&] { handler_.Serve(request, response, phase); })) {
      co_return Next::kClose;
    }
  }

  Ending ending;
  if (!co_await ReadBodyForHandler(response, body, continue_pending, ending)) {
    co_return Next::kClose;
  }
  if (std::holds_alternative<http::SourceBody>(response.payload()) &&
      !co_await Prepare(response)) {
    co_return Next::kClose;
  }
  Framing framing = http::DecideFraming(request, response);
  framing.closing = framing.closing || ending.close || head->framing_conflict;
  co_await DrainUnreadBody(body, framing, ending);

  // Room for the body only when it is copied in after the head: a larger
  // one goes by sendfile, and room for it would only spread every answer
  // under way over more of the heap.
  std::string out;
  out.reserve(kHeadRoom +
              (framing.length <= kSmallBody
                   ? static_cast<size_t>(std::max<int64_t>(framing.length, 0))
                   : 0));
  http::AppendResponseHead(out, request, response, framing, time(nullptr));
  head.reset();
  if (!co_await SendBody(out, response, framing)) co_return Next::kClose;
  co_return co_await NextAfter(framing, ending, body.finished());
}

// A handler that asked to see the body gets it read (and dropped) now,
// before anything is sent; false when the connection failed meanwhile.
Task<bool> Connection::ReadBodyForHandler(Response& response, Body& body,
                                          bool continue_pending,
                                          Ending& ending) {
  const int64_t limit = response.discard_body_limit();
  // A client still waiting for "100 Continue" that will not come cannot
  // tell where its body would have ended.
  ending.close = continue_pending && limit < 0;
  if (limit < 0 || body.finished()) co_return true;
  if (continue_pending) {
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await Send(kContinue, false)) co_return false;
  }
  const Discard d = co_await DiscardBody(body, limit);
  ending.close = d != Discard::kFinished;
  if (d == Discard::kTooMuch) {
    response.CloseForUnreadBody();
    ending.linger = true;
  }
  co_return true;
}

// Lets a body source do what must come before the head, a share per turn,
// and makes a short body's bytes the response's own, so that it can carry
// its length like any other; false after a fault. The source is held here
// meanwhile, since it may make the body another kind.
Task<bool> Connection::Prepare(Response& response) {
  std::unique_ptr<http::BodySource> source = response.TakeSource();
  for (;;) {
    http::BodySource::Prepared prepared = http::BodySource::Prepared::kMore;
    if (!Guarded([&] { prepared = source->Prepare(response, loop_.turn()); })) {
      co_return false;
    }
    if (prepared == http::BodySource::Prepared::kReplaced) co_return true;
    if (prepared == http::BodySource::Prepared::kReady) break;
    co_await loop_.NextTurn();
  }
  std::string first;
  bool complete = false;
  while (!complete && first.size() <= http::kBodyBufferSize) {
    if (!Guarded([&] { complete = source->Produce(first, loop_.turn()); })) {
      co_return false;
    }
    if (!complete) co_await YieldWhenSpent(0);
  }
  (void)response.Write(first);
  if (!complete) response.SendSource(std::move(source));
  co_return true;
}

// An unread body left in front of the next request is read away, unless it
// is so large that closing is cheaper.
Task<void> Connection::DrainUnreadBody(Body& body, Framing& framing,
                                       Ending& ending) {
  if (framing.closing || body.finished()) co_return;
  bool too_much = false;
  if (!body.chunked && body.remaining >= kDrainLimit) {
    too_much = true;
  } else {
    const Discard d = co_await DiscardBody(body, kDrainLimit);
    too_much = d == Discard::kTooMuch;
    framing.closing = d != Discard::kFinished;
  }
  if (too_much) framing.closing = framing.body_too_large = ending.linger = true;
}

Task<Next> Connection::NextAfter(const Framing& framing, const Ending& ending,
                                 bool body_read) {
  if (!framing.closing) co_return Next::kKeep;
  co_return ending.linger || co_await CloseMayLoseResponse(body_read)
      ? Next::kLinger
      : Next::kClose;
}

// Sends the head in `out` and the body after it; false when the body could
// not be sent whole.
Task<bool> Connection::SendBody(std::string& out, Response& response,
                                const Framing& framing) {
  if (!Response::StatusAllowsBody(framing.status) || response.head_request()) {
    co_return co_await Send(out, false);
  }
  co_return co_await std::visit(
      [&](const auto& payload) {
        return SendPayload(out, payload, response, framing);
      },
      response.payload());
}

// Appends `data` in chunks of the body buffer's size, the pieces a
// streaming writer would have flushed; a piece shorter than that waits in
// `pending` for more, or for the end.
void AppendChunks(std::string& out, std::string_view data, std::string& pending,
                  bool last) {
  auto chunk = [&out](std::string_view bytes) {
    char hex[24];
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, bytes.size(), 16);
    out.append(hex, end);
    out += "\r\n";
    out += bytes;
    out += "\r\n";
  };
  if (!pending.empty()) {
    const size_t take =
        std::min(data.size(), http::kBodyBufferSize - pending.size());
    pending += data.substr(0, take);
    data.remove_prefix(take);
    if (pending.size() < http::kBodyBufferSize && !last) return;
    chunk(pending);
    pending.clear();
  }
  while (data.size() >= http::kBodyBufferSize) {
    chunk(data.substr(0, http::kBodyBufferSize));
    data.remove_prefix(http::kBodyBufferSize);
  }
  if (last) {
    if (!data.empty()) chunk(data);
    out += "0\r\n\r\n";
  } else {
    pending.assign(data);
  }
}

Task<bool> Connection::SendPayload(std::string& out, const http::WrittenBytes&,
                                   const Response& response,
                                   const Framing& framing) {
  std::string_view body = response.body();
  if (framing.chunked) {
    std::string pending;
    AppendChunks(out, body, pending, true);
    co_return co_await Send(out, false);
  }
  if (framing.length >= 0) {
    body = body.substr(0, static_cast<size_t>(framing.length));
  }
  out += body;
  // A body shorter than the length the handler announced ends the
  // connection, so that the client sees it cut short.
  co_return co_await Send(out, false) &&
      (framing.length < 0 ||
       static_cast<int64_t>(body.size()) == framing.length);
}

Task<bool> Connection::SendPayload(std::string& out,
                                   const http::FileStretch& stretch,
                                   const Response&, const Framing&) {
  http::OpenFile& file = *stretch.file;
  const int64_t offset = stretch.offset;
  const int64_t length = stretch.length;
  if (length <= kSmallBody) {
    // A small body leaves with its head in one write.
    const http::FileBytes bytes = file.Read(offset, length);
    co_return co_await Send(out, bytes.view, false) &&
        static_cast<int64_t>(bytes.view.size()) == length;
  }
  co_return co_await Send(out, true) &&
      co_await SendFileRange(file.fd.get(), offset, length);
}

Task<bool> Connection::SendPayload(std::string& out,
                                   const http::MultipartBody& multipart,
                                   const Response&, const Framing&) {
  http::OpenFile& file = *multipart.file;
  const http::MultipartByteranges& body = multipart.parts;
  const std::vector<http::ByteRange>& ranges = body.ranges();
  for (size_t i = 0; i < ranges.size(); ++i) {
    body.AppendPartHead(out, i);
    const http::ByteRange& range = ranges[i];
    if (range.length <= kSmallBody) {
      // A page at least is read, so that neighbouring ranges (as the
      // ranges of one request often are) share the read.
      const http::FileBytes bytes =
          file.Read(range.start, range.length, kRangeReadAhead);
      out += bytes.view;
      if (static_cast<int64_t>(bytes.view.size()) != range.length) {
        co_await Send(out, false);
        co_return false;
      }
    } else {
      if (!co_await Send(out, true)) co_return false;
      out.clear();
      if (!co_await SendFileRange(file.fd.get(), range.start, range.length)) {
        co_return false;
      }
    }
    // Many small parts go out in few writes, and a body of thousands of
    // them leaves room for the other connections whenever its turn is spent.
    if (out.size() >= kWriteBatch || !loop_.turn().Left()) {
      if (!co_await Send(out, true)) co_return false;
      out.clear();
      co_await YieldWhenSpent(kCall);
    }
  }
  body.AppendClose(out);
  co_return co_await Send(out, false);
}

Task<bool> Connection::SendPayload(std::string& out,
                                   const http::SourceBody& body,
                                   const Response& response,
                                   const Framing& framing) {
  http::BodySource* source = body.source.get();
  std::string piece = response.body();  // what was made before the head
  std::string pending;
  bool complete = false;
  for (;;) {
    if (framing.chunked) {
      AppendChunks(out, piece, pending, complete);
    } else {
      out += piece;
    }
    piece.clear();
    if (complete) break;
    if (out.size() >= kWriteBatch) {
      if (!co_await Send(out, true)) co_return false;
      out.clear();
    }
    // The source stops when its turn is spent: the others run in between.
    co_await YieldWhenSpent(0);
    if (!Guarded([&] { complete = source->Produce(piece, loop_.turn()); })) {
      co_await Send(out, false);
      co_return false;
    }
  }
  co_return co_await Send(out, false);
}

Detached Run(EventLoop& loop, base::Fd socket, const http::Handler& handler) {
  Connection connection(loop, std::move(socket), handler);
  try {
    co_await connection.Run();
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
