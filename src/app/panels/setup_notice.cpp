#include "app/panels/setup_notice.h"

#include <string>

#include <imgui.h>

#include "app/app.h"
#include "app/layout.h"
#include "app/widgets.h"
#include "records/folders.h"

namespace glimmerframe {

namespace {

// Looked up once: the script's place does not change while the program runs.
const std::string& command_text() {
    static const std::string text = setup_command();
    return text;
}

}  // namespace

void copy_command_button(bool& command_copied) {
    RowScope row(Direction::LeftToRight, 40);  // the button's height: the command centres on it
    label(command_text(), Face::Mono, 13, palette::text_light);
    if (secondary_button(command_copied ? "Copied" : "Copy").clicked) {
        ImGui::SetClipboardText(command_text().c_str());
        command_copied = true;
    }
}

void setup_instructions(App& app) {
    copy_command_button(app.preview_state.command_copied);
    label("Run it once in a terminal, then press Start virtual camera.", Face::Regular, 13, palette::text_muted);
}

}  // namespace glimmerframe
