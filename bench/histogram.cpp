// Bucketing of the latency histogram: values below 32 ns are exact, above
// that each power of two is split into 32 equal parts.
#include "histogram.h"

#include <cstring>

namespace bench {

void Histogram::clear() {
    count_ = 0;
    max_ = 0;
    std::memset(counts_, 0, sizeof counts_);
}

// The top set bit picks the power of two, the next five bits the part within it: 100 has log 6 and
// sub (100 >> 1) & 31 = 18, so bucket 2 * 32 + 18 = 82.
int Histogram::bucket_of(uint64_t ns) {
    // Also keeps zero from __builtin_clzll, which is undefined for it.
    if (ns < kSub) return static_cast<int>(ns);
    const int log = 63 - __builtin_clzll(ns);  // >= kSubBits
    if (log >= kMaxLog) return kBuckets - 1;
    const int sub = static_cast<int>((ns >> (log - kSubBits)) & (kSub - 1));
    return (log - kSubBits + 1) * kSub + sub;
}

// Inclusive inverse of bucket_of: bucket 82 gives log 6, sub 18, step 2, hence 64 + 19 * 2 - 1 =
// 101.
uint64_t Histogram::upper_edge(int bucket) {
    if (bucket < kSub) return static_cast<uint64_t>(bucket);
    const int log = bucket / kSub + kSubBits - 1;
    const uint64_t sub = static_cast<uint64_t>(bucket % kSub);
    const uint64_t step = 1ull << (log - kSubBits);
    return (1ull << log) + (sub + 1) * step - 1;
}

void Histogram::record(uint64_t ns) {
    ++counts_[bucket_of(ns)];
    ++count_;
    if (ns > max_) max_ = ns;
}

void Histogram::merge(const Histogram &other) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    if (other.max_ > max_) max_ = other.max_;
}

uint64_t Histogram::percentile(double p) const {
    if (count_ == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(p * static_cast<double>(count_));
    // With p = 1 the rank equals count_, which the running sum can't exceed.
    if (rank >= count_) rank = count_ - 1;
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
        seen += counts_[i];
        // Strict because rank is zero-based: rank 2 is the third smallest sample.
        if (seen > rank) {
            const uint64_t edge = upper_edge(i);
            // A lone sample of 100 has edge 101; the cap returns 100.
            return edge < max_ ? edge : max_;
        }
    }
    return max_;
}

}  // namespace bench
