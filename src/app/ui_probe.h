// A record of what the helpers drew in the last frame, for tests: each
// widget's accessibility kind, label, value, rectangle and state. ImGui 1.86
// has no screen-reader output, so this is where those reports go.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "app/theme.h"

namespace glimmerframe {

enum class WidgetKind { Label, Button, CheckBox, RadioButton, Slider, Divider, Dot, Frame };

struct ProbedWidget {
    std::string helper;  // the helper that drew it, e.g. "chip"
    WidgetKind kind = WidgetKind::Label;
    std::string label;
    std::optional<double> value;
    std::optional<bool> selected;
    bool enabled = true;
    Rect rect;
    ImGuiID id = 0;
    std::string tooltip;
};

class UiProbe {
public:
    // Forgets the previous frame's widgets.
    void begin_frame() { widgets_.clear(); }
    void record(ProbedWidget widget) { widgets_.push_back(std::move(widget)); }

    const std::vector<ProbedWidget>& widgets() const { return widgets_; }
    // The nth widget (0-based) with this label, or null.
    const ProbedWidget* find(std::string_view label, int nth = 0) const;
    // Every widget drawn by one helper, in drawing order.
    std::vector<const ProbedWidget*> by_helper(std::string_view helper) const;

private:
    std::vector<ProbedWidget> widgets_;
};

// The probe the helpers feed; null (the default) records nothing.
void install_ui_probe(UiProbe* probe);
UiProbe* installed_ui_probe();
// Called by the helpers; no-op without a probe.
void probe_report(ProbedWidget widget);

}  // namespace glimmerframe
