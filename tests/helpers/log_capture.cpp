/*
 * Collects formatted log lines in memory so that tests can search them. One sink serves the whole
 * process, so creating a LogCapture also empties what an earlier one would report.
 */
#include "helpers/log_capture.h"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "base/logging.h"

namespace glimmerframe::testing {
namespace {

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    // base_sink calls this with mutex_ already held, so locking here would deadlock; snapshot()
    // and clear() take the same mutex themselves.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        lines_.emplace_back(buf.data(), buf.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

std::shared_ptr<LineSink> sink() {
    // The static initialiser registers the sink once, on first use; registering it again would
    // store each line twice.
    static std::shared_ptr<LineSink> s = [] {
        auto made = std::make_shared<LineSink>();
        logging::add_sink(made);
        return made;
    }();
    return s;
}

}  // namespace

LogCapture::LogCapture() { sink()->clear(); }

std::vector<std::string> LogCapture::lines() const { return sink()->snapshot(); }

// Counts matching lines, not occurrences: a line with the text twice adds one.
std::size_t LogCapture::count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace glimmerframe::testing
