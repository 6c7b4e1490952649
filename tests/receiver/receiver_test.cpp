// The command-line receiver as a user runs it, against the fake phone.
#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "helpers/fake_phone.h"
#include "helpers/pulse_daemon.h"
#include "helpers/receiver_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using glimmerframe::testing::FakePhone;
using glimmerframe::testing::FakePhoneOptions;
using glimmerframe::testing::Receiver;
using glimmerframe::testing::slurp;

namespace {

// Gives each test a fresh folder as the receiver's home, so pairings from one test can't reach the
// next. A test that needs a known pairing has to make it or write it into home_ itself.
class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gf-receiver-XXXXXX";
        home_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(home_); }
    // Arguments for a run that needs no window, video device or sound server: frames go to the
    // null output and the microphone is off. Without "--pair" in the extra arguments, the phone
    // must already be paired for a session to start.
    std::vector<std::string> null_run(const FakePhone& phone, std::vector<std::string> more = {}) {
        std::vector<std::string> a{"--host", phone.address_text(), "--output", "null", "--no-mic", "--size", "320x240"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    fs::path home_;
};

}  // namespace

TEST_F(ReceiverTest, UnpairedPhoneWithHostEndsWithStatusOne) {
    FakePhone phone;
    Receiver r(home_, null_run(phone));
    EXPECT_EQ(r.wait(15s), 1);
    EXPECT_NE(r.err().find("this phone isn't paired with this computer; run `glimmerframe-receiver --pair` to pair it"),
              std::string::npos)
        << r.err();
    // This ending is an instruction to the user, so it must lack the "Error:" prefix that start-up
    // failures carry.
    EXPECT_EQ(r.err().find("Error:"), std::string::npos);
}

TEST_F(ReceiverTest, CodePairingThenStreamingWithConsoleCommands) {
    FakePhoneOptions opts;
    // Both FakePhone objects in this test use this file, so the phone keeps its fingerprint across
    // its restart and the pairing stored in the first half still fits in the second.
    opts.identity = (home_ / "phone.pem").string();
    {
        FakePhone phone(opts);
        Receiver r(home_, null_run(phone, {"--pair"}));
        ASSERT_TRUE(r.wait_for_out("Does the phone show the same code?", 15s)) << r.out() << r.err();
        r.type("y");
        ASSERT_TRUE(r.wait_for_err("connected to Fake Phone", 15s)) << r.err();
        std::string stored = slurp(home_ / "config" / "glimmerframe" / "paired-phones.json");
        EXPECT_NE(stored.find(phone.fingerprint()), std::string::npos) << stored;
        // The code shown is the one the phone computed.
        auto codes = phone.events("pairing_code");
        ASSERT_FALSE(codes.empty());
        std::string code = codes[0]["code"].get<std::string>();
        EXPECT_NE(r.out().find("  Pairing code:  " + code.substr(0, 3) + " " + code.substr(3)), std::string::npos);
    }

    // The next run connects without pairing; the console drives the phone.
    FakePhone phone(opts);
    Receiver r(home_, null_run(phone));
    ASSERT_TRUE(r.wait_for_err("connected to Fake Phone", 15s)) << r.err();
    ASSERT_TRUE(phone.wait_for("recv", 32, 5s));  // the first ping: the session is live
    std::this_thread::sleep_for(300ms);             // Capabilities and State are in
    r.type("status");
    ASSERT_TRUE(r.wait_for_out("frames:  ", 5s)) << r.out();
    // A bare `lens` or `res` lists the choices and sends nothing, so neither adds an entry to the
    // requests compared below.
    r.type("lens");
    r.type("res");
    // Lenses are numbered from 1 in the list, while the request carries the camera's id: number 2
    // is sent as "1".
    r.type("lens 2");
    r.type("res 720p");
    r.type("fps 60");
    r.type("zoom 2");
    r.type("torch on");
    r.type("mic on");
    r.type("bitrate 2.5");
    // 1e-400 is smaller than the smallest positive double, so it becomes 0 instead of being
    // refused, and both requests go out with a zero.
    r.type("zoom 1e-400");
    r.type("bitrate 1e-400");
    r.type("key");
    r.type("fps");
    // The answer to this last command shows that the console has worked through the earlier ones.
    // The wait for frame 18 then shows that the phone has them, since the settings were sent
    // before the key-frame request on the same connection.
    r.type("lens 9");
    ASSERT_TRUE(r.wait_for_out("no lens #9", 5s)) << r.out();
    ASSERT_TRUE(phone.wait_for("recv", 18, 5s));
    r.type("quit");
    EXPECT_EQ(r.wait(5s), 0);

    std::string out = r.out();
    EXPECT_NE(out.find("phone:   Fake Phone (Glimmer Frame 2.0.0)"), std::string::npos) << out;
    EXPECT_NE(out.find("camera:  Back Camera  1280x720 @ 30 fps  h264  6.0 Mbps  zoom 1.0x"), std::string::npos) << out;
    EXPECT_NE(out.find("device:  thermal nominal  battery 80%"), std::string::npos) << out;
    EXPECT_NE(out.find("network: "), std::string::npos) << out;
    EXPECT_NE(out.find("* 1  Back Camera  back (wide)"), std::string::npos) << out;
    EXPECT_NE(out.find("  2  Front Camera front (wide)"), std::string::npos) << out;
    EXPECT_NE(out.find("* 1280x720  fps: 30, 60"), std::string::npos) << out;
    EXPECT_NE(out.find("unknown command or missing argument; type `help`"), std::string::npos) << out;

    std::vector<std::string> requests;
    // The whole list is compared, so the order and number of requests count too. dump() writes
    // keys in sorted order, which is why height comes before width.
    for (const auto& f : phone.received(3)) requests.push_back(f["json"].dump());
    std::vector<std::string> want = {
        R"({"camera":"1"})",    R"({"height":720,"width":1280})", R"({"fps":60})", R"({"zoom":2.0})",
        R"({"torch":true})",    R"({"audio":true})",              R"({"bitrate":2500000})",
        R"({"zoom":0.0})",      R"({"bitrate":0})",
    };
    EXPECT_EQ(requests, want);
    // The key-frame request is an empty frame of its own type.
    auto keys = phone.received(18);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0]["len"], 0);
}

