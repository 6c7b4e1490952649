// The connect-cycle benchmarks' figures: resident memory, threads,
// descriptors and the allocator's holdings after each block of cycles.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "helpers/peak_memory.h"

namespace glimmerframe::bench {

class CycleMarks {
public:
    explicit CycleMarks(int block) : block_(block) {}

    // Prints the figures after `cycles`; `also` follows the descriptors.
    void mark(int cycles, const std::string& also = {}) {
        rss_.push_back(testing::rss_bytes());
        const auto heap = testing::malloc_figures();
        std::printf("after %d cycles: RSS %llu MiB (%llu anonymous, %llu files), %d threads, %d descriptors%s; "
                    "malloc: %llu MiB in use, %llu MiB held in %d arenas  (%s)\n",
                    cycles, mib(rss_.back()), mib(testing::anon_rss_bytes()), mib(testing::file_rss_bytes()),
                    directory_entries("/proc/self/task"), directory_entries("/proc/self/fd"), also.c_str(),
                    mib(heap.in_use), mib(heap.held), heap.arenas, load_average().c_str());
        std::fflush(stdout);
    }

    // "RSS at 0/100/... cycles: ... MiB", and one counter a mark.
    void summary(benchmark::State& state) const {
        std::printf("RSS at 0");
        for (std::size_t b = 1; b < rss_.size(); ++b) std::printf("/%zu", b * block_);
        std::printf(" cycles:");
        for (std::uint64_t r : rss_) std::printf(" %llu", mib(r));
        std::printf(" MiB  (%s)\n", load_average().c_str());
        for (std::size_t b = 0; b < rss_.size(); ++b)
            state.counters["rss_mib_" + std::to_string(b * block_)] = double(rss_[b] >> 20);
    }

    const std::vector<std::uint64_t>& rss() const { return rss_; }

private:
    static unsigned long long mib(std::uint64_t bytes) { return static_cast<unsigned long long>(bytes >> 20); }

    std::size_t block_;
    std::vector<std::uint64_t> rss_;
};

}  // namespace glimmerframe::bench
