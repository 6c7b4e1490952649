/*
 * Each pass takes the address from `--host` or searches the network and lets choose_phone pick a
 * phone, then runs one session to its end on the calling thread and pauses before the next pass.
 * LoopState carries what must outlive a pass: the names already reported and the wish to pair,
 * which is dropped after one session attempt. For pairing by code, a second thread reads the
 * answer and shares a PairingPrompt with the session; it is joined before the pass ends. Fatal
 * outcomes leave through exit_now, so connect_loop returns only when GF_TRY passes an error up.
 */
#include "receiver/connect_loop.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/logging.h"
#include "engine/session_media.h"
#include "link/address_text.h"
#include "link/pairing.h"
#include "link/session.h"
#include "link/session_context.h"
#include "receiver/terminal_pairing.h"

namespace glimmerframe::cli {

Result<SocketAddress> parse_host(std::string_view text) { return parse_address_text(text, kDefaultPort); }

// The first fitting phone in search order wins. Warnings come only from the second loop, so a
// search that finds a phone to dial reports nothing about the others.
std::optional<FoundPhone> choose_phone(const std::vector<FoundPhone>& phones, LoopState& state,
                                       const std::optional<std::string>& phone_filter, const Identity& identity) {
    std::string filter = phone_filter ? unicode_lower(*phone_filter) : std::string();
    // Matches a part of the name without regard to case: the filter "kit" fits "Kitchen". Without
    // a filter each phone matches.
    auto matches = [&](const FoundPhone& p) {
        return !phone_filter || unicode_lower(p.name).find(filter) != std::string::npos;
    };
    // A phone that announces no fingerprint counts as not paired.
    auto paired = [&](const FoundPhone& p) {
        return p.fingerprint && is_paired(*identity.paired_phones, *p.fingerprint);
    };
    std::string qr_id = state.qr ? qr_pairing_id(state.qr->secret) : std::string();
    // While the pairing is pending, an expired link is answered by no one.
    bool qr_open = state.qr && (!state.pair || std::chrono::steady_clock::now() < state.qr->deadline);
    for (const auto& p : phones) {
        bool fits;
        // A QR link is matched by its id alone, so the name filter and the version play no part.
        // Pairing by code accepts phones not paired yet; otherwise only paired ones fit.
        if (state.qr_alone) fits = qr_open && p.pair && *p.pair == qr_id;
        else if (state.pair) fits = matches(p) && p.version == 2;
        else fits = matches(p) && p.version == 2 && paired(p);
        if (fits) return p;
    }
    for (const auto& p : phones) {
        if (!matches(p)) continue;
        // The name is the key: two phones sharing one get a single warning, and a name already
        // reported stays silent even if the reason changes.
        if (std::find(state.reported_phones.begin(), state.reported_phones.end(), p.name) !=
            state.reported_phones.end())
            continue;
        state.reported_phones.push_back(p.name);
        if (p.version != 2) {
            cli_log()->warn("{} has an older Glimmer Frame app; update it on the phone",
                            logging::escape_control(p.name));
        } else if (!state.qr_alone && !paired(p)) {
            cli_log()->warn("{} isn't paired with this computer; run `glimmerframe-receiver --pair`",
                            logging::escape_control(p.name));
        }
    }
    return std::nullopt;
}

namespace {

void sleep_for_exactly(std::chrono::steady_clock::duration d) {
    // The deadline is fixed once and the clock checked after each wake-up, so the pause is never
    // shorter than `d`.
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

}  // namespace

void exit_now(int status) {
    // std::_Exit runs no destructors and need not flush the streams, so buffered text has to be
    // written first.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
}

Status connect_loop(StartupValues& s, LoopState& state) {
    while (true) {
        SocketAddress address;
        std::string name;
        std::optional<std::string> id;
        if (s.args.host) {
            GF_TRY(address, parse_host(*s.args.host));
            name = address.to_string();
        } else {
            if (state.search_line_due) cli_log()->info("searching for phones on the network...");
            GF_TRY(auto phones, find_phones());
            // An expired pairing link is never answered.
            if (state.qr_alone && state.pair && state.qr &&
                std::chrono::steady_clock::now() >= state.qr->deadline) {
                cli_log()->warn("the pairing code expired; run `glimmerframe-receiver --pair` again for a new one");
                exit_now(1);
            }
            auto chosen = choose_phone(phones, state, s.args.phone, *s.identity);
            if (!chosen) {
                // The next search starts at once, without the pause or another "searching" line;
                // that line is due again after a session.
                state.search_line_due = false;
                continue;
            }
            cli_log()->info("found {} at {}", logging::escape_control(chosen->name), chosen->address.to_string());
            address = chosen->address;
            name = chosen->name;
            id = chosen->id;
        }

        auto prompt = std::make_shared<PairingPrompt>();
        // Reads the answer to the pairing code; it ends once the prompt is
        // answered, which the end of this attempt does at the latest.
        struct CodeReader {
            std::shared_ptr<PairingPrompt> prompt;
            std::thread thread;
            ~CodeReader() {
                if (!thread.joinable()) return;
                // The answer has to come before the join, which would otherwise wait for someone
                // to type. Destroying a thread that is still joinable would terminate the process.
                answer_pairing(*prompt, false);
                thread.join();
            }
        } code_reader{prompt, {}};
        SessionContext ctx;
        ctx.name = name;
        ctx.id = id;
        if (state.pair && state.qr_alone && state.qr) {
            ctx.pairing = PairingMode::qr(state.qr->secret);
        } else if (state.pair) {
            code_reader.thread = std::thread([prompt] { confirm_pairing_code(prompt, STDIN_FILENO, std::cout); });
            ctx.pairing = PairingMode::code(prompt);
        } else {
            ctx.pairing = PairingMode::not_asked();
        }
        ctx.identity = s.identity;
        const SessionMediaParts media{.output = s.output, .microphone = s.microphone, .hw_decode = s.args.hw_decode};
        ctx.ask_for_sound = asks_for_sound(!s.args.no_mic, media);
        ctx.on_notice = [](const std::string& text) { cli_log()->warn("{}", text); };

        Status result = run_session(address, session_media(media), ctx, *s.slot);
        if (!result.ok()) {
            const Error& e = result.error();
            if (e.is(ErrorKind::PairingFailed)) {
                cli_log()->warn("{}", e.text());
                exit_now(1);
            } else if (e.is(ErrorKind::NotPaired)) {
                cli_log()->warn("{}; run `glimmerframe-receiver --pair` to pair it", e.text());
                // With `--host` each retry would dial the same address, while a search may still
                // turn up another phone.
                if (s.args.host) exit_now(1);
            } else {
                cli_log()->warn("{}", e.to_string());
            }
        } else {
            cli_log()->warn("phone session ended");
        }
        answer_pairing(*prompt, false);
        // Cleared however the attempt ended, so later passes use not_asked().
        state.pair = false;
        state.search_line_due = true;
        sleep_for_exactly(std::chrono::seconds(2));
    }
}

}  // namespace glimmerframe::cli
