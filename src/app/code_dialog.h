// The code comparison dialog: this computer's 6-digit code, the phone's side
// of the exchange, and the user's answer handed to the pairing question.
#pragma once

#include <string>

#include "engine/status.h"

namespace glimmerframe {

struct App;

// Six characters as "123 456"; any other length unchanged.
std::string spaced_code(const std::string& code);

enum class CodeDialogLine { Asking, PhoneSaidYes, Waiting };

// Which state line and buttons the question's snapshot asks for.
CodeDialogLine code_dialog_line(const PairingPromptState& prompt);

// The dialog's content for a code question whose code is known.
void code_comparison_step(App& app, const PairingStatus::Code& question);

}  // namespace glimmerframe
