// The per-frame update, in its fixed order.
#include <imgui_internal.h>

#include "app/app.h"
#include "app/bars.h"
#include "app/focus_order.h"
#include "app/focus_ring.h"
#include "app/fonts.h"
#include "app/modal.h"
#include "app/shadow.h"
#include "app/ui_probe.h"
#include "base/panic.h"
#include "engine/commands.h"

namespace glimmerframe {
namespace {

// The fixed bars and side panel take their share first and the central panel gets the rest: a 1280
// by 720 display leaves a middle band 630 high, split into 920 for the centre and 360 for the
// side.
constexpr float kTopBarHeight = 56;
constexpr float kStatusBarHeight = 34;
constexpr float kSidePanelWidth = 360;
constexpr Color32 kBarFill{18, 18, 20};
// NoDecoration includes NoScrollbar, which is why panel() takes that bit out again for a frame
// that scrolls.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

struct PanelFrame {
    Color32 fill;
    bool line = false;
    ImVec2 padding;
    bool scrolls = false;  // shows a scroll bar when its content is taller than it
};

// A fixed panel; `body` draws inside it.
template <typename F>
void panel(const char* id, ImVec2 pos, ImVec2 size, const PanelFrame& frame, F&& body) {
    // Position and size apply to the next Begin only, so nothing that begins another window may
    // come between.
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, frame.fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, palette::surface_line.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, frame.line ? 1.0f : 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, frame.padding);
    ImGui::Begin(id, nullptr, frame.scrolls ? kPanelFlags & ~ImGuiWindowFlags_NoScrollbar : kPanelFlags);
    join_focus_group("window");  // the fixed panels are one cycle
    // Begin has already used these values. Popping them before the body keeps the panel's border,
    // rounding and padding from leaking into windows or children the body opens.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    body();
    ImGui::End();
}

// A floating window with the dialog frame and a semibold title.
template <typename F>
bool framed_window(const char* title, ImVec2 default_size, bool& open, F&& body) {
    // The default size counts only the first time, and a height of 0 lets ImGui fit the content.
    // The limit below follows the display: 720 high allows 640, while 250 high still allows 200.
    ImGui::SetNextWindowSize(default_size, ImGuiCond_FirstUseEver);
    // A height fitted to a long body still stays on the screen; the body scrolls.
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0),
                                        ImVec2(FLT_MAX, std::max(ImGui::GetIO().DisplaySize.y - 80.0f, 200.0f)));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette::window_fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, palette::surface_line.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14.0f);
    // The title takes the font in force at Begin. Fonts are pushed and popped
    // on the window current at the time (their texture goes on its draw
    // list), so the body's font is pushed inside and the title's outside.
    ImGui::PushFont(font(Face::Semibold, 14));
    // Begin returns false when there is nothing to draw. The body is then skipped, but End and the
    // font pops must still run. The close button clears `open`.
    const bool shown = ImGui::Begin(title, &open, ImGuiWindowFlags_NoCollapse);
    ImGui::PushFont(ImGui::GetDefaultFont());
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    if (shown) body();
    // Read before End, while this window is still the current one.
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    probe_report(ProbedWidget{"window", WidgetKind::Frame, title, {}, {}, true,
                              Rect{pos, ImVec2(pos.x + size.x, pos.y + size.y)}});
    ImGui::PopFont();
    ImGui::End();
    ImGui::PopFont();
    cast_shadow(title, kWindowShadow);
    return shown;
}

void upload_preview(App& app, GuiContext& context) {
    std::shared_ptr<const PreviewFrame> frame = app.engine_handle.preview->latest_preview();
    // An empty last_preview_seq equals no number, so the first frame is uploaded; after that a
    // frame with the same seq is skipped and the texture stays as it is.
    if (!frame || app.last_preview_seq == frame->seq) return;
    app.last_preview_seq = frame->seq;
    // The width is widened to 64 bits before multiplying, so a large picture cannot overflow the
    // product. For example, 1920 by 1080 needs 8,294,400 bytes.
    GF_INVARIANT(frame->bytes.size() == std::uint64_t{frame->width} * frame->height * 4,
                 "a preview picture's size does not match its bytes");
    // Uploaded from the frame's own bytes; `frame` keeps them alive until the driver has them.
    const RgbaView image{frame->width, frame->height, frame->bytes};
    if (!app.preview_texture)
        app.preview_texture = context.load_texture("video", image);
    else
        context.replace_texture(*app.preview_texture, image);
}

