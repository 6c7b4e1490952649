/*
 * Takes the program from its first step to the connect loop. cli_main calls run, whose steps have
 * a fixed order because later ones use what earlier ones produced: options, identity, output
 * pipeline and link slot are gathered in one StartupValues, which connect_loop receives at the
 * end. A failing step returns its error through run to cli_main, which prints it and returns 1,
 * except that a missing microphone is only logged. Help, version, usage errors and the phone list
 * leave earlier through exit_now.
 */
#include "receiver/startup.h"

#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "base/logging.h"
#include "base/process.h"
#include "link/discovery.h"
#include "link/tls.h"
#include "media/audio/pipe_source.h"
#include "media/gstreamer_layout.h"
#include "receiver/connect_loop.h"
#include "receiver/console.h"
#include "receiver/terminal_pairing.h"
#include "records/folders.h"

namespace glimmerframe::cli {
namespace {

namespace fs = std::filesystem;

// The same names stand in the help text of --background-image, so the two lists have to change
// together.
constexpr const char* kBuiltinIds[] = {"studio", "warm-wall", "dusk", "ocean", "mint"};
constexpr size_t kMaxPicturePath = 4096;

Status list_phones(const Identity& identity) {
    GF_TRY(auto phones, find_phones());
    if (phones.empty()) {
        std::cout << "No phones found. Is the Glimmer Frame app open and on the same Wi-Fi?\n";
        return {};
    }
    for (const auto& p : phones) {
        // The version is tested first, so an old phone is reported as too old even when it is
        // paired. A phone without a fingerprint counts as not paired.
        const char* status = p.version != 2 ? "app too old: update it"
                             : (p.fingerprint && is_paired(*identity.paired_phones, *p.fingerprint))
                                 ? "paired"
                                 : "not paired: run with --pair";
        std::cout << logging::escape_control(p.name) << "  " << p.address.to_string() << "  (" << status << ")\n";
    }
    std::cout.flush();
    return {};
}

// Parses one of the receiver's own launch descriptions. Unlike the library's
// pipelines, a failure names the description, with GStreamer's message as
// its cause.
Result<ElementPtr> parse_own_pipeline(const std::string& description) {
    GError* err = nullptr;
    GstElement* element = gst_parse_launch(description.c_str(), &err);
    // gst_parse_launch returns a floating reference; sinking it gives ElementPtr a reference of
    // its own to release.
    if (element) gst_object_ref_sink(element);
    ElementPtr pipeline(element);
    // GStreamer can report an error and still return a partly built element, so either sign counts
    // as failure. The message is copied before the error that holds it is freed.
    if (err || !pipeline) {
        std::string message = err && err->message ? err->message : "unknown error";
        if (err) g_error_free(err);
        if (pipeline) stop_pipeline(pipeline.get());
        return Error::message(std::move(message)).context("building pipeline: " + description);
    }
    if (!GST_IS_PIPELINE(pipeline.get())) return Error::message("not a pipeline");
    return pipeline;
}

Status run(int argc, char** argv) {
    // 1. Logger.
    logging::init_stderr_logging();
    // 2. Options.
    std::vector<std::string> words(argv, argv + argc);
    auto parsed = parse_args(words, std::cout, std::cerr);
    // The std::get below relies on exit_now not returning, because parsed holds no Args in this
    // case.
    if (auto* status = std::get_if<int>(&parsed)) exit_now(*status);
    StartupValues s;
    s.args = std::get<Args>(parsed);
    const Args& args = s.args;

    // 3, 4. GStreamer.
    use_private_gstreamer_layout();
    GError* gerr = nullptr;
    if (!gst_init_check(nullptr, nullptr, &gerr)) {
        std::string msg = gerr ? gerr->message : "could not start GStreamer";
        if (gerr) g_error_free(gerr);
        return Error::message(msg);
    }

    // 5. Identity.
    GF_TRY(s.identity, load_identity());

    // 6. --list.
    if (args.list) {
        // Comes after the identity, which holds the paired phones, and before the device check, so
        // phones can be listed without v4l2loopback.
        GF_TRY_VOID(list_phones(*s.identity));
        exit_now(0);
    }

    // 7. The loopback device must exist.
    if (args.output == Output::V4l2) {
        struct stat st {};
        if (::stat(args.device.c_str(), &st) != 0)
            return Error::message(args.device + " does not exist. Load v4l2loopback first:\n  " + setup_command());
    }

    // 8, 9. Background and effect tables.
    GF_TRY(Background background, load_background(args));
    Effects effects;
    effects.look = args.look;
    effects.background = sanitize_background(background);
    auto live = make_live_effects(effects);

    // 10-13. Output pipeline, sink, idle pictures and keeper.
    GF_TRY(s.output, start_outputs(args, std::move(live)));
    if (args.output == Output::V4l2)
        cli_log()->info("virtual camera ready on {} ({}x{})", args.device, args.size.width, args.size.height);
    else
        cli_log()->info("output ready ({}x{})", args.size.width, args.size.height);

    // 14, 15. Link slot and console.
    s.slot = std::make_shared<LinkSlot>();
    // The console reads standard input, and so does the code question of pairing; running both
    // would split the typed text between them.
    if (!args.pair) {
        spawn_console(s.slot);
        cli_log()->info("type `help` for commands");
    }

    // 16. Virtual microphone.
    if (!args.no_mic) {
        // Video works without the microphone, so a failure is logged and start-up goes on.
        auto mic = create_virtual_microphone();
        if (mic.ok()) s.microphone = *mic;
        else cli_log()->warn("no virtual microphone: {}", mic.error().to_string());
    }

    // 18. QR pairing flow.
    LoopState state;
    state.pair = args.pair;
    // With --host or --phone the phone is already chosen and a code is compared, so the QR code is
    // drawn only for a bare --pair. pair_by_qr does not wait for the scan; connect_loop gets the
    // pending pairing in state.qr.
    state.qr_alone = args.pair && !args.host && !args.phone;
    if (state.qr_alone) state.qr = pair_by_qr(*s.identity, std::cout);

    // 19. The connect loop.
    return connect_loop(s, state);
}

}  // namespace

Result<Background> load_background(const Args& args, const std::string& cwd_in) {
    if (!args.background_image) {
        if (args.background == BackgroundEffect::Blur) return Background{Background::Blur{0.6f}};
        return Background{Background::Off{}};
    }
    const std::string& value = *args.background_image;
    constexpr std::string_view prefix = "builtin:";
    // compare stops at the end of a shorter value, so short file names cause no range error. A
    // known id keeps its prefix in the result: "builtin:dusk" is stored whole.
    if (value.compare(0, prefix.size(), prefix) == 0) {
        std::string id = value.substr(prefix.size());
        for (const char* known : kBuiltinIds)
            if (id == known) return Background{Background::Image{value}};
        std::string list;
        for (const char* known : kBuiltinIds) list += (list.empty() ? "" : ", ") + std::string(known);
        return Error::message("unknown built-in background " + id + "; pick one of: " + list);
    }

    std::string path;
    // Must come before front(), which needs a non-empty string.
    if (value.empty()) return Error::message("background image " + value + ": " + std::strerror(ENOENT));
    if (value.front() == '/') {
        path = value;
    } else {
        std::string cwd = cwd_in;
        if (cwd.empty()) {
            char buf[PATH_MAX];
            if (!::getcwd(buf, sizeof buf))
                return Error::message("background image " + value + ": " + std::strerror(errno));
            cwd = buf;
        }
        std::string rest = value;
        // One leading "./" is dropped: with the folder "/srv", "./a.png" becomes "/srv/a.png", and
        // with the folder "/" no second slash is added.
        if (rest.compare(0, 2, "./") == 0) rest = rest.substr(2);
        path = cwd + (cwd.back() == '/' ? "" : "/") + rest;
    }
    // A longer path would silently become "no background" further on.
    if (path.size() > kMaxPicturePath)
        return Error::message("background image path is longer than " + std::to_string(kMaxPicturePath) + " bytes");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Error::message("background image " + path + " does not exist or is not a file");
    // parse_args has checked the option itself, but the folder joined in front of it may hold
    // bytes that are not UTF-8.
    if (!is_valid_utf8(path)) return Error::message("background image path " + path + " is not valid UTF-8");
    return Background{Background::Image{path}};
}


Status check_output_format(const Args& args) {
    const auto [w, h] = args.size;
    // Zero needs its own test, since 0 % 2 is 0 and would pass as even. An odd height is accepted,
    // and the limits hold per side: 7680x4320 passes, the upright 4320x7680 does not.
    if (w == 0 || h == 0)
        return Error::message("the output size " + std::to_string(w) + "x" + std::to_string(h) + " is empty");
    if (w % 2 != 0)
        return Error::message("the output width must be even, not " + std::to_string(w));
    if (w > 7680 || h > 4320)
        return Error::message("the output size " + std::to_string(w) + "x" + std::to_string(h) +
                               " is larger than 7680x4320");
    if (args.fps == 0) return Error::message("the frame rate must be at least 1");
    return {};
}


Result<std::shared_ptr<OutputPipeline>> start_outputs(const Args& args, std::shared_ptr<LiveEffects> effects) {
    GF_TRY_VOID(check_output_format(args));
    OutputTarget target = args.output == Output::V4l2     ? OutputTarget::v4l2(args.device)
                          : args.output == Output::Window ? OutputTarget::window()
                                                          : OutputTarget::null();
    // The default hooks are copied, so the replaced parse function affects this pipeline only.
    auto hooks = std::make_shared<LoopbackDeviceHooks>(*default_loopback_device_hooks());
    hooks->parse = parse_own_pipeline;
    return start_output_pipeline(target, args.size.width, args.size.height, args.fps, nullptr, std::move(effects),
                                 std::move(hooks));
}

int cli_main(int argc, char** argv) {
    ignore_sigpipe();
    return_large_blocks_to_the_system();
    Status s = run(argc, argv);
    if (s.ok()) return 0;
    // Flushed first so that text already printed comes out before the error message.
    std::cout.flush();
    std::cerr << error_long_form(s.error());
    std::cerr.flush();
    return 1;
}

}  // namespace glimmerframe::cli
