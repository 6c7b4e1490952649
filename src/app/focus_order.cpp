#include "app/focus_order.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace glimmerframe {
namespace {

struct Stop {
    ImGuiID id = 0;
    ImGuiWindow* window = nullptr;
    ImRect rect;
    ImGuiNavLayer layer = ImGuiNavLayer_Main;
    ImGuiID scope = 0;
    bool inputable = false;  // a text field: focusing it starts editing
};

// What the window code said about a root window in this frame.
struct Role {
    ImGuiID group = 0;  // 0: a cycle of its own
    ImGuiID anchor = 0;
    bool holds = false;
};

struct Registry {
    ImGuiContext* context = nullptr;
    int frame = -1;
    std::vector<Stop> stops;  // in drawing order
    std::map<ImGuiWindow*, Role> roles;
    // A following window's anchor, kept after the window closes so the focus
    // it held goes on from its button.
    std::map<ImGuiID, ImGuiID> anchors;
    // The last control the user put the focus on: by Tab, the arrows, a
    // click or an activation. A window that opens puts it on its first
    // control unasked (ImGui's nav init); Tab starts from there only while
    // the keyboard is in use.
    ImGuiID user_focus = 0;
};

Registry g_registry;  // GUI thread only

// This frame's registry of the current context.
Registry& registry() {
    ImGuiContext* context = GImGui;
    if (g_registry.context != context) {
        g_registry = Registry{};
        g_registry.context = context;
    }
    if (g_registry.frame != context->FrameCount) {
        g_registry.frame = context->FrameCount;
        g_registry.stops.clear();
        g_registry.roles.clear();
    }
    return g_registry;
}

// One thing placed in a window: a stop, or a child area holding stops.
struct Entry {
    ImRect rect;
    const Stop* stop = nullptr;
    ImGuiWindow* child = nullptr;
};

// Rows top to bottom, each left to right. A row takes what starts above
// the middle of everything already in it.
void sort_reading_order(std::vector<Entry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.rect.Min.y != b.rect.Min.y ? a.rect.Min.y < b.rect.Min.y : a.rect.Min.x < b.rect.Min.x;
    });
    for (std::size_t i = 0; i < entries.size();) {
        float limit = entries[i].rect.GetCenter().y;
        std::size_t end = i + 1;
        for (; end < entries.size() && entries[end].rect.Min.y < limit; ++end)
            limit = std::min(limit, entries[end].rect.GetCenter().y);
        std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(i),
                         entries.begin() + static_cast<std::ptrdiff_t>(end),
                         [](const Entry& a, const Entry& b) { return a.rect.Min.x < b.rect.Min.x; });
        i = end;
    }
}

class Order {
public:
    explicit Order(const Registry& r) : registry_(r) {
        for (const Stop& s : r.stops) {
            roots_.insert(s.window->RootWindow);
            for (ImGuiWindow* w = s.window; w != w->RootWindow; w = w->ParentWindow) children_[w->ParentWindow].insert(w);
        }
    }

    const std::set<ImGuiWindow*>& roots() const { return roots_; }

    const Stop* find(ImGuiID id) const {
        for (const Stop& s : registry_.stops)
            if (s.id == id) return &s;
        return nullptr;
    }

    // The root a following window comes after, when its anchor was drawn.
    ImGuiWindow* anchor_root(ImGuiWindow* root) const {
        const Stop* anchor = find(role(root).anchor);
        return anchor && anchor->window->RootWindow != root ? anchor->window->RootWindow : nullptr;
    }

    // The cycle a root window belongs to.
    ImGuiID group(ImGuiWindow* root) const {
        for (int depth = 0; depth < 8; ++depth) {
            ImGuiWindow* before = anchor_root(root);
            if (!before) break;
            root = before;
        }
        const ImGuiID g = role(root).group;
        return g != 0 ? g : root->ID;
    }

