/*
 * Follows a QR pairing from its making to the phone that answers it. start_qr_pairing produces a
 * secret, a link that carries it and a deadline; qr_pairing_id derives from the secret the
 * identifier that a phone announces, and answers_qr_pairing compares the two within the deadline.
 * The engine's own variant stores the pairing in the shared EngineState, where phone_answering_qr
 * matches it against the found phones. Most times are passed in, so the deadline can be tested to
 * the nanosecond without waiting.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/base64.h"
#include "engine/engine.h"
#include "engine/engine_state.h"
#include "engine/qr_pairing.h"

using namespace glimmerframe;
using namespace std::chrono_literals;

TEST(QrPairingTest, LinkLayoutAndNameEncoding) {
    Fingerprint fp;
    for (size_t i = 0; i < fp.bytes.size(); ++i) fp.bytes[i] = static_cast<uint8_t>(i * 7);
    QrSecret secret{};
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xF0 + i);

    struct Case {
        const char* name;
        const char* encoded;
    } cases[] = {{"Lab's PC", "Lab%27s%20PC"}, {"b\xc3\xbcro", "b%C3%BCro"}, {"desk-42", "desk-42"}, {"a.b_c~d", "a.b_c~d"}};
    // The name is percent-encoded byte by byte, so the two UTF-8 bytes of one letter become
    // %C3%BC, while letters, digits and the marks - . _ ~ stay as they are.
    for (const auto& c : cases) {
        std::string link = qr_pairing_link(fp, secret, c.name);
        EXPECT_EQ(link, "glimmerframe://pair?v=2&fp=" + fp.to_string() + "&s=" + base64url_encode(secret) +
                            "&n=" + c.encoded);
        // The prefix up to "fp=" has 27 characters. Unpadded base64 makes 43 characters of a
        // 32-byte fingerprint and 22 of a 16-byte secret, and the two 3s are "&s=" and "&n=".
        EXPECT_EQ(link.size(), 27u + 43u + 3u + 22u + 3u + std::string(c.encoded).size());
    }
}

TEST(QrPairingTest, IdentifierIsTheDigestPrefix) {
    QrSecret secret{};
    secret.fill(0x11);
    unsigned char digest[32];
    SHA256(secret.data(), secret.size(), digest);
    char want[17];
    // Eight digest bytes give 16 hex digits. Each call also writes a terminating zero, which the
    // next pair overwrites; the last one lands in want[16].
    for (int i = 0; i < 8; ++i) std::snprintf(want + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(qr_pairing_id(secret), want);
}

// An answer needs version 2, the whole identifier and a time before the deadline; the deadline
// itself is already too late. A missing version or identifier counts as no answer, and so do 15 of
// the 16 digits.
TEST(QrPairingTest, AnswersUntilTheDeadline) {
    Fingerprint fp;
    auto now = std::chrono::steady_clock::now();
    QrPairing first = start_qr_pairing(fp, "pc", now);
    EXPECT_EQ(first.deadline, now + 300s);
    std::string id = qr_pairing_id(first.secret);

    EXPECT_TRUE(answers_qr_pairing(first, 2u, id, now));
    EXPECT_TRUE(answers_qr_pairing(first, 2u, id, first.deadline - 1ns));
    EXPECT_FALSE(answers_qr_pairing(first, 2u, id, first.deadline));
    EXPECT_FALSE(answers_qr_pairing(first, 1u, id, now));
    EXPECT_FALSE(answers_qr_pairing(first, std::nullopt, id, now));
    EXPECT_FALSE(answers_qr_pairing(first, 2u, std::nullopt, now));
    EXPECT_FALSE(answers_qr_pairing(first, 2u, id.substr(0, 15), now));

    // A new pairing makes the old identifier stale.
    QrPairing second = start_qr_pairing(fp, "pc", now);
    EXPECT_NE(first.secret, second.secret);
    EXPECT_FALSE(answers_qr_pairing(second, 2u, id, now));
}

namespace {

FoundPhone announcing(std::string name, uint32_t version, std::optional<std::string> pair) {
    FoundPhone p;
    p.name = std::move(name);
    p.version = version;
    p.pair = std::move(pair);
    return p;
}

}  // namespace

TEST(QrPairingTest, TheEnginesPairingNeedsAnIdentityAndReplacesTheLastOne) {
    // The last argument is an error text in place of an identity. Without a fingerprint no link
    // can be made, so the state keeps no pairing.
    EngineHandle without = assemble_engine_handle(default_settings(), std::string("no mic"), std::string("no key"));
    start_qr_pairing(without);
    EXPECT_TRUE(without.state->with([](EngineState& s) { return s.pairing.is_none(); }));

    auto identity = std::make_shared<Identity>();
    identity->fingerprint.bytes.fill(0x42);
    identity->paired_phones = std::make_shared<PairedPhones>(std::nullopt);
    EngineHandle h = assemble_engine_handle(default_settings(), std::string("no mic"),
                                            std::shared_ptr<const Identity>(identity));
    // A pending code question is released without an answer.
    auto prompt = std::make_shared<PairingPrompt>();
    h.state->with([&](EngineState& s) { s.pairing.value = PairingState::Code{"Pixel", prompt}; });
    auto before = std::chrono::steady_clock::now();
    start_qr_pairing(h);
    auto first = h.state->with([](EngineState& s) { return std::get<QrPairing>(s.pairing.value); });
    EXPECT_EQ(first.link, qr_pairing_link(identity->fingerprint, first.secret, host_name()));
    // The engine reads the clock itself, somewhere between the two readings here, so its deadline
    // must lie between those readings plus 300 s.
    EXPECT_GE(first.deadline, before + 300s);
    EXPECT_LE(first.deadline, std::chrono::steady_clock::now() + 300s);
    EXPECT_EQ(pairing_prompt_snapshot(*prompt).answer, PairingAnswer::None);
    // The test's own pointer is the last one, so the state let go of the prompt, and the answer
    // None shows that it was not turned into a refusal.
    EXPECT_EQ(prompt.use_count(), 1);

    start_qr_pairing(h);
    auto second = h.state->with([](EngineState& s) { return std::get<QrPairing>(s.pairing.value); });
    EXPECT_NE(second.secret, first.secret);
}

TEST(QrPairingTest, AnsweringPhoneIsTheFirstByNameWithVersionTwo) {
    EngineState state;
    auto now = std::chrono::steady_clock::now();
    QrPairing pairing = start_qr_pairing(Fingerprint{}, "pc", now);
    const std::string id = qr_pairing_id(pairing.secret);

    EXPECT_FALSE(phone_answering_qr(state, now));  // nothing pending
    // Alpha has the right identifier but version 1, and Beta the right version but another
    // identifier. Gamma and Omega both qualify, so the earlier one has to win.
    state.phones = {announcing("Alpha", 1, id), announcing("Beta", 2, "0000000000000000"),
                    announcing("Gamma", 2, id), announcing("Omega", 2, id)};
    EXPECT_FALSE(phone_answering_qr(state, now));
    state.pairing.value = pairing;

    struct Case {
        const char* why;
        std::chrono::steady_clock::time_point at;
        std::optional<std::string> answer;
    } cases[] = {
        {"a version 1 phone never answers; the first by name does", now, "Gamma"},
        {"one nanosecond before the deadline", pairing.deadline - 1ns, "Gamma"},
        {"at the deadline", pairing.deadline, std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = phone_answering_qr(state, c.at);
        EXPECT_EQ(found ? std::optional(found->name) : std::nullopt, c.answer) << c.why;
    }
}
