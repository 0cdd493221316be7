#ifndef VESKARA_HTTP_STATUS_TEXT_H_
#define VESKARA_HTTP_STATUS_TEXT_H_

#include <string_view>

namespace http {

// The reason phrase for a status code this server sends ("Not Found" for
// 404); empty for a code it never sends.
std::string_view StatusText(int code);

}  // namespace http

#endif  // VESKARA_HTTP_STATUS_TEXT_H_
