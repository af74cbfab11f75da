// Latency histogram with about 3 % resolution from 1 ns to 2^40 ns (18 min):
// 32 linear sub-buckets per power of two.  A plain array of counts, so a
// reader process can fill it inside the shared control block.
#pragma once

#include <cstdint>

namespace bench {

class Histogram {
public:
    static constexpr int kSubBits = 5;
    static constexpr int kSub = 1 << kSubBits;
    static constexpr int kMaxLog = 40;
    static constexpr int kBuckets = (kMaxLog - kSubBits + 1) * kSub;

    void clear();
    void record(uint64_t ns);
    void merge(const Histogram &other);
    uint64_t count() const { return count_; }
    uint64_t max() const { return max_; }
    // Upper edge of the bucket that holds the p-th fraction (0..1) of the
    // samples; 0 when empty.
    uint64_t percentile(double p) const;

private:
    static int bucket_of(uint64_t ns);
    static uint64_t upper_edge(int bucket);

    uint64_t count_ = 0;
    uint64_t max_ = 0;
    uint32_t counts_[kBuckets] = {};
};

}  // namespace bench