void update_focus_ring(App& app) {
    const ImGuiIO& io = ImGui::GetIO();
    // Key repeat is off here. The clicks are looked at afterwards, so a click in the same frame as
    // Tab leaves the ring off.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab), false)) app.focus_ring = true;
    for (bool clicked : io.MouseClicked)
        if (clicked) app.focus_ring = false;
}

void layout_panels(App& app, const EngineStatus& status) {
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    const PanelFrame bar{kBarFill, true, ImVec2(16, 0)};
    panel("##top_bar", ImVec2(0, 0), ImVec2(d.x, kTopBarHeight), bar, [&] { top_bar_panel(app, status); });
    panel("##status_bar", ImVec2(0, d.y - kStatusBarHeight), ImVec2(d.x, kStatusBarHeight), bar,
          [&] { status_bar_panel(app, status); });
    // Clamped because a window less than 90 high has no room between the bars, and a negative size
    // must not reach ImGui.
    const float middle = std::max(d.y - kTopBarHeight - kStatusBarHeight, 0.0f);
    // Margins 0 on the left and 16 elsewhere: the content is a child 16 short of the right edge.
    panel("##side_panel", ImVec2(d.x - kSidePanelWidth, kTopBarHeight), ImVec2(kSidePanelWidth, middle),
          {palette::panel_fill, false, ImVec2(0, 16)}, [&] {
              ImGui::BeginChild("##side_content", ImVec2(kSidePanelWidth - 16, 0), false, ImGuiWindowFlags_NoBackground);
              side_panel(app, status);
              ImGui::EndChild();
          });
}

void apply_pending_effects(App& app) {
    // Read and cleared in one step, so the flag holds for one frame and must be set again by the
    // next drawing of the looks. With the looks not shown, pending effects are saved even while a
    // mouse button is down.
    const bool shown = std::exchange(app.look_previews.looks_panel_shown, false);
    if (!app.look_previews.pending_effects) return;
    // The pending effects stay where they are, so dragging a slider over many frames ends in one
    // save after the button is released.
    if (shown && ImGui::IsAnyMouseDown()) return;  // still dragging
    Effects effects = std::move(*app.look_previews.pending_effects);
    // Moving the value out leaves the optional engaged, so without this reset the next frame would
    // save a moved-from Effects.
    app.look_previews.pending_effects.reset();
    report_settings_save(app, set_effects(*app.engine_handle.state, *app.engine_handle.effects, std::move(effects), true));
}

void settings_window(App& app, const EngineStatus& status) {
    // Starts true on each frame and turns false only through the close button. Both results are
    // acted on after the window has ended.
    bool open = true;
    bool apply = false;
    framed_window("Settings", ImVec2(400, 0), open, [&] { settings_window_body(app, status, apply); });
    if (apply) {
        // Only turning auto-connect on asks for a search, and never by ending a live session.
        const bool switched_on = app.settings_draft.auto_connect && !status.settings.auto_connect;
        // Saves the whole draft. The search below depends on the switch alone, not on whether this
        // save succeeded.
        report_settings_save(app, apply_settings(app.engine_handle, app.settings_draft));
        if (switched_on) search_if_disconnected(*app.engine_handle.state);
    }
    if (!open) app.settings_open = false;
}

void licenses_window(App& app) {
    bool open = true;
    framed_window("Open-source licenses", ImVec2(620, 520), open, [] { licenses_body(); });
    if (!open) app.licenses_open = false;
}

// The frame of the guide and the pairing dialogs, around content this wide.
DialogFrame pairing_frame(float content_width) {
    return DialogFrame{palette::window_fill, palette::surface_line, 26, 20, content_width};
}

void guide(App& app, const EngineStatus& status, bool topmost) {
    // Pages run from 0 to 2, so a stored 7 is drawn as page 2. The pairing test below uses the
    // stored number.
    const std::uint64_t page = std::min<std::uint64_t>(app.guide_page, 2);
    if (app.guide_page != 1) cancel_guide_pairing(app, status);
    bool close = false;
    // The requested page is stored only after the dialog has ended, so one frame never mixes two
    // pages.
    std::optional<std::uint64_t> page_request;
    begin_dialog("##first_run_guide", pairing_frame(500), topmost, close);
    first_run_guide(page, close, app, status, page_request);
    end_dialog();
    if (page_request) app.guide_page = *page_request;
    if (!close) return;
    // Closing from page 1 skips the cancel at the top, so a pairing begun there is ended here.
    // Page 0 makes a reopened guide start from its beginning.
    cancel_guide_pairing(app, status);
    app.guide_open = false;
    app.guide_page = 0;
    if (!status.settings.onboarded) {
        // Built from the engine's settings, not from settings_draft, so unapplied edits in the
        // settings window are not saved along with it. A guide reopened once onboarded saves
        // nothing.
        Settings settings = status.settings;
        settings.onboarded = true;
        report_settings_save(app, apply_settings(app.engine_handle, std::move(settings)));
    }
}

