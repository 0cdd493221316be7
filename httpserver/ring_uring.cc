#include "httpserver/ring.h"

#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace httpserver {
namespace {

// Enough room for a round's operations to be queued without an early
// submission, and for its completions to wait without the kernel's overflow
// list.
constexpr unsigned kSubmissions = 1024;
constexpr unsigned kCompletions = 4096;
// The shared input buffers: a request head fits one, and there are enough
// of them for a round of a thousand connections that all have input. Only
// as many as a round has used are offered at a time, so that the pages of
// the others stay untouched.
constexpr unsigned kBuffers = 1024;
constexpr unsigned kFirstOffered = 32;
constexpr size_t kBufferSize = 2048;
constexpr uint16_t kBufferGroup = 0;
// The socket commands of IORING_OP_URING_CMD (Linux 6.7), which the
// kernel headers of older systems lack: the ioctls SIOCINQ and SIOCOUTQ.
constexpr uint32_t kSocketInQueue = 0;
constexpr uint32_t kSocketOutQueue = 1;

void SocketCommand(io_uring_sqe* sqe, int fd, uint32_t command) {
  io_uring_prep_rw(IORING_OP_URING_CMD, sqe, fd, nullptr, 0, 0);
  sqe->cmd_op = command;
}

// An accept that ends with -EAGAIN rather than wait (Linux 6.10).
constexpr uint16_t kAcceptDontWait = 1U << 1;

// Completions taken from the queue at once.
constexpr unsigned kReapBatch = 256;

// A mapping of anonymous pages, unmapped when dropped.
class Pages {
 public:
  explicit Pages(size_t size)
      : size_(size),
        data_(mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  ~Pages() {
    if (valid()) munmap(data_, size_);
  }
  bool valid() const { return data_ != MAP_FAILED; }
  char* get() const { return static_cast<char*>(data_); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  void* data_;
};

class IoUring final : public Ring {
 public:
  IoUring()
      : ring_entries_(kBuffers * sizeof(io_uring_buf)),
        buffers_(kBuffers * kBufferSize) {}
  IoUring(const IoUring&) = delete;
  IoUring& operator=(const IoUring&) = delete;
  ~IoUring() override {
    if (open_) io_uring_queue_exit(&ring_);
  }

  // False when the system refuses the ring or an operation the loop needs.
  bool Open();

  bool Wait(int timeout_ms, Completed completed, void* context) override;
  void Settle(std::span<RingOp* const> ops) override;
  void OpenFile(RingOp& op, const char* name, int flags) override {
    io_uring_prep_openat(Next(&op), AT_FDCWD, name, flags, 0);
  }
  void Read(RingOp& op, int fd, char* into, size_t length,
            int64_t offset) override {
    io_uring_prep_read(Next(&op), fd, into, static_cast<unsigned>(length),
                       static_cast<uint64_t>(offset));
  }
  void Start() override {
    // liburing 2.3 declares io_uring_enable_rings but does not export it.
    if (syscall(__NR_io_uring_register, ring_.ring_fd,
                IORING_REGISTER_ENABLE_RINGS, nullptr, 0) != 0) {
      std::abort();
    }
  }
  void Receive(RingOp& op, int fd) override {
    io_uring_sqe* sqe = Next(&op);
    io_uring_prep_recv(sqe, fd, nullptr, kBufferSize, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kBufferGroup;
  }
  void SendMessage(RingOp& op, int fd, const msghdr& message,
                   int flags) override {
    io_uring_prep_sendmsg(Next(&op), fd, &message,
                          static_cast<unsigned>(flags));
  }
  void Poll(RingOp& op, int fd, uint32_t events) override {
    io_uring_prep_poll_add(Next(&op), fd, events);
  }
  void PollUntil(RingOp& op, int fd, uint32_t events,
                 Clock::time_point deadline) override;
  void AcceptWaiting(RingOp& op, int fd) override {
    io_uring_sqe* sqe = Next(&op);
    io_uring_prep_multishot_accept(sqe, fd, nullptr, nullptr,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
    sqe->ioprio |= kAcceptDontWait;
  }
  void AcceptOne(RingOp& op, int fd) override {
    io_uring_prep_accept(Next(&op), fd, nullptr, nullptr,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
  }
  void QueueSizes(RingOp& unsent, RingOp& unread, int fd) override {
    io_uring_sqe* first = Next(&unsent, 2);
    SocketCommand(first, fd, kSocketOutQueue);
    first->flags |= IOSQE_IO_LINK;
    io_uring_sqe* second = io_uring_get_sqe(&ring_);
    io_uring_sqe_set_data(second, &unread);
    SocketCommand(second, fd, kSocketInQueue);
  }
  void Close(int fd) override { io_uring_prep_close(Next(nullptr), fd); }
  void PollAlways(RingOp& op, int fd) override {
    io_uring_prep_poll_multishot(Next(&op), fd, POLLIN);
  }

  std::string_view Input(uint16_t id, size_t length) const override {
    return {buffers_.get() + size_t{id} * kBufferSize, length};
  }
  void GiveBack(uint16_t id) override {
    spare_.push_back(id);
    --held_;
    OfferSpares();
  }
  void Rest() override {
    // Whatever the kernel writes into these pages next faults them in
    // anew; none holds anything that a task still reads.
    if (held_ == 0) madvise(buffers_.get(), buffers_.size(), MADV_DONTNEED);
    to_offer_ = kFirstOffered;
  }

 private:
  io_uring_buf_ring* buffer_ring() const {
    return reinterpret_cast<io_uring_buf_ring*>(ring_entries_.get());
  }
  // Tops the offered buffers up to `to_offer_`, the last given back
  // first: their pages are the ones most likely still in memory.
  void OfferSpares() {
    int added = 0;
    for (; offered_ < to_offer_ && !spare_.empty(); ++offered_, ++added) {
      const uint16_t id = spare_.back();
      spare_.pop_back();
      io_uring_buf_ring_add(buffer_ring(), buffers_.get() + id * kBufferSize,
                            kBufferSize, id, io_uring_buf_ring_mask(kBuffers),
                            added);
    }
    if (added > 0) io_uring_buf_ring_advance(buffer_ring(), added);
  }
  // A submission entry for `op` (or for none), after submitting what is
  // queued if the queue is full.
  io_uring_sqe* Next(RingOp* op, unsigned together = 1) {
    if (io_uring_sq_space_left(&ring_) < together) Submit();
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) std::abort();  // a queue just emptied is never full
    io_uring_sqe_set_data(sqe, op);
    return sqe;
  }
  void Submit() {
    io_uring_submit(&ring_);
    deadlines_.clear();
  }

  // A completion as it came, until it is handed to its op.
  struct Done {
    RingOp* op;
    int32_t result;
    uint32_t flags;
  };
  unsigned Reap(std::array<Done, kReapBatch>& done);
  // Sets the op's result from its completion; hands the op to `completed`.
  void Settled(RingOp& op, const Done& done);
  bool Hand(const Done& done, Completed completed, void* context);

  io_uring ring_{};
  bool open_ = false;
  // Completions that came while a batch settled, for the next Wait.
  std::vector<Done> kept_;
  std::vector<Done> handing_;
  Pages ring_entries_;
  Pages buffers_;
  std::vector<uint16_t> spare_;  // buffers neither offered nor held
  unsigned offered_ = 0;         // buffers the kernel may fill
  unsigned to_offer_ = kFirstOffered;
  unsigned held_ = 0;  // buffers delivered and not yet given back
  // The deadlines of timeouts queued since the last submission, which the
  // kernel reads only when it takes them.
  std::deque<__kernel_timespec> deadlines_;
};

bool IoUring::Open() {
  if (!ring_entries_.valid() || !buffers_.valid()) return false;
  io_uring_params params{};
  // Completions are made ready only when the loop asks for them, on its
  // own thread, rather than by interrupting it in the middle of a round.
  params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL |
                 IORING_SETUP_R_DISABLED | IORING_SETUP_SINGLE_ISSUER |
                 IORING_SETUP_DEFER_TASKRUN;
  params.cq_entries = kCompletions;
  if (io_uring_queue_init_params(kSubmissions, &ring_, &params) != 0) {
    return false;
  }
  open_ = true;
  // Waiting with a timeout and keeping completions that overflow need
  // 5.11; a missing operation would fail only when first used.
  if ((params.features & IORING_FEAT_EXT_ARG) == 0 ||
      (params.features & IORING_FEAT_NODROP) == 0) {
    return false;
  }
  std::unique_ptr<io_uring_probe, decltype(&io_uring_free_probe)> probe(
      io_uring_get_probe_ring(&ring_), io_uring_free_probe);
  if (!probe) return false;
  for (int op : {IORING_OP_RECV, IORING_OP_SENDMSG, IORING_OP_POLL_ADD,
                 IORING_OP_LINK_TIMEOUT, IORING_OP_ACCEPT, IORING_OP_CLOSE,
                 IORING_OP_URING_CMD, IORING_OP_OPENAT, IORING_OP_READ}) {
    if (!io_uring_opcode_supported(probe.get(), op)) return false;
  }
  // Buffers shared through a ring of them came with 5.19.
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<uint64_t>(ring_entries_.get());
  registration.ring_entries = kBuffers;
  registration.bgid = kBufferGroup;
  if (io_uring_register_buf_ring(&ring_, &registration, 0) != 0) return false;
  io_uring_buf_ring_init(buffer_ring());
  for (unsigned id = kBuffers; id-- > 0;) {
    spare_.push_back(static_cast<uint16_t>(id));
  }
  OfferSpares();
  return true;
}

void IoUring::PollUntil(RingOp& op, int fd, uint32_t events,
                        Clock::time_point deadline) {
  io_uring_sqe* poll = Next(&op, 2);
  io_uring_prep_poll_add(poll, fd, events);
  poll->flags |= IOSQE_IO_LINK;
  const auto since = deadline.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  __kernel_timespec& at = deadlines_.emplace_back();
  at.tv_sec = seconds.count();
  at.tv_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds)
          .count();
  // The timeout's own completion carries no op and is passed over.
  io_uring_sqe* timeout = io_uring_get_sqe(&ring_);
  io_uring_prep_link_timeout(timeout, &at, IORING_TIMEOUT_ABS);
  io_uring_sqe_set_data(timeout, nullptr);
}

bool IoUring::Wait(int timeout_ms, Completed completed, void* context) {
  // Completions kept back while a batch settled are work already there.
  if (!kept_.empty()) timeout_ms = 0;
  if (timeout_ms == 0) {
    io_uring_submit_and_get_events(&ring_);
  } else {
    __kernel_timespec timeout{};
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_nsec = (timeout_ms % 1000) * 1000000L;
    io_uring_cqe* first = nullptr;
    const int r = io_uring_submit_and_wait_timeout(
        &ring_, &first, 1, timeout_ms < 0 ? nullptr : &timeout, nullptr);
    if (r < 0 && r != -ETIME && r != -EINTR && r != -EBUSY) std::abort();
  }
  deadlines_.clear();
  bool any = false;
  // The tasks resumed here may settle a batch of their own, which keeps
  // completions anew, so the kept ones are taken out first.
  handing_.swap(kept_);
  for (const Done& done : handing_) any |= Hand(done, completed, context);
  handing_.clear();
  std::array<Done, kReapBatch> done;
  for (unsigned n = kReapBatch; n == kReapBatch;) {
    n = Reap(done);
    for (unsigned i = 0; i < n; ++i) any |= Hand(done[i], completed, context);
  }
  return any;
}

unsigned IoUring::Reap(std::array<Done, kReapBatch>& done) {
  std::array<io_uring_cqe*, kReapBatch> cqes;
  const unsigned n = io_uring_peek_batch_cqe(&ring_, cqes.data(), kReapBatch);
  // Each completion is copied out before its slot goes back, so that the
  // task it resumes may queue and submit more.
  for (unsigned i = 0; i < n; ++i) {
    done[i] = {static_cast<RingOp*>(io_uring_cqe_get_data(cqes[i])),
               cqes[i]->res, cqes[i]->flags};
    if (done[i].result == -ENOBUFS) {
      // A round used every buffer offered: offer more from now on.
      to_offer_ = std::min(to_offer_ * 2, kBuffers);
      OfferSpares();
    }
  }
  io_uring_cq_advance(&ring_, n);
  return n;
}

bool IoUring::Hand(const Done& done, Completed completed, void* context) {
  RingOp* op = done.op;
  if (op == nullptr) return false;
  Settled(*op, done);
  completed(context, *op);
  return true;
}

void IoUring::Settled(RingOp& op, const Done& done) {
  op.result = done.result;
  op.more = (done.flags & IORING_CQE_F_MORE) != 0;
  op.buffer = RingOp::kNoBuffer;
  if ((done.flags & IORING_CQE_F_BUFFER) != 0) {
    op.buffer = static_cast<uint16_t>(done.flags >> IORING_CQE_BUFFER_SHIFT);
    ++held_;
    --offered_;
  }
}

void IoUring::Settle(std::span<RingOp* const> ops) {
  unsigned left = static_cast<unsigned>(ops.size());
  std::array<Done, kReapBatch> done;
  while (left > 0) {
    const int r = io_uring_submit_and_wait(&ring_, 1);
    if (r < 0 && r != -EINTR && r != -EBUSY) std::abort();
    deadlines_.clear();
    for (unsigned n = kReapBatch; n == kReapBatch;) {
      n = Reap(done);
      for (unsigned i = 0; i < n; ++i) {
        if (std::find(ops.begin(), ops.end(), done[i].op) == ops.end()) {
          kept_.push_back(done[i]);
        } else {
          Settled(*done[i].op, done[i]);
          --left;
        }
      }
    }
  }
}

}  // namespace

std::unique_ptr<Ring> OpenRing() {
  auto ring = std::make_unique<IoUring>();
  if (!ring->Open()) return nullptr;
  return ring;
}

}  // namespace httpserver
