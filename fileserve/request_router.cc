/*
 * Decides how each request is answered. "OPTIONS *" gets an empty 200 and any other "*" target
 * gets a 400. A CONNECT request either gets a 404 or goes to the root handler with its path as it
 * stands. Any other path is compared with its CleanPath form: it is redirected with a 301 when the
 * two differ and handed to root_ when they match.
 */
#include "fileserve/request_router.h"

#include <string>

#include "base/logger.h"
#include "fileserve/clean_path.h"
#include "fileserve/error_response.h"
#include "fileserve/escape.h"
#include "fileserve/redirect.h"

namespace fileserve {
namespace {

// An "OPTIONS *" body is read up to this much; a longer one ends the
// connection rather than being read in full.
constexpr int64_t kOptionsBodyLimit = 4096;

constexpr std::string_view kSemicolonWarning =
    "http: URL query contains semicolon, which is no longer a supported "
    "separator; parts of the query may be stripped when parsed; see "
    "https://url.spec.whatwg.org/#urlencoded-parsing";

}  // namespace

void RequestRouter::Serve(const http::Request& request,
                          http::Response& response,
                          const http::OpenMemo::Phase& phase) const {
  if (request.target == "*" && request.method == "OPTIONS") {
    response.SetHeader("Content-Length", "0");
    response.WriteStatus(200);
    // The body is only drained when the request announces one; a Content-Length of 0 skips the
    // call entirely.
    if (request.content_length != 0) {
      response.DiscardRequestBody(kOptionsBodyLimit);
    }
  } else {
    Route(request, response, phase);
  }
  // This check runs after either branch, so a query holding ';' is logged even when the request
  // was refused or redirected.
  if (request.raw_query.find(';') != std::string::npos) {
    base::LogLine(kSemicolonWarning);
  }
}

void RequestRouter::Route(const http::Request& request,
                          http::Response& response,
                          const http::OpenMemo::Phase& phase) const {
  if (request.target == "*") {
    // "Connection: close" is only added when request.AtLeast11() holds; older requests get the
    // bare 400.
    if (request.AtLeast11()) response.SetHeader("Connection", "close");
    response.WriteStatus(400);
    return;
  }
  if (request.method == "CONNECT") {
    // A tunnel request names a host, not a path: nothing here to serve.
    if (!request.path.starts_with('/')) {
      WriteErrorResponse(response, "404 page not found", 404);
      return;
    }
    root_.Serve(request, response, phase);
    return;
  }
  const base::ShelfString clean = CleanPath(request.path);
  // For example, "/a/../b" cleans to "/b", which differs, so the client gets a 301 to "/b", with
  // "?query" appended if one was sent.
  if (clean != request.path) {
    std::string target = EscapeLinkPath(clean);
    if (!request.raw_query.empty()) {
      target += '?';
      target += request.raw_query;
    }
    WriteCleanPathRedirect(response, request, target, 301);
    return;
  }
  root_.Serve(request, response, phase);
}

}  // namespace fileserve
