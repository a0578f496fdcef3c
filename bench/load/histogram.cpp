/*
 * Counts latency samples in a fixed array of buckets and answers percentile queries from the
 * counts alone. Recording and querying share one bucket layout, so indexOf and upperEdge must stay
 * exact inverses: changing one without the other skews every reported percentile. The exact
 * maximum is kept beside the buckets, because a bucket only gives a range.
 */
#include "load/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace veridy::bench {

std::size_t Histogram::indexOf(std::uint64_t v) noexcept {
  if (v < 2 * kSub) return static_cast<std::size_t>(v);
  // shift >= 1 brings v into [kSub, 2 * kSub).
  const int shift = std::bit_width(v) - std::bit_width(kSub);
  if (shift > kMaxShift) return kBuckets - 1;
  // For v = 1000, shift is 3 and mantissa 125, giving index 128 + 2 * 64 + 61 = 317;
  // upperEdge(317) leads back to 1007, the largest value in that bucket.
  const std::uint64_t mantissa = v >> shift;
  return static_cast<std::size_t>(2 * kSub + static_cast<std::uint64_t>(shift - 1) * kSub +
                                  (mantissa - kSub));
}

std::uint64_t Histogram::upperEdge(std::size_t index) noexcept {
  if (index < 2 * kSub) return index;
  const std::size_t rest = index - 2 * kSub;
  const int shift = static_cast<int>(rest / kSub) + 1;
  const std::uint64_t mantissa = kSub + rest % kSub;
  return ((mantissa + 1) << shift) - 1;
}

void Histogram::Record(std::uint64_t micros) noexcept {
  ++buckets_[indexOf(micros)];
  ++count_;
  max_ = std::max(max_, micros);
}

void Histogram::Merge(const Histogram& other) noexcept {
  for (std::size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

std::uint64_t Histogram::Percentile(double fraction) const noexcept {
  if (count_ == 0) return 0;
  const auto wanted = static_cast<std::uint64_t>(
      std::ceil(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(count_)));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // Asking for at least one sample keeps a fraction of 0 from stopping at an empty first bucket.
    if (seen >= std::max<std::uint64_t>(wanted, 1)) {
      // The last bucket is open-ended; only the maximum bounds it.
      return i == kBuckets - 1 ? max_ : std::min(upperEdge(i), max_);
    }
  }
  return max_;
}

}  // namespace veridy::bench
