#ifndef VESKARA_BASE_LOGGER_H_
#define VESKARA_BASE_LOGGER_H_

#include <ctime>
#include <string>
#include <string_view>

namespace base {

// "2024/03/09 07:05:03 message\n" for a broken-down local time; the line
// feed is not doubled when the message ends with one.
std::string FormatLogLine(const std::tm& local_time, std::string_view message);

// Writes one log line to standard error in a single write, under one lock so
// that lines of concurrent threads never interleave. A failed write is
// ignored, except that a write into a pipe nobody reads any more ends the
// process as the broken-pipe signal would.
void LogLine(std::string_view message);

// Writes the log line, then ends the process with exit status 1 at once.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace base

#endif  // VESKARA_BASE_LOGGER_H_
