#ifndef VESKARA_TESTS_E2E_LINGERING_CLOSE_H_
#define VESKARA_TESTS_E2E_LINGERING_CLOSE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tests/e2e/raw_http.h"

namespace veskara::e2e {

// The lingering close waits 500 ms between shutting down the sending side
// and closing; the check leaves 100 ms for the client's own delays.
inline constexpr std::chrono::milliseconds kLingerLowerBound{400};

// Writes a few bytes every few milliseconds into a connection whose server
// has already ended its sending side, until the server's close makes a write
// fail. Returns the time from `since` to that failure, or nothing when the
// connection still takes bytes after the safety timeout.
inline std::optional<std::chrono::milliseconds> TimeUntilWritesFail(
    RawConnection& connection, std::chrono::steady_clock::time_point since) {
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline = since + kSafetyTimeout;
  while (steady_clock::now() < deadline) {
    if (!connection.Send("\r\n")) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          steady_clock::now() - since);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// Checks the lingering close on a connection whose last response arrived at
// `answered`: the server has shut down its sending side, so the client reads
// the end of the stream, yet it keeps the socket open for the linger before
// a write from the client fails.
inline void ExpectLingeringClose(
    RawConnection& connection, std::chrono::steady_clock::time_point answered) {
  EXPECT_EQ(ToString(connection.WaitForClose()),
            ToString(RawConnection::CloseState::kClosed));
  const std::optional<std::chrono::milliseconds> refused =
      TimeUntilWritesFail(connection, answered);
  ASSERT_TRUE(refused.has_value())
      << "the server never closed the connection after its response";
  EXPECT_GE(refused->count(), kLingerLowerBound.count())
      << "the socket was closed without the lingering close";
}

}  // namespace veskara::e2e

#endif  // VESKARA_TESTS_E2E_LINGERING_CLOSE_H_