TEST_F(ReceiverTest, ConsoleWithoutPhoneAndStartUpErrors) {
    // Nothing listens on the port: the console still answers.
    Receiver r(home_, {"--host", "127.0.0.1:9", "--output", "null", "--no-mic", "--size", "320x240"});
    // The first three inputs get the same answer: the check for a phone comes before the command
    // is looked up, so even `bogus` is not called unknown. `help` and `q` work without a phone.
    r.type("status");
    r.type("lens 1");
    r.type("bogus");
    r.type("help");
    ASSERT_TRUE(r.wait_for_out("  quit\n", 10s)) << r.out();
    r.type("q");
    EXPECT_EQ(r.wait(5s), 0);
    // The help is exactly its twelve lines.
    EXPECT_EQ(r.out(),
              "no phone connected\n"
              "no phone connected\n"
              "no phone connected\n"
              "commands:\n"
              "  status                 connection, stream and phone info\n"
              "  lens [n|name]          list lenses, or switch (e.g. `lens 2`, `lens tele`)\n"
              "  res [WxH|4k|1080p|720p] list resolutions for this lens, or switch\n"
              "  fps <n>                frame rate (e.g. `fps 60`)\n"
              "  codec <h264|hevc>      video codec\n"
              "  bitrate <mbps>         encoder bitrate (e.g. `bitrate 20`)\n"
              "  zoom <x>               zoom factor (e.g. `zoom 2`)\n"
              "  torch|mirror|stab <on|off>\n"
              "  mic <on|off>           the phone's microphone\n"
              "  key                    request a keyframe\n"
              "  quit\n");

    // A GStreamer that has only these plug-ins (none when empty).
    auto gstreamer_with = [&](std::vector<std::string> plugins) {
        // The folder is named after the number of plug-ins, so two cases may not ask for different
        // sets of the same size: their links would end up in one folder. The cases here use 0 and
        // 2.
        fs::path dir = home_ / ("plugins-" + std::to_string(plugins.size()));
        fs::create_directories(dir);
        gst_init(nullptr, nullptr);
        for (const auto& name : plugins) {
            GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), name.c_str());
            EXPECT_TRUE(plugin) << name;
            if (!plugin) continue;
            // The file name belongs to the plug-in, so it is copied into a path before the
            // reference is given up.
            fs::path file = gst_plugin_get_filename(plugin);
            gst_object_unref(plugin);
            fs::create_symlink(file, dir / file.filename());
        }
        // Both search paths lead to the new folder, and the registry file is a separate one, so
        // that neither the system folders nor a cached list brings other plug-ins back.
        return std::vector<std::pair<std::string, std::string>>{{"GST_PLUGIN_SYSTEM_PATH_1_0", dir.string()},
                                                                {"GST_PLUGIN_PATH_1_0", dir.string()},
                                                                {"GST_REGISTRY_1_0", (dir / "registry.bin").string()}};
    };

    // err must occur somewhere in stderr, while out, if not null, must be the whole of stdout.
    // Status 2 is for a value that the command line itself doesn't accept, such as the output
    // 'Window'; the failures found after that end with status 1.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
        const char* out = nullptr;
        std::vector<std::pair<std::string, std::string>> env = {};
    } cases[] = {
        {{"--output", "v4l2", "--device", "/dev/gf-no-such-video"}, 1,
         "Error: /dev/gf-no-such-video does not exist. Load v4l2loopback first:\n  sudo "},
        {{"--output", "null", "--background-image", "builtin:Studio"}, 1,
         "Error: unknown built-in background Studio; pick one of: studio, warm-wall, dusk, ocean, mint"},
        {{"--output", "null", "--size", "1281x720"}, 1, "Error: the output width must be even"},
        {{"--output", "null", "--fps", "0"}, 1, "Error: the frame rate must be at least 1"},
        {{"--output", "null", "--host", "phone.local"}, 1, "Error: not an IP address or IP:port: phone.local"},
        {{"--output", "Window"}, 2, "invalid value 'Window'"},
        // The size and frame-rate checks come after --list.
        {{"--list", "--size", "1281x720", "--fps", "0"}, 0, "",
         "No phones found. Is the Glimmer Frame app open and on the same Wi-Fi?\n"},
        // The receiver's own pipelines name their description.
        {{"--output", "null", "--size", "320x240"}, 1,
         "Error: building pipeline: appsrc name=src is-live=true format=time do-timestamp=true ! tee name=t t. ! "
         "queue max-size-buffers=2 leaky=downstream ! fakesink sync=false \n\nCaused by:\n    no element \"appsrc\"\n",
         nullptr, gstreamer_with({})},
        {{"--output", "window", "--size", "320x240"}, 1,
         "Error: building pipeline: appsrc name=src is-live=true format=time do-timestamp=true ! "
         "queue max-size-buffers=2 leaky=downstream ! videoconvert ! autovideosink sync=false\n\nCaused by:\n"
         "    no element \"videoconvert\"\n",
         nullptr, gstreamer_with({"coreelements", "app"})},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--no-mic");
        // The child takes its environment when it is started in the constructor, so the variables
        // are set just before and removed right after. Left in place, they would also take the
        // plug-ins from later runs.
        for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
        Receiver run(home_, args);
        for (const auto& [name, value] : c.env) ::unsetenv(name.c_str());
        EXPECT_EQ(run.wait(15s), c.status) << c.err;
        EXPECT_NE(run.err().find(c.err), std::string::npos) << run.err();
        if (c.out) {
            EXPECT_EQ(run.out(), c.out);
        }
    }
    Receiver version(home_, {"--version"});
    EXPECT_EQ(version.wait(5s), 0);
    EXPECT_EQ(version.out(), "glimmerframe-receiver 0.2.0\n");
}

