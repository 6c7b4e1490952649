// Mean time per iteration of every benchmark run, kept for the summaries
// that print our figures beside their targets.
#pragma once

#include <dirent.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace glimmerframe::bench {

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds, cpu_seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                seconds[run.benchmark_name()] = run.real_accumulated_time / double(run.iterations);
                cpu_seconds[run.benchmark_name()] = run.cpu_accumulated_time / double(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Milliseconds of a run, or a negative value when it did not run.
    double ms(const std::string& name) const { return find(seconds, name); }
    // The same in CPU time of the benchmark's thread: on a busy machine it
    // shows what the work costs when it gets a core.
    double cpu_ms(const std::string& name) const { return find(cpu_seconds, name); }

private:
    static double find(const std::map<std::string, double>& m, const std::string& name) {
        auto it = m.find(name);
        return it == m.end() ? -1.0 : it->second * 1e3;
    }
};

// How many entries a folder holds (threads in /proc/self/task, descriptors
// in /proc/self/fd), without "." and "..".
inline int directory_entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n - 2;
}

// The machine's load averages, to print beside each figure.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return "load " + one + " " + five + " " + fifteen;
}

}  // namespace glimmerframe::bench
