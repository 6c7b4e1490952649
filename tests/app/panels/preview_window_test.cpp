// The preview, the bars, the phones drop-down and the health popup on the
// real window (run under scripts/with-display): the program with the UI
// probe (tests/support/app_panel_probe.cpp) tells where each text is drawn,
// xdotool clicks and types there, xclip reads the clipboard and import takes
// the screenshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "helpers/app_process.h"
#include "helpers/fake_phone.h"
#include "helpers/media_helpers.h"
#include "helpers/temp_dir.h"
#include "helpers/x11_window.h"
#include "link/identity.h"
#include "link/paired_phones.h"
#include "media/picture.h"
#include "records/settings.h"
#include "app/window_handle.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound for each wait on the program, not a pause: the polling ends as soon as its condition
// holds, so a fast machine pays nothing for the long limit.
constexpr auto kWait = 90s;  // loaded machines: the window and the first picture can be slow

// One entry of the probe's dump: which drawing helper made it, the texts it carried and its
// rectangle. Coordinates are pixels from the window's top left corner, so they can be handed
// straight to xdotool and, with the window at the screen's origin, used to index a screenshot.
struct Seen {
    std::string label;
    std::string helper;
    std::string tooltip;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // Stay empty when the dump has no such key, so "not reported" can be told from 0 or false.
    // Comparing `selected` with true is therefore false for a widget that reported no selection
    // state.
    std::optional<double> value;
    std::optional<bool> selected;
    // Lets wait_for tell two looks at the same dump from two different dumps.
    std::uint64_t frame = 0;  // of the dump it was read from
    ImVec2 centre() const { return ImVec2((x0 + x1) / 2, (y0 + y1) / 2); }
};

// Runs the program for one test, reads its state from the probe's dump and drives it with real X
// events. Nothing tells the test that an event was handled, so each click or key is followed by a
// wait for the widget it should bring up. Declare it after the TempDir it is given: locals are
// destroyed in reverse order, so the program's owner goes before the directory it works in.
class PanelWindow {
public:
    // Starts the program and waits for its window. Settings and pairing must be written under
    // `home` before this, since the program is already running when the constructor returns.
    explicit PanelWindow(const fs::path& home) : dump_(home / "probe.json") {
        const fs::path bin = home / "bin";
        fs::create_directories(bin);
        // A stub that exits with 1, placed first in PATH below, so a lookup of pactl finds it
        // instead of the machine's own and the tests do not depend on the sound server there.
        testing::spit(bin / "pactl", "#!/bin/sh\nexit 1\n");
        fs::permissions(bin / "pactl", fs::perms::owner_all);
        testing::AppProcessOptions o;
        o.exe = std::string(GF_BINARY_DIR) + "/tests/app_panel_probe";
        o.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
        o.env["HYPRLAND_INSTANCE_SIGNATURE"] = std::nullopt;
        o.env["GF_PROBE_DUMP"] = dump_.string();
        app_ = std::make_unique<testing::AppProcess>(home, o);
        auto window = testing::find_x11_window(kAppId, kWait);
        // Stays 0 when no window turns up within kWait. The tests check mapped() first, because
        // the xdotool calls below need a real id.
        if (window) window_ = window->id;
    }

    bool mapped() const { return window_ != 0; }
    std::string err() const { return app_->err(); }