    // Every stop of one cycle in reading order.
    std::vector<const Stop*> stops_of(ImGuiID group_id) const {
        std::vector<Entry> panels;
        std::vector<ImGuiWindow*> followers;
        for (ImGuiWindow* root : roots_) {
            if (group(root) != group_id) continue;
            if (anchor_root(root))
                followers.push_back(root);
            else
                panels.push_back(Entry{root->Rect(), nullptr, root});
        }
        sort_reading_order(panels);
        std::vector<const Stop*> out;
        for (const Entry& p : panels) append(p.child, out);
        // Drawing order puts a window after the one that opened it.
        std::sort(followers.begin(), followers.end(), [](ImGuiWindow* a, ImGuiWindow* b) { return a->BeginOrderWithinContext < b->BeginOrderWithinContext; });
        for (ImGuiWindow* f : followers) {
            std::vector<const Stop*> inside;
            append(f, inside);
            const ImGuiID anchor = role(f).anchor;
            auto at = std::find_if(out.begin(), out.end(), [&](const Stop* s) { return s->id == anchor; });
            out.insert(at == out.end() ? at : at + 1, inside.begin(), inside.end());
        }
        return out;
    }

private:
    Role role(ImGuiWindow* root) const {
        auto it = registry_.roles.find(root);
        return it == registry_.roles.end() ? Role{} : it->second;
    }

    // A window's stops and its child areas' in reading order; a child area
    // is one block at its place, whatever it holds below its fold.
    void append(ImGuiWindow* window, std::vector<const Stop*>& out) const {
        std::vector<Entry> entries;
        for (const Stop& s : registry_.stops)
            if (s.window == window) entries.push_back(Entry{s.rect, &s, nullptr});
        if (auto it = children_.find(window); it != children_.end())
            for (ImGuiWindow* child : it->second) entries.push_back(Entry{child->Rect(), nullptr, child});
        sort_reading_order(entries);
        for (const Entry& e : entries) {
            if (e.stop)
                out.push_back(e.stop);
            else
                append(e.child, out);
        }
    }

    const Registry& registry_;
    std::set<ImGuiWindow*> roots_;
    std::map<ImGuiWindow*, std::set<ImGuiWindow*>> children_;
};

int display_rank(const ImGuiWindow* window) {
    const ImGuiContext& g = *GImGui;
    for (int i = g.Windows.Size - 1; i >= 0; --i)
        if (g.Windows[i] == window) return i;
    return -1;
}

// The cycle Tab moves in, and the stop it moves from (none: from the start).
struct Place {
    ImGuiID group = 0;
    ImGuiID from = 0;
};

std::optional<Place> current_place(const Order& order, const Registry& registry) {
    const ImGuiContext& g = *GImGui;
    // A window that holds the focus: the frontmost.
    ImGuiWindow* holder = nullptr;
    for (ImGuiWindow* root : order.roots()) {
        auto it = registry.roles.find(root);
        if (it != registry.roles.end() && it->second.holds && (!holder || display_rank(root) > display_rank(holder)))
            holder = root;
    }
    const bool chosen = g.NavId == registry.user_focus || !g.NavDisableHighlight;
    const Stop* focused = g.NavId != 0 && chosen ? order.find(g.NavId) : nullptr;
    if (holder) {
        const ImGuiID group = order.group(holder);
        return Place{group, focused && order.group(focused->window->RootWindow) == group ? focused->id : 0};
    }
    if (focused) return Place{order.group(focused->window->RootWindow), focused->id};
    if (ImGuiWindow* nav = g.NavWindow ? g.NavWindow->RootWindow : nullptr) {
        if (order.roots().count(nav)) return Place{order.group(nav), 0};
        // A closed drop-down: on from its button.
        if (auto it = registry.anchors.find(nav->ID); it != registry.anchors.end())
            if (const Stop* anchor = order.find(it->second))
                return Place{order.group(anchor->window->RootWindow), anchor->id};
    }
    for (int i = g.WindowsFocusOrder.Size - 1; i >= 0; --i)
        if (order.roots().count(g.WindowsFocusOrder[i])) return Place{order.group(g.WindowsFocusOrder[i]), 0};
    return std::nullopt;
}

