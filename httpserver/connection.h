#ifndef VESKARA_HTTPSERVER_CONNECTION_H_
#define VESKARA_HTTPSERVER_CONNECTION_H_

#include "base/fd.h"
#include "http/handler.h"
#include "httpserver/event_loop.h"

namespace httpserver {

// Serves the requests of one accepted, non-blocking socket one after another
// on the loop's thread, until the peer or a response ends the connection.
// Returns at once; the work goes on as a coroutine on the loop, which owns
// the socket and closes it on every way out.
void ServeConnection(EventLoop& loop, base::Fd socket,
                     const http::Handler& handler);

}  // namespace httpserver

#endif  // VESKARA_HTTPSERVER_CONNECTION_H_
