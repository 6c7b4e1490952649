/*
 * Shows and hides the window by one of two routes. set_window_visible tries hyprctl when the
 * handle was made under Hyprland, and sends window commands through the context otherwise or when
 * the move is not confirmed. The shared visible flag records the last request and is what
 * toggle_window inverts. A hyprctl call runs a program and judges its output, so the calling
 * thread waits for it.
 */
#include "app/window_handle.h"

#include <cstdlib>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "base/process.h"

namespace glimmerframe {
namespace {

std::string move_expression(const std::string& workspace) {
    return "hl.dsp.window.move({ workspace = \"" + workspace + "\", follow = false, window = \"class:" + kAppId +
           "\" })";
}

std::string focus_expression() { return std::string("hl.dsp.focus({ window = \"class:") + kAppId + "\" })"; }

// g_utf8_make_valid returns a new buffer, which is copied and then freed. Trimming lets a reply of
// "ok" and a newline equal "ok".
std::string trimmed_utf8(const std::string& bytes) {
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string text(valid);
    g_free(valid);
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(first, last - first + 1);
}

}  // namespace

bool hyprland_present() { return std::getenv("HYPRLAND_INSTANCE_SIGNATURE") != nullptr; }

WindowHandle make_window_handle(std::shared_ptr<GuiContext> context) {
    return WindowHandle{std::move(context), std::make_shared<std::atomic<bool>>(true), hyprland_present()};
}

void set_window_visible(const WindowHandle& handle, bool visible) {
    if (!visible) {
        if (!handle.on_hyprland || !hypr_move_window(kHiddenWorkspace, false)) handle.context->send(WindowCommand::Hide);
        handle.visible->store(false);
        return;
    }
    bool moved = false;
    // The workspace is looked up at each showing, so the window comes to the one active now and
    // not the one it left.
    if (handle.on_hyprland) moved = hypr_move_window(hypr_active_workspace().value_or(kFallbackWorkspace), true);
    if (!moved) {
        handle.context->send(WindowCommand::Show);
        handle.context->send(WindowCommand::Unminimize);
        handle.context->send(WindowCommand::Focus);
    }
    handle.visible->store(true);
    handle.context->request_repaint();
}

void toggle_window(const WindowHandle& handle) { set_window_visible(handle, !handle.visible->load()); }

bool hypr_move_window(const std::string& workspace, bool showing) {
    // The expression form goes first, the classic dispatcher only after it fails. Hiding ends
    // there. Showing goes on to focus, whose failure does not change the result, since the move
    // was confirmed.
    if (!run_hyprctl({"dispatch", move_expression(workspace)})) {
        const bool classic = run_hyprctl({"dispatch", showing ? "movetoworkspace" : "movetoworkspacesilent",
                                          workspace + ",class:" + kAppId});
        if (!showing || !classic) return classic;
    } else if (!showing) {
        return true;
    }
    if (!run_hyprctl({"dispatch", focus_expression()})) (void)run_hyprctl({"dispatch", "focuswindow", std::string("class:") + kAppId});
    return true;
}

bool run_hyprctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"hyprctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run_program(argv);
    return out.ok() && out->exit_status == 0 && trimmed_utf8(out->out) == "ok";
}

std::optional<std::string> hypr_active_workspace() {
    auto out = run_program({"hyprctl", "activeworkspace", "-j"});
    if (!out.ok()) return std::nullopt;
    return active_workspace_id(out->out);
}

std::optional<std::string> active_workspace_id(std::string_view json_text) {
    // With exceptions turned off, malformed text gives a discarded value, which the next line
    // rejects.
    const auto value = nlohmann::json::parse(json_text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto id = value.find("id");
    if (id == value.end()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, and is_number_integer accepts those
    // too, so this test comes first: 3 gives "3", -98 passes on to the signed case, and 2^63 is
    // refused.
    if (id->is_number_unsigned()) {
        const auto n = id->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return std::to_string(n);
    }
    if (id->is_number_integer()) return std::to_string(id->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace glimmerframe
