// Host time: signed 32-bit ticks and closed intervals of them.
#pragma once

#include <cstdint>

/// Host time in ticks; 160 ticks make one frame at the default frame rate.
using TimeValue = int32_t;

inline constexpr TimeValue TIME_NegInfinity = INT32_MIN;  ///< 0x80000000
inline constexpr TimeValue TIME_PosInfinity = INT32_MAX;  ///< 0x7FFFFFFF
inline constexpr TimeValue kTicksPerFrame = 160;

/// A closed interval [start, end] of time. An interval whose start lies after
/// its end is empty (NEVER).
class Interval {
 public:
  constexpr Interval() : start_(TIME_NegInfinity + 1), end_(TIME_NegInfinity) {}
  constexpr Interval(TimeValue s, TimeValue e) : start_(s), end_(e) {}

  constexpr TimeValue Start() const { return start_; }
  constexpr TimeValue End() const { return end_; }
  constexpr void Set(TimeValue s, TimeValue e) {
    start_ = s;
    end_ = e;
  }
  constexpr void SetInfinite() { Set(TIME_NegInfinity, TIME_PosInfinity); }
  constexpr void SetEmpty() { Set(TIME_NegInfinity + 1, TIME_NegInfinity); }
  constexpr void SetInstant(TimeValue t) { Set(t, t); }
  constexpr bool Empty() const { return start_ > end_; }
  constexpr bool InInterval(TimeValue t) const { return start_ <= t && t <= end_; }

  /// Intersection, in place: the interval narrows to what both hold.
  constexpr Interval& operator&=(const Interval& o) {
    if (o.start_ > start_) start_ = o.start_;
    if (o.end_ < end_) end_ = o.end_;
    return *this;
  }
  friend constexpr Interval operator&(Interval a, const Interval& b) { return a &= b; }
  friend constexpr bool operator==(const Interval& a, const Interval& b) {
    return a.start_ == b.start_ && a.end_ == b.end_;
  }
  friend constexpr bool operator!=(const Interval& a, const Interval& b) { return !(a == b); }

 private:
  TimeValue start_, end_;
};

inline constexpr Interval FOREVER{TIME_NegInfinity, TIME_PosInfinity};
inline constexpr Interval NEVER{TIME_NegInfinity + 1, TIME_NegInfinity};
