/*
 * Carries out the terminal side of both ways to pair. pair_by_qr starts a pairing, draws its link
 * through draw_qr_code and returns without waiting for the phone. confirm_pairing_code polls the
 * shared PairingPrompt until a code arrives, shows it, reads one line and passes the answer to
 * answer_pairing; it leaves early once the prompt is finished or already answered.
 */
#include "receiver/terminal_pairing.h"

#include <glib.h>
#include <poll.h>
#include <qrencode.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <thread>

#include "base/logging.h"
#include "receiver/options.h"

namespace glimmerframe::cli {

QrPairing pair_by_qr(const Identity& identity, std::ostream& out) {
    QrPairing pairing = start_qr_pairing(identity.fingerprint, host_name());
    out << "\nScan this with the Glimmer Frame app on your phone (Settings > Pair with a computer):\n\n"
        << draw_qr_code(pairing.link) << "\n";
    out.flush();
    cli_log()->info("waiting for a phone to scan the code (valid for {} minutes)",
                    std::chrono::duration_cast<std::chrono::minutes>(kQrPairingLifetime).count());
    return pairing;
}

void confirm_pairing_code(std::shared_ptr<PairingPrompt> prompt, int in_fd, std::ostream& out) {
    auto over = [&](const PairingPromptState& s) { return s.finished || s.answer != PairingAnswer::None; };
    while (true) {
        PairingPromptState state = pairing_prompt_snapshot(*prompt);
        if (over(state)) return;
        if (state.code) {
            out << "\n  Pairing code:  " << format_pairing_code(*state.code) << "\n"
                << "\nDoes the phone show the same code? Tap Pair on the phone, then type y and Enter here.\n";
            out.flush();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Read one line, but give up once the session has ended.
    std::string line;
    bool yes = false;
    while (true) {
        // The 100 ms timeout lets the loop look at the prompt again while nobody types; a plain
        // read would block past the end of the session.
        pollfd p{in_fd, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) {
            if (over(pairing_prompt_snapshot(*prompt))) return;
            continue;
        }
        // One byte at a time, so nothing after the line break is taken from the descriptor.
        char c;
        ssize_t n = ::read(in_fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of input: no
        if (c == '\n') {
            yes = is_valid_utf8(line) && is_yes_answer(line);
            break;
        }
        line += c;
        if (line.size() > 4096) break;
    }
    // A poll or read error, the end of input and a line over 4096 bytes all arrive here with yes
    // still false, so "y" without a line break is a no.
    answer_pairing(*prompt, yes);
}

std::string draw_qr_code(std::string_view text) {
    std::string data(text);
    // Mixed segment modes keep the bit stream short, so the version stays small.
    QRcode* code = QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) {
        // The pairing link is far below the capacity of the largest version.
        g_error("a pairing link fits in a QR code");
    }
    const int w = code->width;
    auto dark = [&](int x, int y) {
        // Everything outside the code is light, which gives the quiet zone.
        if (x < 0 || y < 0 || x >= w || y >= w) return false;
        return (code->data[y * w + x] & 1) != 0;
    };
    std::string out;
    // Each line covers the module rows y - 1 and y. For w = 21, y runs from -1 to 23: 13 lines,
    // with two light rows above the code and three below.
    for (int y = -1; y <= w + 2; y += 2) {
        out += "  ";
        for (int x = -2; x <= w + 1; ++x) {
            // Light modules are drawn and dark ones left blank, which suits light text on a dark
            // terminal.
            bool upper_dark = dark(x, y - 1);
            bool lower_dark = dark(x, y);
            if (!upper_dark && !lower_dark) out += "\u2588";
            else if (!upper_dark && lower_dark) out += "\u2580";
            else if (upper_dark && !lower_dark) out += "\u2584";
            else out += " ";
        }
        out += "\n";
    }
    QRcode_free(code);
    return out;
}

std::string format_pairing_code(std::string_view code) {
    if (code.size() == 6) return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
    return std::string(code);
}

bool is_yes_answer(std::string_view line) {
    while (!line.empty() && g_ascii_isspace(line.front())) line.remove_prefix(1);
    while (!line.empty() && g_ascii_isspace(line.back())) line.remove_suffix(1);
    std::string lower;
    for (char c : line) lower += static_cast<char>(g_ascii_tolower(c));
    // The whole word must match, so an empty line or "yeah" means no.
    return lower == "y" || lower == "yes";
}

}  // namespace glimmerframe::cli
