#include "app/bars.h"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "app/app.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/widgets.h"
#include "records/folders.h"

namespace glimmerframe {
namespace {

constexpr float kStatusSpacing = 18;

const char* paused_text(const std::string& word) {
    if (word == "call") return "The phone is in a call, so its camera is paused";
    if (word == "inUse") return "Another app on the phone is using the camera";
    if (word == "background") return "Glimmer Frame isn't open on the phone's screen";
    if (word == "overheated") return "The phone paused its camera because it's too hot";
    return "The phone paused its camera";
}

}  // namespace

std::vector<StatusText> phone_status_texts(const PhoneStatus& phone) {
    std::vector<StatusText> out;
    std::vector<std::string> muted;
    if (phone.round_trip_ms) muted.push_back(fmt::format("Latency {:.0f} ms", *phone.round_trip_ms));
    if (phone.state && phone.state->battery)
        muted.push_back(fmt::format("Battery {:.0f}%{}", *phone.state->battery * 100.0,
                                    phone.state->charging ? " (charging)" : ""));
    if (phone.frames_dropped > 0) muted.push_back(fmt::format("{} frames skipped", phone.frames_dropped));
    if (!muted.empty()) out.push_back({fmt::format("{}", fmt::join(muted, " · ")), palette::text_muted, {}});
    if (phone.state) {
        const std::string& thermal = phone.state->thermal;
        if (thermal == "serious" || thermal == "critical")
            out.push_back({fmt::format("Phone is hot ({})", thermal),
                           thermal == "serious" ? palette::warn_amber : palette::error_red, {}});
        if (!phone.state->camera_paused.empty())
            out.push_back({paused_text(phone.state->camera_paused), palette::warn_amber, {}});
    }
    if (phone.skipped_recently)
        out.push_back({"This computer can't keep up with the video", palette::warn_amber,
                       "Frames are being skipped so the picture doesn't fall behind. Pick a lower resolution or "
                       "frame rate, or turn on \"Use the GPU to decode\" in Settings."});
    return out;
}

StatusText camera_status_text(const VirtualCameraStatus& status, const Settings& settings) {
    struct Visit {
        const Settings& s;
        StatusText operator()(const VirtualCameraStatus::Starting&) const {
            return {"Starting virtual camera…", palette::text_muted, {}};
        }
        StatusText operator()(const VirtualCameraStatus::Running&) const {
            return {fmt::format("Virtual camera ready · {} × {}", s.width, s.height), palette::ok_green, {}};
        }
        StatusText operator()(const VirtualCameraStatus::NotLoaded&) const {
            return {"Virtual camera not set up", palette::warn_amber, {}};
        }
        StatusText operator()(const VirtualCameraStatus::InUse&) const {
            return {"Virtual camera in use by another program", palette::warn_amber, {}};
        }
        StatusText operator()(const VirtualCameraStatus::Off&) const {
            return {"Virtual camera stopped", palette::text_muted, {}};
        }
    };
    return std::visit(Visit{settings}, status.value);
}

void top_bar_title(App& app, const EngineStatus& status) {
    RowScope row(Direction::LeftToRight, ImGui::GetContentRegionAvail().y);
    if (app.logo_texture && app.logo_texture->width > 0 && app.logo_texture->height > 0) {
        const float w = static_cast<float>(app.logo_texture->width);
        const float h = static_cast<float>(app.logo_texture->height);
        const float scale = std::min(28.0f / w, 28.0f / h);
        const Rect r = place(ImVec2(w * scale, h * scale));
        ImGui::GetWindowDrawList()->AddImage(app.logo_texture->id, r.min, r.max);
    }
    label("Glimmer Frame", Face::Semibold, 16, palette::text_light);
    RowScope buttons(Direction::RightToLeft);
    top_bar_buttons(app, status);
}

void top_bar_buttons(App& app, const EngineStatus& status) {
    if (icon_button(Icon::Gear, "Settings").clicked) {
        app.settings_draft = clone_settings(status.settings);
        app.autostart_on = autostart_enabled();
        app.settings_open = !app.settings_open;
    }
    if (secondary_button("Guide").clicked) {
        app.guide_page = 0;
        app.guide_open = true;
    }
}

void phone_status_line(const EngineStatus& status) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kStatusSpacing, ImGui::GetStyle().ItemSpacing.y));
    {
        RowScope row(Direction::LeftToRight, ImGui::GetContentRegionAvail().y);
        if (status.phone) {
            for (const auto& t : phone_status_texts(*status.phone)) {
                label(t.text, Face::Regular, kHelperTextSize, t.colour);
                if (!t.tooltip.empty() && ImGui::IsItemHovered()) hover_tooltip(t.tooltip);
            }
        }
        RowScope right(Direction::RightToLeft);
        virtual_camera_status_line(status);
    }
    ImGui::PopStyleVar();
}

void virtual_camera_status_line(const EngineStatus& status) {
    const StatusText t = camera_status_text(status.camera_status, status.settings);
    label_then_dot(t.colour, t.text);
}

void top_bar_panel(App& app, const EngineStatus& status) { top_bar_title(app, status); }

void status_bar_panel(App&, const EngineStatus& status) { phone_status_line(status); }

std::vector<SceneSlot> clone_scene_list(const std::vector<SceneSlot>& scenes) {
    std::vector<SceneSlot> out;
    out.reserve(scenes.size());
    for (const auto& slot : scenes) out.push_back(clone_scene_slot(slot));
    return out;
}

}  // namespace glimmerframe
