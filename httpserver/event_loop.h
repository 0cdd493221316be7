#ifndef VESKARA_HTTPSERVER_EVENT_LOOP_H_
#define VESKARA_HTTPSERVER_EVENT_LOOP_H_

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <thread>
#include <vector>

#include "base/check.h"
#include "base/fd.h"
#include "base/turn_budget.h"
#include "http/open_memo.h"
#include "httpserver/ring.h"

namespace httpserver {

// The coroutines waiting on one registered descriptor. A connection's task
// waits for one direction at a time, so one slot each is enough. An idle
// keep-alive connection holds one of these, so they are kept small.
struct IoWaiters {
  // With epoll `op.waiter` is the reader's slot; on a ring it is the task
  // that waits for `op`, the operation under way, and the reader's slot
  // too.
  RingOp op;
  std::coroutine_handle<> writer;
  int fd = -1;  // the descriptor waited on
  // On a ring: input that a receive delivered and the task has not taken
  // yet, bytes [input_at, input_end) of shared buffer `input`, which
  // EventLoop::DropInput gives back if the task does not take them all.
  uint16_t input = RingOp::kNoBuffer;
  uint16_t input_at = 0;
  uint16_t input_end = 0;
  // Input arrived while nobody waited for it. The owner clears it when a
  // read comes up short; events are only taken in between tasks' turns, so
  // no arrival can slip past a cleared flag.
  bool readable = false;
  // The peer has closed its side or the connection has failed. A short read
  // does not show this, so it is kept apart and never cleared.
  bool hung_up = false;
  // The connection has failed or been reset: nothing sent reaches the peer
  // any more. A peer that only closed its sending side may still be reading.
  bool failed = false;
  bool registered = false;
  // On a ring, a receive found the end of input.
  bool ended = false;
  // On a ring, an accept is under way on this listening socket.
  bool accepting = false;

  IoWaiters() = default;
  IoWaiters(const IoWaiters&) = delete;
  IoWaiters& operator=(const IoWaiters&) = delete;
  ~IoWaiters() {
    VESKARA_CHECK(input == RingOp::kNoBuffer,
                  "a ring's input buffer left behind by ended waiters");
  }
};

// One event loop on one thread, working in rounds. A round waits for
// events and resumes the tasks they concern, then the tasks that gave up
// their turn in the round before, and then serves: it resumes every task
// that asked for the next serving phase since the last one, one after
// another, each with the phase's scope, through which alone files are found
// (they share one memo of opened files), and ends the phase before anything
// is read again. So every request served in a phase had arrived before any
// file of the phase was opened.
//
// The loop waits on an io_uring where the system gives one, and with epoll
// where it does not; which, it finds out by itself when it is made. On the
// ring a round's receives, sends and accepts reach the system together in
// the call that waits for the next round; with epoll each is a system call
// of its own, and descriptors are registered edge-triggered, so a task must
// try its read or write first and wait only after EAGAIN. The awaitables
// below hide the difference. Everything but Post runs on the loop's one
// thread, from Start until Stop, so a task resumes on the thread it
// suspended on and may keep what is the thread's own (errno, the block
// shelf) across its suspensions.
//
// A loop that has had nothing to do for half a second gives back what its
// thread keeps for reuse (the block shelf's blocks, the allocator's free
// pages, the pages of the ring's input buffers), whatever connections it
// holds, so that memory taken in a burst goes back while idle keep-alive
// connections stay open.
//
// Destroy a loop only once a task on it has called Stop.
class EventLoop {
 public:
  // Called on the loop's thread for every descriptor handed over by Post.
  using Adopt = std::function<void(EventLoop&, base::Fd)>;

  // The loop's turns are measured by `clock`.
  explicit EventLoop(Adopt adopt,
                     base::TurnClock& clock = base::TurnClock::Steady());
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  // Runs the loop on a thread of its own until a task on it calls Stop;
  // `first` runs there before the first round, so that what it starts
  // (the accept loop, say) lives on that thread from its first step.
  void Start(std::function<void()> first = {});
  // Starts the loop and waits until a task on it calls Stop.
  void Run(std::function<void()> first = {});
  void Stop() { stopped_ = true; }

