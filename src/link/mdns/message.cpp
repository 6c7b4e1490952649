/*
 * Converts between DNS wire format and the Message structures, and offers the name and TXT helpers
 * that go with them. Parsing runs a bounds-checked Reader once over the header, the questions and
 * the three record sections, in that order, turning wire names into escaped text. Encoding walks
 * the same order with a size-limited Writer, which turns the text back into labels through
 * name_to_labels. Both directions are all or nothing: the first bad field makes the whole call
 * return an error. Names compare by their escaped text, so the two escaping routines have to stay
 * inverses of each other.
 */
#include "link/mdns/message.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/text.h"

namespace glimmerframe::mdns {

namespace {

// Counts every length byte and the closing zero byte, not just the text.
constexpr size_t kMaxNameWire = 255;
// The two top bits of a length byte mark other label types, which leaves six bits, at most 63.
constexpr size_t kMaxLabel = 63;

// Folds A to Z only, whatever the locale, so bytes of UTF-8 text pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// UTF-8 validity is judged for the label as a whole: one bad byte makes every byte from 0x80 up in
// that label come out as an escape. The label bytes "a.b c" become "a\.b\032c", so a dot inside a
// label cannot be taken for a separator.
void append_escaped_label(std::string& out, const uint8_t* p, size_t len) {
    std::string_view raw(reinterpret_cast<const char*>(p), len);
    const bool utf8 = is_valid_utf8(raw);
    for (size_t i = 0; i < len; ++i) {
        const uint8_t c = p[i];
        if (c == '.' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c <= 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
            // Room for the backslash, three digits and the terminator.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03u", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

// Undoes append_escaped_label. The final dot is optional: "local" and "local." both give one
// label. The root and an empty name give no labels. After a false return, labels may hold the part
// read so far.
bool name_to_labels(std::string_view name, std::vector<std::string>& labels) {
    labels.clear();
    if (name == "." || name.empty()) return true;
    std::string label;
    // Starts at 1 for the closing zero byte; each label adds its size plus a length byte.
    // "_tcp.local." comes to 1 + 5 + 6 = 12.
    size_t wire = 1;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '\\') {
            if (i + 1 >= name.size()) return false;
            if (name[i + 1] >= '0' && name[i + 1] <= '9') {
                // A decimal escape needs exactly three digits, at i + 1 to i + 3. Skipping 3 here
                // and 1 in the loop header lands on the character after them.
                if (i + 3 >= name.size()) return false;
                int v = 0;
                for (size_t k = 1; k <= 3; ++k) {
                    char d = name[i + k];
                    if (d < '0' || d > '9') return false;
                    v = v * 10 + (d - '0');
                }
                if (v > 255) return false;
                label += static_cast<char>(v);
                i += 3;
            } else {
                label += name[i + 1];
                i += 1;
            }
        } else if (c == '.') {
            // An empty label, as in "a..b", would be written as a zero length byte and end the
            // name early.
            if (label.empty() || label.size() > kMaxLabel) return false;
            wire += label.size() + 1;
            labels.push_back(std::move(label));
            // A moved-from string has no specified content, so it is emptied before the next
            // label.
            label.clear();
        } else {
            label += c;
        }
    }
    if (!label.empty()) {
        if (label.size() > kMaxLabel) return false;
        wire += label.size() + 1;
        labels.push_back(std::move(label));
    }
    return wire <= kMaxNameWire;
}

namespace {

// A forward cursor over borrowed bytes, reading integers in network byte order. A failed read
// leaves pos_ where it was. pos_ must not pass the end of the data, or left() would wrap to a huge
// value and defeat the checks; seek does not test this, so its caller must.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> d) : d_(d) {}

    size_t pos() const { return pos_; }
    size_t size() const { return d_.size(); }
    size_t left() const { return d_.size() - pos_; }

    bool u8(uint8_t& v) {
        if (left() < 1) return false;
        v = d_[pos_++];
        return true;
    }
    bool u16(uint16_t& v) {
        if (left() < 2) return false;
        v = static_cast<uint16_t>((d_[pos_] << 8) | d_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        if (left() < 4) return false;
        v = (uint32_t{d_[pos_]} << 24) | (uint32_t{d_[pos_ + 1]} << 16) | (uint32_t{d_[pos_ + 2]} << 8) |
            uint32_t{d_[pos_ + 3]};
        pos_ += 4;
        return true;
    }
    // The pointer handed out refers to the message buffer itself and is valid only as long as that
    // is.
    bool bytes(size_t n, const uint8_t*& p) {
        if (left() < n) return false;
        p = d_.data() + pos_;
        pos_ += n;
        return true;
    }

    // Reads a possibly compressed name. Every pointer must point before the
    // start of the labels that led to it, so the walk always moves back and
    // ends.
    const char* name(std::string& out) {
        // Returns nullptr on success or a fixed error text. The walk uses its own position p; pos_
        // moves only on success, while out may hold a partial name after an error.
        out.clear();
        size_t p = pos_;
        size_t segment_start = p;
        size_t end_after = 0;
        bool jumped = false;
        size_t wire = 1;
        for (;;) {
            if (p >= d_.size()) return "name runs past the end of the message";
            const uint8_t len = d_[p];
            if ((len & 0xC0) == 0xC0) {
                if (p + 1 >= d_.size()) return "name runs past the end of the message";
                // A pointer is a 14-bit offset from the start of the message: C0 0C means 12, the
                // first byte after the header.
                const size_t target = (size_t{len & 0x3Fu} << 8) | d_[p + 1];
                if (!jumped) {
                    // Reading resumes after the first pointer, however many follow it, since the
                    // later ones lie in earlier parts of the message.
                    end_after = p + 2;
                    jumped = true;
                }
                // A name starting at 40 may point to 12, but from there the next pointer must go
                // below 12. The strictly falling start rules out loops.
                if (target >= segment_start) return "name compression pointer does not point back";
                segment_start = target;
                p = target;
                continue;
            }
            if ((len & 0xC0) != 0) return "unknown label type";
            if (len == 0) {
                if (!jumped) end_after = p + 1;
                break;
            }
            if (p + 1 + len > d_.size()) return "name runs past the end of the message";
            // The total runs on across jumps, so chained pointers cannot build a name over the
            // limit either.
            wire += len + 1;
            if (wire > kMaxNameWire) return "name longer than 255 bytes";
            append_escaped_label(out, d_.data() + p + 1, len);
            out += '.';
            p += 1 + len;
        }
        if (out.empty()) out = ".";
        pos_ = end_after;
        return nullptr;
    }

    void seek(size_t p) { pos_ = p; }

private:
    std::span<const uint8_t> d_;
    size_t pos_ = 0;
};

// Returns nullptr or an error text, as Reader::name does. On success the reader stands exactly at
// the end of the record's data, ready for the next one.
const char* read_record(Reader& r, Record& rec) {
    if (const char* e = r.name(rec.name)) return e;
    uint16_t klass = 0, rdlength = 0;
    if (!r.u16(rec.type) || !r.u16(klass) || !r.u32(rec.ttl) || !r.u16(rdlength))
        return "record runs past the end of the message";
    rec.cache_flush = (klass & 0x8000) != 0;
    rec.klass = klass & 0x7FFF;
    // Once this holds, the fixed-size reads below whose results are dropped cannot fail.
    if (r.left() < rdlength) return "record data runs past the end of the message";
    const size_t start = r.pos();
    const size_t end = start + rdlength;
    switch (rec.type) {
    case kTypeA:
    case kTypeAaaa: {
        const size_t want = rec.type == kTypeA ? 4 : 16;
        if (rdlength != want) return "address record of the wrong length";
        const uint8_t* p = nullptr;
        (void)r.bytes(want, p);
        rec.address.assign(p, p + want);
        break;
    }
    case kTypePtr:
        if (const char* e = r.name(rec.target)) return e;
        // The name reader is bounded by the message, not by the record, so a name that runs over
        // or stops short shows only in the final position.
        if (r.pos() != end) return "PTR data does not match its length";
        break;
    case kTypeSrv:
        // Three 16-bit fields and at least the one-byte root name: 6 + 1 = 7.
        if (rdlength < 7) return "SRV data too short";
        (void)r.u16(rec.priority);
        (void)r.u16(rec.weight);
        (void)r.u16(rec.port);
        if (const char* e = r.name(rec.target)) return e;
        if (r.pos() != end) return "SRV data does not match its length";
        break;
    case kTypeTxt:
        while (r.pos() < end) {
            uint8_t len = 0;
            (void)r.u8(len);
            const uint8_t* p = nullptr;
            // A string can fit in the message and still cross into the next record, hence the test
            // against end. Data of length zero skips the loop and leaves txt empty.
            if (r.pos() + len > end || !r.bytes(len, p)) return "TXT string runs past its record";
            rec.txt.emplace_back(reinterpret_cast<const char*>(p), len);
        }
        break;
    default: {
        const uint8_t* p = nullptr;
        (void)r.bytes(rdlength, p);
        // Kept byte for byte: a compression pointer inside such data is not expanded, and its
        // offset refers to the message it came from.
        rec.rdata.assign(p, p + rdlength);
        break;
    }
    }
    r.seek(end);
    return nullptr;
}

// Builds the message in a buffer that never grows beyond limit_. A put that would exceed it adds
// nothing, but earlier pieces of the same record stay, so output is usable only if every call
// succeeded.
class Writer {
public:
    explicit Writer(size_t limit) : limit_(limit) {}
    bool u8(uint8_t v) { return put(&v, 1); }
    bool u16(uint16_t v) {
        uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        return put(b, 2);
    }
    bool u32(uint32_t v) {
        uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
        return put(b, 4);
    }
    bool put(const void* p, size_t n) {
        if (out_.size() + n > limit_) return false;
        auto* b = static_cast<const uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
        return true;
    }
    bool name(std::string_view text) {
        std::vector<std::string> labels;
        if (!name_to_labels(text, labels)) return false;
        for (const auto& l : labels) {
            // name_to_labels has capped labels at 63 bytes, so the length fits and cannot look
            // like a compression pointer.
            if (!u8(static_cast<uint8_t>(l.size())) || !put(l.data(), l.size())) return false;
        }
        return u8(0);
    }
    size_t size() const { return out_.size(); }
    std::vector<uint8_t>& data() { return out_; }
    // Overwrites two bytes already written; at + 1 must be inside the buffer.
    void patch16(size_t at, uint16_t v) {
        out_[at] = static_cast<uint8_t>(v >> 8);
        out_[at + 1] = static_cast<uint8_t>(v);
    }

private:
    std::vector<uint8_t> out_;
    size_t limit_;
};

bool write_record(Writer& w, const Record& rec) {
    if (!w.name(rec.name) || !w.u16(rec.type) ||
        !w.u16(static_cast<uint16_t>((rec.klass & 0x7FFF) | (rec.cache_flush ? 0x8000 : 0))) || !w.u32(rec.ttl))
        return false;
    const size_t len_at = w.size();
    // The data length is unknown until names are encoded, so a zero holds its place and is patched
    // below. An SRV record for "a.local." ends up with 6 + 9 = 15.
    if (!w.u16(0)) return false;
    const size_t start = w.size();
    switch (rec.type) {
    case kTypeA:
    case kTypeAaaa:
        if (!w.put(rec.address.data(), rec.address.size())) return false;
        break;
    case kTypePtr:
        if (!w.name(rec.target)) return false;
        break;
    case kTypeSrv:
        if (!w.u16(rec.priority) || !w.u16(rec.weight) || !w.u16(rec.port) || !w.name(rec.target)) return false;
        break;
    case kTypeTxt:
        for (const auto& s : rec.txt) {
            // Each string is preceded by a single length byte, which cannot express more than 255.
            if (s.size() > 255 || !w.u8(static_cast<uint8_t>(s.size())) || !w.put(s.data(), s.size())) return false;
        }
        break;
    default:
        if (!w.put(rec.rdata.data(), rec.rdata.size())) return false;
        break;
    }
    const size_t len = w.size() - start;
    if (len > 0xFFFF) return false;
    w.patch16(len_at, static_cast<uint16_t>(len));
    return true;
}

}  // namespace

// Bytes after the last counted record are ignored.
Result<Message> parse_message(std::span<const uint8_t> data) {
    if (data.size() > kMaxMessageSize) return Error::message("mDNS message too large");
    Reader r(data);
    Message m;
    uint16_t counts[4] = {};
    if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(counts[0]) || !r.u16(counts[1]) || !r.u16(counts[2]) ||
        !r.u16(counts[3]))
        return Error::message("mDNS message shorter than its header");
    // A question takes at least 5 bytes and a record at least 11: refuse
    // counts the message cannot hold before reserving anything.
    const size_t least = size_t{counts[0]} * 5 + (size_t{counts[1]} + counts[2] + counts[3]) * 11;
    // A bare header claiming 65535 answers would need 720885 bytes and is refused here, before the
    // reserve calls act on the counts.
    if (least > r.left()) return Error::message("mDNS message shorter than its counts");
    m.questions.reserve(counts[0]);
    for (uint16_t i = 0; i < counts[0]; ++i) {
        Question q;
        if (const char* e = r.name(q.name)) return Error::message(std::string("bad question: ") + e);
        uint16_t klass = 0;
        if (!r.u16(q.type) || !r.u16(klass)) return Error::message("bad question: runs past the end");
        q.unicast_response = (klass & 0x8000) != 0;
        q.klass = klass & 0x7FFF;
        m.questions.push_back(std::move(q));
    }
    std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
    for (int s = 0; s < 3; ++s) {
        // counts[0] belongs to the questions, so section s uses counts[s + 1].
        sections[s]->reserve(counts[s + 1]);
        for (uint16_t i = 0; i < counts[s + 1]; ++i) {
            Record rec;
            if (const char* e = read_record(r, rec)) return Error::message(std::string("bad record: ") + e);
            sections[s]->push_back(std::move(rec));
        }
    }
    return m;
}

Result<std::vector<uint8_t>> encode_message(const Message& message, size_t limit) {
    Writer w(limit);
    const size_t counts[4] = {message.questions.size(), message.answers.size(), message.authorities.size(),
                              message.additionals.size()};
    // The header has 16 bits per count; without this test 65536 entries would be announced as 0.
    for (size_t c : counts)
        if (c > 0xFFFF) return Error::message("too many records for one message");
    bool ok = w.u16(message.id) && w.u16(message.flags);
    // ok short-circuits from here on: after the first failure nothing more is written, and the
    // single check at the end covers it all.
    for (size_t c : counts) ok = ok && w.u16(static_cast<uint16_t>(c));
    for (const auto& q : message.questions) {
        ok = ok && w.name(q.name) && w.u16(q.type) &&
             w.u16(static_cast<uint16_t>((q.klass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
    }
    for (const auto* section : {&message.answers, &message.authorities, &message.additionals})
        for (const auto& rec : *section) ok = ok && write_record(w, rec);
    if (!ok) return Error::message("mDNS message cannot be encoded within its size limit");
    // data() returns a reference, so the move is what avoids copying the buffer.
    return std::move(w.data());
}

// Compares the text, not the decoded bytes: "\065" and "A" name the same label but differ here.
// Names from parse_message share one way of escaping, and names from elsewhere have to follow it.
bool names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Uses the same folding as names_equal, so two names have equal keys exactly when that function
// returns true.
std::string name_key(std::string_view name) {
    std::string k(name);
    for (auto& c : k) c = ascii_lower(c);
    return k;
}

std::vector<TxtEntry> parse_txt(const std::vector<std::string>& strings) {
    std::vector<TxtEntry> out;
    for (const auto& s : strings) {
        if (s.empty() || s[0] == '=') continue;
        const size_t eq = s.find('=');
        TxtEntry e;
        e.key = s.substr(0, eq);
        // Only the first "=" splits: "path=a=b" gives the value "a=b". "flag=" has an empty value,
        // while "flag" has none.
        if (eq != std::string::npos) e.value = s.substr(eq + 1);
        // The entries kept so far are searched in turn, which also preserves the order of the
        // strings.
        const bool seen = std::any_of(out.begin(), out.end(), [&](const TxtEntry& o) { return names_equal(o.key, e.key); });
        if (!seen) out.push_back(std::move(e));
    }
    return out;
}

}  // namespace glimmerframe::mdns
