// Key events held between frames. ImGui 1.86 reads only whether a key is
// down when a frame starts, so a press and its release that arrive in the
// same wait would never be seen. The runner hands ImGui each key's events
// at most one state change a frame: a tap is down for one frame, up in the
// next. Events keep their order: once one waits, all later ones wait too.
// A modifier that changes after another key went down waits for the next
// frame, so that key is read with the modifiers it was pressed with.
#pragma once

#include <deque>
#include <map>
#include <vector>

namespace glimmerframe {

struct KeyEvent {
    int key = 0;
    bool down = false;
    bool repeat = false;  // an auto-repeat while held; changes no state
    int scancode = 0;
    int mods = 0;
};

class KeyEventQueue {
public:
    void push(const KeyEvent& event) { events_.push_back(event); }
    // The events for this frame, in order; the rest wait for later frames.
    std::vector<KeyEvent> take_frame();
    // Events are waiting: the next frame must not wait for input.
    bool pending() const { return !events_.empty(); }

private:
    std::deque<KeyEvent> events_;
    std::map<int, bool> down_;  // each key as last handed over
};

}  // namespace glimmerframe