bool code_dialog_due(const EngineStatus& status) {
    const auto* code = std::get_if<PairingStatus::Code>(&status.pairing.value);
    return code && code->prompt.code && !code->prompt.finished;
}

void pairing_dialogs(App& app, const EngineStatus& status) {
    bool dismissed = false;
    // An open guide suppresses this separate dialog. The code dialog is not suppressed and can
    // appear over the guide.
    if (const auto* qr = std::get_if<PairingStatus::Qr>(&status.pairing.value); qr && !app.guide_open) {
        begin_dialog("##qr_pairing", pairing_frame(500), true, dismissed);
        pair_dialog(app, status, qr->link, qr->remaining);
        end_dialog();
    } else if (code_dialog_due(status)) {
        const auto question = std::get<PairingStatus::Code>(status.pairing.value);
        begin_dialog("##code_pairing", pairing_frame(440), true, dismissed);
        code_comparison_step(app, question);
        end_dialog();
    }
    // Cancelling waits until the dialog has ended, and one path serves both kinds of pairing.
    if (dismissed) cancel_pairing(*app.engine_handle.state);
}

}  // namespace

void App::update(GuiContext& context) {
    // Asks for another frame in about 33 ms, roughly 30 a second, so new preview pictures and
    // status appear without any input.
    context.request_repaint_after(std::chrono::milliseconds(33));
    upload_preview(*this, context);
    // One snapshot serves the whole frame, so the panels and dialogs agree even if the engine
    // moves on while they are drawn.
    const EngineStatus status = engine_status(engine_handle);

    // Effects still being dragged win over the saved ones, so the previews follow the slider. The
    // reference may point into pending_effects, which draw_window can reset, so it must not be
    // used after that call.
    const Effects& current = look_previews.pending_effects ? *look_previews.pending_effects : status.settings.effects;
    update_look_previews(look_previews, context, engine_handle.preview->latest_thumbnail(), current);
    capture_pump(*this, context, status);
    update_health_history(health_samples, health_baseline, status.phone, std::chrono::steady_clock::now());

    // Closing turns into hiding only when all four conditions hold. hide_window comes last because
    // it acts: if it returns false, the close is not cancelled and the window goes.
    if (tray_handle && status.settings.close_to_tray && context.close_requested() &&
        tray_handle->hide_window(window_handle))
        context.cancel_close();
    // take_start_hidden must stay on the left of the test, so that frames are counted even without
    // a tray.
    if (take_start_hidden(frame_count, start_hidden) && tray_handle) tray_handle->hide_window(window_handle);
    update_focus_ring(*this);
    draw_window(*this, status);
}

// Draws the fixed panels first, then the floating windows, the guide and the pairing dialogs.
// Pending effects are settled right after the side panel, whose drawing tells whether the looks
// are on show.
void draw_window(App& app, const EngineStatus& status) {
    layout_panels(app, status);
    apply_pending_effects(app);
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    panel("##central", ImVec2(0, kTopBarHeight),
          ImVec2(std::max(d.x - kSidePanelWidth, 0.0f), std::max(d.y - kTopBarHeight - kStatusBarHeight, 0.0f)),
          {palette::panel_fill, false, ImVec2(16, 16), true}, [&] { preview_panel(app, status); });

    if (app.settings_open) settings_window(app, status);
    if (app.licenses_open) licenses_window(app);
    const bool qr_dialog = qr_pending(status) && !app.guide_open;
    const bool code_dialog = !qr_dialog && code_dialog_due(status);
    // The guide is topmost only while no pairing dialog lies above it.
    if (app.guide_open) guide(app, status, !qr_dialog && !code_dialog);
    pairing_dialogs(app, status);
    // Comes after the windows and dialogs, so the focus move and the ring work with what this
    // frame has drawn.
    move_focus_by_tab();
    paint_focus_ring(app.focus_ring);
}

}  // namespace glimmerframe
