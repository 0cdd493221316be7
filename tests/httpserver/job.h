#ifndef VESKARA_TESTS_HTTPSERVER_JOB_H_
#define VESKARA_TESTS_HTTPSERVER_JOB_H_

#include <coroutine>
#include <exception>
#include <utility>

namespace httpserver {

// A coroutine that starts at once, like Detached, but whose frame the test
// owns: one still waiting when the test ends is destroyed rather than
// leaked, and done() tells whether it ran to its end. Checks inside one use
// EXPECT, since ASSERT cannot return from a coroutine.
class [[nodiscard]] Job {
 public:
  struct promise_type {
    Job get_return_object() {
      return Job(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };

  Job(Job&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  Job& operator=(Job&&) = delete;
  ~Job() {
    if (h_) h_.destroy();
  }

  bool done() const { return h_.done(); }

 private:
  explicit Job(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

}  // namespace httpserver

#endif  // VESKARA_TESTS_HTTPSERVER_JOB_H_
