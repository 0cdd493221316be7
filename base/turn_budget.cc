/*
 * Supplies the shared TurnClock over std::chrono::steady_clock, which every TurnBudget reads by
 * default.
 */
#include "base/turn_budget.h"

namespace base {
namespace {

class SteadyClock final : public TurnClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

TurnClock& TurnClock::Steady() {
  static SteadyClock clock;
  return clock;
}

}  // namespace base
