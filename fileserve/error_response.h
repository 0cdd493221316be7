#ifndef VESKARA_FILESERVE_ERROR_RESPONSE_H_
#define VESKARA_FILESERVE_ERROR_RESPONSE_H_

#include <string_view>

#include "http/response.h"

namespace fileserve {

// Answers with a plain-text failure: the status and the message plus a line
// feed, marked so that browsers do not sniff it into something else. Header
// fields set earlier stay.
void WriteErrorResponse(http::Response& response, std::string_view message,
                        int status);

}  // namespace fileserve

#endif  // VESKARA_FILESERVE_ERROR_RESPONSE_H_
