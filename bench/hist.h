// Latency histogram shared by the load generator's processes: fixed-size,
// log-linear buckets (exact below 128, then 64 buckets per power of two,
// about 1.6% resolution), so it lives in shared memory and merges by adding.
#pragma once

#include <cstdint>

namespace bench {

constexpr int kHistBuckets = 128 + 64 * 40;  // covers up to 2^46 units

struct Hist {
  uint64_t bucket[kHistBuckets];
  uint64_t count;
  uint64_t max;
};

inline int hist_index(uint64_t v) {
  if (v < 128) return static_cast<int>(v);
  int top = 63 - __builtin_clzll(v);
  int shift = top - 6;
  int idx = 64 * shift + static_cast<int>(v >> shift);
  return idx < kHistBuckets ? idx : kHistBuckets - 1;
}

// Middle of the bucket's range.
inline uint64_t hist_value(int idx) {
  if (idx < 128) return static_cast<uint64_t>(idx);
  int shift = idx / 64 - 1;
  uint64_t mant = static_cast<uint64_t>(idx - 64 * shift);
  return (mant << shift) + ((1ull << shift) >> 1);
}

inline void hist_add(Hist &h, uint64_t v) {
  h.bucket[hist_index(v)]++;
  h.count++;
  if (v > h.max) h.max = v;
}

inline void hist_merge(Hist &into, const Hist &from) {
  for (int i = 0; i < kHistBuckets; i++) into.bucket[i] += from.bucket[i];
  into.count += from.count;
  if (from.max > into.max) into.max = from.max;
}

// Value at quantile q (0..1); 0 for an empty histogram.
inline uint64_t hist_quantile(const Hist &h, double q) {
  if (h.count == 0) return 0;
  uint64_t want = static_cast<uint64_t>(q * static_cast<double>(h.count) + 0.999999);
  if (want < 1) want = 1;
  if (want > h.count) want = h.count;
  uint64_t seen = 0;
  for (int i = 0; i < kHistBuckets; i++) {
    seen += h.bucket[i];
    if (seen >= want) {
      uint64_t v = hist_value(i);
      return v > h.max ? h.max : v;
    }
  }
  return h.max;
}

}  // namespace bench
