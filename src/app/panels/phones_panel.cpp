/*
 * Lists the phones found on the network, each with the one action that suits its state, and offers
 * QR pairing and a typed address below them. Each frame `phone_rows` builds the rows from the
 * status and `phone_row_action` picks each row's action, which decides both the dot's colour and
 * the control drawn. Clicks only send requests to the engine; their effect shows up when a later
 * status arrives. The typed address and its error live in `App`, so they last from frame to frame.
 */
#include "app/panels/phones_panel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "app/app.h"
#include "app/focus_order.h"
#include "app/layout.h"
#include "app/paint.h"
#include "app/ui_probe.h"
#include "app/widgets.h"
#include "engine/commands.h"
#include "engine/qr_pairing.h"
#include "link/address_text.h"
#include "link/session.h"

namespace glimmerframe {

namespace {

constexpr std::uint16_t kPhonePort = 7310;
constexpr float kRowHeight = 40;

// A fixed ASCII set: unlike `std::isspace` it ignores the locale and accepts negative `char`
// values, which UTF-8 bytes can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and must not outlive it; text of nothing but spaces
// gives an empty view.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// A turning arc, 14 points across.
void spinner(std::string_view probe_label) {
    const Rect r = place(ImVec2(14, 14));
    // Id 0 makes the spinner an item that can be neither focused nor clicked.
    ImGui::ItemAdd(ImRect(r.min, r.max), 0);
    // 6 radians a second is a turn in about 1.05 seconds. The remainder is taken in double so that
    // a long run time doesn't cost the float angle its precision.
    const float start = static_cast<float>(std::fmod(ImGui::GetTime() * 6.0, 2 * std::numbers::pi));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The arc covers 4.5 of the circle's 6.28 radians. Radius 6 plus half the 2-point stroke is 7,
    // which just fills the 14-point square.
    dl->PathArcTo(r.center(), 6.0f, start, start + 4.5f, 16);
    dl->PathStroke(col(palette::text_muted), 0, 2.0f);
    probe_report(ProbedWidget{"spinner", WidgetKind::Label, std::string(probe_label), {}, {}, true, r});
}

void muted_label_with_tooltip(std::string_view text, std::string_view tooltip) {
    label(text, Face::Regular, kHelperTextSize, palette::text_muted);
    // Asks about the last item, so nothing may be drawn between the label and this test.
    if (ImGui::IsItemHovered()) hover_tooltip(tooltip);
}

void wrapped_text(std::string_view text, float size, Color32 colour) {
    wrapped_label(text, Face::Regular, size, colour, available_width());
}

void searching_hint() {
    RowScope row(Direction::LeftToRight, kRowHeight);
    spinner("Looking for phones on your Wi-Fi…");
    label("Looking for phones on your Wi-Fi…", Face::Regular, kHelperTextSize, palette::text_muted);
}

// Draws the control for `action` and sends its request when clicked. The row is known to the
// engine by its name, not by its place in the list.
void phone_row_actions(App& app, const PhoneRow& row, PhoneRowAction action) {
    const EngineHandle& engine = app.engine_handle;
    switch (action) {
        case PhoneRowAction::Disconnect:
            if (secondary_button("Disconnect").clicked)
                post_engine_command(*engine.state, *engine.link, Target::disconnected());
            break;
        case PhoneRowAction::Spinner:
            spinner("Connecting");
            break;
        case PhoneRowAction::Connect:
            if (primary_button("Connect").clicked) {
                connect_to_phone(*engine.state, *engine.link, row.name);
                // The identifier from the engine's list as it is now, not this frame's copy.
                remember_last_phone(*engine.state, row.name, found_phone_id(*engine.state, row.name));
            }
            break;
        case PhoneRowAction::Pair: {
            const Response r = secondary_button("Pair");
            if (r.hovered) hover_tooltip("Pair by comparing a 6-digit code on both screens");
            // The same call as for a paired phone, but here the phone isn't stored as the last one
            // used; only Connect does that.
            if (r.clicked) connect_to_phone(*engine.state, *engine.link, row.name);
            break;
        }
        case PhoneRowAction::UpdateApp:
            muted_label_with_tooltip("Update the app",
                                     "This phone's Glimmer Frame app is too old to connect to this computer. Update "
                                     "it from the App Store or Play Store.");
            break;
    }
}

void phone_row(App& app, const EngineStatus& status, const PhoneRow& row) {
    const PhoneRowAction action = phone_row_action(row, status);
    const Color32 dot = action == PhoneRowAction::Disconnect ? palette::ok_green
                        : action == PhoneRowAction::Spinner  ? palette::warn_amber
                                                             : palette::surface_line;
    RowScope line(Direction::LeftToRight, kRowHeight);
    dot_then_label(dot, row.name);
    // Opened after the label, so the control is laid out from the right edge in the space left
    // over. It is destroyed before `line`, which keeps the two scopes properly nested.
    RowScope right(Direction::RightToLeft);
    phone_row_actions(app, row, action);
}

void address_row(App& app) {
    RowScope row(Direction::LeftToRight, kRowHeight);
    // The field edits `app.address_text` in place, and `connect_to_typed_address` reads the same
    // string.
    const Response field = text_field("##address", app.address_text, ImVec2(170, kRowHeight), "192.168.1.42");
    probe_report(ProbedWidget{"address_field", WidgetKind::Frame, "address", {}, {}, true, field.rect,
                              ImGui::GetItemID(), app.address_text});
    if (primary_button("Connect").clicked) connect_to_typed_address(app);
}

void connect_by_address_panel(App& app) {
    ImGui::PushStyleColor(ImGuiCol_Text, palette::text_muted.vec4());
    ImGui::PushStyleColor(ImGuiCol_Header, ImVec4(0, 0, 0, 0));
    const bool open = ImGui::CollapsingHeader("Connect by IP address");
    add_focus_stop();
    // Popped before the early return so that ImGui's style stack stays balanced when the header is
    // closed, and so that the contents don't take on the header's colours.
    ImGui::PopStyleColor(2);
    probe_report(ProbedWidget{"collapsing_header", WidgetKind::Button, "Connect by IP address", {}, open, true,
                              Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}, ImGui::GetItemID()});
    if (!open) return;
    wrapped_text("Use this if your network blocks automatic discovery. The phone shows its address in the app.", 12,
                 palette::text_muted);
    ImGui::PushID("connect_by_address");
    address_row(app);
    ImGui::PopID();
    // The message stays until a typed address is accepted, since only that clears it here.
    if (app.address_error) wrapped_text(*app.address_error, 12, palette::error_red);
}

}  // namespace