    // Reads the dump afresh on each call. A file that is not there yet or does not parse gives an
    // empty list, and an entry with a missing key ends the list at the widgets before it. Neither
    // is an error here, as the callers poll and look again. Positions from two calls may belong to
    // different frames, so compare widgets only within one returned list.
    std::vector<Seen> widgets() const {
        std::vector<Seen> out;
        try {
            const auto j = nlohmann::json::parse(testing::slurp(dump_));
            const std::uint64_t frame = j.at("frame");
            for (const auto& w : j.at("widgets")) {
                // Filled by position, so the order must match the first seven fields of Seen. The
                // optional fields and the frame number are set afterwards by name.
                Seen s{w.at("label"), w.at("helper"), w.at("tooltip"), w.at("x0"), w.at("y0"), w.at("x1"), w.at("y1")};
                if (w.contains("value")) s.value = w.at("value").get<double>();
                if (w.contains("selected")) s.selected = w.at("selected").get<bool>();
                s.frame = frame;
                out.push_back(std::move(s));
            }
        } catch (const std::exception&) {
        }
        return out;
    }
    // One line per widget for failure messages, showing what was drawn when an expected widget did
    // not appear.
    std::string dump_text() const {
        std::string out;
        for (const auto& w : widgets())
            out += w.helper + " \"" + w.label + "\" " + std::to_string(w.x0) + "," + std::to_string(w.y0) + " " +
                   std::to_string(w.x1) + "," + std::to_string(w.y1) + "\n";
        return out;
    }
    std::optional<Seen> find(const std::string& label) const {
        for (auto& w : widgets())
            if (w.label == label) return w;
        return std::nullopt;
    }
    // Polls the probe's dump until `pred` holds for one widget.
    // Polls the probe's dump until `pred` holds for one widget at the same
    // place in two successive dumps: a window that just appeared is laid out
    // once before it is shown, maybe elsewhere.
    std::optional<Seen> wait_for(const std::function<bool(const Seen&)>& pred) const {
        // `hit` is this look's match, `before` the one it is compared with. Both live outside the
        // lambda so that they survive from one poll to the next.
        std::optional<Seen> hit, before;
        testing::wait_until(
            [&] {
                // Forget the last look first, or a widget that has vanished would still count as
                // found.
                hit.reset();
                // The first match in the dump's order wins, so a predicate has to be narrow enough
                // to pick out one widget.
                for (auto& w : widgets())
                    if (pred(w)) {
                        hit = w;
                        break;
                    }
                // Example: a match in frame 10 becomes `before`. A second look that still reads
                // frame 10 proves nothing and is not settled. A look at frame 14 with the same
                // four edges settles it, while one with other edges takes the place of `before`
                // and the comparison starts again from there.
                const bool settled = hit && before && hit->frame != before->frame && hit->x0 == before->x0 && hit->y0 == before->y0 &&
                                     hit->x1 == before->x1 && hit->y1 == before->y1;
                // Keep the older look while the dump has not moved on. When the widget is missing
                // this empties `before`, so two matching looks are needed again.
                if (!before || !hit || hit->frame != before->frame) before = hit;
                if (!settled) std::this_thread::sleep_for(100ms);  // a few frames between the two looks
                return settled;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
        // Empty when the last look had no match. After a timeout it is that look's match as it
        // stands, whether or not it had come to rest.
        return hit;
    }
    std::optional<Seen> wait_for(const std::string& label) const {
        return wait_for([&](const Seen& w) { return w.label == label; });
    }

    // The ASSERT leaves only this function: a failed call marks the test as failed, but the caller
    // carries on with its next line.
    void xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), "xdotool");
        auto r = run_program(args, 30s);
        // The name was put in front, so args[1] is the subcommand, such as "click".
        ASSERT_TRUE(r.ok() && r->exit_status == 0) << args[1];
    }
    void click(const Seen& w) const { click(w.centre()); }
    void resize(int width, int height) const {
        xdotool({"windowsize", std::to_string(window_), std::to_string(width), std::to_string(height)});
    }
    // Takes window coordinates, with fractions cut off. The pointer moves in a call of its own
    // before the button is pressed, so the press lands on the target.
    void click(ImVec2 c) const {
        xdotool({"mousemove", "--window", std::to_string(window_), std::to_string(static_cast<int>(c.x)),
                 std::to_string(static_cast<int>(c.y))});
        xdotool({"click", "1"});
    }
    void type(const std::string& text) const {
        // Keys go to the focused window and there is no window manager to give it the focus, so it
        // is taken here. --sync waits until the focus has really changed; without it the first
        // characters could be lost.
        xdotool({"windowfocus", "--sync", std::to_string(window_)});
        xdotool({"type", "--delay", "30", text});
    }
    // Presses and releases the key at once, as a quick tap arrives.
    void tap(const std::string& key) const {
        xdotool({"windowfocus", "--sync", std::to_string(window_)});
        xdotool({"key", "--delay", "0", key});
    }
    // One dump without the label is enough, unlike wait_for, which wants two that agree: something
    // that is gone has no position to settle.
    bool wait_gone(const std::string& label) const {
        return testing::wait_until(
            [&] {
                for (auto& w : widgets())
                    if (w.label == label) return false;
                return true;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
    }
    // Captures the whole screen, so popups and shadows are in the picture as shown. The file goes
    // to the build directory and outlives the test's temporary home; a second shot of the same
    // name replaces the first.
    fs::path screenshot(const std::string& name) const {
        const fs::path shot = fs::path(GF_BINARY_DIR) / name;
        auto r = run_program({"import", "-window", "root", shot.string()}, 60s);
        EXPECT_TRUE(r.ok() && r->exit_status == 0);
        return shot;
    }

private:
    fs::path dump_;
    std::unique_ptr<testing::AppProcess> app_;
    unsigned long window_ = 0;
};

// A screenshot's pixels, RGB, with the window at the screen's origin (no
// window manager).
struct Pixels {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    // Four bytes a pixel, row after row, alpha dropped. With width 1280, at(2.7, 1) reads from
    // byte (1 * 1280 + 2) * 4 = 5128. There is no range check: the point must lie inside the
    // picture.
    std::array<int, 3> at(float x, float y) const {
        const auto* p = &rgba[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4];
        return {p[0], p[1], p[2]};
    }
};

// A picture that cannot be read fails the test and comes back with no pixels at all.
Pixels pixels_of(const fs::path& png) {
    auto picture = read_picture_file(png.string());
    EXPECT_TRUE(picture.ok());
    if (!picture.ok()) return {};
    return Pixels{static_cast<int>(picture->width), static_cast<int>(picture->height), std::move(picture->rgba)};
}

::testing::AssertionResult near(std::array<int, 3> got, std::array<int, 3> want, int tolerance = 2) {
    // Each channel is compared on its own. With the default tolerance of 2, a wanted 44 accepts 42
    // to 46, which leaves room for rounding when colours are blended.
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > tolerance)
            return ::testing::AssertionFailure() << "(" << got[0] << "," << got[1] << "," << got[2] << ") is not ("
                                                 << want[0] << "," << want[1] << "," << want[2] << ")";
    return ::testing::AssertionSuccess();
}

