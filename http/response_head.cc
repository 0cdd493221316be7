/*
 * Turns a described Response into bytes for the wire. DecideFraming derives the status, the body
 * length, chunking and whether the connection closes from the request and the response. The caller
 * may then raise closing or body_too_large, and AppendResponseHead writes the head exactly as that
 * Framing says. AppendStatusLine and AppendField are shared with EarlyResponse, which answers
 * without any handler.
 */
#include "http/response_head.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ascii.h"
#include "base/overloaded.h"
#include "base/shelf_allocator.h"
#include "http/header_fields.h"
#include "http/http_date.h"
#include "http/status_text.h"

namespace http {
namespace {

void AppendStatusLine(std::string& out, bool at_least_11, int status,
                      std::string_view reason) {
  out += at_least_11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  char digits[12];
  // Twelve characters hold any 32-bit int with its sign, so the result code is not checked.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  out.append(digits, end);
  out += ' ';
  out += StatusText(status);
  if (!reason.empty()) {
    out += ": ";
    out += reason;
  }
  out += "\r\n";
}

void AppendField(std::string& out, std::string_view name,
                 std::string_view value) {
  out += name;
  out += ": ";
  // Start marks where the value begins, so only the value's line breaks are replaced and the name
  // is left alone.
  size_t start = out.size();
  // A value from a file name may hold a line break; on the wire it would
  // end the field, so it becomes a space.
  out += base::TrimSpace(value);
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out += "\r\n";
}

}  // namespace

Framing DecideFraming(const Request& request, const Response& response) {
  Framing framing;
  // A handler that fixed no status answers 200, the status its first body write would have fixed.
  framing.status = response.status_fixed() ? response.status() : 200;
  const bool head = response.head_request();
  const bool allows_body = Response::StatusAllowsBody(framing.status);
  const HeaderFields& fields = response.header();

  if (const std::optional<int64_t> declared = response.declared_length()) {
    // The handler's length is used as it stands, even -1 for an unparsable value. server_length
    // stays false, so the handler's own field goes out instead of one from the server.
    framing.length = *declared;
  } else if (allows_body) {
    framing.length =
        std::visit(base::Overloaded{
                       [](const FileStretch& file) { return file.length; },
                       [](const MultipartBody& multipart) {
                         return multipart.parts.size();
                       },
                       [&response, head](const WrittenBytes&) -> int64_t {
                         const int64_t written = response.written();
                         // 2049 written bytes would have left a streaming writer in chunks, so the
                         // length counts as unknown, while 2048 gives 2048. A HEAD answer that
                         // wrote nothing claims no length either.
                         if (written > static_cast<int64_t>(kBodyBufferSize) ||
                             (head && written == 0)) {
                           return -1;
                         }
                         return written;
                       },
                       // As long as the source makes it: unknown.
                       [](const SourceBody&) -> int64_t { return -1; },
                   },
                   response.payload());
    framing.server_length = framing.length >= 0;
  }
  // HEAD answers and bodiless statuses have no body to delimit, so they never need chunking.
  const bool known_length = framing.length >= 0 || head || !allows_body;
  // Only HTTP/1.1 can be chunked. An HTTP/1.0 answer of unknown length ends by closing instead,
  // through the clause below.
  framing.chunked = !known_length && request.AtLeast11();

  // RFC 9112 section 9.3: HTTP/1.0 keeps a connection only when asked to
  // and when the end of the body can be told without the close.
  std::string_view asked = request.header.Get("Connection");
  // For example, an HTTP/1.0 request with "Connection: keep-alive" still closes when the length is
  // unknown. A request that looks like the HTTP/2 preface and has no fields also closes.
  framing.closing = HasToken(asked, "close") ||
                    (!request.AtLeast11() &&
                     (!HasToken(asked, "keep-alive") || !known_length)) ||
                    HasToken(fields.Get("Connection"), "close") ||
                    (request.IsHttp2Preface() && request.header.empty());
  return framing;
}

std::string FormatResponseHead(const Request& request, const Response& response,
                               const Framing& framing, time_t now) {
  std::string out;
  AppendResponseHead(out, request, response, framing, now);
  return out;
}

void AppendResponseHead(std::string& out, const Request& request,
                        const Response& response, const Framing& framing,
                        time_t now) {
  const HeaderFields& fields = response.header();
  const int status = framing.status;
  const bool at_least_11 = request.AtLeast11();
  const bool allows_body = Response::StatusAllowsBody(status);
  std::string_view handler_connection = fields.Get("Connection");
  // Closing an HTTP/1.1 connection drops a handler "Connection" field that lacks "close" and
  // writes "Connection: close" in its place. A field that already says close is kept as it is.
  const bool replace_connection =
      framing.closing && at_least_11 && !HasToken(handler_connection, "close");

  out.reserve(out.size() + 256);
  AppendStatusLine(out, at_least_11, status, {});

  // A stable insertion sort: a handful of fields, and unlike stable_sort
  // it needs no buffer of its own.
  std::vector<const HeaderFields::Field*,
              base::ShelfAllocator<const HeaderFields::Field*>>
      sorted;
  sorted.reserve(fields.fields().size());
  for (const HeaderFields::Field& f : fields.fields()) {
    auto at = sorted.end();
    while (at != sorted.begin() && f.first < (*(at - 1))->first) --at;
    sorted.insert(at, &f);
  }
  for (const HeaderFields::Field* f : sorted) {
    const std::string_view name = f->first;
    if (!IsToken(name)) continue;
    if (status == 304 && name == "Content-Type") continue;
    if (!allows_body &&
        (name == "Content-Length" || name == "Transfer-Encoding")) {
      continue;
    }
    if (replace_connection && name == "Connection") continue;
    AppendField(out, name, f->second);
  }

  if (!fields.Has("Date")) {
    out += "Date: ";
    AppendHttpDate(out, now);
    out += "\r\n";
  }
  // This is set only when the handler gave no length and the status allows a body.
  if (framing.server_length) {
    AppendField(out, "Content-Length", std::to_string(framing.length));
  }
  // An HTTP/1.0 client otherwise learns of a close only from the missing keep-alive. A body that
  // was too large to drain also gets an explicit close.
  if (replace_connection || (framing.body_too_large && !at_least_11)) {
    AppendField(out, "Connection", "close");
  } else if (!framing.closing && !at_least_11 && handler_connection.empty()) {
    // A handler that set its own "Connection" field suppresses the added keep-alive.
    AppendField(out, "Connection", "keep-alive");
  }
  if (framing.chunked) AppendField(out, "Transfer-Encoding", "chunked");
  out += "\r\n";
}

std::string EarlyResponse(int code, std::string_view reason,
                          std::string_view body) {
  std::string out;
  AppendStatusLine(out, true, code, reason);
  // The status line's text after "HTTP/1.1 ", without its line break.
  const std::string_view status =
      std::string_view(out).substr(9, out.size() - 9 - 2);
  std::string text = body.empty() ? std::string(status) : std::string(body);
  // No length is sent, so the client finds the body's end at the close.
  AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Connection", "close");
  out += "\r\n";
  out += text;
  return out;
}

}  // namespace http
