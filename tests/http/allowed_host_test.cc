/*
 * Checks IsAllowedHost against a table of Host header values, each paired with whether it should
 * be accepted. The table covers what local clients send (IP literals with or without ports,
 * bracketed IPv6, names under localhost, single-label names), multi-label names that DNS could
 * point at a loopback address, and malformed literals and ports. One test walks the table and tags
 * each failure with the host that caused it.
 */
#include "http/allowed_host.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace http {
namespace {

struct HostCase {
  std::string_view host;
  bool allowed;
};

// An empty host is allowed, and a lone label such as "notlocalhost" passes while any dotted name
// ending in it fails.
constexpr HostCase kHostCases[] = {
    // What browsers, curl and SSH-forwarded ports send for this machine.
    {"", true},
    {"127.0.0.1", true},
    {"127.0.0.1:4021", true},
    {"127.0.0.1:", true},
    {"0.0.0.0", true},
    {"255.255.255.255:80", true},
    {"[::1]", true},
    {"[::1]:8080", true},
    {"[::ffff:127.0.0.1]:1", true},
    {"localhost", true},
    {"localhost:4021", true},
    {"LocalHost.", true},
    {"localhost.:9", true},
    {"app.localhost", true},
    {"a.b.LOCALHOST.:4021", true},
    {"myhost", true},
    {"myhost.:22", true},
    {"x_y~!$&'()*+,;=%-09AZ", true},

    // Names that DNS could point at 127.0.0.1.
    {"rebound.example", false},
    {"rebound.example:4021", false},
    {"127.0.0.1.nip.example", false},
    {"localhost.example", false},
    {"notlocalhost", true},  // a single label all the same
    {"evil-localhost.example", false},
    {"evil.notlocalhost", false},
    {"localhost..", false},
    {"a..", false},

    // Malformed literals and ports.
    {"256.0.0.1", false},
    {"1.2.3", false},
    {"1.2.3.4.5", false},
    {"1.2.3.0400", false},
    {"1.2.3.-4", false},
    {"[::1", false},
    {"[::1]x", false},
    {"[::1]:80x", false},
    {"[not-an-address]", false},
    {"[]", false},
    {"[127.0.0.1]", false},
    {"myhost:80:80", false},
    {"myhost:x", false},
    {":4021", false},
    {".", false},
};

TEST(IsAllowedHostTest, Table) {
  for (const HostCase& c : kHostCases) {
    SCOPED_TRACE(testing::Message() << "host \"" << std::string(c.host) << '"');
    EXPECT_EQ(IsAllowedHost(c.host), c.allowed);
  }
}

}  // namespace
}  // namespace http
