/*
 * Runs the exchange that turns a connected but unknown phone into a paired one. pair_with_phone
 * picks the way by mode: by code, both sides derive the same six digits from the two fingerprints
 * and both users confirm; by QR, the phone proves that it knows the secret. Both ways end in
 * accept_pairing, which stores the phone and then tells it so. In code mode the session thread and
 * the user interface meet in a PairingPrompt, where the link is set before the code and an answer
 * is stored before the link is shut down.
 */
#include "link/pairing.h"

#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/base64.h"
#include "base/logging.h"
#include "base/text.h"
#include "link/tls.h"

namespace glimmerframe {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Pairing exchange

namespace {

std::shared_ptr<spdlog::logger> session_log() { return logging::get("glimmerframe_receiver::session"); }

// Hashes the parts one after another as a single message, without separators or lengths, so their
// order matters. ok short-circuits: after a failed step, or without a context, no further digest
// call is made. A failure aborts, because out would otherwise go back zeroed and give the same
// code for different phones.
std::array<uint8_t, 32> sha256_of(std::initializer_list<std::span<const uint8_t>> parts) {
    std::array<uint8_t, 32> out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        session_log()->critical("SHA-256 failed");
        std::abort();
    }
    return out;
}

// A view without a copy or a terminating zero; the text must outlive the span.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Pads with leading zeros, so the result has six digits: 1000042 gives "000042".
std::string pairing_code_from_digest_prefix(uint32_t first_four_bytes) {
    return fmt::format("{:06}", first_four_bytes % 1000000u);
}

// Own fingerprint first, then the phone's; swapping them would give a code that differs from the
// phone's. Digest bytes 00 0F 42 6A make n = 1000042 and the code "000042".
std::string pairing_code(const Fingerprint& own, const Fingerprint& phone) {
    auto digest = sha256_of({bytes_of(kPairingCodeLabel), own.bytes, phone.bytes});
    uint32_t n = (uint32_t(digest[0]) << 24) | (uint32_t(digest[1]) << 16) | (uint32_t(digest[2]) << 8) |
                 uint32_t(digest[3]);
    return pairing_code_from_digest_prefix(n);
}

// The message is label, phone, own: the reverse of the fingerprint order in pairing_code. As both
// fingerprints are part of it, a proof made for one pair of devices does not fit another.
bool verify_pair_proof(std::span<const uint8_t> secret, const Fingerprint& phone, const Fingerprint& own,
                       std::span<const uint8_t> proof) {
    std::vector<uint8_t> message;
    message.reserve(kPairingProofLabel.size() + 64);
    auto label = bytes_of(kPairingProofLabel);
    message.insert(message.end(), label.begin(), label.end());
    message.insert(message.end(), phone.bytes.begin(), phone.bytes.end());
    message.insert(message.end(), own.bytes.begin(), own.bytes.end());
    std::array<uint8_t, EVP_MAX_MD_SIZE> tag{};
    unsigned int tag_len = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), message.data(), message.size(),
              tag.data(), &tag_len)) {
        session_log()->critical("HMAC-SHA-256 failed");
        std::abort();
    }
    // Has to come before the comparison, which reads 32 bytes from both sides. An empty proof, as
    // pair_by_qr passes when decoding fails, ends here.
    if (proof.size() != 32 || tag_len != 32) return false;
    return CRYPTO_memcmp(proof.data(), tag.data(), 32) == 0;
}

// Copies the whole state under one lock, so the fields fit together and the caller can use them
// without holding the mutex.
PairingPromptState pairing_prompt_snapshot(const PairingPrompt& prompt) {
    std::lock_guard lock(prompt.state_mutex_);
    return prompt.state_;
}

void answer_pairing(PairingPrompt& prompt, bool yes) {
    {
        std::lock_guard lock(prompt.state_mutex_);
        // Stored before the link is shut down below. The session's read fails because of the
        // shutdown, and pair_by_code then looks at this answer to report a cancellation instead of
        // a time-out.
        prompt.state_.answer = yes ? PairingAnswer::Yes : PairingAnswer::No;
    }
    prompt.changed_.notify_all();
    if (yes) return;
    std::lock_guard lock(prompt.link_mutex_);
    // link_ is null until the question starts; a no given before that is only stored.
    if (prompt.link_) tls_shutdown(*prompt.link_);
}

void mark_phone_accepted(PairingPrompt& prompt) {
    {
        std::lock_guard lock(prompt.state_mutex_);
        prompt.state_.phone_accepted = true;
    }
    prompt.changed_.notify_all();
}

void finish_pairing_prompt(PairingPrompt& prompt) {
    {
        std::lock_guard lock(prompt.state_mutex_);
        prompt.state_.finished = true;
    }
    prompt.changed_.notify_all();
}

