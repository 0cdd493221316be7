#ifndef VESKARA_FILESERVE_REDIRECT_H_
#define VESKARA_FILESERVE_REDIRECT_H_

#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace fileserve {

// The router's redirect to a cleaned path. `target` begins with "/" and is
// percent-encoded already except for bytes of the query, which "Location"
// gets as lower-case %xx. "GET" also gets a small HTML body with the link,
// "GET" and "HEAD" its "Content-Type".
void WriteCleanPathRedirect(http::Response& response,
                            const http::Request& request,
                            std::string_view target, int status);

// The file tree's bodiless 301 to a reference relative to the request's own
// URL ("old/" from /docs/old), with the request's query carried over. The
// target's name bytes stay raw but for those a client would misread
// (EscapeLocationPath), so "C# notes/" is written "C%23 notes/".
void WriteLocalRedirect(http::Response& response, const http::Request& request,
                        std::string_view target);

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_REDIRECT_H_
