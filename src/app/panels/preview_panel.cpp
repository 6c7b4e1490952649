#include "app/panels/preview_panel.h"

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>

#include "app/app.h"
#include "app/fonts.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/panels/camera_controls.h"
#include "app/panels/overlays.h"
#include "app/panels/setup_notice.h"
#include "app/strip/strip_layout.h"
#include "app/ui_probe.h"

namespace glimmerframe {

namespace {

constexpr float kBoxRadius = 14;
constexpr float kNoticeMargin = 12;
constexpr float kChipSide = 40;  // a chip without its label
constexpr float kWaitingMargin = 8;  // kept between the waiting texts and the box's edges
constexpr Color32 kFrameFill = palette::window_fill;

void report_text(std::string_view helper, std::string_view text, const Rect& r) {
    probe_report(ProbedWidget{std::string(helper), WidgetKind::Label, std::string(text), {}, {}, true, r});
}

// A framed notice across the panel's width, 10 points of space after it;
// `body` gets the width its texts wrap at.
template <typename F>
void notice_frame(F&& body) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(start.x + kNoticeMargin, start.y + kNoticeMargin));
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w - 2 * kNoticeMargin);
    body(w - 2 * kNoticeMargin);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    const float bottom = ImGui::GetItemRectMax().y + kNoticeMargin;
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(start, ImVec2(start.x + w, bottom), col(kFrameFill), kBoxRadius);
    dl->AddRect(ImVec2(start.x + 0.5f, start.y + 0.5f), ImVec2(start.x + w - 0.5f, bottom - 0.5f),
                col(palette::warn_amber), kBoxRadius, 0, 1.0f);
    dl->ChannelsMerge();
    ImGui::SetCursorScreenPos(start);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::Dummy(ImVec2(w, bottom - start.y));
    ImGui::Dummy(ImVec2(w, 10));
    ImGui::PopStyleVar();
}

void camera_setup_notice(const std::string& text, App& app, float width) {
    wrapped_label("Other apps can't see your phone yet", Face::Semibold, kHelperTextSize, palette::warn_amber, width);
    wrapped_label(text, Face::Regular, kHelperTextSize, palette::text_muted, width);
    setup_instructions(app);
}

void camera_busy_notice(const std::string& text, float width) {
    wrapped_label("Another program is using your virtual camera", Face::Semibold, kHelperTextSize,
                  palette::warn_amber, width);
    wrapped_label(text, Face::Regular, kHelperTextSize, palette::text_muted, width);
}

void mic_blocked_notice(float width) {
    wrapped_label("The phone's microphone is blocked", Face::Semibold, kHelperTextSize, palette::warn_amber, width);
    wrapped_label("On the iPhone, open Settings › Apps › Glimmer Frame and turn on Microphone. Video works either way.",
                  Face::Regular, kHelperTextSize, palette::text_muted, width);
}

void notices(App& app, const EngineStatus& status) {
    if (const auto* n = std::get_if<VirtualCameraStatus::NotLoaded>(&status.camera_status.value))
        notice_frame([&](float width) { camera_setup_notice(n->reason, app, width); });
    else if (const auto* u = std::get_if<VirtualCameraStatus::InUse>(&status.camera_status.value))
        notice_frame([&](float width) { camera_busy_notice(u->text, width); });
    if (microphone_blocked(status)) notice_frame([](float width) { mic_blocked_notice(width); });
}

// Lines of `text` wrapped at `wrap`, left-aligned in a block centred on cx.
float centred_block(ImDrawList* dl, std::string_view text, float size, Color32 colour, float cx, float top,
                    float wrap) {
    ImFont* f = font(Face::Regular, size);
    const ImVec2 block = f->CalcTextSizeA(size, FLT_MAX, wrap, text.data(), text.data() + text.size());
    const ImVec2 at(std::floor(cx - block.x * 0.5f), top);
    dl->AddText(f, size, at, col(colour), text.data(), text.data() + text.size(), wrap);
    report_text("waiting_screen", text, Rect{at, ImVec2(at.x + block.x, at.y + block.y)});
    return top + block.y;
}

