#include "fileserve/error_response.h"

#include <string>

namespace fileserve {

void WriteErrorResponse(http::Response& response, std::string_view message,
                        int status) {
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.WriteStatus(status);
  std::string body(message);
  body += '\n';
  // Refused only for a status without a body, where nothing is lost.
  (void)response.Write(body);
}

}  // namespace fileserve
