#include <gtest/gtest.h>

#include "base/base64.h"

using namespace glimmerframe;

namespace {
std::vector<uint8_t> b(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

// RFC 4648 section 10 vectors, in both alphabets.
TEST(Base64Test, EncodesTheStandardVectors) {
    struct Case {
        const char* in;
        const char* url;
        const char* std;
    };
    for (const auto& c : std::initializer_list<Case>{{"", "", ""},
                                                     {"f", "Zg", "Zg=="},
                                                     {"fo", "Zm8", "Zm8="},
                                                     {"foo", "Zm9v", "Zm9v"},
                                                     {"foob", "Zm9vYg", "Zm9vYg=="},
                                                     {"fooba", "Zm9vYmE", "Zm9vYmE="},
                                                     {"foobar", "Zm9vYmFy", "Zm9vYmFy"}}) {
        EXPECT_EQ(base64url_encode(b(c.in)), c.url);
        EXPECT_EQ(base64_encode(b(c.in)), c.std);
        auto back = base64url_decode(c.url);
        ASSERT_TRUE(back.ok()) << c.url;
        EXPECT_EQ(*back, b(c.in));
    }
    // The two alphabets differ in the last two symbols.
    const std::vector<uint8_t> hi = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64url_encode(hi), "-_-_");
    EXPECT_EQ(base64_encode(hi), "+/+/");
    EXPECT_EQ(*base64url_decode("-_-_"), hi);
}

TEST(Base64Test, UrlDecodingIsStrict) {
    for (const char* bad : {"Zg==",   // padding
                            "Zm9v+",  // standard alphabet
                            "Zm9/",   //
                            "Zm 9v",  // white space
                            "Zm9vY",  // a length of 1 modulo 4
                            "Zh",     // data-less bits set in the last symbol
                            "Zm9"}) { // ditto, 2 bytes
        EXPECT_FALSE(base64url_decode(bad).ok()) << bad;
    }
}