TEST_F(ReceiverTest, ReconnectsAfterThePhoneDrops) {
    FakePhoneOptions opts;
    opts.identity = (home_ / "phone.pem").string();
    // The first connection pairs by code and drops mid-stream; the second stays.
    opts.connections = 2;
    // One list of steps for each connection. The pause lets the session run for half a second
    // before the phone drops it, and pairing is optional in the second, where the receiver should
    // already know the phone.
    opts.scenario =
        R"({"connections": [[{"do": "pair"}, {"do": "greet"}, {"do": "sleep", "seconds": 0.5}, {"do": "drop"}],)"
        R"( [{"do": "pair", "optional": true}, {"do": "greet"}]]})";
    FakePhone phone(opts);
    Receiver r(home_, null_run(phone, {"--pair"}));
    ASSERT_TRUE(r.wait_for_out("Does the phone show the same code?", 15s)) << r.err();
    r.type("y");
    ASSERT_TRUE(r.wait_for_err("phone disconnected", 15s)) << r.err();
    // wait_for_err would be satisfied at once by the line from the first connection, so the second
    // is found by counting. Searching on from p + 1 moves past the match just counted.
    auto count_connected = [&] {
        std::string e = r.err();
        size_t n = 0;
        for (size_t p = e.find("connected to Fake Phone"); p != std::string::npos;
             p = e.find("connected to Fake Phone", p + 1))
            ++n;
        return n;
    };
    auto until = std::chrono::steady_clock::now() + 15s;
    while (count_connected() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_connected(), 2u) << r.err();
    EXPECT_EQ(phone.received(48).size(), 1u);  // one pairing request only

    // About 2 s pass between the drop and the next connection.
    double closed_at = -1, accepted_at = -1;
    // Both times come from the phone's own log, so they can be subtracted. A time still at -1
    // means that the event was not logged, which the two asserts below catch.
    for (const auto& e : phone.log()) {
        if (e.value("event", "") == "closed" && e.value("conn", 0) == 1) closed_at = e["t"].get<double>();
        if (e.value("event", "") == "accepted" && e.value("conn", 0) == 2) accepted_at = e["t"].get<double>();
    }
    ASSERT_GE(closed_at, 0);
    ASSERT_GE(accepted_at, 0);
    EXPECT_GE(accepted_at - closed_at, 1.8);
    EXPECT_LE(accepted_at - closed_at, 4.0);
}

