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

// The code is the prefix modulo 1,000,000, padded with zeros to six digits: 0x1093 is 4243 and
// gives "004243", 1000000 wraps to "000000", and 0xFFFFFFFF is 4294967295 and gives "967295".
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
    // Both sides have to take the two fingerprints in the same order, or they would show different
    // codes for the same link.
    EXPECT_NE(pairing_code(a, b), pairing_code(b, a));
}

// Against a tag computed elsewhere (Python's hmac): the good tag and its
// near misses.
TEST(PairProof, OnlyTheExactTagMatches) {
    Fingerprint phone, own;
    phone.bytes.fill(1);
    own.bytes.fill(2);
    PairingSecret secret{};
    // The expected tag belongs to exactly these inputs: secret bytes 1, 2, 3 and so on, the phone
    // all ones, the own side all twos. Changing a fill value means computing a new tag.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i + 1);
    const std::vector<uint8_t> good = {0xd4, 0xf8, 0x89, 0x12, 0x42, 0x06, 0x43, 0x41, 0x0c, 0x78, 0xed,
                                       0x52, 0x53, 0x6a, 0xa2, 0xa1, 0x2e, 0x2c, 0x66, 0x23, 0x67, 0x7c,
                                       0xbc, 0x31, 0xc1, 0x65, 0x9a, 0x96, 0x3a, 0x39, 0xa1, 0xa3};
    auto flipped = good;
    // Byte 17 goes from 0x2c to 0x28, so the length stays right and a single bit decides.
    flipped[17] ^= 0x04;
    auto longer = good;
    // Catches a comparison that looks at the first 32 bytes and ignores the length.
    longer.push_back(0);
    struct Case {
        const char* name;
        std::vector<uint8_t> proof;
        bool matches;
    };
    const Case cases[] = {
        {"good", good, true},
        {"cut to 31 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), false},
        {"one byte longer", longer, false},
        {"one bit flipped", flipped, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_pair_proof(secret, phone, own, c.proof), c.matches) << c.name;
    // The sides are not interchangeable.
    EXPECT_FALSE(verify_pair_proof(secret, own, phone, good));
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
    // The deadline has already come, yet the stored answer is returned: a waiter that arrives late
    // doesn't lose it.
    EXPECT_EQ(wait_for_answer(prompt, std::chrono::steady_clock::now()), PairingAnswer::No);
    auto snap = pairing_prompt_snapshot(prompt);
    // Answering leaves these three alone; the phone's acceptance and the end of pairing are set by
    // their own calls below.
    EXPECT_FALSE(snap.code);
    EXPECT_FALSE(snap.phone_accepted);
    EXPECT_FALSE(snap.finished);
    mark_phone_accepted(prompt);
    finish_pairing_prompt(prompt);
    snap = pairing_prompt_snapshot(prompt);
    EXPECT_TRUE(snap.phone_accepted);
    EXPECT_TRUE(snap.finished);
}

// A file that can be read decides alone, even when blank: case b has "lab-pc" in the environment
// and still gives "Computer". The environment counts when the file is missing; it is trimmed, and
// gives "Computer" when blank or not valid UTF-8.
TEST(HostName, FileThenEnvironmentThenComputer) {
    char tmpl[] = "/tmp/gf-hostname-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    auto file = [&](const char* name, const char* text) {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the path is used.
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
