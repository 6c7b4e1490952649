/*
 * Draws the contents of the pairing dialog: a QR square with instructions and a countdown beside
 * it, and below them a collapsible list of phones to pair by code. Both the square and the text
 * beside it test the same remaining time, so they turn to their expired forms in the same frame.
 * Nothing is stored here between frames; the status, link and remaining time come in from the
 * caller. Clicks go straight to the engine's commands for starting, connecting or cancelling.
 */
#include "app/pair_dialog.h"

#include <algorithm>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "app/dialog_parts.h"
#include "app/focus_order.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/qr_painter.h"
#include "app/ui_probe.h"
#include "app/widgets.h"
#include "engine/commands.h"
#include "engine/qr_pairing.h"
#include "link/session.h"

namespace glimmerframe {
namespace {

constexpr float kQrSide = 196;
constexpr float kInstructionsWidth = 250;
constexpr Color32 kExpiredFill{18, 18, 20};
constexpr const char* kFallbackHeader = "Can't scan? Pair with a code instead";

bool time_left(std::chrono::steady_clock::duration remaining) { return remaining > std::chrono::steady_clock::duration::zero(); }

// Takes the QR code's place once time has run out. It reserves the same kQrSide square that the QR
// painter is given, so the instructions beside it stay where they were. ItemAdd gets ID 0 because
// the square only takes up layout space and can't be clicked.
void expired_square() {
    const Rect r = place(ImVec2(kQrSide, kQrSide));
    ImGui::ItemAdd(ImRect(r.min, r.max), 0);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(r.min, r.max, col(kExpiredFill), 14.0f);
    // The half-pixel inset centres the one-pixel outline on pixel centres, which keeps it crisp
    // and inside the filled square.
    dl->AddRect(ImVec2(r.min.x + 0.5f, r.min.y + 0.5f), ImVec2(r.max.x - 0.5f, r.max.y - 0.5f),
                col(palette::surface_line), 14.0f, 0, 1.0f);
    const char* text = "Code expired";
    const ImVec2 ts = text_size(text, Face::Semibold, 14);
    const ImVec2 c = r.center();
    paint_text(dl, ImVec2(c.x - ts.x * 0.5f, c.y - ts.y * 0.5f), text, Face::Semibold, 14, palette::text_muted);
    probe_report(ProbedWidget{"expired_square", WidgetKind::Label, text, {}, {}, !items_disabled(), r});
}

void qr_instructions(App& app, std::chrono::steady_clock::duration remaining) {
    label("On your phone:", Face::Regular, 15, palette::text_light);
    gap(4);
    for (const char* step : {"1.  Open Glimmer Frame.", "2.  Tap Pair with a computer.", "3.  Point the camera at this code."})
        label(step, Face::Regular, kHelperTextSize, palette::text_light);
    gap(10);
    // Under a second still counts as time left, so 0.4 s shows "0:00" and the button appears only
    // when the duration reaches zero.
    if (time_left(remaining))
        label(fmt::format("This code works for {}.", remaining_time_text(remaining)), Face::Regular, 12,
              palette::text_muted);
    else if (primary_button("New code").clicked)
        start_qr_pairing(app.engine_handle);
    gap(4);
    wrapped_label("Pairing is once per phone. After that it connects by itself, and only paired phones can.",
                  Face::Regular, 12, palette::text_muted, available_width());
}

void code_fallback(App& app, const EngineStatus& status) {
    const std::vector<std::string> names = code_fallback_names(status);
    if (names.empty()) return;
    gap(12);
    ImGui::PushStyleColor(ImGuiCol_Text, palette::text_muted.vec4());
    // NoTreePushOnOpen means an open header pushes nothing, so there is no TreePop to match on
    // either path below.
    const bool open = ImGui::TreeNodeEx(kFallbackHeader, ImGuiTreeNodeFlags_NoTreePushOnOpen | ImGuiTreeNodeFlags_SpanAvailWidth);
    add_focus_stop();
    ImGui::PopStyleColor();
    probe_report(ProbedWidget{"collapsing_header", WidgetKind::Button, kFallbackHeader, {}, open, !items_disabled(),
                              Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}, ImGui::GetItemID()});
    if (!open) return;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The buttons share one label, so the row index keeps their IDs apart, even for two phones
        // with equal names.
        ImGui::PushID(static_cast<int>(i));
        RowScope row(Direction::LeftToRight, 40);
        dot_then_label(palette::text_muted, names[i]);
        RowScope right(Direction::RightToLeft);
        if (secondary_button("Pair with code").clicked)
            connect_to_phone(*app.engine_handle.state, *app.engine_handle.link, names[i]);
        ImGui::PopID();
    }
}

}  // namespace

std::string remaining_time_text(std::chrono::steady_clock::duration remaining) {
    // Negative durations are clamped to zero, so an expired link reads "0:00". With 125.9 s left
    // the cast drops the fraction to 125, which gives 125 / 60 = 2 and 125 % 60 = 5, or "2:05".
    const auto seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(remaining).count());
    return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

std::vector<std::string> code_fallback_names(const EngineStatus& status) {
    std::vector<std::string> names;
    for (const auto& phone : status.phones)
        if (phone.version == kProtocolVersion && !found_phone_is_paired(status.paired, phone)) names.push_back(phone.name);
    return names;
}

void qr_pairing_panel(App& app, const EngineStatus& status, const std::string& link,
                      std::chrono::steady_clock::duration remaining) {
    // The group makes the square and the instruction column one item, so whatever follows starts
    // below the taller of the two.
    ImGui::BeginGroup();
    if (time_left(remaining))
        pairing_qr_painter(link, kQrSide);
    else
        expired_square();
    ImGui::SameLine(0, ImGui::GetStyle().ItemSpacing.x + 10);
    centred_column("qr_instructions", kInstructionsWidth, kQrSide, [&] { qr_instructions(app, remaining); });
    ImGui::EndGroup();
    code_fallback(app, status);
}

void pair_dialog(App& app, const EngineStatus& status, const std::string& link,
                 std::chrono::steady_clock::duration remaining) {
    label("Pair a phone", Face::Regular, 24, palette::text_light);
    gap(10);
    qr_pairing_panel(app, status, link, remaining);
    gap(14);
    RowScope row(Direction::RightToLeft);
    if (secondary_button("Close").clicked) cancel_pairing(*app.engine_handle.state);
}

}  // namespace glimmerframe
