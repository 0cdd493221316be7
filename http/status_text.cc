/*
 * Maps the status codes this server sends to their reason phrases by searching a small fixed table
 * in order.
 */
#include "http/status_text.h"

#include <utility>

namespace http {
namespace {

constexpr std::pair<int, std::string_view> kStatusTexts[] = {
    {100, "Continue"},
    {200, "OK"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {412, "Precondition Failed"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {505, "HTTP Version Not Supported"},
};

}  // namespace

std::string_view StatusText(int code) {
  for (const auto& [c, text] : kStatusTexts) {
    if (c == code) return text;
  }
  // Any other code gets an empty view, so its status line carries no text after the code.
  return {};
}

}  // namespace http
