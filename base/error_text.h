#ifndef VESKARA_BASE_ERROR_TEXT_H_
#define VESKARA_BASE_ERROR_TEXT_H_

#include <string>

namespace base {

// The system's description of an errno value, first letter lower-cased as
// log lines write it: ErrorText(EADDRINUSE) gives "address already in use".
std::string ErrorText(int error);

}  // namespace base

#endif  // VESKARA_BASE_ERROR_TEXT_H_
