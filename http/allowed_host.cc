/*
 * Splits a Host value into a name and an optional port, then tests the name against a few accepted
 * forms. A bracketed value must hold an IPv6 address that inet_pton reads, with only an optional
 * port after the bracket. Any other value is cut at its first colon, loses one trailing dot, and
 * passes when the name is a dotted-quad IPv4 address, ends in the label "localhost", or holds no
 * dot at all.
 */
#include "http/allowed_host.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "base/numbers.h"

namespace http {
namespace {

// A port may be empty (RFC 3986 section 3.2.3).
bool IsPort(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Four decimal parts of one to three digits, each at most 255: the form a
// browser sends, whatever form its address bar was given.
bool IsIpv4Literal(std::string_view name) {
  // Each pass reads the text up to the next dot. A dot must follow parts 0 to 2 and none may
  // follow part 3, so "1.2.3" and "1.2.3.4.5" both fail.
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = name.find('.');
    const std::string_view digits = name.substr(0, dot);
    const std::optional<int> value = base::ParseDecimal<int>(digits);
    // The length is checked apart from the value, so "0255" fails even though 255 is in range.
    if (digits.size() > 3 || !value || *value > 255) return false;
    if ((dot == std::string_view::npos) != (part == 3)) return false;
    if (part < 3) name.remove_prefix(dot + 1);
  }
  return true;
}

bool IsIpv6Literal(std::string_view address) {
  char text[64];
  // inet_pton reads a NUL-terminated string, so the view is copied into a local buffer; a size of
  // 64 or more is refused, which leaves room for the terminator.
  if (address.size() >= sizeof text) return false;
  std::copy(address.begin(), address.end(), text);
  text[address.size()] = '\0';
  unsigned char bytes[16];
  return inet_pton(AF_INET6, text, bytes) == 1;
}

bool IsLocalhostName(std::string_view name) {
  constexpr std::string_view kLocalhost = "localhost";
  if (name.size() < kLocalhost.size()) return false;
  const std::string_view last = name.substr(name.size() - kLocalhost.size());
  if (!base::EqualsIgnoreCase(last, kLocalhost)) return false;
  // Only a whole label matches: "a.LocalHost" passes, but "mylocalhost" does not.
  return name.size() == kLocalhost.size() ||
         name[name.size() - kLocalhost.size() - 1] == '.';
}

}  // namespace

bool IsAllowedHost(std::string_view host) {
  if (host.empty()) return true;
  std::string_view name = host;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    // The port may be empty, so "[::1]:" passes; "[::1]x" fails.
    if (!after.empty() && (after.front() != ':' || !IsPort(after.substr(1)))) {
      return false;
    }
    return IsIpv6Literal(host.substr(1, close - 1));
  }
  // The first colon ends the name, so an unbracketed "::1" fails because its port ":1" is not all
  // digits.
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!IsPort(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  // "localhost." passes like "localhost", while "." becomes empty and fails.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return false;
  // The last test lets a single label like "myhost" through; "example.com" fails all three.
  return IsIpv4Literal(name) || IsLocalhostName(name) ||
         name.find('.') == std::string_view::npos;
}

}  // namespace http
