#ifndef VESKARA_BASE_TIME_SLICE_H_
#define VESKARA_BASE_TIME_SLICE_H_

#include <chrono>
#include <cstdint>

namespace base {

// A share of work measured in time rather than in steps, so that it takes
// about as long on a slow machine (or an instrumented build) as on a fast
// one. The clock is read every so many steps only, which makes asking cost
// nothing measurable.
//   TimeSlice slice(std::chrono::microseconds(250));
//   while (more && slice.Left()) DoOneStep();
class TimeSlice {
 public:
  explicit TimeSlice(std::chrono::microseconds length)
      : end_(std::chrono::steady_clock::now() + length) {}

  // Counts `steps` more steps of work done and tells whether time is left;
  // the clock is read only once the steps since the last look add up.
  bool Left(uint32_t steps = 1) {
    steps_ += steps;
    if (steps_ < kStepsPerLook) return true;
    steps_ = 0;
    return std::chrono::steady_clock::now() < end_;
  }

 private:
  static constexpr uint32_t kStepsPerLook = 64;
  std::chrono::steady_clock::time_point end_;
  uint32_t steps_ = 0;
};

}  // namespace base

#endif  // VESKARA_BASE_TIME_SLICE_H_
