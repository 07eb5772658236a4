// The steady rate of a demo feed: how many of its events are due by now, counted from
// the first ask. A feed that has fallen behind (its thread starved, or the machine
// suspended) delivers at most a quarter of a second's worth at the next ask and forgets
// the rest, so that it never bursts: the rate it keeps after that is the steady one.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tovask::sim {

class Pace {
 public:
  // The most that one ask delivers, in milliseconds' worth of the rate (at least one event).
  static constexpr double kMostBehindMs = 250;

  explicit Pace(double perSecond)
      : perSecond_(perSecond), most_(std::max(1.0, perSecond * kMostBehindMs / 1000.0)) {}
  bool on() const { return perSecond_ > 0; }

  // The events due since the previous ask at `nowMs` (a millisecond clock that never goes
  // back); none at a rate of 0 or less.
  long long due(uint64_t nowMs) {
    if (perSecond_ <= 0) return 0;
    if (!started_) {
      started_ = true;
      startMs_ = nowMs;
    }
    const auto total = static_cast<long long>(double(nowMs - startMs_) * perSecond_ / 1000.0);
    const long long fresh = total - counted_;
    counted_ = total;  // what is beyond the bound is forgotten, not owed
    return std::min(fresh, static_cast<long long>(most_));
  }

 private:
  double perSecond_;
  double most_;
  bool started_ = false;
  uint64_t startMs_ = 0;
  long long counted_ = 0;
};

}  // namespace tovask::sim