  // Hands a descriptor to the loop from any thread.
  void Post(base::Fd fd);

  // True when the loop waits on an io_uring, false when on epoll.
  bool uses_ring() const { return ring_ != nullptr; }

  // Watches the descriptor for input until it is closed, and for room to
  // write while a writer waits; false when the system refuses.
  bool Register(int fd, IoWaiters& waiters);
  // Registers `waiters.fd` unless it is registered already.
  bool EnsureRegistered(IoWaiters& waiters) {
    return waiters.registered || Register(waiters.fd, waiters);
  }

  // Gives back the input that a ring delivered to `waiters` and the task
  // will not take: the owner of waiters that may hold some calls it before
  // they end.
  void DropInput(IoWaiters& waiters) {
    if (waiters.input == RingOp::kNoBuffer) return;
    ring_->GiveBack(waiters.input);
    waiters.input = RingOp::kNoBuffer;
  }

  // Closes a descriptor that no task uses any more: on the ring with the
  // round's other work, with epoll at once as `fd` ends.
  void Close(base::Fd fd) {
    if (ring_) ring_->Close(fd.Release());
  }

  // Takes input that has arrived, as recv(2) would: a count of bytes, 0 at
  // the end of input, or -1 with errno (EAGAIN when nothing is there yet;
  // then wait with Input). Marks `waiters` as drained when it took less than
  // there was room for.
  ssize_t Receive(IoWaiters& waiters, std::span<char> into);

  // The running task's share of the loop's time, renewed whenever the loop
  // resumes a task; a task whose budget is spent waits for NextTurn.
  base::TurnBudget& turn() { return turn_; }

  // Where a task about to wait for the next serving phase puts the names
  // its request is likely to open (http::Handler::Foresee), on a loop that
  // opens them in a batch before the phase's handlers run; none with epoll.
  http::OpenMemo::Names* foreseen() { return ring_ ? &foreseen_ : nullptr; }

  // True while the loop runs a serving phase; what is read then waits for
  // the next one.
  bool InServingPhase() const { return phase_.has_value(); }

  // Awaitables: resume when the registered descriptor may be read or
  // written (or has failed), when the time has passed, in the next round
  // after every other task that is ready has had its turn, or in the next
  // serving phase, with its scope (valid until the task next suspends or
  // returns, which ends the task's part of the phase). Writable registers the
  // descriptor if need be and gives false, at once, when it cannot be watched.
  auto Readable(IoWaiters& waiters) { return ReadWait{this, &waiters}; }
  auto Writable(IoWaiters& waiters) { return WriteWait{this, &waiters}; }
  auto Sleep(std::chrono::milliseconds delay) { return Timer{this, delay}; }
  // Resumes with true when input arrives (or the descriptor fails), with
  // false once `deadline` has passed.
  auto ReadableUntil(IoWaiters& waiters,
                     std::chrono::steady_clock::time_point deadline) {
    return ReadWaitUntil{this, &waiters, deadline};
  }
  auto NextTurn() { return Queue{&turns_}; }
  auto NextServingPhase() { return PhaseWait{this}; }

  // Resumes once Receive has input to take, or the end of it: with epoll
  // when the socket has some; on the ring once a receive has put some into
  // a shared buffer, so that a socket waiting here holds no buffer of its
  // own. Gives false, at once, when the descriptor cannot be watched.
  auto Input(IoWaiters& waiters) { return InputWait{this, &waiters}; }
  // sendmsg(2) with MSG_NOSIGNAL and `flags`: the count sent, or -errno.
  // -EAGAIN means only that the socket had no room and now may: send the
  // rest again.
  auto SendMessage(IoWaiters& waiters, const msghdr& message, int flags) {
    return SendWait{this, &waiters, &message, flags};
  }
  // Accepts a connection on the registered listening socket, non-blocking
  // and closed on exec: its descriptor, or -errno; -EAGAIN means only that
  // one may have come: accept again.
  auto Accept(IoWaiters& listener) { return AcceptWait{this, &listener}; }
  // The bytes of the socket sent and not yet acknowledged and those
  // received and not yet read; -1 where that could not be learnt.
  struct SocketQueues {
    int unsent = -1;
    int unread = -1;
  };
  auto Queues(IoWaiters& waiters) { return QueuesWait{this, &waiters, {}, {}}; }

