#ifndef VESKARA_HTTPSERVER_HTTP_DATE_H_
#define VESKARA_HTTPSERVER_HTTP_DATE_H_

#include <ctime>
#include <string>

namespace httpserver {

// The IMF-fixdate of RFC 7231 section 7.1.1.1 for a time in whole seconds
// since the Unix epoch, always 29 characters:
// FormatHttpDate(784111777) gives "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(time_t seconds);

}  // namespace httpserver

#endif  // VESKARA_HTTPSERVER_HTTP_DATE_H_
