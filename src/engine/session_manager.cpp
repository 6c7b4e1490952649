/*
 * Runs one connection at a time in repeated passes. A pass copies the wishes out of the engine
 * state, makes sure an output pipeline exists, chooses a phone or address, runs the session until
 * it ends and writes the outcome back. The state lock is taken in short steps and is not held
 * while a session runs, so commands can arrive at any point; they are noticed by comparing the
 * live state with the snapshot and through the connect attempt registered in the link slot. Code
 * questions and QR pairings travel through the shared pairing state.
 */
#include "engine/session_manager.h"

#include <algorithm>
#include <thread>

#include "base/logging.h"
#include "base/text.h"
#include "engine/commands.h"
#include "engine/virtual_camera.h"
#include "link/session.h"
#include "link/session_status.h"
#include "media/loopback.h"
#include "media/output_pipeline.h"

namespace glimmerframe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kOutputRetry = 2s;
constexpr auto kIdentityRetry = 2s;
// Also the polling interval: while idle, a new target or a newly listed phone is noticed after
// about this long.
constexpr auto kNothingToDial = 200ms;
constexpr auto kAfterSession = 800ms;

auto log() { return logging::get(kEngineLogTarget); }

std::string esc(std::string_view text) { return logging::escape_control(text); }

// A phone that announces no fingerprint counts as unpaired, since its name alone proves nothing.
bool phone_is_paired(const PairedPhones& paired, const FoundPhone& phone) {
    return phone.fingerprint && is_paired(paired, *phone.fingerprint);
}

ConnectionChoice dial_phone(const FoundPhone& phone, PairingMode mode) {
    return {phone.name, phone.id, phone.address, std::move(mode)};
}

// Asks the 6-digit-code question for this connection.
PairingMode ask_code(EngineState& state, const std::string& label) {
    // One prompt object is shared by two sides: the state, from which the status is read, and the
    // mode handed to the session.
    auto prompt = std::make_shared<PairingPrompt>();
    state.pairing.value = PairingState::Code{label, prompt};
    return PairingMode::code(std::move(prompt));
}

// Automatic dialling considers only paired phones of the current protocol version, so it never has
// to ask a pairing question.
std::optional<ConnectionChoice> choose_for_search(const PassSnapshot& snapshot, const PairedPhones& paired) {
    std::vector<const FoundPhone*> candidates;
    for (const auto& phone : snapshot.phones)
        if (phone.version == kProtocolVersion && phone_is_paired(paired, phone)) candidates.push_back(&phone);
    const Settings& settings = snapshot.settings;
    auto first_where = [&](auto pred) -> std::optional<ConnectionChoice> {
        auto it = std::find_if(candidates.begin(), candidates.end(), [&](const FoundPhone* p) { return pred(*p); });
        if (it == candidates.end()) return std::nullopt;
        return dial_phone(**it, PairingMode::not_asked());
    };
    // A remembered identifier is decisive: if that phone isn't listed, the result is empty and
    // neither the remembered name nor a lone other phone is tried.
    if (settings.last_phone_id)
        return first_where([&](const FoundPhone& p) { return p.id == settings.last_phone_id; });
    if (settings.last_phone) return first_where([&](const FoundPhone& p) { return p.name == *settings.last_phone; });
    // With nothing remembered, a single candidate is unambiguous. With two paired phones listed,
    // none is dialled until the user picks one.
    if (candidates.size() == 1) return dial_phone(*candidates.front(), PairingMode::not_asked());
    return std::nullopt;
}

std::optional<ConnectionChoice> choose_for_phone(EngineState& state, const PassSnapshot& snapshot,
                                                 const PairedPhones& paired, const std::string& name) {
    // Another phone may announce a paired phone's name: among equal names
    // the paired one wins, so a copied name never gets dialled or paired.
    const FoundPhone* chosen = nullptr;
    for (const auto& phone : snapshot.phones) {
        if (phone.name != name) continue;
        if (!chosen) chosen = &phone;
        if (phone_is_paired(paired, phone)) {
            chosen = &phone;
            break;
        }
    }
    if (!chosen) return std::nullopt;  // dialled once discovery lists it
    if (chosen->version != kProtocolVersion) {
        state.last_error = chosen->name +
                           " has an older Glimmer Frame app that can't connect to this computer. Update the app on "
                           "the phone.";
        // Dropping the target keeps later passes from choosing the same phone and storing the same
        // message again.
        state.target = Target::disconnected();
        return std::nullopt;
    }
    if (phone_is_paired(paired, *chosen)) return dial_phone(*chosen, PairingMode::not_asked());
    return dial_phone(*chosen, ask_code(state, chosen->name));
}

}  // namespace