// None without a phone, before its hello has arrived, or when the hello has an empty name; the
// name comparisons below then match no row.
std::optional<std::string> connected_phone_name(const EngineStatus& status) {
    if (!status.phone || !status.phone->hello || status.phone->hello->name.empty()) return std::nullopt;
    return status.phone->hello->name;
}

std::vector<PhoneRow> phone_rows(const EngineStatus& status) {
    std::vector<PhoneRow> rows;
    for (const auto& p : status.phones) {
        // The version is checked first, so a paired phone with another protocol version still
        // becomes `NeedsUpdate`.
        PhoneRowState state = p.version != kProtocolVersion            ? PhoneRowState::NeedsUpdate
                              : found_phone_is_paired(status.paired, p) ? PhoneRowState::Paired
                                                                         : PhoneRowState::NotPaired;
        rows.push_back({p.name, state});
    }
    // A connected phone missing from the found ones, for instance one reached by its address, gets
    // a row at the end so that it can be disconnected. With A and B found and C connected there
    // are three rows; with A connected there are two.
    const auto connected = connected_phone_name(status);
    if (connected && std::none_of(rows.begin(), rows.end(), [&](const PhoneRow& r) { return r.name == *connected; }))
        rows.push_back({*connected, PhoneRowState::Paired});
    return rows;
}

// Being connected comes first, then connecting, then the row's own state, so even a row marked
// `NeedsUpdate` offers Disconnect while that phone is connected.
PhoneRowAction phone_row_action(const PhoneRow& row, const EngineStatus& status) {
    const auto connected = connected_phone_name(status);
    if (connected && *connected == row.name) return PhoneRowAction::Disconnect;
    if (status.connecting_to && *status.connecting_to == row.name) return PhoneRowAction::Spinner;
    switch (row.state) {
        case PhoneRowState::Paired: return PhoneRowAction::Connect;
        case PhoneRowState::NotPaired: return PhoneRowAction::Pair;
        // Leaves the switch for the return below it. There is no default, so compilers can warn
        // when a new state isn't handled.
        case PhoneRowState::NeedsUpdate: break;
    }
    return PhoneRowAction::UpdateApp;
}

// True only with phones listed, none connected, and a target that is unset or explicitly
// disconnected. While a connection is being tried the target is something else, so the label stays
// away; with an empty list the searching hint stands there instead.
bool shows_disconnected(const EngineStatus& status) {
    const bool disconnected = !status.target || std::holds_alternative<Target::Disconnected>(status.target->value);
    return !status.phones.empty() && !status.phone && disconnected;
}

// Trimming lets an address pasted with a space or line break around it be read.
Result<SocketAddress> read_typed_address(std::string_view input) {
    return parse_address_text(trimmed(input), kPhonePort);
}

void connect_to_typed_address(App& app) {
    auto address = read_typed_address(app.address_text);
    // On a failed parse no command is posted, so the engine's target stays as it was and only the
    // error text changes.
    if (!address.ok()) {
        app.address_error = address.error().to_string();
        return;
    }
    post_engine_command(*app.engine_handle.state, *app.engine_handle.link, Target::address(*address));
    app.address_error.reset();
}

void phones_panel(App& app, const EngineStatus& status) {
    section_caption("Phones");
    const auto rows = phone_rows(status);
    if (rows.empty()) {
        searching_hint();
    } else {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // The buttons of different rows share labels such as "Connect"; the index keeps their
            // ImGui ids apart, even for two phones of the same name.
            ImGui::PushID(static_cast<int>(i));
            phone_row(app, status, rows[i]);
            ImGui::PopID();
        }
    }
    ImGui::Dummy(ImVec2(0, 4));
    if (primary_button("Pair a phone").clicked) start_qr_pairing(app.engine_handle);
    if (shows_disconnected(status)) label("Disconnected", Face::Regular, kHelperTextSize, palette::text_muted);
    ImGui::Dummy(ImVec2(0, 4));
    divider();
    ImGui::Dummy(ImVec2(0, 2));
    connect_by_address_panel(app);
}

}  // namespace glimmerframe
