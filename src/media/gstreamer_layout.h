// A GStreamer layout shipped beside the executable (plug-ins, scanner) wins
// over the system's; its registry then lives in the runtime folder.
#pragma once

namespace glimmerframe {

// Sets GST_PLUGIN_SYSTEM_PATH_1_0, GST_PLUGIN_SCANNER_1_0 and
// GST_REGISTRY_1_0 when "gstreamer/plugins" lies beside the executable.
// Call before any other thread exists; a variable that cannot be set is fatal.
void use_private_gstreamer_layout();

}  // namespace glimmerframe
