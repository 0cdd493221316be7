#include "base/turn_budget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace base {
namespace {

// How many times Left(steps) says yes before the turn is spent.
int YesesUntilSpent(TurnBudget& turn, uint32_t steps) {
  int yeses = 0;
  while (turn.Left(steps)) {
    ++yeses;
    if (yeses > 100000) break;  // a budget that never ends
  }
  return yeses;
}

// With a clock that moves a quarter turn per look, a turn lasts four looks
// after the one that starts it: the steps of cheap work between looks
// count, and every call of a system call's weight looks.
TEST(TurnBudgetTest, ATurnEndsAfterTheLooksItsTimeAllows) {
  struct Case {
    uint32_t steps;
    int yeses;
  };
  for (const Case c : {Case{1, 4 * TurnBudget::kStepsPerLook},
                       Case{TurnBudget::kCall, 4}, Case{3, 1 + 4 * 22 - 1}}) {
    SteppedClock clock = SteppedClock::TurnOfLooks(4);
    TurnBudget turn(clock);
    EXPECT_EQ(YesesUntilSpent(turn, c.steps), c.yeses) << c.steps;
    EXPECT_FALSE(turn.Left(c.steps)) << "a spent turn stays spent";
    turn.Renew();
    EXPECT_EQ(YesesUntilSpent(turn, c.steps), c.yeses) << "renewed";
  }
}

// A task that never asks never reads the clock.
TEST(TurnBudgetTest, ATurnStartsAtItsFirstQuestion) {
  SteppedClock clock(TurnBudget::kLength);
  TurnBudget turn(clock);
  turn.Renew();
  turn.Renew();
  EXPECT_TRUE(turn.Left(TurnBudget::kCall)) << "the first question starts it";
  EXPECT_FALSE(turn.Left(TurnBudget::kCall));
}

}  // namespace
}  // namespace base
