#pragma once
// A latency histogram with a bounded relative error (about 1.6 %) and a fixed footprint, so that
// recording a sample costs a few instructions and never allocates while the load runs.

#include <array>
#include <cstdint>

namespace veridy::bench {

class Histogram {
 public:
  // Values are microseconds; anything above about 38 hours shares the last bucket.
  void Record(std::uint64_t micros) noexcept;
  void Merge(const Histogram& other) noexcept;

  std::uint64_t count() const noexcept { return count_; }
  std::uint64_t max() const noexcept { return max_; }
  // The smallest value v such that at least `fraction` of the samples are <= v, rounded up to
  // the upper edge of its bucket so that a reported percentile never flatters; 0 when empty.
  std::uint64_t Percentile(double fraction) const noexcept;

 private:
  // Values below 2 * kSub are exact; above, each power of two is split into kSub buckets.
  static constexpr std::uint64_t kSub = 64;
  static constexpr int kMaxShift = 30;
  static constexpr std::size_t kBuckets = 2 * kSub + kMaxShift * kSub;

  static std::size_t indexOf(std::uint64_t v) noexcept;
  static std::uint64_t upperEdge(std::size_t index) noexcept;

  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace veridy::bench
