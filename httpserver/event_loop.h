#ifndef VESKARA_HTTPSERVER_EVENT_LOOP_H_
#define VESKARA_HTTPSERVER_EVENT_LOOP_H_

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

#include "base/fd.h"

namespace httpserver {

// The coroutines waiting on one registered descriptor. A connection's task
// waits for one direction at a time, so one slot each is enough.
struct IoWaiters {
  std::coroutine_handle<> reader;
  std::coroutine_handle<> writer;
  // Input arrived while nobody waited for it. The owner clears it when a
  // read comes up short; events are only taken in between tasks' turns, so
  // no arrival can slip past a cleared flag.
  bool readable = false;
  // The peer has closed its side or the connection has failed. A short read
  // does not show this, so it is kept apart and never cleared.
  bool hung_up = false;
  int fd = -1;  // the registered descriptor
};

// One epoll loop on one thread. Descriptors are registered edge-triggered,
// so a task must try its read or write first and wait only after EAGAIN.
// Everything but Post runs on the loop's own thread.
class EventLoop {
 public:
  // Called on the loop's thread for every descriptor handed over by Post.
  using Adopt = std::function<void(EventLoop&, base::Fd)>;

  explicit EventLoop(Adopt adopt);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs the loop until a task on it calls Stop.
  void Run();
  void Stop() { stopped_ = true; }

  // Hands a descriptor to the loop from any thread.
  void Post(base::Fd fd);

  // Watches the descriptor for input until it is closed, and for room to
  // write while a writer waits; false when the system refuses.
  bool Register(int fd, IoWaiters& waiters);

  // Awaitables: resume when the registered descriptor may be read or
  // written (or has failed), or when the time has passed.
  auto Readable(IoWaiters& waiters) { return Wait{&waiters.reader}; }
  auto Writable(IoWaiters& waiters) { return WriteWait{this, &waiters}; }
  auto Sleep(std::chrono::milliseconds delay) { return Timer{this, delay}; }

 private:
  struct Wait {
    std::coroutine_handle<>* slot;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { *slot = h; }
    void await_resume() noexcept { *slot = {}; }
  };
  // Room to write is watched for only while someone waits for it: every
  // acknowledgement from the peer would otherwise wake the loop.
  struct WriteWait {
    EventLoop* loop;
    IoWaiters* waiters;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) noexcept {
      if (!loop->Watch(*waiters, true)) return false;
      waiters->writer = h;
      return true;
    }
    void await_resume() noexcept {
      if (waiters->writer) {
        waiters->writer = {};
        loop->Watch(*waiters, false);
      }
    }
  };
  struct Timer {
    EventLoop* loop;
    std::chrono::milliseconds delay;
    bool await_ready() const noexcept { return delay.count() <= 0; }
    void await_suspend(std::coroutine_handle<> h) {
      loop->timers_.push({std::chrono::steady_clock::now() + delay, h});
    }
    void await_resume() noexcept {}
  };
  struct TimerEntry {
    std::chrono::steady_clock::time_point when;
    std::coroutine_handle<> handle;
    bool operator>(const TimerEntry& other) const { return when > other.when; }
  };

  bool Watch(const IoWaiters& waiters, bool writes);
  void AdoptPosted();
  int NextTimeout() const;
  void RunDueTimers();

  Adopt adopt_;
  base::Fd epoll_;
  base::Fd wakeup_;          // an eventfd that Post writes to
  std::mutex posted_mutex_;  // guards posted_
  std::vector<base::Fd> posted_;
  std::priority_queue<TimerEntry, std::vector<TimerEntry>,
                      std::greater<TimerEntry>>
      timers_;
  bool stopped_ = false;
};

}  // namespace httpserver

#endif  // VESKARA_HTTPSERVER_EVENT_LOOP_H_
