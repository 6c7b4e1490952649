/*
 * Draws one frame of the code question and passes the user's click to the pairing state behind the
 * engine handle. code_comparison_step reduces the prompt to a CodeDialogLine once and uses that
 * value for both the text and the confirm button, so the two agree within a frame.
 */
#include "app/code_dialog.h"

#include <fmt/format.h>

#include "app/app.h"
#include "app/dialog_parts.h"
#include "app/layout.h"
#include "app/widgets.h"
#include "engine/commands.h"

namespace glimmerframe {

std::string spaced_code(const std::string& code) {
    if (code.size() != 6) return code;
    return code.substr(0, 3) + " " + code.substr(3);
}

// The phone's yes outranks the local answer: with both given the result is PhoneSaidYes. Waiting
// needs a local yes that the phone hasn't matched.
CodeDialogLine code_dialog_line(const PairingPromptState& prompt) {
    if (prompt.answer == PairingAnswer::Yes && !prompt.phone_accepted) return CodeDialogLine::Waiting;
    if (prompt.phone_accepted) return CodeDialogLine::PhoneSaidYes;
    return CodeDialogLine::Asking;
}

void code_comparison_step(App& app, const PairingStatus::Code& question) {
    label(fmt::format("Pair with {}", question.label), Face::Regular, 24, palette::text_light);
    gap(6);
    label("Your phone shows a code too. Check that it's the same:", Face::Regular, kHelperTextSize, palette::text_light);
    gap(12);
    centred_label(spaced_code(question.prompt.code.value_or("")), Face::Mono, 44, palette::accent);
    gap(12);
    const CodeDialogLine line = code_dialog_line(question.prompt);
    switch (line) {
        // The braces end the row before the gap below is added.
        case CodeDialogLine::Waiting: {
            RowScope row(Direction::LeftToRight, 14);
            spinner(14);
            label("Now tap Pair on the phone.", Face::Regular, kHelperTextSize, palette::text_muted);
            break;
        }
        case CodeDialogLine::PhoneSaidYes:
            label("The phone said yes. Do the codes match?", Face::Regular, kHelperTextSize, palette::text_muted);
            break;
        case CodeDialogLine::Asking:
            wrapped_label("If they match, tap Pair on the phone and confirm here. If they don't, cancel: something "
                          "else answered.",
                          Face::Regular, 13, palette::text_muted, available_width());
            break;
    }
    gap(16);
    RowScope row(Direction::RightToLeft);
    // While waiting, the user has already confirmed, so this button goes. Cancel stays in every
    // state.
    if (line != CodeDialogLine::Waiting && primary_button("The codes match").clicked)
        accept_pairing_code(*app.engine_handle.state);
    if (secondary_button("Cancel").clicked) cancel_pairing(*app.engine_handle.state);
}

}  // namespace glimmerframe
