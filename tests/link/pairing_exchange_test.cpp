// The pairing digests, the prompt shared with the window and the computer's name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "link/pairing.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PairingCode, SixDigitsFromTheDigestPrefix) {
    struct Case {
        uint32_t prefix;
        const char* code;
    };
    for (const auto& c : {Case{0x00001093, "004243"}, Case{0, "000000"}, Case{999999, "999999"},
                          Case{1000000, "000000"}, Case{0xFFFFFFFF, "967295"}}) {
        EXPECT_EQ(pairing_code_from_digest_prefix(c.prefix), c.code) << c.prefix;
    }
}

TEST(PairingCode, DependsOnWhichSideIsWhich) {
    Fingerprint a, b;
    a.bytes.fill(0x11);
    b.bytes.fill(0x22);
    EXPECT_EQ(pairing_code(a, b).size(), 6u);
    EXPECT_NE(pairing_code(a, b), pairing_code(b, a));
}

TEST(PairProof, OnlyExactlyThirtyTwoBytesCanMatch) {
    Fingerprint phone, own;
    phone.bytes.fill(1);
    own.bytes.fill(2);
    const PairingSecret secret{};
    for (size_t n : {0u, 31u, 33u, 64u}) {
        std::vector<uint8_t> proof(n, 0);
        EXPECT_FALSE(verify_pair_proof(secret, phone, own, proof)) << n;
    }
}

TEST(PairingPrompt, AnswersAndTimeOuts) {
    PairingPrompt prompt;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_answer(prompt, t0 + 100ms), PairingAnswer::None);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);

    // An answer from another thread wakes the waiter.
    std::thread user([&] {
        std::this_thread::sleep_for(50ms);
        answer_pairing(prompt, true);
    });
    EXPECT_EQ(wait_for_answer(prompt, std::chrono::steady_clock::now() + 5s), PairingAnswer::Yes);
    user.join();

    // A later answer replaces the first; without a link a no shuts nothing down.
    answer_pairing(prompt, false);
    EXPECT_EQ(wait_for_answer(prompt, std::chrono::steady_clock::now()), PairingAnswer::No);
    auto snap = pairing_prompt_snapshot(prompt);
    EXPECT_FALSE(snap.code);
    EXPECT_FALSE(snap.phone_accepted);
    EXPECT_FALSE(snap.finished);
    mark_phone_accepted(prompt);
    finish_pairing_prompt(prompt);
    snap = pairing_prompt_snapshot(prompt);
    EXPECT_TRUE(snap.phone_accepted);
    EXPECT_TRUE(snap.finished);
}

TEST(HostName, FileThenEnvironmentThenComputer) {
    char tmpl[] = "/tmp/gf-hostname-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    auto file = [&](const char* name, const char* text) {
        std::ofstream(dir / name) << text;
        return dir / name;
    };
    struct Case {
        fs::path file;
        const char* env;
        const char* name;
    };
    const Case cases[] = {
        {file("a", "studio\n"), "other", "studio"},
        {file("b", ""), "lab-pc", "Computer"},
        {file("c", " \n"), nullptr, "Computer"},
        {dir / "missing", "  lab-pc ", "lab-pc"},
        {dir / "missing", "   ", "Computer"},
        {dir / "missing", "\xff\xfe", "Computer"},
        {dir / "missing", nullptr, "Computer"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_name_from(c.file, c.env), c.name) << c.file << " " << (c.env ? c.env : "-");
    EXPECT_FALSE(host_name().empty());
    fs::remove_all(dir);
}

}  // namespace
}  // namespace glimmerframe
