#ifndef VESKARA_HTTPSERVER_RING_H_
#define VESKARA_HTTPSERVER_RING_H_

#include <sys/socket.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace httpserver {

// One operation handed to the ring, and the task that waits for its
// completion. It must stay where it is until the completion came: the ring
// finds it by its address.
struct RingOp {
  static constexpr uint16_t kNoBuffer = 0xffff;

  std::coroutine_handle<> waiter;
  int32_t result = 0;  // what the system call would have returned, or -errno
  uint16_t buffer = kNoBuffer;  // the shared buffer a receive filled
  bool more = false;            // the op stays armed for more completions
};

// An io_uring of one event loop: operations are queued while the loop's
// tasks run and reach the system together, in the one call with which the
// loop waits. So a round's receives, sends and accepts, for every connection
// that had work, cost one system call between them.
//
// Input arrives in buffers that the ring shares among the loop's
// connections and picks when bytes come, so that a connection waiting for
// its next request holds none. A buffer delivered to a task is its until it
// gives it back.
class Ring {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Ring() = default;

  // Makes the calling thread the one that submits and waits; call it once,
  // before the first Wait.
  virtual void Start() = 0;

  // Called with every completion, after the op's result and flags are set.
  using Completed = void (*)(void* context, RingOp& op);

  // Submits what is queued and waits until at least one completion came or
  // `timeout_ms` passed (never with 0, until one comes with -1); then hands
  // every completion that came to `completed`. True when any came.
  virtual bool Wait(int timeout_ms, Completed completed, void* context) = 0;

  // Submits what is queued and waits until every op of `ops` has
  // completed, their results set but no task resumed; completions of other
  // ops that come meanwhile are handed over at the next Wait.
  virtual void Settle(std::span<RingOp* const> ops) = 0;

  // Queues one operation; its completion comes with `op`.
  // open(2) of `name`, relative to the working directory; the name must
  // stay until the op completed.
  virtual void OpenFile(RingOp& op, const char* name, int flags) = 0;
  virtual void Read(RingOp& op, int fd, char* into, size_t length,
                    int64_t offset) = 0;
  // A receive into one of the shared buffers (see Input).
  virtual void Receive(RingOp& op, int fd) = 0;
  virtual void SendMessage(RingOp& op, int fd, const msghdr& message,
                           int flags) = 0;
  // Waits for poll(2) `events`, and with PollUntil only until `deadline`:
  // when it passes first, the op completes with -ECANCELED.
  virtual void Poll(RingOp& op, int fd, uint32_t events) = 0;
  virtual void PollUntil(RingOp& op, int fd, uint32_t events,
                         Clock::time_point deadline) = 0;
  // Accepts the connections waiting on a listening socket, each completing
  // `op` with `more` set, and ends with -EAGAIN once none is left (so that
  // each burst takes the limit on descriptors as it is then); where the
  // kernel cannot end so (before 6.10) it completes with -EINVAL, and
  // AcceptOne accepts one at a time instead.
  virtual void AcceptWaiting(RingOp& op, int fd) = 0;
  virtual void AcceptOne(RingOp& op, int fd) = 0;
  // The bytes of a socket sent and not yet acknowledged (ioctl SIOCOUTQ),
  // then those received and not yet read (SIOCINQ); where the system takes
  // no such command on a ring, the first op completes with -EOPNOTSUPP and
  // the second with -ECANCELED.
  virtual void QueueSizes(RingOp& unsent, RingOp& unread, int fd) = 0;
  // Closes `fd`, which nothing may use any more; nobody waits for it.
  virtual void Close(int fd) = 0;
  // Keeps a poll for input on `fd` armed for as long as the ring lives.
  virtual void PollAlways(RingOp& op, int fd) = 0;

  // The bytes that a completed Receive delivered into buffer `id` of the
  // shared ones (`op.buffer`), which stays the task's until given back.
  virtual std::string_view Input(uint16_t id, size_t length) const = 0;
  virtual void GiveBack(uint16_t id) = 0;

  // Lets the system take back the pages of the buffers nobody holds; called
  // when the loop rests.
  virtual void Rest() = 0;
};

// The loop's ring, or nothing when this build has none or the system
// refuses one (an old kernel, io_uring switched off, a filter on its
// system calls): the loop then waits with epoll.
std::unique_ptr<Ring> OpenRing();

}  // namespace httpserver

#endif  // VESKARA_HTTPSERVER_RING_H_