// Call this before the PanelWindow is made. It writes to the same config directory that the
// pairing helper is given, so both end up in one place for the program to read.
void write_settings(const fs::path& home, std::uint32_t width = 640, std::uint32_t height = 360) {
    Settings s = default_settings();
    s.width = width;
    s.height = height;
    s.fps = 15;
    // A path in the test's own home where no device is created, so the machine's real video
    // devices play no part.
    s.device = (home / "no-video-device").string();
    s.onboarded = true;
    ASSERT_TRUE(save_settings_to(home / "config" / "glimmerframe", s).ok());
}

// Opens the phones drop-down, types the phone's address under "Connect by
// IP address", connects and closes the drop-down.
void connect_by_typed_address(const PanelWindow& window, const testing::FakePhone& phone) {
    // The pill's place is kept for the last click below. The steps have to run in this order, as
    // each wait is for something the click before it reveals. A failed ASSERT here ends only this
    // helper, not the test that called it.
    const auto pill = window.wait_for([](const Seen& w) { return w.helper == "phone_menu"; });
    ASSERT_TRUE(pill);
    window.click(*pill);
    const auto section = window.wait_for("Connect by IP address");
    ASSERT_TRUE(section) << "the phones drop-down did not open";
    window.click(*section);
    const auto field = window.wait_for("address");
    ASSERT_TRUE(field) << "the section did not open after a click at " << section->centre().x << ","
                       << section->centre().y << "; drawn now:\n"
                       << window.dump_text();
    window.click(*field);
    window.type(phone.address_text());
    // The probe reports the field's content as its tooltip. Waiting for the full text makes sure
    // that each typed key has arrived before Connect is pressed; otherwise a cut-off address could
    // be used.
    ASSERT_TRUE(window.wait_for([&](const Seen& w) {
        return w.helper == "address_field" && w.tooltip == phone.address_text();
    })) << "the typed address did not reach the field";
    // The helper is checked too, so that another text reading "Connect" is not clicked in place of
    // the button.
    const auto connect = window.wait_for([](const Seen& w) { return w.label == "Connect" && w.helper == "primary_button"; });
    ASSERT_TRUE(connect);
    window.click(*connect);
    window.click(*pill);  // the drop-down closes, the picture shows whole
}