 private:
  using Clock = std::chrono::steady_clock;

  // Each awaitable takes one of two ways: with epoll the task tries the
  // system call first and waits in a slot of its waiters; on the ring the
  // operation is queued with the task as its waiter.
  struct ReadWait {
    EventLoop* loop;
    IoWaiters* waiters;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      if (loop->ring_) {
        loop->QueuePoll(*waiters, h, kInputEvents);
      } else {
        waiters->op.waiter = h;
      }
    }
    void await_resume() noexcept {
      if (loop->ring_) {
        NotePolled(*waiters);
      } else {
        waiters->op.waiter = {};
      }
    }
  };
  // Room to write is watched for only while someone waits for it: every
  // acknowledgement from the peer would otherwise wake the loop.
  struct WriteWait {
    EventLoop* loop;
    IoWaiters* waiters;
    bool watched = false;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      if (loop->ring_) {
        loop->QueuePoll(*waiters, h, kOutputEvents);
        watched = true;
        return true;
      }
      if (!loop->EnsureRegistered(*waiters) || !loop->Watch(*waiters, true)) {
        return false;
      }
      watched = true;
      waiters->writer = h;
      return true;
    }
    bool await_resume() noexcept {
      if (loop->ring_) {
        if (watched) NotePolled(*waiters);
      } else if (waiters->writer) {
        waiters->writer = {};
        loop->Watch(*waiters, false);
      }
      return watched;
    }
  };
  struct Timer {
    EventLoop* loop;
    std::chrono::milliseconds delay;
    bool await_ready() const noexcept { return delay.count() <= 0; }
    void await_suspend(std::coroutine_handle<> h) {
      loop->AddTimer(Clock::now() + delay, h);
    }
    void await_resume() noexcept {}
  };
  // Whichever comes first, input or the deadline, resumes the task; the
  // other is withdrawn, so that nothing refers to the task afterwards.
  struct ReadWaitUntil {
    EventLoop* loop;
    IoWaiters* waiters;
    Clock::time_point deadline;
    uint64_t timer = 0;
    bool await_ready() const noexcept { return Clock::now() >= deadline; }
    void await_suspend(std::coroutine_handle<> h) {
      if (loop->ring_) {
        waiters->op.waiter = h;
        loop->ring_->PollUntil(waiters->op, waiters->fd, kInputEvents,
                               deadline);
        return;
      }
      waiters->op.waiter = h;
      timer = loop->AddTimer(deadline, h, &waiters->op.waiter);
    }
    bool await_resume() noexcept {
      if (loop->ring_) {
        if (!waiters->op.waiter) return false;  // the deadline had passed
        waiters->op.waiter = {};
        if (waiters->op.result == -ECANCELED) return false;
        NotePolled(*waiters);
        return true;
      }
      if (!waiters->op.waiter) return false;  // the timer cleared the slot
      waiters->op.waiter = {};
      loop->CancelTimer(deadline, timer);
      return true;
    }
  };
  struct Queue {
    std::vector<std::coroutine_handle<>>* queue;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { queue->push_back(h); }
    void await_resume() noexcept {}
  };
  struct PhaseWait {
    EventLoop* loop;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      loop->to_serve_.push_back(h);
    }
    http::OpenMemo::Phase await_resume() noexcept { return *loop->phase_; }
  };
  struct InputWait {
    EventLoop* loop;
    IoWaiters* waiters;
    bool waited = false;
    bool await_ready() const noexcept {
      return waiters->input != RingOp::kNoBuffer || waiters->hung_up;
    }
    bool await_suspend(std::coroutine_handle<> h) {
      if (loop->ring_) {
        waiters->op.waiter = h;
        loop->ring_->Receive(waiters->op, waiters->fd);
      } else {
        if (!loop->EnsureRegistered(*waiters)) return false;
        waiters->op.waiter = h;
      }
      waited = true;
      return true;
    }
    bool await_resume() noexcept {
      if (!waited) return await_ready();
      if (loop->ring_) {
        loop->NoteReceived(*waiters);
      } else {
        waiters->op.waiter = {};
      }
      return true;
    }
  };
  struct SendWait {
    EventLoop* loop;
    IoWaiters* waiters;
    const msghdr* message;
    int flags;
    ssize_t result = 0;
    bool waited = false;
    bool await_ready() {
      if (loop->ring_) return false;
      result = ::sendmsg(waiters->fd, message, MSG_NOSIGNAL | flags);
      if (result >= 0) return true;
      result = -errno;
      return result != -EAGAIN;
    }
    bool await_suspend(std::coroutine_handle<> h) {
      if (loop->ring_) {
        waiters->op.waiter = h;
        loop->ring_->SendMessage(waiters->op, waiters->fd, *message,
                                 MSG_NOSIGNAL | flags);
        return true;
      }
      WriteWait wait{loop, waiters};
      if (!wait.await_suspend(h)) {
        result = -EPIPE;  // room to write cannot be waited for
        return false;
      }
      waited = true;
      return true;
    }
    ssize_t await_resume() {
      if (loop->ring_) {
        waiters->op.waiter = {};
        return waiters->op.result;
      }
      if (waited) WriteWait{loop, waiters, true}.await_resume();
      return result;
    }
  };
  // On the ring a listening socket is polled until a connection waits, and
  // then every waiting one is accepted in one go, each resuming the task,
  // which by then waits here again.
  struct AcceptWait {
    EventLoop* loop;
    IoWaiters* listener;
    int result = 0;
    bool await_ready() {
      if (loop->ring_) return false;
      result =
          accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (result < 0) result = -errno;
      return result != -EAGAIN;
    }
    void await_suspend(std::coroutine_handle<> h) {
      if (!loop->ring_) {
        listener->op.waiter = h;
        return;
      }
      IoWaiters& l = *listener;
      l.op.waiter = h;
      if (l.accepting) return;  // the next connection completes it again
      if (!l.readable) {
        loop->ring_->Poll(l.op, l.fd, POLLIN);
      } else if (loop->ring_accepts_bursts_) {
        loop->ring_->AcceptWaiting(l.op, l.fd);
        l.accepting = true;
      } else {
        loop->ring_->AcceptOne(l.op, l.fd);
        l.accepting = true;
      }
    }
    int await_resume() noexcept {
      if (!loop->ring_) {
        if (!listener->op.waiter) return result;
        listener->op.waiter = {};
        return -EAGAIN;
      }
      IoWaiters& l = *listener;
      l.op.waiter = {};
      if (!l.accepting) {  // the poll came: a connection waits
        l.readable = true;
        return -EAGAIN;
      }
      l.accepting = l.op.more;
      if (l.op.result == -EINVAL && loop->ring_accepts_bursts_) {
        loop->ring_accepts_bursts_ = false;
        return -EAGAIN;
      }
      if (l.op.result == -EAGAIN) l.readable = false;
      return l.op.result;
    }
  };
  struct QueuesWait {
    EventLoop* loop;
    IoWaiters* waiters;
    RingOp unsent{};
    RingOp unread{};
    bool await_ready() const noexcept {
      return !loop->ring_ || !loop->ring_commands_;
    }
    void await_suspend(std::coroutine_handle<> h) {
      unread.waiter = h;
      loop->ring_->QueueSizes(unsent, unread, waiters->fd);
    }
    SocketQueues await_resume() {
      if (!await_ready() && unsent.result >= 0 && unread.result >= 0) {
        return {unsent.result, unread.result};
      }
      // A kernel without socket commands on the ring is asked directly.
      if (!await_ready() && unsent.result == -EOPNOTSUPP) {
        loop->ring_commands_ = false;
      }
      return AskSocketQueues(waiters->fd);
    }
  };
  struct TimerEntry {
    std::coroutine_handle<> handle;
    // A slot the task also waits in; cleared when the timer resumes it.
    std::coroutine_handle<>* slot;
  };

  // Runs `first`, then round after round on the calling thread until Stop.
  void RunRounds(std::function<void()> first);
  // Gives back what the thread keeps for reuse; called at rest.
  void Rest();

  static constexpr uint32_t kInputEvents = POLLIN | POLLRDHUP;
  static SocketQueues AskSocketQueues(int fd);
  static constexpr uint32_t kOutputEvents = POLLOUT;

  // Waits at most `timeout_ms` for events and resumes the tasks they
  // concern; true when any came.
  bool WaitForEvents(int timeout_ms);
  bool WaitForEpollEvents(int timeout_ms);
  static void Completed(void* loop, RingOp& op);
  void QueuePoll(IoWaiters& waiters, std::coroutine_handle<> h,
                 uint32_t events) {
    waiters.op.waiter = h;
    ring_->Poll(waiters.op, waiters.fd, events);
  }
  // Opens the names foreseen for the phase that begins, examines them and
  // reads the small files whole, all at once on the ring, into the memo.
  void OpenForeseen();

  // Notes what a completed poll found, as the epoll events would have.
  static void NotePolled(IoWaiters& waiters);
  // Keeps the input that a completed receive delivered, or notes its end.
  void NoteReceived(IoWaiters& waiters);

  // Every task resumes through here, with a new turn.
  void Resume(std::coroutine_handle<> h) {
    turn_.Renew();
    h.resume();
  }
  bool Watch(const IoWaiters& waiters, bool writes);
  void AdoptPosted();
  uint64_t AddTimer(Clock::time_point when, std::coroutine_handle<> h,
                    std::coroutine_handle<>* slot = nullptr);
  void CancelTimer(Clock::time_point when, uint64_t id);
  int NextTimeout() const;
  void RunDueTimers();
  void RunQueue(std::vector<std::coroutine_handle<>>& queue);

  Adopt adopt_;
  std::unique_ptr<Ring> ring_;       // none when the loop waits with epoll
  bool ring_commands_ = true;        // the ring takes socket commands
  bool ring_accepts_bursts_ = true;  // and accepts that end when none waits
  base::Fd epoll_;
  base::Fd wakeup_;  // an eventfd that Post writes to
  RingOp wakeup_op_;
  std::mutex posted_mutex_;  // guards posted_
  std::vector<base::Fd> posted_;
  // Keyed by due time, then by a serial number that makes each key unique
  // and lets a waiter withdraw its timer.
  std::map<std::pair<Clock::time_point, uint64_t>, TimerEntry> timers_;
  uint64_t next_timer_ = 0;
  std::vector<std::coroutine_handle<>> turns_;
  std::vector<std::coroutine_handle<>> to_serve_;
  std::vector<std::coroutine_handle<>> running_;  // the queue being run
  http::OpenMemo memo_;
  // Names foreseen for the next phase, and those of the phase beginning.
  http::OpenMemo::Names foreseen_;
  http::OpenMemo::Names opening_;
  struct Opening {
    RingOp op;
    const base::ShelfString* name;
    http::SharedFile file;
    std::shared_ptr<base::ShelfString> bytes;  // a small file's, whole
  };
  std::vector<Opening> openings_;
  std::vector<RingOp*> settling_;
  std::optional<http::OpenMemo::Phase> phase_;  // while a phase runs
  base::TurnBudget turn_;
  bool stopped_ = false;
  std::thread thread_;
  std::binary_semaphore done_{0};  // released once stopped
};

}  // namespace httpserver

#endif  // VESKARA_HTTPSERVER_EVENT_LOOP_H_