PairingAnswer wait_for_answer(PairingPrompt& prompt, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(prompt.state_mutex_);
    // The loop is needed because changed_ also fires for a new code, the phone's acceptance and
    // the finish, and can wake without cause. The answer is tested before the deadline, so one
    // that is already there counts even when time has run out.
    while (prompt.state_.answer == PairingAnswer::None) {
        if (std::chrono::steady_clock::now() >= deadline) return PairingAnswer::None;
        prompt.changed_.wait_until(lock, deadline);
    }
    return prompt.state_.answer;
}

// The link goes in first: whoever sees the code and says no then finds a link to shut down.
void set_pairing_prompt_question(PairingPrompt& prompt, std::shared_ptr<TlsLink> link, std::string code) {
    {
        std::lock_guard lock(prompt.link_mutex_);
        prompt.link_ = std::move(link);
    }
    {
        std::lock_guard lock(prompt.state_mutex_);
        prompt.state_.code = std::move(code);
    }
    prompt.changed_.notify_all();
}

// Splits the time into whole seconds and microseconds, as tv_usec must stay below one million:
// 1500 ms becomes 1 s and 500000 us. Zero would mean no time-out at all.
Status set_read_timeout(int socket, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Error::io(errno);
    return {};
}

namespace {

// Text the phone sent, fit for an error text that callers log and show.
std::string phone_text(std::string_view text) { return logging::escape_control(text); }

Error unexpected_message(uint8_t type) {
    return Error::message(fmt::format("unexpected message 0x{:02x} while pairing", type));
}

// The phone refused with a PairResult: the text its reason calls for.
Error refusal(std::span<const uint8_t> payload) {
    // An unreadable payload leaves reason empty, which matches none of the comparisons and ends in
    // the general text. The phone's own wording is never shown; it only selects a message.
    auto result = parse_pair_result(payload);
    std::optional<std::string> reason;
    if (result.ok()) reason = result->reason;
    if (reason == "timeout") return Error::pairing_failed("The phone stopped waiting. Try again.");
    if (reason == "no_code" || reason == "wrong_computer")
        return Error::pairing_failed(
            "The phone hasn't scanned this computer's code. Scan the code shown here, or pair with the "
            "6-digit code.");
    if (reason == "declined") return Error::pairing_failed("Pairing was declined on the phone.");
    return Error::pairing_failed("The phone didn't accept the pairing.");
}

Error phone_could_not_pair(std::span<const uint8_t> payload) {
    auto msg = parse_error_msg(payload);
    return Error::pairing_failed("The phone couldn't pair: " + (msg.ok() ? phone_text(msg->message) : ""));
}

Status send_pair_result(TlsLink& link, bool accepted, std::optional<std::string> reason) {
    auto json = pair_result_json(PairResult{accepted, std::move(reason)});
    return write_frame(link, frame_type::kPairResult, std::span<const uint8_t>(json));
}

Status send_pair_request(TlsLink& link, const char* mode) {
    auto json = pair_request_json(PairRequest{mode, host_name()});
    return write_frame(link, frame_type::kPairRequest, std::span<const uint8_t>(json));
}

// The phone is trusted from here on: store it first, then confirm, so a
// confirmed pairing is always one this computer remembers.
Status accept_pairing(const PairingRequest& r) {
    auto& store = *r.identity->paired_phones;
    Status saved = add_paired_phone(store, r.phone, r.name, r.id);
    // Not fatal: the phone is already in the store's memory and counts as paired until a restart,
    // so the exchange goes on and the user is told.
    if (!saved.ok()) {
        session_log()->warn("paired with {}, but the pairing could not be saved and won't be remembered "
                            "after a restart: {}",
                            logging::escape_control(r.name), saved.error().to_string());
        if (r.on_notice)
            r.on_notice("Paired, but this computer couldn't save the pairing, so it won't be remembered "
                        "after a restart.");
    }
    Status sent = send_pair_result(*r.link, true, std::nullopt);
    if (!sent.ok()) {
        // The phone never heard that it is paired: forget it again.
        forget_phone(store, r.phone);
        return sent;
    }
    session_log()->info("paired with {} ({})", logging::escape_control(r.name), r.phone.to_string());
    // Replaces the longer pairing time-out, 90 or 15 seconds by default, before on_paired runs.
    GF_TRY_VOID(set_read_timeout(r.link->socket(), r.timeouts.read));
    if (r.on_paired) r.on_paired(r.phone);
    return {};
}

Status pair_by_code(const PairingRequest& r, PairingPrompt& prompt) {
    std::string code = pairing_code(r.identity->fingerprint, r.phone);
    session_log()->info("pairing with {} by code", logging::escape_control(r.name));
    set_pairing_prompt_question(prompt, r.link, code);
    // One deadline covers both the phone's reply and the user's answer: with 90 seconds, a reply
    // after 60 leaves the user 30.
    auto deadline = std::chrono::steady_clock::now() + r.timeouts.code;

    // A no shuts the link down, whatever the step is doing then.
    auto cancelled = [&] { return pairing_prompt_snapshot(prompt).answer == PairingAnswer::No; };
    Status asked = send_pair_request(*r.link, "code");
    if (asked.ok()) asked = set_read_timeout(r.link->socket(), r.timeouts.code);
    // A no can shut the link down during the sends, and their error would then hide that the user
    // cancelled.
    if (!asked.ok()) return cancelled() ? Error::pairing_failed("Pairing cancelled.") : std::move(asked).error();

    auto frame = r.reader->read_frame();
    if (!frame.ok()) {
        if (cancelled()) return Error::pairing_failed("Pairing cancelled.");
        return Error::pairing_failed(
            fmt::format("The phone didn't answer in time ({}).", frame.error().to_string()));
    }
    switch (frame->type) {
        case frame_type::kPairResult: {
            GF_TRY(PairResult result, parse_pair_result(std::span<const uint8_t>(frame->payload)));
            if (!result.accepted) return refusal(frame->payload);
            // Lets the window or terminal show that the phone has agreed while the user's answer
            // may still be open.
            mark_phone_accepted(prompt);
            // The user may have said yes before the phone replied; the stored answer then returns
            // at once. Pairing needs both, in either order.
            switch (wait_for_answer(prompt, deadline)) {
                case PairingAnswer::Yes:
                    return accept_pairing(r);
                // answer_pairing shuts the link down on a no, so this message may not get through;
                // its result is ignored and the outcome stays the same.
                case PairingAnswer::No:
                    (void)send_pair_result(*r.link, false, "declined");
                    return Error::pairing_failed("Pairing cancelled.");
                case PairingAnswer::None:
                    (void)send_pair_result(*r.link, false, "timeout");
                    return Error::pairing_failed("Pairing timed out. Try again.");
            }
            // Reached only if the answer is none of the enum's values, since each case above
            // returns.
            return Error::pairing_failed("Pairing timed out. Try again.");
        }
        case frame_type::kError:
            return phone_could_not_pair(frame->payload);
        default:
            return unexpected_message(frame->type);
    }
}

Status pair_by_qr(const PairingRequest& r, const PairingSecret& secret) {
    session_log()->info("pairing with {} by QR code", logging::escape_control(r.name));
    GF_TRY_VOID(send_pair_request(*r.link, "qr"));
    GF_TRY_VOID(set_read_timeout(r.link->socket(), r.timeouts.qr));

    auto frame = r.reader->read_frame();
    if (!frame.ok())
        return Error::pairing_failed(
            fmt::format("The phone didn't answer the pairing ({}).", frame.error().to_string()));
    switch (frame->type) {
        case frame_type::kPairProof: {
            GF_TRY(PairProof proof, parse_pair_proof(std::span<const uint8_t>(frame->payload)));
            // Text that does not decode becomes an empty proof, which verify_pair_proof rejects by
            // its length, so it is answered like a wrong one.
            std::vector<uint8_t> bytes = base64url_decode(proof.proof).value_or({});
            if (verify_pair_proof(secret, r.phone, r.identity->fingerprint, bytes)) return accept_pairing(r);
            (void)send_pair_result(*r.link, false, "wrong_proof");
            return Error::pairing_failed("The phone's answer didn't match this computer's code. Scan it again.");
        }
        // Treated as a refusal even if it says accepted: in this mode only a matching proof leads
        // to accept_pairing.
        case frame_type::kPairResult:
            return refusal(frame->payload);
        case frame_type::kError:
            return phone_could_not_pair(frame->payload);
        default:
            return unexpected_message(frame->type);
    }
}

}  // namespace