// With no phone and no camera device: the waiting texts, the set-up notice and its command, which
// must reach the clipboard exactly as drawn.
TEST(PreviewWindow, WaitingScreenPillSetUpNoticeAndCopy) {
    testing::TempDir home("gf-preview-window");
    write_settings(home.path());
    PanelWindow window(home.path());
    ASSERT_TRUE(window.mapped()) << window.err();

    ASSERT_TRUE(window.wait_for("Waiting for your phone"));
    EXPECT_TRUE(window.wait_for("Phone: No phone, Looking on your Wi-Fi…"));
    EXPECT_TRUE(window.wait_for("Virtual camera not set up"));
    EXPECT_TRUE(window.wait_for("Other apps can't see your phone yet"));
    // rfind with position 0 can only match at the start, so this is a "starts with" test. The same
    // form is used in the tests below.
    const auto command = window.wait_for([](const Seen& w) { return w.label.rfind("sudo ", 0) == 0; });
    ASSERT_TRUE(command);
    const auto copy = window.wait_for("Copy");
    ASSERT_TRUE(copy);
    window.click(*copy);
    // Wait for the button's answer before reading the clipboard, or xclip could run before the
    // click was handled.
    EXPECT_TRUE(window.wait_for("Copied"));
    // On X11 the program that copied a text also serves it to others, so this has to run while the
    // window is still open.
    auto clip = run_program({"xclip", "-o", "-selection", "clipboard"}, 30s);
    ASSERT_TRUE(clip.ok());
    EXPECT_EQ(clip->out, command->label);
    EXPECT_NE(clip->out.find("setup-v4l2loopback.sh"), std::string::npos);
    window.screenshot("preview-window-waiting.png");

    // In the smallest window the texts stay inside the box.
    window.resize(960, 600);
    // The texts are the same before and after the resize, so there is no new label to wait for; a
    // fixed pause lets the new layout reach the dump.
    std::this_thread::sleep_for(1500ms);
    // Box and texts come from one dump, so both belong to the same layout.
    const auto seen = window.widgets();
    const auto box = std::find_if(seen.begin(), seen.end(), [](const Seen& w) { return w.helper == "preview_box"; });
    ASSERT_NE(box, seen.end());
    int texts = 0;
    for (const auto& w : seen) {
        if (w.helper != "waiting_screen") continue;
        ++texts;
        EXPECT_TRUE(w.x0 >= box->x0 && w.x1 <= box->x1 && w.y0 >= box->y0 && w.y1 <= box->y1) << w.label;
    }
    // Also guards the loop above, which would pass without checking anything if no waiting text
    // were drawn.
    EXPECT_EQ(texts, 2);
    window.screenshot("preview-window-waiting-960x600.png");
}

