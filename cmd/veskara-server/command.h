#ifndef VESKARA_CMD_VESKARA_SERVER_COMMAND_H_
#define VESKARA_CMD_VESKARA_SERVER_COMMAND_H_

#include "http/handler.h"

// Runs the command with `route` as the request router's one route "/":
// draws the port, writes the start line, listens and accepts until the
// process ends. Returns only through the fatal line's exit.
[[noreturn]] void RunCommand(const http::Handler& route);

#endif  // VESKARA_CMD_VESKARA_SERVER_COMMAND_H_
