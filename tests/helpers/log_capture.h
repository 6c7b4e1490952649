// Collects the library's log lines so tests can check what was logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace glimmerframe::testing {

// Installs (once per process) a sink that keeps every formatted log line;
// constructing a LogCapture forgets the lines collected so far.
class LogCapture {
public:
    LogCapture();
    std::vector<std::string> lines() const;
    // Lines that contain `text`.
    std::size_t count(std::string_view text) const;
    bool contains(std::string_view text) const { return count(text) > 0; }
};

}  // namespace glimmerframe::testing