TEST(PreviewWindow, TheSettingsWindowInTheThemesColours) {
    testing::TempDir home("gf-settings-theme");
    // This size is what makes "720p" the selected entry in the list further down.
    write_settings(home.path(), 1280, 720);
    PanelWindow window(home.path());
    ASSERT_TRUE(window.mapped()) << window.err();
    const auto gear = window.wait_for([](const Seen& w) { return w.helper == "icon_button" && w.label == "Settings"; });
    ASSERT_TRUE(gear);
    window.click(ImVec2(5, 400));  // away from the gear: no tooltip in the way
    std::this_thread::sleep_for(500ms);
    // Taken with the settings window still closed: the shadow check compares the same points with
    // and without it.
    const Pixels before = pixels_of(window.screenshot("settings-theme-before.png"));
    window.click(*gear);
    // The gear carries the label "Settings" as well; the helper tells the window from the button.
    const auto frame = window.wait_for([](const Seen& w) { return w.helper == "window" && w.label == "Settings"; });
    const auto choose = window.wait_for("Choose folder…");
    const auto size = window.wait_for([](const Seen& w) { return w.helper == "dropdown_button"; });
    const auto device = window.wait_for("##virtual_camera_device");
    ASSERT_TRUE(frame && choose && size && device) << window.dump_text();
    window.click(ImVec2(frame->x0 + 200, frame->y0 + 12));  // the title bar: nothing hovered in the body
    std::this_thread::sleep_for(500ms);
    const Pixels shown = pixels_of(window.screenshot("settings-theme.png"));

    // A secondary button's outline is border_subtle.
    EXPECT_TRUE(near(shown.at(choose->x0, (choose->y0 + choose->y1) / 2), {44, 44, 48}));
    // The Size drop-down: 40 high, chip fill, border_subtle outline.
    EXPECT_EQ(size->y1 - size->y0, 40);
    // Four pixels in is past the outline and still at the edge of the button, so the fill is read
    // there; the next line reads the outline itself at x0. Half the height keeps both away from
    // the corners.
    EXPECT_TRUE(near(shown.at(size->x0 + 4, (size->y0 + size->y1) / 2), {28, 27, 32}));
    EXPECT_TRUE(near(shown.at(size->x0, (size->y0 + size->y1) / 2), {44, 44, 48}));
    EXPECT_EQ(device->y1 - device->y0, 40);
    // The resize grip in the corner is not the toolkit's blue.
    EXPECT_TRUE(near(shown.at(frame->x1 - 7, frame->y1 - 7), {44, 44, 48}));
    // The window's shadow darkens what lies below and right of it.
    for (const ImVec2 p : {ImVec2(frame->x0 + 40, frame->y1 + 8), ImVec2(frame->x1 + 4, frame->y1 - 40)}) {
        // Only the red channel is compared, and it must drop by at least 3: where it was 20
        // before, it may be 17 at most.
        const auto a = before.at(p.x, p.y), b = shown.at(p.x, p.y);
        EXPECT_LE(b[0] + 3, a[0]) << "no shadow at " << p.x << "," << p.y;
    }

    // The list of sizes: the selected entry in the selection colours.
    window.click(*size);
    const auto entry = window.wait_for([](const Seen& w) { return w.helper == "size_preset" && w.label == "720p"; });
    ASSERT_TRUE(entry) << window.dump_text();
    EXPECT_EQ(entry->selected, true);
    const Pixels list = pixels_of(window.screenshot("settings-theme-sizes.png"));
    // Two pixels in from the corner is the entry's background, clear of its text.
    EXPECT_TRUE(near(list.at(entry->x0 + 2, entry->y0 + 2), {255, 200, 0}));
    // A click on the title bar, outside the list, puts the list away before the wheel is used.
    window.click(ImVec2(frame->x0 + 200, frame->y0 + 12));

    // Scrolled to the end: the link in the accent, not the toolkit's blue.
    window.xdotool({"mousemove", std::to_string(static_cast<int>(frame->x0 + 200)),
                    std::to_string(static_cast<int>(frame->y0 + 300))});
    // Button 5 is one notch of the wheel downwards. Thirty are sent so the end is reached without
    // knowing how tall the content is.
    for (int i = 0; i < 30; ++i) window.xdotool({"click", "5"});
    // The limit against the frame's lower edge asks for the link to lie inside the window, since a
    // widget's position alone does not show that it has been scrolled into view. wait_for also
    // holds on until the link stops moving.
    const auto link = window.wait_for([&](const Seen& w) { return w.label == "Open-source licenses" && w.y1 < frame->y1 - 8; });
    ASSERT_TRUE(link) << window.dump_text();
    const Pixels shown_end = pixels_of(window.screenshot("settings-theme-end.png"));
    // The link in the accent, not the toolkit's blue.
    int accent = 0, blue = 0;
    // Letters have soft edges that blend into the background, so no single pixel can be relied on.
    // All of the link's rectangle is counted instead: (255, 200, 0) passes the accent test, and a
    // pixel counts as blue when its blue exceeds its red by more than 40.
    for (int y = static_cast<int>(link->y0); y < static_cast<int>(link->y1); ++y)
        for (int x = static_cast<int>(link->x0); x < static_cast<int>(link->x1); ++x) {
            const auto p = shown_end.at(x, y);
            accent += p[0] > 200 && p[1] > 150 && p[2] < 80;
            blue += p[2] > p[0] + 40;
        }
    EXPECT_GT(accent, 10) << "no accent pixels in the link";
    EXPECT_EQ(blue, 0);
}