// `text` wrapped at `wrap` as ImGui wraps it, in at most `max_lines` lines
// (none when 0); the last one is cut and ended with "…" when text remains.
std::string lines_within(std::string_view text, float size, float wrap, int max_lines) {
    ImFont* f = font(Face::Regular, size);
    std::string out;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    for (int line = 0; at < end && line < max_lines; ++line) {
        const char* eol = f->CalcWordWrapPositionA(size / f->FontSize, at, end, wrap);
        if (eol == at) eol = at + 1;
        while (eol < end && (static_cast<unsigned char>(*eol) & 0xC0) == 0x80) ++eol;  // whole characters
        if (line > 0) out += '\n';
        if (line + 1 == max_lines && eol < end) {
            out += fitted_text(std::string(at, end), Face::Regular, size, wrap);
            break;
        }
        out.append(at, eol);
        at = eol;
        while (at < end && (*at == ' ' || *at == '\n')) ++at;
    }
    return out;
}

int line_count(std::string_view text, float size, float wrap) {
    return static_cast<int>(std::lround(
        font(Face::Regular, size)->CalcTextSizeA(size, FLT_MAX, wrap, text.data(), text.data() + text.size()).y / size));
}

void waiting_screen_in(ImDrawList* dl, const Rect& box, App& app, const EngineStatus& status) {
    const ImVec2 c = box.center();
    const float s = std::clamp(box.width() / 640.0f, 0.55f, 1.0f);
    const WaitingScreen screen = waiting_screen(status);
    const float wrap = std::min(std::max(box.width() - 40, 120.0f), box.width() - 2 * kWaitingMargin);
    const float title_size = 20 * std::max(s, 0.8f), subtitle_size = 14 * std::max(s, 0.85f);
    const int title_lines = line_count(screen.title, title_size, wrap);
    const int subtitle_lines = line_count(screen.subtitle, subtitle_size, wrap);
    const float dot_room = screen.pulse ? 22.0f : 0.0f;
    const float texts = title_lines * title_size + 8 + subtitle_lines * subtitle_size + dot_room;
    const float bottom = box.max.y - kWaitingMargin;

    // Where all of it does not fit under the logo, the logo gives way and
    // the texts are centred in the box; what still does not fit is cut.
    bool logo = app.logo_texture.has_value();
    float top = c.y + 24 * s;
    if (top + texts > bottom) {
        logo = false;
        top = std::max(box.min.y + kWaitingMargin, c.y - texts * 0.5f);
    }
    if (logo) {
        const float half = 42 * s;
        const ImVec2 lc(c.x, c.y - 46 * s);
        dl->AddImageRounded(app.logo_texture->id, ImVec2(lc.x - half, lc.y - half), ImVec2(lc.x + half, lc.y + half),
                            ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 20.0f);
    }
    const int title_room = static_cast<int>(std::floor((bottom - top) / title_size));
    const float title_bottom = centred_block(dl, lines_within(screen.title, title_size, wrap, title_room), title_size,
                                             palette::text_light, c.x, top, wrap);
    const float subtitle_top = title_bottom + 8;
    const bool dot = screen.pulse && subtitle_top + subtitle_lines * subtitle_size + dot_room <= bottom;
    const int subtitle_room = static_cast<int>(std::floor((bottom - (dot ? dot_room : 0) - subtitle_top) / subtitle_size));
    const std::string subtitle = lines_within(screen.subtitle, subtitle_size, wrap, subtitle_room);
    if (subtitle.empty()) return;
    const float subtitle_bottom =
        centred_block(dl, subtitle, subtitle_size, palette::text_muted, c.x, subtitle_top, wrap);
    if (dot) {
        const auto since = std::chrono::steady_clock::now() - app.started_at;
        dl->AddCircleFilled(ImVec2(c.x, subtitle_bottom + 18), 4.0f, pulse_colour(pulse_opacity(since)).u32());
    }
}

