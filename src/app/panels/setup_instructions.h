// The copyable set-up command of the virtual camera, shown by the preview
// panel's notice and by the first-run guide.
#pragma once

namespace glimmerframe {

struct App;

// The command and its "Copy" / "Copied" button; a click puts the command on
// the clipboard and sets `command_copied`, which every set-up block shares.
void copy_command_button(bool& command_copied);

// The command row and the line under it.
void setup_instructions(App& app);

}  // namespace glimmerframe
