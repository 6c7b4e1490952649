#include "app/key_queue.h"

#include <algorithm>

namespace glimmerframe {

std::vector<KeyEvent> KeyEventQueue::take_frame() {
    std::vector<KeyEvent> now;
    std::vector<int> changed;  // keys that went up or down in this frame
    // The first second change of a key ends the frame: it and every later
    // event wait, whatever their key, so no two events trade places.
    std::size_t taken = 0;
    for (; taken < events_.size(); ++taken) {
        const KeyEvent& e = events_[taken];
        const bool changes = !e.repeat && down_[e.key] != e.down;
        if (changes && std::find(changed.begin(), changed.end(), e.key) != changed.end()) break;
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
