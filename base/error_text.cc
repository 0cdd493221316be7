#include "base/error_text.h"

#include <cstring>

namespace base {

std::string ErrorText(int error) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(error, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace base
