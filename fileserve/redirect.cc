/*
 * Builds the two redirect answers. The router's redirect copies an already escaped target,
 * percent-encodes only its non-ASCII bytes, and adds an HTML link body for "GET". The file tree's
 * 301 escapes its target with EscapeLocationPath, adds the raw query, and has no body.
 */
#include "fileserve/redirect.h"

#include <string>

#include "base/ascii.h"
#include "fileserve/escape.h"
#include "http/status_text.h"

namespace fileserve {

void WriteCleanPathRedirect(http::Response& response,
                            const http::Request& request,
                            std::string_view target, int status) {
  std::string location;
  location.reserve(target.size());
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    // ASCII bytes, including any %xx already in the target, pass through untouched; only bytes of
    // 0x80 and above are encoded, so byte 0xC3 becomes "%c3".
    if (b < 0x80) {
      location += c;
    } else {
      base::AppendPercentEncoded(location, b, base::kLowerHexDigits);
    }
  }
  response.SetHeader("Location", location);
  const bool get = request.method == "GET";
  if (get || request.method == "HEAD") {
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  response.WriteStatus(status);
  if (get) {
    std::string body = "<a href=\"" + EscapeHtml(target) + "\">";
    body += http::StatusText(status);
    body += "</a>.\n\n";
    (void)response.Write(body);
  }
}

void WriteLocalRedirect(http::Response& response, const http::Request& request,
                        std::string_view target) {
  std::string location = EscapeLocationPath(target);
  // The query is only carried over when it is present, so a request for /docs/old?x=1 with target
  // "old/" gets "Location: old/?x=1".
  if (!request.raw_query.empty()) {
    location += '?';
    location += request.raw_query;
  }
  response.SetHeader("Location", location);
  response.WriteStatus(301);
}

}  // namespace fileserve
