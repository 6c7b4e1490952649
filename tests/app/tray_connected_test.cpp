// The tray's texts with a paired fake phone streaming in a private network:
// the title follows the connection, and "Disconnect phone" ends it. Run
// under scripts/with-display --tray (the session bus is a path socket, so
// it is reachable from the lab's network namespace).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/app.h"
#include "app/fonts.h"
#include "app/tray_service.h"
#include "base/process.h"
#include "helpers/engine_threads.h"
#include "helpers/fake_phone.h"
#include "helpers/mdns_lab.h"
#include "helpers/media_helpers.h"
#include "helpers/scoped_env.h"
#include "helpers/temp_dir.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using testkit::MdnsLab;

// Runs one gdbus call on the session bus and returns what it printed. When the program cannot be
// run, the text starts with "failed: ", which equals no expected reply, so polling callers try
// again and assertions show the reason.
std::string gdbus(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"gdbus", "call", "--session"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_program(argv, 20s);
    return run.ok() ? run->out : "failed: " + run.error().to_string();
}

TEST(TrayConnected, TheTitleFollowsThePhoneAndDisconnectEndsIt) {
    gst_init(nullptr, nullptr);
    auto lab = MdnsLab::create();  // before any engine thread starts
    ASSERT_TRUE(lab.ok()) << lab.error().to_string();
    testing::TempDir dir("gf-tray-connected");
    testing::PrivateHome env(dir.path());

    testing::FakePhone phone(testkit::announced_from_peer(**lab, testing::streaming_phone_options()));
    testing::prepare_live_home(phone, dir.path(), /*auto_connect=*/true);
    // A failed ASSERT inside a helper only returns from that helper, so the test has to stop
    // itself.
    if (HasFatalFailure()) return;

    auto* atlas = new ImFontAtlas();
    ASSERT_TRUE(install_fonts(*atlas).ok());
    HeadlessRunner runner(atlas);
    testing::StoppableEngineThreads threads;
    AppStartOptions options;
    options.engine_threads = threads.threads();
    options.start_tray = start_tray;
    auto app = App::create(runner.context(), options);
    ASSERT_TRUE(app->tray_handle);

    // The app runs inside this process, so the item's bus name carries the test's own process id:
    // for id 4242 it is org.kde.StatusNotifierItem-4242-1.
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    auto title = [&] {
        return gdbus({"--dest", item, "--object-path", "/StatusNotifierItem", "--method",
                      "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Title"});
    };
    // The connection comes up on other threads, so the title is polled every 100 ms for up to a
    // minute. The comparison is with gdbus's whole output, a tuple holding one variant.
    auto wait_title = [&](const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            if (title() == "(<'Glimmer Frame: " + text + "'>,)\n") return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    ASSERT_TRUE(wait_title("Connected to Fake Phone")) << title();
    const auto menu = [&] {
        return gdbus({"--dest", item, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout",
                      "0", "10", "@as []"});
    };
    EXPECT_NE(menu().find("'Disconnect phone'"), std::string::npos);
    // Id 0 is the menu's root, so the entries count from 1 and the fourth one, the phone entry,
    // has id 4. The empty reply only says that the click arrived; its effect is awaited below.
    EXPECT_EQ(gdbus({"--dest", item, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event", "4",
                     "clicked", "<0>", "0"}),
              "()\n");
    EXPECT_TRUE(wait_title("Disconnected")) << title();
    EXPECT_NE(menu().find("'Look for a phone'"), std::string::npos);
    // The engine has to agree with the tray: a changed title alone would not show that the phone
    // is gone.
    EXPECT_FALSE(engine_status(app->engine_handle).phone.has_value());
    threads.stop();
}

}  // namespace
}  // namespace glimmerframe
