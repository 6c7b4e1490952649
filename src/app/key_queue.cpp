#include "app/key_queue.h"

#include <algorithm>

namespace glimmerframe {

std::vector<KeyEvent> KeyEventQueue::take_frame() {
    std::vector<KeyEvent> now;
    std::deque<KeyEvent> later;
    std::vector<int> changed;  // keys that went up or down in this frame
    std::vector<int> held;     // keys with an event moved to a later frame
    auto has = [](const std::vector<int>& keys, int key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
    for (const KeyEvent& e : events_) {
        const bool changes = !e.repeat && down_[e.key] != e.down;
        // Later events of a key wait behind its first postponed one, in order.
        if (has(held, e.key) || (changes && has(changed, e.key))) {
            if (!has(held, e.key)) held.push_back(e.key);
            later.push_back(e);
            continue;
        }
        if (changes) {
            changed.push_back(e.key);
            down_[e.key] = e.down;
        }
        now.push_back(e);
    }
    events_ = std::move(later);
    return now;
}

}  // namespace glimmerframe
