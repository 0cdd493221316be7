#ifndef VESKARA_BASE_CHECK_H_
#define VESKARA_BASE_CHECK_H_

#include <cstdio>
#include <cstdlib>

namespace base {

// Ends the process with a line that names the promise broken and where.
[[noreturn]] inline void CheckFailed(const char* condition, const char* why,
                                     const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", file, line, condition,
               why);
  std::abort();
}

}  // namespace base

// Checks a promise that code elsewhere must keep, where breaking it would
// compile and go on silently wrong. Builds made to find faults (debug and
// sanitizer builds, which define VESKARA_CHECKED) end the process when it is
// broken; other builds do not evaluate the condition at all.
// VESKARA_CHECK(phase_open, "a file looked up after its serving phase");
#ifdef VESKARA_CHECKED
#define VESKARA_CHECK(condition, why) \
  ((condition) ? (void)0              \
               : ::base::CheckFailed(#condition, why, __FILE__, __LINE__))
#else
#define VESKARA_CHECK(condition, why) ((void)0)
#endif

#endif  // VESKARA_BASE_CHECK_H_