// The caller holds the state lock. Taking the restart request also clears it, so if the flag is
// set again later in the pass it can only be a newer request, which is what commanded_since relies
// on.
PassSnapshot take_pass_snapshot(EngineState& state) {
    PassSnapshot snap;
    snap.restart = std::exchange(state.restart_output, false);
    snap.settings = state.settings;
    snap.target = state.target.value_or(Target::disconnected());
    snap.phones = state.phones;
    snap.camera_off = state.camera_off;
    return snap;
}

std::optional<ConnectionChoice> choose_connection(EngineState& state, const PassSnapshot& snapshot,
                                                  const PairedPhones& paired, Clock::time_point now) {
    if (auto* qr = std::get_if<QrPairing>(&state.pairing.value)) {
        if (qr->deadline <= now) {
            state.pairing = PairingState{};
        } else if (auto phone = phone_answering_qr(state, now)) {
            // This wins even over a Disconnected target. The QR pairing stays pending while it is
            // dialled, so a connect that fails for a reason other than pairing can be tried again
            // until the deadline.
            return dial_phone(*phone, PairingMode::qr(qr->secret));
        }
    }
    return std::visit(
        [&](const auto& t) -> std::optional<ConnectionChoice> {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, Target::Disconnected>) {
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, Target::Search>) {
                return choose_for_search(snapshot, paired);
            } else if constexpr (std::is_same_v<T, Target::Phone>) {
                return choose_for_phone(state, snapshot, paired, t.name);
            } else {
                // A bare address comes with no announced fingerprint to look up among the paired
                // phones, so the code question is asked each time.
                const std::string name = t.address.to_string();
                return ConnectionChoice{name, std::nullopt, t.address, ask_code(state, name)};
            }
        },
        snapshot.target.value);
}

// Choosing the same target again is not seen as a change: with Search in the snapshot and Search
// in the state, only a restart request makes this true.
bool commanded_since(const EngineState& state, const PassSnapshot& snapshot) {
    return state.target.value_or(Target::disconnected()) != snapshot.target || state.restart_output;
}

void judge_session_end(EngineState& state, const PassSnapshot& snapshot, const ConnectionChoice& choice,
                       const SessionEnd& end) {
    state.connecting_to.reset();
    // Both sides are checked because a QR pairing may have replaced the code question while the
    // session ran, and that newer pairing must survive.
    if (std::holds_alternative<PairingMode::Code>(choice.mode.value) &&
        std::holds_alternative<PairingState::Code>(state.pairing.value))
        state.pairing = PairingState{};

    // The escaped form is for the log lines only; messages stored in last_error use the name as it
    // is.
    const std::string name = esc(choice.name);
    if (end.overtaken) {
        // The command stands: no message, no new target, no unreachable phone.
        log()->info("stopped connecting to {}: a command came first", name);
        return;
    }
    if (end.result.ok()) {
        log()->info("disconnected from {}", name);
        return;
    }
    const Error& error = end.result.error();
    if (error.is(ErrorKind::PairingFailed)) {
        log()->warn("pairing with {} failed: {}", name, error.text());
        // Any pending pairing goes, a QR one included; otherwise the next pass would find the same
        // phone answering and dial it again. Search then skips the phone as long as it is
        // unpaired.
        state.pairing = PairingState{};
        state.last_error = error.text();
        state.target = Target::search();
        return;
    }
    if (error.is(ErrorKind::NotPaired)) {
        log()->warn("{}: {}", name, error.text());
        state.last_error = choice.name +
                           " isn't paired with this computer any more. Pick it in the phone list to pair it again.";
        state.target = Target::search();
        return;
    }
    // A link that ended before going live doesn't match here and is handled further down as an
    // unreachable phone.
    if (end.went_live && error.is(ErrorKind::LinkEnded)) {
        // The phone was there: it hung up or went quiet. It stays listed
        // and is dialled again at the next pass.
        log()->info("disconnected from {}: {}", name, error.to_string());
        return;
    }
    log()->warn("{}", error.to_string());
    // A changed target or a pending restart means a command ended the session.
    if (commanded_since(state, snapshot)) return;
    // Removing the entry keeps the next passes from dialling a dead address at once; the phone
    // becomes a choice again when it is listed anew. Entries are matched by address, so two names
    // at one address both go.
    std::erase_if(state.phones, [&](const FoundPhone& p) { return p.address == choice.address; });
    state.failed_addresses.push_back(choice.address);
    // During a search the user picked no particular phone, so the failure is only logged.
    if (!std::holds_alternative<Target::Search>(snapshot.target.value))
        state.last_error = "Couldn't reach " + choice.name +
                           ". Make sure Glimmer Frame is open on the phone and both are on the same Wi-Fi.";
}

