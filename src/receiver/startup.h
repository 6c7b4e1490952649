// Start-up of glimmerframe-receiver, in the order its description gives,
// up to the connect loop; and the program's exit status.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/error_text.h"
#include "media/effects.h"
#include "media/loopback.h"
#include "media/output_pipeline.h"
#include "receiver/options.h"
#include "records/effects.h"
#include "records/wire.h"

namespace glimmerframe::cli {

// The whole program; returns its exit status.
int cli_main(int argc, char** argv);

// The background for the output from --background and --background-image;
// relative picture paths are joined to `cwd` (the working folder when empty).
Result<Background> load_background(const Args& args, const std::string& cwd = {});

// Checks the output size and frame rate before anything is allocated for
// them: an even, non-zero width, a non-zero height, at most 7680x4320, and a
// frame rate of at least 1.
Status check_output_format(const Args& args);

// The output pipeline with its sink, idle pictures and keeper thread, after
// check_output_format; a launch description that does not parse gives
// "building pipeline: {description}" with GStreamer's message as its cause.
Result<std::shared_ptr<OutputPipeline>> start_outputs(const Args& args, std::shared_ptr<LiveEffects> effects);

using ::glimmerframe::error_long_form;

}  // namespace glimmerframe::cli