void focus(Registry& r, const Stop& s) {
    ImGuiContext& g = *GImGui;
    r.user_focus = s.id;
    if (g.ActiveId != 0 && g.ActiveId != s.id) ImGui::ClearActiveID();  // a text field being edited lets go
    ImGui::FocusWindow(s.window);
    ImGui::SetNavID(s.id, s.layer, s.scope, ImGui::WindowRectAbsToRel(s.window, s.rect));
    g.NavIdIsAlive = true;  // drawn in this frame: the ring shows at once
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = g.NavMousePosDirty = true;
    ImGui::ScrollToRectEx(s.window, s.rect, ImGuiScrollFlags_KeepVisibleEdgeY);
    if (s.inputable) {
        // As ImGui's own tabbing does: the field takes typing.
        g.NavNextActivateId = s.id;
        g.NavNextActivateFlags = ImGuiActivateFlags_PreferInput | ImGuiActivateFlags_TryToPreserveState;
    }
}

}  // namespace

bool add_control_item(const ImRect& bb, ImGuiID id, ImGuiItemFlags flags) {
    const bool shown = ImGui::ItemAdd(bb, id, nullptr, flags);
    add_focus_stop();
    return shown;
}

void add_focus_stop() {
    const ImGuiContext& g = *GImGui;
    const ImGuiLastItemData& item = g.LastItemData;
    constexpr ImGuiItemFlags kNoStop = ImGuiItemFlags_Disabled | ImGuiItemFlags_NoNav | ImGuiItemFlags_NoTabStop;
    if (item.ID == 0 || (item.InFlags & kNoStop) != 0) return;
    ImGuiWindow* window = g.CurrentWindow;
    registry().stops.push_back(Stop{item.ID, window, item.NavRect, window->DC.NavLayerCurrent,
                                    window->DC.NavFocusScopeIdCurrent,
                                    (item.InFlags & ImGuiItemFlags_Inputable) != 0});
}

void join_focus_group(std::string_view group) {
    registry().roles[GImGui->CurrentWindow->RootWindow].group = ImHashData(group.data(), group.size());
}

void follow_focus_stop(ImGuiID anchor) {
    ImGuiWindow* root = GImGui->CurrentWindow->RootWindow;
    Registry& r = registry();
    r.roles[root].anchor = anchor;
    r.anchors[root->ID] = anchor;
}

void hold_focus_inside() { registry().roles[GImGui->CurrentWindow->RootWindow].holds = true; }

void move_focus_by_tab() {
    const ImGuiContext& g = *GImGui;
    Registry& r = registry();
    if (g.NavId != 0 && (g.ActiveId == g.NavId || g.NavJustMovedToId == g.NavId)) r.user_focus = g.NavId;
    const ImGuiIO& io = g.IO;
    if (io.KeyCtrl || io.KeyAlt || !ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab), true)) return;
    if (r.stops.empty()) return;
    const Order order(r);
    const std::optional<Place> place = current_place(order, r);
    if (!place) return;
    const std::vector<const Stop*> cycle = order.stops_of(place->group);
    if (cycle.empty()) return;
    const auto n = static_cast<std::ptrdiff_t>(cycle.size());
    auto at = std::find_if(cycle.begin(), cycle.end(), [&](const Stop* s) { return s->id == place->from; });
    std::ptrdiff_t next = 0;
    if (at == cycle.end())
        next = io.KeyShift ? n - 1 : 0;
    else
        next = ((at - cycle.begin()) + (io.KeyShift ? n - 1 : 1)) % n;
    focus(r, *cycle[static_cast<std::size_t>(next)]);
}

}  // namespace glimmerframe
