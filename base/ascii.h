#ifndef VESKARA_BASE_ASCII_H_
#define VESKARA_BASE_ASCII_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Byte-level text helpers for protocol text, which is ASCII whatever the
// bytes around it hold: no locale, and bytes from 0x80 up are left alone.
namespace base {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}

inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// EqualsIgnoreCase("Chunked", "chunked") is true.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// StartsWithIgnoreCase("<META charset", "<meta") is true.
constexpr bool StartsWithIgnoreCase(std::string_view text,
                                    std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// ASCII white space as the WHATWG standards (HTML, MIME Sniffing, Encoding)
// define it: unlike C's isspace, it leaves out the vertical tab.
inline constexpr std::string_view kAsciiWhitespace = "\t\n\f\r ";

constexpr bool IsAsciiWhitespace(char c) {
  return kAsciiWhitespace.find(c) != std::string_view::npos;
}

// A membership table over byte values: the ASCII letters and digits and
// the bytes of `marks`. AlnumAnd("-.")[static_cast<unsigned char>('-')] is
// true.
constexpr std::array<bool, 256> AlnumAnd(std::string_view marks) {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<size_t>(c)] = true;
  for (char c : marks) table[static_cast<unsigned char>(c)] = true;
  return table;
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hexadecimal digits by value, in the two cases: kUpperHexDigits[0xB] is
// 'B', kLowerHexDigits[0xB] is 'b'.
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

// Appends the byte as "%" and two hexadecimal digits taken from `digits`
// (RFC 3986 section 2.1): AppendPercentEncoded(out, ' ') appends "%20".
inline void AppendPercentEncoded(std::string& out, unsigned char byte,
                                 std::string_view digits = kUpperHexDigits) {
  const char encoded[] = {'%', digits[byte >> 4], digits[byte & 0x0F]};
  out.append(encoded, sizeof encoded);
}

// Drops the bytes in `set` from both ends.
constexpr std::string_view Trim(std::string_view text, std::string_view set) {
  // A plain loop rather than find_first_not_of, which searches the set for
  // every byte: this runs for every element of long header lists.
  auto in_set = [set](char c) {
    for (char s : set) {
      if (c == s) return true;
    }
    return false;
  };
  size_t first = 0;
  size_t end = text.size();
  while (first < end && in_set(text[first])) ++first;
  while (end > first && in_set(text[end - 1])) --end;
  return text.substr(first, end - first);
}

// Optional white space of RFC 9110 section 5.6.3: spaces and tabs.
constexpr std::string_view TrimOws(std::string_view text) {
  return Trim(text, " \t");
}

// Spaces, tabs, carriage returns and line feeds: what header values that
// carry lists may be padded with.
constexpr std::string_view TrimSpace(std::string_view text) {
  return Trim(text, " \t\r\n");
}

// Resolves %XX escapes (RFC 3986 section 2.1); nothing when a "%" is not
// followed by two hexadecimal digits, into a string of type `String`.
// PercentDecode("a%20b") gives "a b".
template <typename String = std::string>
std::optional<String> PercentDecode(std::string_view text) {
  String out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexDigitValue(text[i + 1]);
    const int low = HexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace base

#endif  // VESKARA_BASE_ASCII_H_
