// Pairing in the terminal: the QR code of a pairing link, and the 6-digit
// code question on standard input.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "engine/qr_pairing.h"
#include "link/pairing.h"
#include "link/tls.h"

namespace glimmerframe::cli {

// Shows the pairing link as a QR code and returns the pending pairing.
QrPairing pair_by_qr(const Identity& identity, std::ostream& out);

// The code question: waits until the session has the code, shows it, reads
// the answer from `in_fd` and hands it over. Ends without asking when the
// prompt closes or gets an answer elsewhere (its session ended).
void confirm_pairing_code(std::shared_ptr<PairingPrompt> prompt, int in_fd, std::ostream& out);

// The QR code of `text` (level M, smallest version) drawn with half blocks,
// two module rows per line, with a light quiet zone.
std::string draw_qr_code(std::string_view text);

// "123 456" for a six-character code; anything else unchanged.
std::string format_pairing_code(std::string_view code);

// y / yes in any case, white space around allowed.
bool is_yes_answer(std::string_view line);

}  // namespace glimmerframe::cli
