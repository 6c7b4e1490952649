/*
 * Passes each drawn widget's record to the one installed probe and answers lookups over what was
 * recorded since the last begin_frame.
 */
#include "app/ui_probe.h"

namespace glimmerframe {

namespace {
UiProbe* g_probe = nullptr;  // GUI thread only
}

const ProbedWidget* UiProbe::find(std::string_view label, int nth) const {
    for (const auto& w : widgets_) {
        // nth drops only on a matching label, so nth 1 skips the first match and returns the
        // second.
        if (w.label == label && nth-- == 0) return &w;
    }
    return nullptr;
}

std::vector<const ProbedWidget*> UiProbe::by_helper(std::string_view helper) const {
    std::vector<const ProbedWidget*> out;
    for (const auto& w : widgets_) {
        if (w.helper == helper) out.push_back(&w);
    }
    return out;
}

void install_ui_probe(UiProbe* probe) { g_probe = probe; }
UiProbe* installed_ui_probe() { return g_probe; }

void probe_report(ProbedWidget widget) {
    if (g_probe) g_probe->record(std::move(widget));
}

}  // namespace glimmerframe
