#include "httpserver/event_loop.h"

#include <linux/sockios.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/block_shelf.h"

namespace httpserver {

EventLoop::EventLoop(Adopt adopt, base::TurnClock& clock)
    : adopt_(std::move(adopt)),
      ring_(OpenRing()),
      wakeup_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      turn_(clock) {
  // Without its loops the server cannot serve at all.
  if (!wakeup_.valid()) std::abort();
  if (ring_) {
    ring_->PollAlways(wakeup_op_, wakeup_.get());
    return;
  }
  epoll_ = base::Fd(epoll_create1(EPOLL_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // marks the wake-up descriptor
  if (!epoll_.valid() ||
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeup_.get(), &ev) != 0) {
    std::abort();
  }
}

void EventLoop::Post(base::Fd fd) {
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(fd));
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeup_.get(), &one, sizeof one);
}

bool EventLoop::Register(int fd, IoWaiters& waiters) {
  waiters.fd = fd;
  if (ring_) {
    // Each wait on the ring is an operation of its own.
    waiters.registered = true;
    return true;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &waiters;
  waiters.registered = epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  return waiters.registered;
}

ssize_t EventLoop::Receive(IoWaiters& waiters, std::span<char> into) {
  if (ring_) {
    if (waiters.input != RingOp::kNoBuffer) {
      const std::string_view bytes =
          ring_->Input(waiters.input, waiters.input_end)
              .substr(waiters.input_at);
      const size_t n = std::min(bytes.size(), into.size());
      std::memcpy(into.data(), bytes.data(), n);
      waiters.input_at = static_cast<uint16_t>(waiters.input_at + n);
      if (n == bytes.size()) {
        DropInput(waiters);
        waiters.readable = false;
      }
      return static_cast<ssize_t>(n);
    }
    if (waiters.failed || !waiters.ended) {
      errno = waiters.failed ? ECONNRESET : EAGAIN;
      return -1;
    }
    return 0;
  }
  for (;;) {
    const ssize_t n = ::recv(waiters.fd, into.data(), into.size(), 0);
    if (n > 0 && static_cast<size_t>(n) < into.size()) {
      waiters.readable = false;  // a short read drained the socket for now
    }
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) waiters.readable = false;
    return -1;
  }
}

EventLoop::SocketQueues EventLoop::AskSocketQueues(int fd) {
  SocketQueues queues;
  if (ioctl(fd, SIOCOUTQ, &queues.unsent) != 0) queues.unsent = -1;
  if (ioctl(fd, SIOCINQ, &queues.unread) != 0) queues.unread = -1;
  return queues;
}

void EventLoop::Completed(void* loop, RingOp& op) {
  auto& self = *static_cast<EventLoop*>(loop);
  if (&op == &self.wakeup_op_) {
    self.AdoptPosted();
    if (!op.more) self.ring_->PollAlways(op, self.wakeup_.get());
  } else if (op.waiter) {
    self.Resume(op.waiter);
  }
}

void EventLoop::NotePolled(IoWaiters& waiters) {
  waiters.op.waiter = {};
  const int32_t events = waiters.op.result;
  const bool failed = events < 0 || (events & (POLLERR | POLLHUP)) != 0;
  if (failed || (events & (POLLIN | POLLRDHUP)) != 0) waiters.readable = true;
  if (failed || (events & POLLRDHUP) != 0) waiters.hung_up = true;
  if (failed) waiters.failed = true;
}

void EventLoop::NoteReceived(IoWaiters& waiters) {
  RingOp& op = waiters.op;
  op.waiter = {};
  if (op.buffer != RingOp::kNoBuffer) {
    if (op.result > 0) {
      waiters.input = op.buffer;
      waiters.input_at = 0;
      waiters.input_end = static_cast<uint16_t>(op.result);
      waiters.readable = true;
      return;
    }
    ring_->GiveBack(op.buffer);
  }
  if (op.result == 0) {
    waiters.hung_up = waiters.ended = waiters.readable = true;
  } else if (op.result != -ENOBUFS && op.result != -EINTR &&
             op.result != -EAGAIN) {
    // No buffer free yet is a wait like any other: the task asks again.
    waiters.hung_up = waiters.failed = waiters.readable = true;
  }
}

bool EventLoop::Watch(const IoWaiters& waiters, bool writes) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (writes ? EPOLLOUT : 0u);
  ev.data.ptr = const_cast<IoWaiters*>(&waiters);
  return epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, waiters.fd, &ev) == 0;
}

