#include "httpserver/task.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "tests/httpserver/job.h"

namespace httpserver {
namespace {

// Holds whoever awaits it until the test opens it, as a socket that is not
// ready would.
struct Gate {
  std::coroutine_handle<> waiter;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiter = h; }
  void await_resume() const noexcept {}
  void Open() { std::exchange(waiter, {}).resume(); }
};

Task<int> One() { co_return 1; }

Task<long> SumOfOnes(int count) {
  long sum = 0;
  for (int i = 0; i < count; ++i) sum += co_await One();
  co_return sum;
}

Job Await(Task<long> task, long& out) { out = co_await std::move(task); }

// Pipelined requests and many ranges make long runs of tasks that finish
// without waiting; each must hand back to its awaiter by returning, or the
// stack grows with every one of them until it overflows.
TEST(TaskTest, AMillionTasksThatFinishAtOnceKeepTheStackFlat) {
  constexpr int kCount = 1000000;
  long sum = 0;
  const Job job = Await(SumOfOnes(kCount), sum);
  EXPECT_TRUE(job.done());
  EXPECT_EQ(sum, kCount);
}

// A value that can only be moved, made after an optional wait.
Task<std::unique_ptr<std::string>> Make(Gate* gate, std::string text) {
  if (gate != nullptr) co_await *gate;
  co_return std::make_unique<std::string>(std::move(text));
}

Task<std::unique_ptr<std::string>> Wrap(Gate* gate) {
  std::unique_ptr<std::string> inner = co_await Make(gate, "value");
  *inner = "[" + *inner + "]";
  co_return inner;
}

Job Receive(Gate* gate, std::unique_ptr<std::string>& out) {
  out = co_await Wrap(gate);
}

TEST(TaskTest, ValuesMoveUpThroughAwaiters) {
  std::unique_ptr<std::string> at_once;
  const Job quick = Receive(nullptr, at_once);
  EXPECT_TRUE(quick.done());
  ASSERT_NE(at_once, nullptr);
  EXPECT_EQ(*at_once, "[value]");

  // The innermost task waits: its awaiters wait with it, and get the value
  // once it is resumed from outside.
  Gate gate;
  std::unique_ptr<std::string> later;
  const Job slow = Receive(&gate, later);
  EXPECT_FALSE(slow.done());
  EXPECT_EQ(later, nullptr);
  gate.Open();
  EXPECT_TRUE(slow.done());
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(*later, "[value]");
}

Task<int> Fail(Gate* gate) {
  if (gate != nullptr) co_await *gate;
  throw std::runtime_error("broken");
  co_return 0;
}

Task<int> PassOn(Gate* gate) { co_return co_await Fail(gate) + 1; }

Job Catch(Gate* gate, std::string& caught) {
  try {
    const int never = co_await PassOn(gate);
    ADD_FAILURE() << "got " << never << " instead of the fault";
  } catch (const std::runtime_error& fault) {
    caught = fault.what();
  }
}

TEST(TaskTest, FaultReachesTheAwaiterThroughEveryLevel) {
  std::string at_once;
  const Job quick = Catch(nullptr, at_once);
  EXPECT_TRUE(quick.done());
  EXPECT_EQ(at_once, "broken");

  Gate gate;
  std::string later;
  const Job slow = Catch(&gate, later);
  EXPECT_EQ(later, "");
  gate.Open();
  EXPECT_TRUE(slow.done());
  EXPECT_EQ(later, "broken");
}

}  // namespace
}  // namespace httpserver
