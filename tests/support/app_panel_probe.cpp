// glimmerframe-app's window with the UI probe installed: after every fifth
// frame it writes what the helpers drew (label, helper, rectangle, state) to
// $GF_PROBE_DUMP as JSON, so window tests can read texts and click places on
// the real window. Start-up is the program's own but for the instance lock
// and the log file.
#include <gst/gst.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/runner.h"
#include "app/ui_probe.h"

using namespace glimmerframe;

namespace {

class ProbedApp final : public RunnerApp {
public:
    ProbedApp(std::unique_ptr<App> app, std::filesystem::path dump) : app_(std::move(app)), dump_(std::move(dump)) {}

    void update(GuiContext& context) override {
        probe_.begin_frame();
        install_ui_probe(&probe_);
        app_->update(context);
        install_ui_probe(nullptr);
        if (++frames_ % 5 == 0) write_dump();
    }
    std::array<float, 4> clear_colour() const override { return app_->clear_colour(); }

private:
    void write_dump() const {
        nlohmann::json widgets = nlohmann::json::array();
        for (const auto& w : probe_.widgets()) {
            nlohmann::json j{{"helper", w.helper},   {"label", w.label},     {"tooltip", w.tooltip},
                             {"x0", w.rect.min.x},   {"y0", w.rect.min.y},   {"x1", w.rect.max.x},
                             {"y1", w.rect.max.y},   {"enabled", w.enabled}};
            if (w.selected) j["selected"] = *w.selected;
            if (w.value) j["value"] = *w.value;
            widgets.push_back(std::move(j));
        }
        const auto tmp = dump_.string() + ".tmp";
        const nlohmann::json dump{{"frame", frames_}, {"widgets", widgets}};
        std::ofstream(tmp) << dump.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::filesystem::rename(tmp, dump_);
    }

    std::unique_ptr<App> app_;
    std::filesystem::path dump_;
    UiProbe probe_;
    std::uint64_t frames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const char* dump = std::getenv("GF_PROBE_DUMP");
    if (!dump) return 2;
    gst_init(nullptr, nullptr);
    WindowOptions options;
    options.title = "Glimmer Frame";
    options.app_id = kAppId;
    AppStartOptions start;
    start.args.assign(argv, argv + argc);
    start.engine_threads = engine_threads();
    const Status outcome = run_native("Glimmer Frame", options, [&](std::shared_ptr<GuiContext> context) {
        return std::make_unique<ProbedApp>(App::create(std::move(context), std::move(start)), dump);
    });
    return outcome.ok() ? 0 : 1;
}
