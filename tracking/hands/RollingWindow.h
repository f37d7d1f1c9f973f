// A fixed-capacity window of timed samples with a running sum.
// Samples leave when the window is full (oldest first) and when they grow
// older than the span relative to the newest time seen. No allocation.
#pragma once

#include <array>
#include <cstddef>

template <typename T, std::size_t Capacity>
class RollingWindow {
 public:
  explicit RollingWindow(double span = 1.7976931348623157e308) : span_(span) {}

  // Appends a sample; the oldest leaves first when the window is full. A time
  // newer than any seen before then drops samples older than the span.
  void Add(const T& value, double time) {
    if (n_ == Capacity) DropOldest();
    const std::size_t slot = (head_ + n_) % Capacity;
    values_[slot] = value;
    times_[slot] = time;
    sum_ = n_ == 0 ? value : T(sum_ + value);
    ++n_;
    if (time > newest_) {
      newest_ = time;
      while (n_ > 0 && newest_ - times_[head_] > span_) DropOldest();
    }
  }
  // sum / n; callers check Count() first.
  T Mean() const { return sum_ / static_cast<double>(n_); }
  const T& Sum() const { return sum_; }
  std::size_t Count() const { return n_; }
  // Empties the window; the sum is replaced by the next Add.
  void Clear() {
    n_ = 0;
    head_ = 0;
    newest_ = 0.0;
  }
  void SetSpan(double span) { span_ = span; }

 private:
  void DropOldest() {
    sum_ = sum_ - values_[head_];
    head_ = (head_ + 1) % Capacity;
    --n_;
  }

  std::array<T, Capacity> values_{};
  std::array<double, Capacity> times_{};
  T sum_{};
  std::size_t n_ = 0;
  std::size_t head_ = 0;
  double span_;
  double newest_ = 0.0;
};
