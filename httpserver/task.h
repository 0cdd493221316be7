#ifndef VESKARA_HTTPSERVER_TASK_H_
#define VESKARA_HTTPSERVER_TASK_H_

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/block_shelf.h"

namespace httpserver {

namespace internal {

// Where a finished task goes next. A task that finished while its awaiter
// was still starting it returns there by plain return; only a task that had
// to wait resumes its awaiter itself. So chains of tasks that finish at once
// (many ranges sent without blocking, pipelined requests) never deepen the
// stack, whether or not the compiler turns the hand-over into a tail call.
struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  template <typename Promise>
  std::coroutine_handle<> await_suspend(
      std::coroutine_handle<Promise> h) noexcept {
    auto& promise = h.promise();
    promise.finished = true;
    if (promise.starting) return std::noop_coroutine();
    return promise.continuation;
  }
  void await_resume() noexcept {}
};

struct TaskPromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;
  bool starting = false;
  bool finished = false;

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() { exception = std::current_exception(); }

  // Every request runs a few tasks; their frames come off the shelf.
  static void* operator new(std::size_t size) { return base::TakeBlock(size); }
  static void operator delete(void* frame, std::size_t size) noexcept {
    base::GiveBlock(frame, size);
  }
};

template <typename T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  void return_value(T v) { value.emplace(std::move(v)); }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  void return_void() {}
};

}  // namespace internal

// A lazily started coroutine whose awaiter resumes when it finishes and gets
// its value; a fault inside it is rethrown to the awaiter. Owns its frame.
//   Task<int> Answer() { co_return 42; }
//   int n = co_await Answer();
template <typename T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : internal::TaskPromise<T> {
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
  };

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiter) {
    // Starts the task on the awaiter's stack; the awaiter waits only when
    // the task has to wait too.
    promise_type& promise = h_.promise();
    promise.continuation = awaiter;
    promise.starting = true;
    h_.resume();
    promise.starting = false;
    return !promise.finished;
  }
  T await_resume() {
    if (h_.promise().exception) std::rethrow_exception(h_.promise().exception);
    if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().value);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// A coroutine that starts at once and frees itself when it ends: the root of
// a connection's work. It must not let a fault escape.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
    static void* operator new(std::size_t size) {
      return base::TakeBlock(size);
    }
    static void operator delete(void* frame, std::size_t size) noexcept {
      base::GiveBlock(frame, size);
    }
  };
};

}  // namespace httpserver

#endif  // VESKARA_HTTPSERVER_TASK_H_
