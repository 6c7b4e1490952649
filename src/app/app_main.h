// Start-up and end of glimmerframe-app.
#pragma once

namespace glimmerframe {

// The whole program; returns its exit status.
int app_main(int argc, char** argv);

}  // namespace glimmerframe
