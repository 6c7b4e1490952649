// DNS messages as multicast DNS uses them: reading and building whole
// messages, comparing names, and the DNS-SD TXT entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace glimmerframe::mdns {

enum RecordType : uint16_t {
    kTypeA = 1,
    kTypePtr = 12,
    kTypeTxt = 16,
    kTypeAaaa = 28,
    kTypeSrv = 33,
    kTypeNsec = 47,
    kTypeAny = 255,
};
constexpr uint16_t kClassIn = 1;
// Largest message accepted or built (an mDNS packet is at most 9000 bytes).
constexpr size_t kMaxMessageSize = 9000;

// Names are kept in presentation form, ending with ".": a label's "." and
// "\" are escaped with a backslash, other control bytes, space and bytes that
// are not UTF-8 as "\DDD" (a space is "\032"). Compare them with names_equal.
struct Question {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = kClassIn;
    bool unicast_response = false;  // the top bit of the class
    bool operator==(const Question&) const = default;
};

struct Record {
    std::string name;
    uint16_t type = 0;
    uint16_t klass = kClassIn;
    bool cache_flush = false;  // the top bit of the class
    uint32_t ttl = 0;

    // Data by type.
    std::string target;                 // PTR and SRV
    uint16_t priority = 0, weight = 0, port = 0;  // SRV
    std::vector<std::string> txt;       // TXT: its character strings
    std::vector<uint8_t> address;       // A (4 bytes), AAAA (16 bytes)
    std::vector<uint8_t> rdata;         // every other type, raw

    bool operator==(const Record&) const = default;
};

struct Message {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool is_response() const { return (flags & 0x8000) != 0; }
};

// Reads a whole message. Refuses (with an error saying why) a message that is
// cut short, larger than kMaxMessageSize, has a compression pointer that does
// not point back before the name that uses it (so no loop can be followed),
// a label or name over the DNS limits, or record data that does not fit its
// length.
Result<Message> parse_message(std::span<const uint8_t> data);

// Builds a message (names uncompressed). Fails when a name cannot be encoded
// or the message would exceed `limit` bytes.
Result<std::vector<uint8_t>> encode_message(const Message& message,
                                            size_t limit = kMaxMessageSize);

// Splits a name in presentation form into raw labels; false when it cannot
// be encoded (a label or name over the DNS limits, a bad escape).
bool name_to_labels(std::string_view name, std::vector<std::string>& labels);

// Case-insensitive (ASCII) comparison of two names in presentation form.
bool names_equal(std::string_view a, std::string_view b);
// The name folded to lower case (ASCII), for map keys.
std::string name_key(std::string_view name);

// One key of a DNS-SD TXT record: the key, and the value bytes when the
// entry had an "=".
struct TxtEntry {
    std::string key;
    std::optional<std::string> value;
    bool operator==(const TxtEntry&) const = default;
};
// Splits TXT strings into entries. Empty strings and strings starting with
// "=" are skipped; when a key comes twice (in any letter case) the first wins.
std::vector<TxtEntry> parse_txt(const std::vector<std::string>& strings);

}  // namespace glimmerframe::mdns
