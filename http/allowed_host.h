#ifndef VESKARA_HTTP_ALLOWED_HOST_H_
#define VESKARA_HTTP_ALLOWED_HOST_H_

#include <string_view>

namespace http {

// Whether a request's "Host" value names this machine the way a browser on it
// would, so that a page whose own name was made to resolve to 127.0.0.1 (DNS
// rebinding) cannot read the archive as same-origin content. Allowed: an IPv4
// literal, an IPv6 literal in brackets, "localhost" and names ending in
// ".localhost" (RFC 6761 section 6.3; ASCII case ignored), and a single label
// without a dot, each with one trailing dot and an optional ":port". An empty
// value is allowed too, as a request may carry one.
// IsAllowedHost("127.0.0.1:4021") and IsAllowedHost("[::1]") are true;
// IsAllowedHost("attacker.example") is false.
bool IsAllowedHost(std::string_view host);

}  // namespace http

#endif  // VESKARA_HTTP_ALLOWED_HOST_H_
