#include "http/response_head.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "http/header_fields.h"
#include "http/http_date.h"
#include "http/status_text.h"

namespace http {
namespace {

void AppendField(std::string& out, std::string_view name,
                 std::string_view value) {
  out += name;
  out += ": ";
  size_t start = out.size();
  // A value from a file name may hold a line break; on the wire it would
  // end the field, so it becomes a space.
  out += base::TrimSpace(value);
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
      [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out += "\r\n";
}

int64_t FileBodyLength(const Response& response) {
  auto total = static_cast<int64_t>(response.file_trailer().size());
  for (const FilePiece& p : response.file_pieces()) {
    total += static_cast<int64_t>(p.prefix.size()) + p.length;
  }
  return total;
}

}  // namespace

Framing DecideFraming(const Request& request, const Response& response) {
  Framing framing;
  framing.status = response.status_fixed() ? response.status() : 200;
  const bool head = response.head_request();
  const bool allows_body = Response::StatusAllowsBody(framing.status);
  const HeaderFields& fields = response.header();

  if (const std::optional<int64_t> declared = response.declared_length()) {
    framing.length = *declared;
  } else if (allows_body) {
    if (response.file().valid()) {
      framing.length = FileBodyLength(response);
      framing.server_length = true;
    } else if (response.written() <= static_cast<int64_t>(kBodyBufferSize) &&
               !(head && response.written() == 0)) {
      framing.length = response.written();
      framing.server_length = true;
    }
  }
  const bool known_length = framing.length >= 0 || head || !allows_body;
  framing.chunked = !known_length && request.AtLeast11();

  // RFC 9112 section 9.3: HTTP/1.0 keeps a connection only when asked to
  // and when the end of the body can be told without the close.
  std::string_view asked = request.header.Get("Connection");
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
  const bool replace_connection =
      framing.closing && at_least_11 && !HasToken(handler_connection, "close");

  out.reserve(out.size() + 256);
  out += at_least_11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  out += StatusText(status);
  out += "\r\n";

  // A stable insertion sort: a handful of fields, and unlike stable_sort
  // it needs no buffer of its own.
  std::vector<const HeaderFields::Field*> sorted;
  sorted.reserve(fields.fields().size());
  for (const HeaderFields::Field& f : fields.fields()) {
    auto at = sorted.end();
    while (at != sorted.begin() && f.first < (*(at - 1))->first) --at;
    sorted.insert(at, &f);
  }
  for (const HeaderFields::Field* f : sorted) {
    const std::string& name = f->first;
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
  if (framing.server_length) {
    AppendField(out, "Content-Length", std::to_string(framing.length));
  }
  if (replace_connection || (framing.body_too_large && !at_least_11)) {
    AppendField(out, "Connection", "close");
  } else if (!framing.closing && !at_least_11 && handler_connection.empty()) {
    AppendField(out, "Connection", "keep-alive");
  }
  if (framing.chunked) AppendField(out, "Transfer-Encoding", "chunked");
  out += "\r\n";
}

}  // namespace http
