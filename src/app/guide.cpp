/*
 * Draws the three-step first-run guide: a header, one page chosen by number, and a pager. It keeps
 * no page state of its own; clicks are reported through close and page_request, and the caller
 * passes the page to show in each frame. The pairing page may start a QR pairing in the engine and
 * marks this in the App, so that cancel_guide_pairing can later end that pairing but leave others
 * alone.
 */
#include "app/guide.h"

#include <algorithm>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "app/app.h"
#include "app/dialog_parts.h"
#include "app/layout.h"
#include "app/panels/phones_panel.h"
#include "app/panels/setup_notice.h"
#include "app/paint.h"
#include "app/qr_painter.h"
#include "app/ui_probe.h"
#include "app/widgets.h"
#include "engine/commands.h"
#include "engine/qr_pairing.h"

namespace glimmerframe {
namespace {

// Pages are counted from 0, so the last is 2; the clamp, the header, the dots and the pager all
// depend on this count.
constexpr std::uint64_t kPages = 3;
constexpr float kDownloadQrSide = 176;
constexpr Color32 kBoxFill{18, 18, 20};

void guide_title(std::string_view text) {
    label(text, Face::Regular, 24, palette::text_light);
    gap(4);
}

// Shows page 0 as "STEP 1 OF 3". Skipping sets the same flag as Done on the last page, so the
// caller sees no difference between them.
void guide_header(std::uint64_t page, bool& close) {
    RowScope row(Direction::LeftToRight);
    label(fmt::format("STEP {} OF {}", page + 1, kPages), Face::Regular, 11, palette::text_muted);
    RowScope right(Direction::RightToLeft);
    if (link_text("Skip guide", kHelperTextSize, palette::text_muted).clicked) close = true;
}

void get_app_page() {
    guide_title("Get the app on your phone");
    const std::string_view address = download_page_address();
    // The group makes the code and the text beside it one item, so what follows starts below the
    // taller of the two.
    ImGui::BeginGroup();
    pairing_qr_painter(address, kDownloadQrSide);
    const float spacing = ImGui::GetStyle().ItemSpacing.x + 8;
    ImGui::SameLine(0, spacing);
    // The column takes the width left over beside the code and is given the code's height, 176, to
    // centre its text in.
    centred_column("get_app_text", ImGui::GetContentRegionAvail().x, kDownloadQrSide, [&] {
        label("Scan this with your phone's camera.", Face::Regular, 16, palette::text_light);
        gap(4);
        label("Or open this address on your phone:", Face::Regular, kHelperTextSize, palette::text_muted);
        label(address_without_scheme(address), Face::Mono, 13, palette::accent);
        gap(10);
        wrapped_label("Free. No account, no watermark, no time limit.", Face::Regular, kHelperTextSize,
                      palette::text_muted, available_width());
    });
    ImGui::EndGroup();
}

// A connected phone takes precedence over any pairing state. Otherwise the page starts a QR
// pairing, shows the one under way, or shows a spinner for any other kind.
void pairing_page(App& app, const EngineStatus& status) {
    guide_title("Pair your phone");
    if (const auto name = connected_phone_name(status)) {
        // Runs in each frame while connected, but only the first call after the guide started a
        // pairing can cancel anything, because that call clears the flag.
        cancel_guide_pairing(app, status);
        framed_box("connected", BoxStyle{kBoxFill, palette::surface_line, 14, 14},
                   [&] { dot_then_label(palette::ok_green, fmt::format("Paired and connected to {}", *name)); });
        gap(8);
        wrapped_label("From now on it connects by itself whenever the app is open.", Face::Regular, 13,
                      palette::text_muted, available_width());
        return;
    }
    if (std::holds_alternative<PairingStatus::None>(status.pairing.value)) {
        // Shown from the next frame, when the status has the pairing.
        start_qr_pairing(app.engine_handle);
        // Set only here, where the guide itself asked for the pairing. A QR pairing that was
        // already running when the page opened does not set it, and so survives
        // cancel_guide_pairing.
        app.guide_started_pairing = true;
    } else if (const auto* qr = std::get_if<PairingStatus::Qr>(&status.pairing.value)) {
        qr_pairing_panel(app, status, qr->link, qr->remaining);
    } else {
        RowScope row(Direction::LeftToRight, 14);
        spinner(14);
        label("Pairing with a code…", Face::Regular, kHelperTextSize, palette::text_muted);
    }
    gap(8);
    wrapped_label("Both devices need to be on the same Wi-Fi. If your phone asks to find devices on your local "
                  "network, tap Allow.",
                  Face::Regular, 13, palette::text_muted, available_width());
}

// Turns the camera status into one line or one amber box. Only the not-loaded case adds setup
// steps; the final branch takes every state not tested above it and reports it as stopped.
void camera_state(App& app, const VirtualCameraStatus& camera) {
    const BoxStyle warn{kBoxFill, palette::warn_amber, 12, 14};
    if (std::holds_alternative<VirtualCameraStatus::Starting>(camera.value)) {
        RowScope row(Direction::LeftToRight, 14);
        spinner(14);
        label("Starting the virtual camera…", Face::Regular, kHelperTextSize, palette::text_muted);
    } else if (std::holds_alternative<VirtualCameraStatus::Running>(camera.value)) {
        dot_then_label(palette::ok_green, "The virtual camera is ready.");
    } else if (const auto* missing = std::get_if<VirtualCameraStatus::NotLoaded>(&camera.value)) {
        framed_box("camera_missing", warn, [&] {
            label("One thing to set up first", Face::Regular, kHelperTextSize, palette::warn_amber);
            wrapped_label(missing->reason, Face::Regular, 13, palette::text_muted, available_width());
            setup_instructions(app);
        });
    } else if (const auto* busy = std::get_if<VirtualCameraStatus::InUse>(&camera.value)) {
        framed_box("camera_busy", warn, [&] {
            label("Another program is using the virtual camera", Face::Regular, kHelperTextSize, palette::warn_amber);
            wrapped_label(busy->text, Face::Regular, 13, palette::text_muted, available_width());
        });
    } else {
        dot_then_label(palette::text_muted, "The virtual camera is stopped. Press Start virtual camera to turn it on.");
    }
}

void video_app_page(App& app, const EngineStatus& status) {
    guide_title("Pick it in your video app");
    wrapped_label("In Zoom, Meet, Teams, OBS or your browser, choose this as your camera:", Face::Regular, 15,
                  palette::text_light, available_width());
    gap(8);
    label("Glimmer Frame Camera", Face::Regular, 20, palette::accent);
    gap(10);
    camera_state(app, status.camera_status);
    gap(10);
    wrapped_label("Change lens, resolution and more any time from this window. Closing it keeps the camera "
                  "running in the tray.",
                  Face::Regular, 13, palette::text_muted, available_width());
}

void page_dots(std::uint64_t page) {
    for (std::uint64_t i = 0; i < kPages; ++i) {
        const bool current = i == page;
        // The current page's dot is a wider pill: on page 1 the widths are 8, 22 and 8.
        const Rect r = place(ImVec2(current ? 22.0f : 8.0f, 8.0f));
        const ImGuiID id = ImGui::GetCurrentWindow()->GetID(static_cast<int>(i));
        // Plain ItemAdd rather than add_control_item, so the dots do not become Tab stops. The id
        // comes from the loop index, which keeps the three apart within the window.
        ImGui::ItemAdd(ImRect(r.min, r.max), id);
        (void)ImGui::ItemHoverable(ImRect(r.min, r.max), id);  // hover only: dots take no clicks
        ImGui::GetWindowDrawList()->AddRectFilled(r.min, r.max, col(current ? palette::accent : palette::surface_line),
                                                  4.0f);
        probe_report(ProbedWidget{"page_dot", WidgetKind::Dot, fmt::format("page {}", i + 1), {}, current,
                                  !items_disabled(), r, id});
    }
}

// Writes its outputs only on a click; otherwise the caller's values stay as they were. On page 1,
// Next asks for 2 and Back for 0.
void guide_pager(std::uint64_t page, bool& close, std::optional<std::uint64_t>& page_request) {
    RowScope row(Direction::LeftToRight, 40);
    page_dots(page);
    RowScope right(Direction::RightToLeft);
    if (page >= kPages - 1) {
        if (primary_button("Done").clicked) close = true;
    } else if (primary_button("Next").clicked) {
        page_request = page + 1;
    }
    // The test for page 1 or later also keeps the unsigned subtraction from wrapping round at page
    // 0.
    if (page >= 1 && secondary_button("Back").clicked) page_request = page - 1;
}

}  // namespace

bool qr_pending(const EngineStatus& status) { return std::holds_alternative<PairingStatus::Qr>(status.pairing.value); }

// The exchange comes first, so the flag is cleared even when no QR pairing is pending, and a
// second call does nothing. A pairing that has moved on from the QR state is not cancelled.
void cancel_guide_pairing(App& app, const EngineStatus& status) {
    if (std::exchange(app.guide_started_pairing, false) && qr_pending(status)) cancel_pairing(*app.engine_handle.state);
}

std::string_view download_page_address() { return GLIMMERFRAME_DOWNLOAD_URL; }

std::string address_without_scheme(std::string_view address) {
    const auto at = address.find("://");
    return std::string(at == std::string_view::npos ? address : address.substr(at + 3));
}

void first_run_guide(std::uint64_t page, bool& close, App& app, const EngineStatus& status,
                     std::optional<std::uint64_t>& page_request) {
    // A page past the end shows the last one: 7 becomes 2, so the header says step 3, the pager
    // offers Done, and Back asks for 1.
    page = std::min(page, kPages - 1);
    guide_header(page, close);
    gap(6);
    switch (page) {
        case 0: get_app_page(); break;
        case 1: pairing_page(app, status); break;
        default: video_app_page(app, status); break;
    }
    gap(18);
    guide_pager(page, close, page_request);
}

}  // namespace glimmerframe
