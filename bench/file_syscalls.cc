// What serving one small file costs in system calls on this machine, and
// what batching them through io_uring would save: the measurement behind the
// proposal for the connection layer's next step.
//
// For a 1 KiB file it times, per file: open, examine, read and close as
// four system calls; the same with open, read and close queued 64 at a time
// on an io_uring (examining stays a system call, because the ring runs
// statx on a worker thread); and an empty system call for scale.
//
// build: apt-get install liburing-dev
//        g++ -std=c++20 -O2 bench/file_syscalls.cc -luring -o
//        /tmp/file_syscalls
// run:   taskset -c 0 /tmp/file_syscalls [directory]
#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr int kBatch = 64;
constexpr int kRounds = 2000;
constexpr size_t kFileSize = 1024;

double MicrosecondsPerFile(std::chrono::steady_clock::time_point start) {
  std::chrono::duration<double, std::micro> spent =
      std::chrono::steady_clock::now() - start;
  return spent.count() / (kRounds * kBatch);
}

// Submits what is queued, waits for all of it, and hands each completion to
// `take`.
template <typename Take>
void Complete(io_uring& ring, unsigned count, Take take) {
  io_uring_submit_and_wait(&ring, count);
  io_uring_cqe* cqe;
  unsigned head;
  unsigned seen = 0;
  io_uring_for_each_cqe(&ring, head, cqe) {
    take(*cqe);
    ++seen;
  }
  io_uring_cq_advance(&ring, seen);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const std::string name = dir + "/file_syscalls.bin";
  {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::array<char, kFileSize> bytes{};
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != kFileSize) {
      std::perror(name.c_str());
      return 1;
    }
    close(fd);
  }
  static std::array<std::array<char, kFileSize>, kBatch> buffers;

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds * kBatch; ++i) {
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    fstat(fd, &st);
    pread(fd, buffers[0].data(), kFileSize, 0);
    close(fd);
  }
  std::printf("open, fstat, pread, close as system calls: %.2f us per file\n",
              MicrosecondsPerFile(start));

  io_uring ring;
  if (int error = io_uring_queue_init(256, &ring, 0); error < 0) {
    std::fprintf(stderr, "io_uring: error %d\n", -error);
    return 1;
  }
  std::array<int, kBatch> fds{};
  start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kBatch; ++i) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      io_uring_prep_openat(sqe, AT_FDCWD, name.c_str(), O_RDONLY | O_CLOEXEC,
                           0);
      sqe->user_data = static_cast<__u64>(i);
    }
    Complete(ring, kBatch,
             [&](const io_uring_cqe& c) { fds[c.user_data] = c.res; });
    for (int fd : fds) {
      struct stat st;
      fstat(fd, &st);
    }
    for (int i = 0; i < kBatch; ++i) {
      io_uring_prep_read(io_uring_get_sqe(&ring), fds[static_cast<size_t>(i)],
                         buffers[static_cast<size_t>(i)].data(), kFileSize, 0);
    }
    Complete(ring, kBatch, [](const io_uring_cqe&) {});
    for (int fd : fds) io_uring_prep_close(io_uring_get_sqe(&ring), fd);
    Complete(ring, kBatch, [](const io_uring_cqe&) {});
  }
  std::printf(
      "open, read, close batched %d at a time, fstat as a system call: "
      "%.2f us per file\n",
      kBatch, MicrosecondsPerFile(start));

  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds * kBatch; ++i) syscall(SYS_getppid);
  std::printf("an empty system call: %.2f us\n", MicrosecondsPerFile(start));
  io_uring_queue_exit(&ring);
  unlink(name.c_str());
}