SessionManagerSeams default_session_manager_seams(const EngineHandle& handle) {
    SessionManagerSeams seams;
    seams.run_session = [](const SocketAddress& address, SessionMediaParts media, const SessionContext& context,
                           LinkSlot& slot) {
        return run_session(address, session_media(std::move(media)), context, slot);
    };
    seams.start_output = [preview = handle.preview, effects = handle.effects](const OutputTarget& target,
                                                                              const Settings& settings) {
        return start_output_pipeline(target, settings.width, settings.height, settings.fps, preview, effects);
    };
    seams.sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); };
    seams.now = [] { return Clock::now(); };
    return seams;
}

// The handle is copied, not moved, into the first argument: argument order is unspecified, and a
// move could empty it before the seams are made from it.
SessionManager::SessionManager(EngineHandle handle) : SessionManager(handle, default_session_manager_seams(handle)) {}

SessionManager::SessionManager(EngineHandle handle, SessionManagerSeams seams)
    : handle_(std::move(handle)), seams_(std::move(seams)) {}

// On failure output_ stays empty, so the next pass builds again even though the restart flag was
// already cleared by the snapshot.
bool SessionManager::ensure_output(const PassSnapshot& snapshot) {
    if (output_ && !snapshot.restart) return true;
    // The old pipeline lets the device go before it is opened again.
    output_.reset();
    // The pipeline is shared with the output slot, so resetting output_ alone would leave it alive
    // and the device still held.
    release_output(*handle_.output);

    const std::string& device = snapshot.settings.device;
    // The null target stays in place when the camera is off or its device is missing, so a
    // pipeline is still started for the preview.
    OutputTarget target = OutputTarget::null();
    VirtualCameraStatus status;
    if (snapshot.camera_off) {
        status.value = VirtualCameraStatus::Off{};
    } else if (!device_exists(device)) {
        status.value = VirtualCameraStatus::NotLoaded{device_missing_text(device)};
    } else {
        target = OutputTarget::v4l2(device);
        status.value = VirtualCameraStatus::Running{device};
    }

    auto started = seams_.start_output(target, snapshot.settings);
    std::optional<std::string> failure;
    // If the device exists but can't be opened, a second start with the null target keeps the
    // preview working, and the status then reports on the camera's users instead of Running. A
    // failed null target has nothing to fall back to, so it is not retried here.
    if (!started.ok() && target.kind == OutputTarget::Kind::V4l2) {
        Error camera_error = started.error();
        started = seams_.start_output(OutputTarget::null(), snapshot.settings);
        if (started.ok())
            status = find_camera_users(target, camera_error);
        else
            failure = "could not start the preview: " + started.error().to_string();
    } else if (!started.ok()) {
        failure = "could not start the virtual camera: " + started.error().to_string();
    }
    if (failure) {
        handle_.state->with([&](EngineState& s) { s.last_error = *failure; });
        seams_.sleep(kOutputRetry);
        return false;
    }
    output_ = std::move(started).value();
    publish_output(*handle_.state, *handle_.output, output_, snapshot.camera_off, std::move(status));
    return true;
}