void EventLoop::AdoptPosted() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = read(wakeup_.get(), &count, sizeof count);
  std::vector<base::Fd> batch;
  {
    std::lock_guard lock(posted_mutex_);
    batch.swap(posted_);
  }
  for (base::Fd& fd : batch) adopt_(*this, std::move(fd));
}

uint64_t EventLoop::AddTimer(Clock::time_point when, std::coroutine_handle<> h,
                             std::coroutine_handle<>* slot) {
  const uint64_t id = next_timer_++;
  timers_.emplace(std::pair(when, id), TimerEntry{h, slot});
  return id;
}

void EventLoop::CancelTimer(Clock::time_point when, uint64_t id) {
  timers_.erase(std::pair(when, id));
}

int EventLoop::NextTimeout() const {
  if (timers_.empty()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(
      timers_.begin()->first.first - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void EventLoop::RunDueTimers() {
  const auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    TimerEntry entry = timers_.begin()->second;
    timers_.erase(timers_.begin());
    if (entry.slot != nullptr) *entry.slot = {};
    Resume(entry.handle);
  }
}

void EventLoop::RunQueue(std::vector<std::coroutine_handle<>>& queue) {
  // Tasks that queue again while the queue runs wait for the next round.
  running_.swap(queue);
  for (std::coroutine_handle<> h : running_) Resume(h);
  running_.clear();
}

EventLoop::~EventLoop() {
  if (thread_.joinable()) thread_.join();
}

void EventLoop::Start(std::function<void()> first) {
  thread_ = std::thread(&EventLoop::RunRounds, this, std::move(first));
}

void EventLoop::Run(std::function<void()> first) {
  Start(std::move(first));
  done_.acquire();
}

namespace {

// The block sizes that glibc keeps in each thread's cache, and how many of
// each: requests of 24 bytes and then every 16 more, to 1,032.
constexpr std::size_t kCachedSizes = 64;
constexpr std::size_t kCachedEach = 7;
using CachedBlocks = std::array<void*, kCachedSizes * kCachedEach>;

void* FreeBlocks(void* blocks) {
  for (void* block : *static_cast<CachedBlocks*>(blocks)) std::free(block);
  return nullptr;
}

// glibc keeps the last few small blocks that a thread frees in a cache of
// the thread's own, which no trim reaches; after a burst they lie wherever
// the heap had grown to, and each pins its page. So the loop takes them out
// of its cache (and as many fresh ones as the cache lacked) and has a thread
// of a moment free them all: that thread's cache goes back to the heap when
// it ends. Where no thread can be started, they go back where they were.
void EmptyThreadCache() {
  CachedBlocks blocks;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    blocks[i] = std::malloc(24 + 16 * (i / kCachedEach));
  }
  pthread_t thread;
  if (pthread_create(&thread, nullptr, FreeBlocks, &blocks) == 0) {
    pthread_join(thread, nullptr);
  } else {
    FreeBlocks(&blocks);
  }
}

}  // namespace

// Memory that a burst of work left free goes back to the system once the
// loop has had nothing to do for a while, so that the process returns to its
// size at rest without giving up, under load, the pages it reuses. The
// shelf's blocks go first and then the allocator's cache, so that the trim
// finds their pages free too.
void EventLoop::Rest() {
  if (ring_) ring_->Rest();
  base::ReleaseShelvedBlocks();
  EmptyThreadCache();
  malloc_trim(0);
}

// The batch does what OpenShared would do for each name, in three steps
// for all of them: open on the ring, examine each (an examination on the
// ring would run on a worker thread), read the small regular files on the
// ring. It runs after the phase began, so it opens nothing before any of
// the phase's requests arrived, and the memo drops it all with the phase.
void EventLoop::OpenForeseen() {
  std::sort(opening_.begin(), opening_.end());
  opening_.erase(std::unique(opening_.begin(), opening_.end()), opening_.end());
  openings_.clear();
  for (const base::ShelfString& name : opening_) {
    // A name holding a NUL byte is the handler's to refuse.
    if (name.find('\0') != base::ShelfString::npos) continue;
    openings_.push_back({RingOp{}, &name, nullptr, nullptr});
  }
  settling_.clear();
  for (Opening& o : openings_) {
    ring_->OpenFile(o.op, o.name->c_str(), http::kOpenFlags);
    settling_.push_back(&o.op);
  }
  ring_->Settle(settling_);
  settling_.clear();
  for (Opening& o : openings_) {
    if (o.op.result < 0) continue;
    base::ErrnoOr<http::SharedFile> examined =
        http::Examine(base::Fd(o.op.result));
    if (!examined) {
      o.op.result = -examined.error();
      continue;
    }
    o.file = std::move(*examined);
    const struct stat& info = o.file->info;
    if (S_ISREG(info.st_mode) && info.st_size > 0 &&
        info.st_size <= http::OpenFile::kReadWhole) {
      const auto size = static_cast<size_t>(info.st_size);
      o.bytes = http::OpenFile::RoomFor(size);
      ring_->Read(o.op, o.file->fd.get(), o.bytes->data(), size, 0);
      settling_.push_back(&o.op);
    }
  }
  ring_->Settle(settling_);
  for (Opening& o : openings_) {
    if (!o.file) {
      memo_.Add(*o.name, base::Unexpected(-o.op.result));
      continue;
    }
    // A file that came short has changed meanwhile: its reader reads anew.
    if (o.bytes && o.op.result == static_cast<int32_t>(o.bytes->size())) {
      o.file->KeepWhole(std::move(o.bytes));
    }
    memo_.Add(*o.name, std::move(o.file));
  }
  openings_.clear();
  opening_.clear();
}

bool EventLoop::WaitForEvents(int timeout_ms) {
  if (ring_) return ring_->Wait(timeout_ms, &EventLoop::Completed, this);
  return WaitForEpollEvents(timeout_ms);
}

bool EventLoop::WaitForEpollEvents(int timeout_ms) {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  const int n = epoll_wait(epoll_.get(), events, kBatch, timeout_ms);
  if (n < 0 && errno != EINTR) std::abort();
  for (int i = 0; i < n; ++i) {
    auto* waiters = static_cast<IoWaiters*>(events[i].data.ptr);
    if (waiters == nullptr) {
      AdoptPosted();
      continue;
    }
    // Resume at most one side: the task may end and free the waiters.
    uint32_t e = events[i].events;
    bool failed = (e & (EPOLLERR | EPOLLHUP)) != 0;
    const bool input = failed || (e & (EPOLLIN | EPOLLRDHUP));
    if (input) waiters->readable = true;
    if (failed || (e & EPOLLRDHUP)) waiters->hung_up = true;
    if (failed) waiters->failed = true;
    if (waiters->op.waiter && input) {
      Resume(waiters->op.waiter);
    } else if (waiters->writer && (failed || (e & EPOLLOUT))) {
      Resume(waiters->writer);
    }
  }
  return n > 0;
}

void EventLoop::RunRounds(std::function<void()> first) {
  if (ring_) ring_->Start();
  if (first) first();
  constexpr auto kRestBeforeTrim = std::chrono::milliseconds(500);
  auto last_work = Clock::now();
  bool trimmed = false;
  while (!stopped_) {
    const bool busy = !turns_.empty() || !to_serve_.empty();
    int timeout = busy ? 0 : NextTimeout();
    if (!busy && !trimmed) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(
          last_work + kRestBeforeTrim - Clock::now());
      const int until_trim =
          static_cast<int>(std::max<int64_t>(rest.count(), 0));
      if (timeout < 0 || timeout > until_trim) timeout = until_trim;
    }
    const bool events = WaitForEvents(timeout);
    const auto now = Clock::now();
    if (events || busy ||
        (!timers_.empty() && timers_.begin()->first.first <= now)) {
      last_work = now;
      trimmed = false;
    } else if (!trimmed && now - last_work >= kRestBeforeTrim) {
      Rest();
      trimmed = true;
    }
    RunDueTimers();
    RunQueue(turns_);
    // The serving phase, and the one place where requests share what they
    // learn of the file tree. Its promise is that no answer is stale: every
    // request served here had its head read completely before the phase
    // began (heads read meanwhile wait for the next phase), and the memo of
    // opened files starts empty and is dropped before anything is read
    // again. So a request only ever uses a file opened after it arrived,
    // which is all that opening the file for it alone could show.
    opening_.swap(foreseen_);
    phase_ = memo_.Begin();
    if (!opening_.empty()) OpenForeseen();
    RunQueue(to_serve_);
    phase_.reset();
    memo_.End();
  }
  done_.release();
}

}  // namespace httpserver
