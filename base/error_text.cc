#include "base/error_text.h"

#include <cstring>

#include "base/ascii.h"

namespace base {

std::string ErrorText(int error) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(error, buf, sizeof buf);
  if (!text.empty()) text[0] = AsciiLower(text[0]);
  return text;
}

}  // namespace base