Status pair_with_phone(const PairingRequest& request) {
    if (const auto* code = std::get_if<PairingMode::Code>(&request.mode->value)) {
        if (!code->prompt) return Error::message("pairing by code needs a prompt to ask the user");
        // The destructor marks the prompt finished on every way out of pair_by_code, early error
        // returns included, so whoever shows the prompt learns that the question is over.
        struct Finish {
            PairingPrompt& prompt;
            ~Finish() { finish_pairing_prompt(prompt); }
        } finish{*code->prompt};
        return pair_by_code(request, *code->prompt);
    }
    if (const auto* qr = std::get_if<PairingMode::Qr>(&request.mode->value)) return pair_by_qr(request, qr->secret);
    // NotAsked ends up here without anything being sent to the phone.
    return Error::not_paired();
}

// The environment value counts only when the file cannot be read; a readable but blank file gives
// "Computer" directly. Trimming drops the newline that ends the kernel's file.
std::string host_name_from(const std::filesystem::path& hostname_file, const char* hostname_env) {
    auto text = read_text_file(hostname_file.string());
    if (text.ok()) {
        std::string name(trim(*text));
        return name.empty() ? "Computer" : name;
    }
    // A null pointer means the variable is not set. The encoding is checked because the name
    // becomes part of the JSON pair request.
    if (hostname_env && is_valid_utf8(hostname_env)) {
        std::string name(trim(hostname_env));
        if (!name.empty()) return name;
    }
    return "Computer";
}

std::string host_name() { return host_name_from("/proc/sys/kernel/hostname", std::getenv("HOSTNAME")); }

}  // namespace glimmerframe
