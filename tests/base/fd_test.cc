#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <type_traits>
#include <utility>

namespace base {
namespace {

// Descriptors sit in vectors that grow, so moving one must not throw.
static_assert(std::is_nothrow_move_constructible_v<Fd>);
static_assert(std::is_nothrow_move_assignable_v<Fd>);

// A pipe whose writing end is handed to the owner under test; the reading
// end tells whether that end is still open anywhere.
class WatchedPipe {
 public:
  WatchedPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      ADD_FAILURE() << "pipe2: errno " << errno;
      return;
    }
    read_end_ = Fd(ends[0]);
    write_end_ = ends[1];
  }

  // The writing end, for the owner under test to take.
  int write_end() const { return write_end_; }

  // True once every copy of the writing end is closed: the read sees the
  // end of the stream rather than an empty pipe.
  bool WriterClosed() const {
    char byte;
    return read(read_end_.get(), &byte, 1) == 0;
  }

 private:
  Fd read_end_;
  int write_end_ = -1;
};

// Puts a descriptor on `number` after its owner has closed it, so that a
// second close of the same number would be seen: IsOpen(number) turns false.
class Sentinel {
 public:
  explicit Sentinel(int number) : number_(number) {
    EXPECT_EQ(fcntl(number, F_GETFD), -1) << "descriptor is still open";
    Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null.get() == number) {
      null.Release();
    } else {
      EXPECT_EQ(dup2(null.get(), number), number);
    }
  }
  ~Sentinel() { close(number_); }
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  bool IsOpen() const { return fcntl(number_, F_GETFD) != -1; }

 private:
  int number_;
};

TEST(FdTest, ClosesItsDescriptorOnceWhenDestroyed) {
  WatchedPipe pipe;
  const int number = pipe.write_end();
  {
    const Fd owner(number);
    EXPECT_TRUE(owner.valid());
    EXPECT_EQ(owner.get(), number);
    EXPECT_FALSE(pipe.WriterClosed());
  }
  EXPECT_TRUE(pipe.WriterClosed());

  const Fd empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_EQ(empty.get(), -1);
}

TEST(FdTest, MoveConstructionHandsTheDescriptorOver) {
  WatchedPipe pipe;
  const int number = pipe.write_end();
  std::optional<Fd> second;
  {
    Fd first(number);
    second.emplace(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second->get(), number);
  }
  // The emptied owner is gone and the descriptor is still open.
  EXPECT_FALSE(pipe.WriterClosed());
  second.reset();
  EXPECT_TRUE(pipe.WriterClosed());
}

TEST(FdTest, MoveAssignmentClosesTheTargetsOwnDescriptorAtOnce) {
  WatchedPipe old_pipe;
  WatchedPipe new_pipe;
  const int old_number = old_pipe.write_end();
  Fd target(old_number);
  {
    Fd source(new_pipe.write_end());
    target = std::move(source);
    EXPECT_TRUE(old_pipe.WriterClosed());
    EXPECT_FALSE(source.valid());
    EXPECT_EQ(target.get(), new_pipe.write_end());
  }
  // The emptied source is gone and the descriptor it gave away is open.
  EXPECT_FALSE(new_pipe.WriterClosed());
  // Another descriptor now has the old number; closing the target's new
  // descriptor must leave it alone.
  const Sentinel sentinel(old_number);
  target = Fd();
  EXPECT_FALSE(target.valid());
  EXPECT_TRUE(new_pipe.WriterClosed());
  EXPECT_TRUE(sentinel.IsOpen());
}

TEST(FdTest, SelfMoveAssignmentKeepsTheDescriptor) {
  WatchedPipe pipe;
  Fd owner(pipe.write_end());
  Fd& same = owner;
  owner = std::move(same);
  EXPECT_EQ(owner.get(), pipe.write_end());
  EXPECT_EQ(fcntl(owner.get(), F_GETFD), FD_CLOEXEC);
  EXPECT_FALSE(pipe.WriterClosed());
  owner.Reset();
  EXPECT_TRUE(pipe.WriterClosed());
}

TEST(FdTest, ReleaseGivesUpOwnershipWithoutClosing) {
  WatchedPipe pipe;
  int released = -1;
  {
    Fd owner(pipe.write_end());
    released = owner.Release();
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(owner.Release(), -1);
  }
  EXPECT_EQ(released, pipe.write_end());
  EXPECT_FALSE(pipe.WriterClosed());
  // The caller owns it now, and can hand it to a new owner.
  Fd(released).Reset();
  EXPECT_TRUE(pipe.WriterClosed());
}

TEST(FdTest, ResetClosesAtOnceAndOnlyOnce) {
  WatchedPipe pipe;
  const int number = pipe.write_end();
  std::optional<Fd> owner(std::in_place, number);
  owner->Reset();
  EXPECT_FALSE(owner->valid());
  EXPECT_TRUE(pipe.WriterClosed());
  // Another descriptor now has the number; neither a second Reset nor the
  // destructor may close it.
  const Sentinel sentinel(number);
  owner->Reset();
  owner.reset();
  EXPECT_TRUE(sentinel.IsOpen());
}

}  // namespace
}  // namespace base
