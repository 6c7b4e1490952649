// A slider's value while it is dragged, kept with the session it was made
// in: it belongs to that session alone.
#pragma once

#include <chrono>

namespace glimmerframe {

struct HeldValue {
    double value = 0;
    std::chrono::steady_clock::time_point session{};  // the session's start
    friend bool operator==(const HeldValue&, const HeldValue&) = default;
};

}  // namespace glimmerframe
