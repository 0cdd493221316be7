#include "http/request_head.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/ascii.h"
#include "base/numbers.h"
#include "http/allowed_host.h"

namespace http {
namespace {

using base::Unexpected;

std::string_view StripCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Splits "path?query" and decodes the path; false on a bad escape.
bool SetPathAndQuery(std::string_view rest, Request& request) {
  size_t q = rest.find('?');
  std::optional<base::ShelfString> path =
      base::PercentDecode<base::ShelfString>(rest.substr(0, q));
  if (!path) return false;
  request.path = std::move(*path);
  if (q != std::string_view::npos) request.raw_query = rest.substr(q + 1);
  return true;
}

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' ||
                              c == '.'));
}

// Fills path and raw_query from the request target (RFC 9112 section 3.2):
// origin form, absolute form, "*", or the authority form of CONNECT.
bool ParseTarget(Request& request) {
  std::string_view target = request.target;
  if (target.empty()) return false;
  if (target == "*") {
    request.path = "*";
    return true;
  }
  if (target.front() == '/') return SetPathAndQuery(target, request);
  if (request.method == "CONNECT") return true;  // host:port, no path
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(target[i], i == 0)) return false;
  }
  std::string_view rest = target.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    rest.remove_prefix(std::min(rest.size(), rest.find_first_of("/?")));
    return SetPathAndQuery(rest, request);
  }
  // An opaque URL ("mailto:x") has no path; only its query is kept.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) request.raw_query = rest.substr(q + 1);
  return true;
}

bool ParseVersion(std::string_view text, Request& request) {
  if (text.size() != 8 || !text.starts_with("HTTP/") || text[6] != '.' ||
      text[5] < '0' || text[5] > '9' || text[7] < '0' || text[7] > '9') {
    return false;
  }
  request.major = text[5] - '0';
  request.minor = text[7] - '0';
  return true;
}

constexpr std::array<bool, 256> kHostBytes =
    base::AlnumAnd("!$%&'()*+,-.:;=[]_~");

bool IsHostByte(char c) { return kHostBytes[static_cast<unsigned char>(c)]; }

bool HasControlByte(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

}  // namespace

size_t FindHeadEnd(std::string_view data, size_t scanned) {
  // The longest end marker, "\n\r\n", may have begun within the last three
  // bytes scanned.
  const size_t from = scanned >= 3 ? scanned - 3 : 0;
  // An empty first line ends the head at once: it is a malformed request
  // line and should be answered without waiting for more.
  if (from == 0) {
    if (data.starts_with("\n")) return 1;
    if (data.starts_with("\r\n")) return 2;
  }
  for (size_t i = from; i < data.size(); ++i) {
    const void* lf = std::memchr(data.data() + i, '\n', data.size() - i);
    if (lf == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(lf) - data.data());
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
      return i + 3;
    }
  }
  return 0;
}

base::Expected<ParsedHead, HeadError> ParseRequestHead(std::string_view data) {
  size_t end = FindHeadEnd(data, 0);
  if (end == 0) return Unexpected(HeadError::kIncomplete);
  ParsedHead parsed;
  parsed.size = end;
  Request& request = parsed.request;
  std::string_view head = data.substr(0, end);

  auto next_line = [&head]() {
    size_t lf = head.find('\n');
    std::string_view line = StripCr(head.substr(0, lf));
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    return line;
  };

  // The request line: method SP request-target SP HTTP-version.
  std::string_view line = next_line();
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return Unexpected(HeadError::kBadRequest);
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Unexpected(HeadError::kBadRequest);
  request.method = line.substr(0, sp1);
  if (!IsToken(request.method)) return Unexpected(HeadError::kBadRequest);
  if (!ParseVersion(line.substr(sp2 + 1), request)) {
    return Unexpected(HeadError::kBadRequest);
  }
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!ParseTarget(request)) return Unexpected(HeadError::kBadRequest);

  bool bad_name = false;
  bool bad_value = false;
  while (!(line = next_line()).empty()) {
    // Obsolete line folding (RFC 9112 section 5.2) is refused.
    if (line.front() == ' ' || line.front() == '\t') {
      return Unexpected(HeadError::kBadRequest);
    }
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
      return Unexpected(HeadError::kBadRequest);
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = base::TrimOws(line.substr(colon + 1));
    bad_name = bad_name || !IsToken(name);
    bad_value = bad_value || HasControlByte(value);
    request.header.Add(CanonicalHeaderName(name), value);
  }
  HeaderFields& header = request.header;
  bool no_fields = header.empty();

  size_t hosts = header.Count("Host");
  if (hosts > 1) return Unexpected(HeadError::kBadRequest);

  bool chunked = false;
  if (header.Has("Transfer-Encoding")) {
    if (!request.AtLeast11()) {
      header.Remove("Transfer-Encoding");
    } else if (header.Count("Transfer-Encoding") == 1 &&
               base::EqualsIgnoreCase(header.Get("Transfer-Encoding"),
                                      "chunked")) {
      chunked = true;
    } else {
      return Unexpected(HeadError::kUnsupportedTransferEncoding);
    }
  }

  std::optional<int64_t> length;
  for (const auto& [name, value] : header.fields()) {
    if (name != "Content-Length") continue;
    std::optional<int64_t> this_length = base::ParseDecimal<int64_t>(value);
    if (!this_length || (length && *length != *this_length)) {
      return Unexpected(HeadError::kBadRequest);
    }
    length = this_length;
  }
  // A chunked body's own framing wins over any declared length (RFC 9112
  // section 6.3), and the connection cannot be trusted after such a request
  // (section 6.1).
  request.content_length = chunked ? -1 : length.value_or(0);
  parsed.framing_conflict = chunked && length.has_value();

  if (request.major != 1 && !request.IsHttp2Preface()) {
    return Unexpected(HeadError::kUnsupportedVersion);
  }
  if (hosts == 0 && request.AtLeast11() && request.method != "CONNECT" &&
      !(request.IsHttp2Preface() && no_fields)) {
    return Unexpected(HeadError::kMissingHost);
  }
  std::string_view host = header.Get("Host");
  if (!std::all_of(host.begin(), host.end(), IsHostByte)) {
    return Unexpected(HeadError::kMalformedHost);
  }
  // A page can only reach this loopback server under a name of its own
  // through DNS rebinding, so such names are refused. CONNECT is left alone:
  // its "Host" names the tunnel's far end, and no page's script can send it.
  if (request.method != "CONNECT" && !IsAllowedHost(host)) {
    return Unexpected(HeadError::kHostNotAllowed);
  }
  if (bad_name) return Unexpected(HeadError::kInvalidHeaderName);
  if (bad_value) return Unexpected(HeadError::kInvalidHeaderValue);
  header.Remove("Host");
  return parsed;
}

}  // namespace http