// The lens row: a child area under the picture box, from its left to its
// right edge, 48 high. Where the box is too narrow for the whole lens names
// beside the chips without their labels, the row grows to what they need,
// centred under the box and kept inside the panel; only a panel narrower
// than that shortens the names.
void lens_row_under(const Rect& box, const Rect& area, App& app, const EngineStatus& status) {
    const std::optional<LensRow> row = lens_row(status);
    if (!row) return;
    float names_width = 0;
    for (const std::string& name : row->names) names_width += text_size(name, Face::Semibold, 14).x + 28;
    const float chips = 1.0f + (row->light ? 1.0f : 0.0f) + (row->microphone ? 1.0f : 0.0f);
    const float needed = std::ceil(8 + names_width + chips * (kChipSide + ImGui::GetStyle().ItemSpacing.x)) + 1;
    float x0 = box.min.x, x1 = box.max.x;
    if (needed > box.width()) {
        const float width = std::min(needed, area.width());
        x0 = std::clamp(box.center().x - width * 0.5f, area.min.x, area.max.x - width);
        x1 = x0 + width;
    }
    // ImGui puts windows on whole points: the row starts at x0 rounded down
    // and ends at x1 rounded to the nearest point.
    const ImVec2 size(std::round(x1) - std::floor(x0), 48);
    ImGui::SetCursorScreenPos(ImVec2(x0, box.max.y + 12));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("##lens_row", size, false,
                      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    lens_picker(status.phone->capabilities.cameras, row->current, *status.phone->state, app, row->light,
                lens_labels_fit(x1 - x0, *row, names_width), row->microphone);
    ImGui::EndChild();
}

// The strip's frame at the bottom of the panel, the strip inside it.
void strip_frame(const Rect& area, App& app, const EngineStatus& status) {
    ImGui::SetCursorScreenPos(area.min);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, kFrameFill.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, palette::surface_line.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, kBoxRadius);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 14));
    ImGui::BeginChild("##strip", ImVec2(area.width(), area.height()), true,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_AlwaysUseWindowPadding);
    strip_panel(area, app, status);
    ImGui::EndChild();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
}

}  // namespace

void preview_panel(App& app, const EngineStatus& status) {
    notices(app, status);
    if (status.last_error) {
        wrapped_label(*status.last_error, Face::Regular, kHelperTextSize, palette::error_red, available_width());
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, ImGui::GetItemRectMax().y + 6));
    }

    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float w = std::max(avail.x, 1.0f), h = std::max(avail.y, 1.0f);

    const float lens = lens_room(status);
    const float p = std::max(h - lens - strip_room(w), 120.0f);
    const ResolvedFit fit = resolve_fit(app.preview_fit, status);
    const double a = output_aspect(status.settings);
    const bool fill = video_arrived(status) && fit == ResolvedFit::FitHeight;
    const Rect box = preview_box(origin, w, p, a, fill);
    const float strip_top = box.max.y + lens + 12;

    // The panel area: hover only, its painting clipped to it. Too low for the
    // picture's least height and the rooms below it, it runs past the
    // panel's bottom and the panel scrolls, so the strip stays whole.
    const float bottom = std::max(origin.y + h, strip_top + strip_room(w) - 12);
    const Rect area{origin, ImVec2(origin.x + w, bottom)};
    ImGui::Dummy(ImVec2(w, area.height()));

    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(area.min, area.max, true);
    dl->AddRectFilled(box.min, box.max, IM_COL32(0, 0, 0, 255), kBoxRadius);
    probe_report(ProbedWidget{"preview_box", WidgetKind::Frame, "", {}, {}, true, box});
    const bool picture = video_arrived(status) && app.preview_texture;
    if (picture) {
        const PictureRect pr =
            picture_rect(box, fill, a, status.phone ? stream_aspect(status.phone->stream_format) : std::nullopt);
        dl->AddImageRounded(app.preview_texture->id, pr.rect.min, pr.rect.max, pr.uv0, pr.uv1, IM_COL32_WHITE,
                            pr.rounding);
        probe_report(ProbedWidget{"preview_picture", WidgetKind::Frame, "video", {}, {}, true, pr.rect});
        preview_overlays(dl, box, fit, app, status);
    } else {
        waiting_screen_in(dl, box, app, status);
    }
    dl->AddRect(ImVec2(box.min.x + 0.5f, box.min.y + 0.5f), ImVec2(box.max.x - 0.5f, box.max.y - 0.5f),
                col(palette::surface_line), kBoxRadius, 0, 1.0f);
    dl->PopClipRect();

    if (lens > 0) lens_row_under(box, area, app, status);
    strip_frame(Rect{ImVec2(area.min.x, strip_top), area.max}, app, status);
}

}  // namespace glimmerframe