// A fake phone streams a looping clip to the real program: first the overlays and the picture
// itself, then the health popup and the fit menu, which need a running stream.
TEST(PreviewWindow, StreamsByTypedAddressWithOverlaysAndHealthCharts) {
    testing::TempDir home("gf-preview-stream");
    write_settings(home.path());

    testing::FakePhoneOptions o;
    o.connections = 0;
    // The fixture's path is pasted between raw strings into JSON, so it must hold no quotes or
    // backslashes. The state announces 1920×1080 at 30 fps while the clip is small and sent at 15,
    // so the details line waited for below shows the announced figures.
    o.scenario = R"([{"do":"greet"},{"do":"state","width":1920,"height":1080,"fps":30,"bitrate":8000000},)"
                 R"({"do":"video","file":")" + testing::video_fixture("block-320x240.h264") +
                 R"(","fps":15,"loop":true}])";
    testing::FakePhone phone(o);
    // Done before the program starts, so the pairing is already on disk when it comes up.
    testing::pair_with_this_computer(phone, home.path() / "config" / "glimmerframe");

    PanelWindow window(home.path());
    ASSERT_TRUE(window.mapped()) << window.err();
    connect_by_typed_address(window, phone);

    // Only the start and the end of the text are fixed, as the bitrate between them varies. The
    // length check comes before size() - 5, which would wrap round for a shorter label.
    const auto details = window.wait_for([](const Seen& w) {
        return w.label.rfind("1920×1080 · 30 fps · H.264 · ", 0) == 0 && w.label.size() > 4 &&
               w.label.compare(w.label.size() - 5, 5, " Mbps") == 0;
    });
    ASSERT_TRUE(details) << window.err();
    EXPECT_TRUE(window.wait_for("PREVIEW ONLY"));
    // Accepts a label such as "12 ms", but not the "— ms" shown while there is no figure yet.
    const auto badge = window.wait_for([](const Seen& w) {
        return w.helper == "overlay_button" && w.label.size() > 3 && w.label != "— ms" &&
               w.label.compare(w.label.size() - 3, 3, " ms") == 0;
    });
    ASSERT_TRUE(badge) << "no latency on the badge";
    // The picture is the phone's: the fixture's red field shows where the
    // probe says the picture is. Polled, as a busy machine may take a while
    // (or drop and take up the session again) before frames flow.
    int red = 0;
    testing::wait_until(
        [&] {
            const auto picture = window.wait_for([](const Seen& w) { return w.helper == "preview_picture"; });
            // wait_for has already used up its full time, so polling ends here; `red` stays too
            // low and the check after the loop reports it.
            if (!picture) return true;
            auto png = read_picture_file(window.screenshot("preview-window-streaming.png").string());
            if (!png.ok()) return false;
            red = 0;
            // Samples every eighth pixel, 40 in from each edge to keep off the border. A picture
            // of 640 by 360 gives 70 * 35 = 2450 samples, of which more than 100 must be red. The
            // wide colour limits allow for what video coding does to the red.
            for (int y = static_cast<int>(picture->y0) + 40; y < static_cast<int>(picture->y1) - 40; y += 8)
                for (int x = static_cast<int>(picture->x0) + 40; x < static_cast<int>(picture->x1) - 40; x += 8) {
                    const auto* px = &png->rgba[(static_cast<std::size_t>(y) * png->width + x) * 4];
                    if (px[0] > 150 && px[1] < 80 && px[2] < 80) ++red;
                }
            return red > 100;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
    EXPECT_GT(red, 100) << "no phone picture in the preview box";

    // Looked up again, by tooltip, instead of reusing `badge`: the label changes with the latency,
    // and the button may have moved while the picture was awaited.
    const auto current_badge = window.wait_for([](const Seen& w) {
        return w.helper == "overlay_button" && w.tooltip.rfind("Connection stats: ", 0) == 0;
    });
    ASSERT_TRUE(current_badge);
    window.click(*current_badge);
    EXPECT_TRUE(window.wait_for("CONNECTION HEALTH")) << "the health popup did not open after a click at "
                                                      << current_badge->centre().x << ","
                                                      << current_badge->centre().y << "; drawn now:\n"
                                                      << window.dump_text();
    // After a few seconds the charts hold lines (runs) instead of "Measuring…".
    const auto frame_rate = window.wait_for([](const Seen& w) {
        return w.helper == "health_chart" && w.label == "Frame rate" && w.value && *w.value >= 1;
    });
    EXPECT_TRUE(frame_rate);
    // Gives the charts some history for the screenshot.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(window.wait_for([](const Seen& w) { return w.helper == "health_chart" && w.label == "Bitrate"; }));
    window.screenshot("preview-window-health.png");
    window.tap("Escape");
    EXPECT_TRUE(window.wait_gone("CONNECTION HEALTH")) << "a quick Escape tap did not close the health popup";

    // The fit menu shows its selected entry in the selection colours.
    const auto chip = window.wait_for([](const Seen& w) {
        return w.helper == "overlay_button" && w.tooltip.rfind("Preview fit: ", 0) == 0;
    });
    ASSERT_TRUE(chip);
    window.click(*chip);
    const auto selected = window.wait_for([](const Seen& w) {
        return w.helper == "preview_fit_menu" && w.selected == true;
    });
    ASSERT_TRUE(selected) << window.dump_text();
    const Pixels menu = pixels_of(window.screenshot("preview-window-fit-menu.png"));
    EXPECT_TRUE(near(menu.at(selected->x0 + 2, selected->y0 + 2), {255, 200, 0}));
    // The logs are added only after a failure, to show what both ends of the connection saw.
    if (HasFailure()) ADD_FAILURE() << "the program said:\n" << window.err() << "\nthe phone logged:\n"
                                    << testing::slurp(phone.log_path());
}


// Streaming and recording in the smallest window and in larger ones (those
// that fit on the screen) with the set-up notice shown: the live state with
// the recording time never runs under the latency badge. The screenshots
// are kept for looking at.
TEST(PreviewWindow, TheRecordingTimeStaysReadableAtEachWindowSize) {
    testing::TempDir home("gf-preview-recording");
    write_settings(home.path(), 1280, 720);
    {
        // Loaded and saved again to change this one setting. Recordings then go to the temporary
        // home and not to the user's own folder.
        Settings s = load_settings_from(home.path() / "config" / "glimmerframe");
        s.captures_dir = (home.path() / "captures").string();
        ASSERT_TRUE(save_settings_to(home.path() / "config" / "glimmerframe", s).ok());
    }
    testing::FakePhoneOptions o;
    o.connections = 0;
    o.scenario = R"([{"do":"greet"},{"do":"state","width":1920,"height":1080,"fps":30,"bitrate":8000000},)"
                 R"({"do":"video","file":")" + testing::video_fixture("block-320x240.h264") +
                 R"(","fps":15,"loop":true}])";
    testing::FakePhone phone(o);
    testing::pair_with_this_computer(phone, home.path() / "config" / "glimmerframe");
    PanelWindow window(home.path());
    ASSERT_TRUE(window.mapped()) << window.err();
    connect_by_typed_address(window, phone);
    ASSERT_TRUE(window.wait_for([](const Seen& w) { return w.helper == "preview_picture"; })) << window.err();
    const auto record = window.wait_for([](const Seen& w) { return w.helper == "record_button" && w.label == "Record"; });
    ASSERT_TRUE(record) << window.dump_text();
    window.click(*record);
    // The button's new label shows that recording has begun, which the time looked for below
    // depends on.
    ASSERT_TRUE(window.wait_for("Stop recording")) << window.dump_text();

    auto screen = run_program({"xdotool", "getdisplaygeometry"}, 30s);
    ASSERT_TRUE(screen.ok() && screen->exit_status == 0);
    int screen_w = 0, screen_h = 0;
    std::sscanf(screen->out.c_str(), "%d %d", &screen_w, &screen_h);
    for (const auto& [w, h] : {std::pair{960, 600}, std::pair{1280, 800}, std::pair{1600, 1000}}) {
        // A window larger than the screen would be cut off in the screenshots.
        if (w > screen_w || h > screen_h) continue;
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        SCOPED_TRACE(size);
        window.resize(w, h);
        std::this_thread::sleep_for(1500ms);  // a few frames at the new size
        // Both read from one dump.
        std::optional<Seen> live, badge;
        // Polled because the time and the latency change their texts while the test runs; the pair
        // counts only when one dump holds both.
        testing::wait_until(
            [&] {
                live.reset();
                badge.reset();
                const auto seen = window.widgets();
                for (const auto& s : seen) {
                    if (s.helper == "overlay_pill" && s.label.find("REC 00:") != std::string::npos) live = s;
                    if (s.helper == "overlay_button" && s.tooltip.rfind("Connection stats: ", 0) == 0) badge = s;
                }
                return live && badge;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
        ASSERT_TRUE(live) << window.dump_text();
        const std::size_t rec = live->label.find("REC 00:");
        // "REC 00:" has 7 characters and the seconds add 2, so the label must end 9 after the
        // start of REC. If REC starts at 10, the length has to be 19, with nothing cut off or
        // added.
        EXPECT_EQ(live->label.size(), rec + 9) << live->label;
        ASSERT_TRUE(badge);
        // At least 8 pixels must stay free between them: with the live state ending at 700, the
        // badge may start at 708 or later.
        EXPECT_LE(live->x1 + 8, badge->x0) << live->label << " runs under the badge";
        window.screenshot("preview-window-recording-" + size + ".png");
        if (w != 960) continue;
        // The smallest window scrolls its central panel to the scenes row.
        window.xdotool({"mousemove", "300", "300"});
        for (int i = 0; i < 10; ++i) window.xdotool({"click", "5"});
        // The tile counts as reached only when its lower edge is clear of the window's last 34
        // pixels: at a height of 600 that is 566 or higher up.
        const auto save = window.wait_for([&](const Seen& t) {
            return t.helper == "save_scene_tile" && t.y1 <= static_cast<float>(h - 34);
        });
        EXPECT_TRUE(save) << "the scenes row cannot be scrolled to:\n" << window.dump_text();
        if (save) {
            EXPECT_EQ(save->y1 - save->y0, 56);
        }
        window.screenshot("preview-window-recording-" + size + "-scrolled.png");
        // Button 4 turns the wheel back up, so the next size starts from the top again.
        for (int i = 0; i < 10; ++i) window.xdotool({"click", "4"});
    }
    const auto stop = window.wait_for("Stop recording");
    ASSERT_TRUE(stop);
    window.resize(1280, 800);
    // The button may sit elsewhere after the resize, so its place is read again before the click
    // that ends the recording.
    const auto stop_again = window.wait_for("Stop recording");
    if (stop_again) window.click(*stop_again);
}

}  // namespace
}  // namespace glimmerframe
