/*
 * Points GStreamer at plug-ins lying beside the running executable through environment variables,
 * which it reads while initialising, so the call must come before gst_init. If the executable's
 * path cannot be read or the plug-in folder is absent, the environment stays as it was.
 */
#include "media/gstreamer_layout.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/panic.h"
#include "records/folders.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;

// The final 1 makes setenv replace a value inherited from the parent process.
void set_variable(const char* name, const fs::path& value) {
    if (::setenv(name, value.c_str(), 1) != 0) panic(std::string("could not set the environment variable ") + name);
}

}  // namespace

void use_private_gstreamer_layout() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return;
    fs::path dir = exe.parent_path();
    fs::path plugins = dir / "gstreamer" / "plugins";
    if (!fs::is_directory(plugins, ec)) return;
    set_variable("GST_PLUGIN_SYSTEM_PATH_1_0", plugins);
    fs::path scanner = dir / "gst-plugin-scanner";
    if (fs::exists(fs::symlink_status(scanner, ec))) set_variable("GST_PLUGIN_SCANNER_1_0", scanner);
    auto runtime = runtime_dir();
    if (runtime.ok()) set_variable("GST_REGISTRY_1_0", *runtime / "gstreamer-registry.bin");
}

}  // namespace glimmerframe
