#ifndef VESKARA_BASE_TURN_BUDGET_H_
#define VESKARA_BASE_TURN_BUDGET_H_

#include <chrono>
#include <cstdint>

namespace base {

// Where turn budgets read the time. The loops read the steady clock; a test
// gives them a SteppedClock instead, so that what a turn holds is a matter
// of steps, not of how fast the machine runs.
class TurnClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual TimePoint Now() = 0;

  // The steady clock, shared by everyone.
  static TurnClock& Steady();

 protected:
  ~TurnClock() = default;
};

// The share of its loop's time that a task may take before the others get
// theirs: the one measure for every kind of work (sending a body, listing a
// directory, reading a megabyte of ranges, draining a lingering close), in
// time rather than in steps, so that a turn takes about as long on a slow
// machine (or in an instrumented build) as on a fast one.
//
// The loop renews the budget whenever it resumes a task, and a task that
// does more than a little work counts its steps and gives up its turn once
// the budget is spent:
//   while (more && turn.Left()) DoOneStep();
//   if (more) co_await loop.NextTurn();
// The time counts from the first question, so a task that never asks (a
// small request) never reads the clock; after that the clock is read once
// the steps since the last look add up to kStepsPerLook. A step that costs
// as much as a look (a system call) counts as kCall.
class TurnBudget {
 public:
  static constexpr std::chrono::microseconds kLength{250};
  static constexpr uint32_t kStepsPerLook = 64;
  static constexpr uint32_t kCall = kStepsPerLook;

  explicit TurnBudget(TurnClock& clock = TurnClock::Steady())
      : clock_(&clock) {}

  // Begins a new turn.
  void Renew() {
    started_ = false;
    spent_ = false;
  }

  // Counts `steps` more steps of work, done or about to be done, and tells
  // whether the turn has time left for them. Once it has not, it stays
  // spent until renewed.
  bool Left(uint32_t steps = 1) {
    if (!started_) {
      started_ = true;
      steps_ = 0;
      end_ = clock_->Now() + kLength;
      return true;
    }
    if (spent_) return false;
    steps_ += steps;
    if (steps_ < kStepsPerLook) return true;
    steps_ = 0;
    spent_ = clock_->Now() >= end_;
    return !spent_;
  }

 private:
  TurnClock* clock_;
  TurnClock::TimePoint end_;
  uint32_t steps_ = 0;
  bool started_ = false;
  bool spent_ = false;
};

// A clock that moves on by `step` each time it is read, and only then.
class SteppedClock final : public TurnClock {
 public:
  explicit SteppedClock(std::chrono::nanoseconds step) : step_(step) {}
  // A clock under which a turn ends at the `looks`th look after its start.
  static SteppedClock TurnOfLooks(uint32_t looks) {
    const std::chrono::nanoseconds length = TurnBudget::kLength;
    return SteppedClock((length + std::chrono::nanoseconds(looks - 1)) / looks);
  }
  TimePoint Now() override { return now_ += step_; }

 private:
  std::chrono::nanoseconds step_;
  TimePoint now_;
};

}  // namespace base

#endif  // VESKARA_BASE_TURN_BUDGET_H_
