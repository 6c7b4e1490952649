/*
 * Assembles an EngineStatus by chained calls, each changing one part of a single stored status and
 * returning the builder. build() hands out a copy, so a builder can be changed further and built
 * again. The free functions below supply ready-made phones for connected() and a status that takes
 * its settings from a running engine.
 */
#include "helpers/engine_status_builder.h"

#include <algorithm>

#include "engine/engine_state.h"

namespace glimmerframe::testing {

EngineStatusBuilder::EngineStatusBuilder() {
    status_.settings = default_settings();
    status_.target = status_.settings.auto_connect ? Target::search() : Target::disconnected();
}

// Replaces the settings only. The target chosen in the constructor stays, so a test that turns
// auto_connect off and wants a matching target must call target() as well.
EngineStatusBuilder& EngineStatusBuilder::settings(Settings settings) {
    status_.settings = std::move(settings);
    return *this;
}

EngineStatusBuilder& EngineStatusBuilder::target(std::optional<Target> target) {
    status_.target = std::move(target);
    return *this;
}

EngineStatusBuilder& EngineStatusBuilder::found(FoundPhone phone) {
    // upper_bound needs the list sorted already, which holds as long as phones enter through here.
    // A phone with a name already present goes after its equals: adding a second "B" to A, B, C
    // gives A, B, B, C.
    auto at = std::upper_bound(status_.phones.begin(), status_.phones.end(), phone,
                               [](const FoundPhone& a, const FoundPhone& b) { return a.name < b.name; });
    status_.phones.insert(at, std::move(phone));
    return *this;
}

EngineStatusBuilder& EngineStatusBuilder::found(std::string name, SocketAddress address, std::optional<std::string> id) {
    FoundPhone phone;
    phone.name = std::move(name);
    phone.id = std::move(id);
    phone.version = 2;
    phone.address = address;
    // Goes through the other overload, so the sorting happens in one place.
    return found(std::move(phone));
}

EngineStatusBuilder& EngineStatusBuilder::connecting_to(std::string name) {
    status_.connecting_to = std::move(name);
    return *this;
}

EngineStatusBuilder& EngineStatusBuilder::last_error(std::string text) {
    status_.last_error = std::move(text);
    return *this;
}

EngineStatusBuilder& EngineStatusBuilder::camera(VirtualCameraStatus status) {
    status_.camera_status = std::move(status);
    return *this;
}

EngineStatusBuilder& EngineStatusBuilder::microphone_error(std::string text) {
    status_.microphone_error = std::move(text);
    return *this;
}

EngineStatusBuilder& EngineStatusBuilder::connected(PhoneStatus phone) {
    status_.phone = std::move(phone);
    return *this;
}

EngineStatusBuilder& EngineStatusBuilder::qr_pairing(std::string link, std::chrono::steady_clock::duration remaining) {
    // Shares pairing.value with code_question(), so whichever of the two is called last replaces
    // the other.
    status_.pairing.value = PairingStatus::Qr{std::move(link), remaining};
    return *this;
}

EngineStatusBuilder& EngineStatusBuilder::code_question(std::string label, PairingPromptState prompt) {
    status_.pairing.value = PairingStatus::Code{std::move(label), std::move(prompt)};
    return *this;
}

EngineStatusBuilder& EngineStatusBuilder::paired(PairedPhone phone) {
    // Appended in call order, unlike found(), which sorts.
    status_.paired.push_back(std::move(phone));
    return *this;
}

PhoneStatus greeted_phone(std::string name, SocketAddress address) {
    PhoneStatus p;
    Hello hello;
    hello.name = std::move(name);
    hello.protocol = 2;
    p.hello = std::move(hello);
    p.address = address;
    return p;
}

PhoneStatus streaming_phone() {
    PhoneStatus p;
    Camera back;
    // The state below refers to this camera by the same "cam0", and its size and rate match the
    // one format listed here; change them together.
    back.id = back.name = "cam0";
    back.position = "back";
    back.lens = "wide";
    back.formats = {{1280, 720, {30}}};
    p.capabilities.cameras = {back};
    State state;
    state.camera = "cam0";
    state.width = 1280;
    state.height = 720;
    state.fps = 30;
    state.codec = "h264";
    state.bitrate = 5'000'000;
    p.state = state;
    p.frames_decoded = 10;
    return p;
}

EngineStatus status_from_settings(const EngineHandle& engine, bool phone) {
    // The lambda returns the settings by value, so nothing refers to the engine's state once
    // with() is over.
    Settings now = engine.state->with([](const EngineState& s) { return s.settings; });
    EngineStatusBuilder b;
    // Only the settings come from the engine; the target still follows the defaults.
    b.settings(now);
    if (phone) b.connected(streaming_phone());
    return b.build();
}

}  // namespace glimmerframe::testing
