#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/base64.h"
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
    for (const auto& c : cases) {
        std::string link = qr_pairing_link(fp, secret, c.name);
        EXPECT_EQ(link, "glimmerframe://pair?v=2&fp=" + fp.to_string() + "&s=" + base64url_encode(secret) +
                            "&n=" + c.encoded);
        EXPECT_EQ(link.size(), 27u + 43u + 3u + 22u + 3u + std::string(c.encoded).size());
    }
}

TEST(QrPairingTest, IdentifierIsTheDigestPrefix) {
    QrSecret secret{};
    secret.fill(0x11);
    unsigned char digest[32];
    SHA256(secret.data(), secret.size(), digest);
    char want[17];
    for (int i = 0; i < 8; ++i) std::snprintf(want + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(qr_pairing_id(secret), want);
    EXPECT_EQ(qr_pairing_id(secret).size(), 16u);
}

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