SessionContext SessionManager::session_context(const PassSnapshot& snapshot, const ConnectionChoice& choice,
                                               std::shared_ptr<const Identity> identity) const {
    SessionContext ctx;
    ctx.name = choice.name;
    ctx.id = choice.id;
    ctx.pairing = choice.mode;
    ctx.identity = std::move(identity);
    ctx.ask_for_sound = asks_for_sound(snapshot.settings.mic_auto, session_media_parts(snapshot));
    // A phone dialled by address is never remembered.
    if (!std::holds_alternative<Target::Address>(snapshot.target.value)) {
        // The identifier from the phone's Hello is preferred; the one from discovery is used only
        // when Hello carries none.
        ctx.on_hello = [state = handle_.state, name = choice.name, fallback = choice.id](const Hello& hello) {
            // Stored bounded, like every text a phone sends.
            remember_last_phone(*state, name, hello.id ? std::optional(bound_text(*hello.id)) : fallback);
        };
    }
    // Clearing the pairing at once makes a QR secret good for one pairing: left in place, it would
    // match the phone again on later passes until its deadline.
    ctx.on_paired = [state = handle_.state](const Fingerprint&) {
        state->with([](EngineState& s) { s.pairing = PairingState{}; });
    };
    return ctx;
}

SessionMediaParts SessionManager::session_media_parts(const PassSnapshot& snapshot) const {
    SessionMediaParts media;
    media.output = output_;
    media.recorder = handle_.recorder;
    media.microphone = handle_microphone(handle_);
    media.hw_decode = snapshot.settings.hw_decode;
    return media;
}

// The order matters: the output must exist before the session parts are collected from it, and the
// identity before the paired phones can be consulted. Each early return except the overtaken one
// sleeps first, so a lasting failure doesn't spin the thread.
void SessionManager::pass() {
    PassSnapshot snap = handle_.state->with([](EngineState& s) { return take_pass_snapshot(s); });

    if (!ensure_output(snap)) return;

    auto identity = handle_identity(handle_);
    if (!identity) {
        // The identity variant may hold a text in place of an identity, and that text becomes the
        // message shown.
        const auto* text = std::get_if<std::string>(&handle_.identity);
        handle_.state->with([&](EngineState& s) { s.last_error = text ? *text : std::string(); });
        seams_.sleep(kIdentityRetry);
        return;
    }

    auto choice = handle_.state->with(
        [&](EngineState& s) { return choose_connection(s, snap, *identity->paired_phones, seams_.now()); });
    if (!choice) {
        seams_.sleep(kNothingToDial);
        return;
    }

    // Registered before the state is looked at again: a command made after
    // that look finds the connect in the slot and calls it off.
    auto attempt = std::make_shared<ConnectAttempt>();
    handle_.link->begin_connect(attempt);
    SessionEnd end;
    end.overtaken = handle_.state->with([&](EngineState& s) {
        if (commanded_since(s, snap)) return true;
        s.connecting_to = choice->name;
        // The old message is cleared only when a dial really begins, so it stays readable while
        // passes find nothing to connect to.
        s.last_error.reset();
        return false;
    });
    if (end.overtaken) {
        // A command came between the snapshot and now: nothing was dialled,
        // and the next pass acts on it at once.
        handle_.link->end_connect(attempt);
        // Choosing may already have stored a code question for this connection; the outcome step
        // removes it although nothing was dialled.
        handle_.state->with([&](EngineState& s) { judge_session_end(s, snap, *choice, end); });
        return;
    }

    log()->info("connecting to {} at {}", esc(choice->name), choice->address.to_string());
    SessionContext ctx = session_context(snap, *choice, identity);
    // The callback writes to a local of this pass, which works because end is declared before ctx
    // and outlives it.
    ctx.on_live = [&end] { end.went_live = true; };
    ctx.attempt = attempt;

    // Only the result member is assigned: replacing the whole SessionEnd would wipe the went_live
    // flag set during the call.
    end.result = seams_.run_session(choice->address, session_media_parts(snap), ctx, *handle_.link);
    handle_.link->end_connect(attempt);
    // Once the link went live, a command no longer counts as calling off the connect, and the end
    // is judged by its result.
    end.overtaken = !end.went_live && attempt->overtaken();

    handle_.state->with([&](EngineState& s) { judge_session_end(s, snap, *choice, end); });
    seams_.sleep(kAfterSession);
}

// The manager lives outside the loop so that its output pipeline carries over from one pass to the
// next.
void session_manager(EngineHandle handle) {
    SessionManager manager(std::move(handle));
    for (;;) manager.pass();
}

}  // namespace glimmerframe
