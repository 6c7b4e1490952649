// glimmerframe-app with a recording running: once the App exists, a thread
// starts a recording on the engine's Recorder and feeds it the H.264
// fixture at its frame rate, as a live phone would, until the recording
// stops. It writes the recording's path to $GF_PROBE_READY once a second of
// video is in. The rest is the program itself, so closing the window or a
// signal take the program's own way out.
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/app_main.h"
#include "app/quit.h"
#include "helpers/media_helpers.h"

using namespace glimmerframe;
using namespace std::chrono_literals;

namespace {

void feed() {
    std::shared_ptr<Recorder> recorder;
    while (!(recorder = quit_recorder())) std::this_thread::sleep_for(20ms);
    Settings settings;
    settings.captures_dir = std::getenv("GF_PROBE_CAPTURES");
    StreamFormat format;
    format.codec = "h264";
    format.width = 320;
    format.height = 240;
    format.fps = 30;
    if (!start_recording(settings, LiveStream{format, false}, *recorder, {}).ok()) return;
    const auto path = recording_status(*recorder)->first;
    const auto units = testing::load_access_units(testing::video_fixture("block-320x240.h264"), "h264");
    std::uint64_t base = 0;
    for (int round = 0;; ++round) {
        for (const auto& u : units) {
            if (!recording_status(*recorder)) return;
            record_video_packet(*recorder, u.key, base + u.ts_us, u.bytes);
            std::this_thread::sleep_for(33ms);
        }
        base += units.size() * 33'333;
        if (round == 0) {
            std::ofstream(std::string(std::getenv("GF_PROBE_READY")) + ".tmp") << path.string();
            std::filesystem::rename(std::string(std::getenv("GF_PROBE_READY")) + ".tmp", std::getenv("GF_PROBE_READY"));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::thread(feed).detach();
    return app_main(argc, argv);
}