// A hostile phone, one attack a connection: each ends at most its own
// session; the receiver keeps running, reconnects, and logs and stores the
// phone's texts escaped and bounded.
TEST_F(ReceiverTest, HostilePhoneEndsOnlyItsSessions) {
    FakePhoneOptions opts;
    opts.identity = (home_ / "phone.pem").string();
    // Each entry is a run of steps without the enclosing brackets, which the loop below adds. The
    // long Hello stays just under 16 MiB (16777216): 22 bytes before the name, 16777000 in it and
    // 2 after make 16777024.
    const std::string attacks[] = {
        // A 16 MiB nested pong.
        R"({"do": "greet"}, {"do": "send", "type": 33, "text": "[", "repeat": 16777216})",
        // A Hello whose name is 16 MiB.
        R"({"do": "greet"}, {"do": "send", "type": 1, "before": "{\"protocol\":2,\"name\":\"",)"
        R"( "text": "n", "repeat": 16777000, "after": "\"}"})",
        // C1 controls and bidirectional overrides in the name.
        R"({"do": "greet"}, {"do": "hello", "name": "Evil\u009b31m\u202eTxt"})",
        // 16 MiB frames: one of no known type, one video packet, one too large.
        R"({"do": "greet"}, {"do": "send", "type": 200, "text": "x", "repeat": 16777216},)"
        R"( {"do": "send", "type": 17, "text": "x", "repeat": 16777216}, {"do": "oversized"})",
        // Random video.
        R"({"do": "greet"}, {"do": "stream_format"}, {"do": "garbage", "types": [17], "count": 60, "max_len": 4096})",
    };
    std::string scenario = R"({"connections": [)";
    // The pause gives the receiver time to read what was sent before the connection closes. Each
    // entry ends in a comma because the well-behaved connection follows.
    for (const auto& a : attacks) scenario += "[" + a + R"(, {"do": "sleep", "seconds": 0.3}, {"do": "close"}], )";
    scenario += R"([{"do": "greet"}]]})";
    opts.scenario = scenario;
    opts.connections = static_cast<int>(std::size(attacks)) + 1;
    FakePhone phone(opts);
    fs::create_directories(home_ / "config" / "glimmerframe");
    // The phone is already paired, so no connection has to stop and ask for a code. The temporary
    // stream is closed at the end of this statement, before the receiver starts and reads the
    // file.
    std::ofstream(home_ / "config" / "glimmerframe" / "paired-phones.json")
        << R"([{"fingerprint":")" << phone.fingerprint() << R"(","name":"Fake Phone"}])";

    Receiver r(home_, null_run(phone));
    // The last connection is a well-behaved phone: reached after every attack.
    auto last_accepted = [&] {
        // Connections count from 1: five scripted ones make the well-behaved one number 6.
        for (const auto& e : phone.events("accepted"))
            if (e.value("conn", 0) == static_cast<int>(std::size(attacks)) + 1) return true;
        return false;
    };
    auto until = std::chrono::steady_clock::now() + 120s;
    while (!last_accepted() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(last_accepted()) << r.err();
    ASSERT_TRUE(phone.wait_for("recv", 32, 15s));  // the last session is live
    EXPECT_EQ(r.wait(0ms), -1) << "the receiver ended";

    const std::string err = r.err();
    // The name must appear in escaped form. The two byte strings that follow are U+009B and U+202E
    // in UTF-8, so finding either would mean that a raw control reached the log.
    EXPECT_NE(err.find("connected to Evil\\u{009b}31m\\u{202e}Txt"), std::string::npos) << err.substr(0, 4000);
    EXPECT_EQ(err.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(err.find("\xe2\x80\xae"), std::string::npos);
    // 16777217 is one byte more than 16 MiB.
    EXPECT_NE(err.find("payload too large: 16777217 bytes"), std::string::npos);
    EXPECT_LT(err.size(), 1u << 20) << "a phone text was logged whole";
    EXPECT_LT(fs::file_size(home_ / "config" / "glimmerframe" / "paired-phones.json"), 4096u);
    r.type("quit");
    EXPECT_EQ(r.wait(10s), 0);
}

TEST_F(ReceiverTest, PhoneToneComesOutOfTheVirtualMicrophone) {
    glimmerframe::testing::PulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    FakePhoneOptions opts;
    opts.identity = (home_ / "phone.pem").string();
    opts.connections = 2;
    // The first connection pairs; the second streams sound once the
    // receiver has asked for it.
    opts.scenario =
        R"({"connections": [[{"do": "pair"}, {"do": "greet"}, {"do": "close"}],)"
        R"( [{"do": "greet"}, {"do": "wait_frame", "type": 3}, {"do": "audio", "freq": 1000, "seconds": 4}]]})";
    FakePhone phone(opts);
    // null_run can't be used here because it adds --no-mic.
    std::vector<std::string> args{"--host", phone.address_text(), "--output", "null", "--size", "320x240", "--pair"};
    Receiver r(home_, args, /*own_runtime_dir=*/false);
    ASSERT_TRUE(r.wait_for_out("Does the phone show the same code?", 15s)) << r.err();
    r.type("y");
    ASSERT_TRUE(phone.wait_for("sent", 19, 15s)) << r.err();  // the AudioFormat: sound follows
    // The phone plays for 4 s; half a second to settle and 1.5 s of recording fit well inside
    // that.
    std::this_thread::sleep_for(500ms);
    glimmerframe::testing::SourceRecording rec("glimmerframe_mic", 1500ms);
    std::string raw = rec.wait();
    ASSERT_GT(raw.size(), 48'000u) << r.err();
    // Drops the start of the recording, where the sound may not be steady yet. The size check
    // above keeps substr within the string.
    auto stats = glimmerframe::testing::measure_sound(raw.substr(4800));
    EXPECT_NEAR(stats.rough_frequency, 1000, 30) << r.err();
    EXPECT_GT(stats.maximum_amplitude, 0.05);
    // Only the phone's microphone switch was asked for, once.
    auto requests = phone.received(3);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["json"].dump(), R"({"audio":true})");
}
