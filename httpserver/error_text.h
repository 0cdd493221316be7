#ifndef VESKARA_HTTPSERVER_ERROR_TEXT_H_
#define VESKARA_HTTPSERVER_ERROR_TEXT_H_

#include <string>

namespace httpserver {

// The system's description of an errno value, first letter lower-cased as
// log lines write it: ErrorText(EADDRINUSE) gives "address already in use".
std::string ErrorText(int error);

}  // namespace httpserver

#endif  // VESKARA_HTTPSERVER_ERROR_TEXT_H_
