/*
 * Fills test buffers by plain arithmetic on the row and column, so the same size gives the same
 * bytes on every run. The digest helper turns a buffer into lowercase hex, which lets one string
 * stand for a whole picture.
 */
#include "helpers/pixel_fixtures.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

namespace glimmerframe::testing {

std::string sha256_hex(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    char buf[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        hex += buf;
    }
    return hex;
}

std::vector<uint8_t> patterned_yuy2(uint64_t width, uint64_t height) {
    std::vector<uint8_t> f(2 * width * height);
    for (uint64_t y = 0; y < height; ++y) {
        for (uint64_t i = 0; i < 2 * width; ++i) {
            const uint64_t x = i / 2;
            uint64_t v;
            if (i % 2 == 0) {
                v = 16 + (x * 3 + y * 5 + (x * y) % 23) % 220;
            } else {
                // Bytes 1 and 3 of each four-byte group get different chroma: at x = 0, y = 0 they
                // are 16 and 113. The remainder keeps the value within 16..240.
                v = 16 + (x * 7 + y * 2 + (i % 4 == 1 ? 0 : 97)) % 225;
            }
            f[y * 2 * width + i] = static_cast<uint8_t>(v);
        }
    }
    return f;
}

std::vector<uint8_t> blob_mask() {
    std::vector<uint8_t> m(256 * 144);
    for (int r = 0; r < 144; ++r) {
        for (int c = 0; c < 256; ++c) {
            const int dx = c - 128, dy = r - 90;
            // Weighting dy by 3 makes the blob wider than tall. The centre gives 300, clamped to
            // 255; row 143 below it still gives 300 - 218 = 82.
            m[r * 256 + c] = static_cast<uint8_t>(std::clamp(300 - (dx * dx + 3 * dy * dy) / 40, 0, 255));
        }
    }
    return m;
}

}  // namespace glimmerframe::testing
