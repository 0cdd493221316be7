#include "httpserver/ring.h"

namespace httpserver {

// This build leaves the ring out: every loop waits with epoll.
std::unique_ptr<Ring> OpenRing() { return nullptr; }

}  // namespace httpserver
