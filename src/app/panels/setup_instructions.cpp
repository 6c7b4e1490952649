#include "app/panels/setup_instructions.h"

#include <string>

#include <imgui.h>

#include "app/app.h"
#include "app/layout.h"
#include "app/widgets.h"
#include "records/folders.h"

namespace glimmerframe {

void copy_command_button(bool& command_copied) {
    // The script's place does not change while the program runs.
    static const std::string command = setup_command();
    label(command, Face::Mono, 13, palette::text_light);
    if (secondary_button(command_copied ? "Copied" : "Copy").clicked) {
        ImGui::SetClipboardText(command.c_str());
        command_copied = true;
    }
}

void setup_instructions(App& app) {
    {
        RowScope row(Direction::LeftToRight, 40);  // the command centred on the button
        copy_command_button(app.command_copied);
    }
    label("Run it once in a terminal, then press Start virtual camera.", Face::Regular, 13, palette::text_muted);
}

}  // namespace glimmerframe
