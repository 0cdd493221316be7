#ifndef VESKARA_TESTS_MEDIATYPE_PRINTABLE_H_
#define VESKARA_TESTS_MEDIATYPE_PRINTABLE_H_

#include <string>
#include <string_view>

namespace mediatype {

// The bytes with every non-printable one (and the backslash) as \xNN, for
// naming a failing table row.
inline std::string Printable(std::string_view data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : data) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace mediatype

#endif  // VESKARA_TESTS_MEDIATYPE_PRINTABLE_H_
