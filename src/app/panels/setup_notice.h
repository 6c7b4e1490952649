// The copyable set-up command of the virtual camera, shared by the preview's
// notice and the first-run guide.
#pragma once

namespace glimmerframe {

struct App;

// The command with its "Copy" / "Copied" button, then how to use it.
void setup_instructions(App& app);

// The command and the button; a click puts the command on the clipboard and
// sets `command_copied` for good.
void copy_command_button(bool& command_copied);

}  // namespace glimmerframe
