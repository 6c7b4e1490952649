#include "app/key_queue.h"

#include <algorithm>

#include <GLFW/glfw3.h>

namespace glimmerframe {

namespace {

bool is_modifier(int key) { return key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER; }

}  // namespace

std::vector<KeyEvent> KeyEventQueue::take_frame() {
    std::vector<KeyEvent> now;
    std::vector<int> changed;  // keys that went up or down in this frame
    // The first second change of a key ends the frame: it and every later
    // event wait, whatever their key, so no two events trade places. So
    // does a modifier's change after another key went down: the toolkit
    // reads the modifiers once a frame, and would apply the change to that
    // press too.
    std::size_t taken = 0;
    bool pressed = false;  // a key other than a modifier went down in this frame
    for (; taken < events_.size(); ++taken) {
        const KeyEvent& e = events_[taken];
        const bool changes = !e.repeat && down_[e.key] != e.down;
        if (changes && std::find(changed.begin(), changed.end(), e.key) != changed.end()) break;
        if (changes && pressed && is_modifier(e.key)) break;
        if (changes && e.down && !is_modifier(e.key)) pressed = true;
        if (changes) {
            changed.push_back(e.key);
            down_[e.key] = e.down;
        }
        now.push_back(e);
    }
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(taken));
    return now;
}

}  // namespace glimmerframe
