/*
 * Checks mDNS message parsing and encoding on hand-built bytes, then runs a live daemon against a
 * scripted peer over real multicast sockets. The byte helpers can produce malformed packets, while
 * the record builders produce well-formed ones that go through the encoder. In the daemon tests,
 * control runs in a loop: the peer sends records, the daemon turns them into events on one
 * channel, and its own queries come back to the peer's socket. Events and queries both queue up,
 * so a test has to read them in the order they arise. Many checks measure elapsed time and carry a
 * tolerance in milliseconds.
 */
#include "link/mdns/daemon.h"
#include "link/mdns/message.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "helpers/mdns_lab.h"

using namespace glimmerframe;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

const std::string kType = "_glimmerframe._tcp.local.";

// ---- message building blocks ----

Bytes header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
    // Big-endian fields with a zero message ID, 12 bytes in total, so whatever is appended starts
    // at offset 12. The counts are written as given and not compared with the body, which lets a
    // test announce records that are not there.
    return {0, 0, uint8_t(flags >> 8), uint8_t(flags), uint8_t(qd >> 8), uint8_t(qd), uint8_t(an >> 8), uint8_t(an),
            uint8_t(ns >> 8), uint8_t(ns), uint8_t(ar >> 8), uint8_t(ar)};
}
// Each label becomes a length byte and its text, and a zero byte ends the name: {"a"} gives 1,
// 'a', 0. Lengths are not checked, and compression pointers have to be added by hand.
Bytes wire_name(std::initializer_list<std::string> labels) {
    Bytes out;
    for (const auto& l : labels) {
        out.push_back(uint8_t(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0);
    return out;
}
// The left side is taken by value, so a chain of pieces builds up in temporaries and leaves named
// operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes u16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
// type, class IN, TTL 120, rdlength
Bytes rr_fixed(uint16_t type, uint16_t rdlength) { return u16(type) + u16(1) + Bytes{0, 0, 0, 120} + u16(rdlength); }

// Rounds toward zero, so less than one millisecond left counts as 0, which next_query treats as
// time up.
long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A PTR record maps the service type to an instance, so the label goes into the target and not the
// name. The flush flag keeps its default here, since many instances share this one name. A ttl of
// 0 makes the record a goodbye.
mdns::Record ptr(const std::string& label, uint32_t ttl = 4500) {
    mdns::Record r;
    r.name = kType;
    r.type = mdns::kTypePtr;
    r.ttl = ttl;
    r.target = label + "." + kType;
    return r;
}
// The target is the same host name that addr() uses. That link lets the daemon get from an
// instance to its addresses.
mdns::Record srv(const std::string& label, uint16_t port, uint32_t ttl = 120) {
    mdns::Record r;
    r.name = label + "." + kType;
    r.type = mdns::kTypeSrv;
    r.cache_flush = true;
    r.ttl = ttl;
    r.port = port;
    r.target = "phone.local.";
    return r;
}
mdns::Record txt(const std::string& label, std::vector<std::string> strings, uint32_t ttl = 4500) {
    mdns::Record r;
    r.name = label + "." + kType;
    r.type = mdns::kTypeTxt;
    r.cache_flush = true;
    r.ttl = ttl;
    r.txt = std::move(strings);
    return r;
}
// Four bytes make an A record and any other length an AAAA record, so the caller must pass 4 or
// 16.
mdns::Record addr(std::vector<uint8_t> bytes, uint32_t ttl = 120) {
    mdns::Record r;
    r.name = "phone.local.";
    r.type = bytes.size() == 4 ? mdns::kTypeA : mdns::kTypeAaaa;
    r.cache_flush = true;
    r.ttl = ttl;
    r.address = std::move(bytes);
    return r;
}
// 0x8400 sets the response bit (0x8000) and the authoritative answer bit (0x0400).
mdns::Message response(std::vector<mdns::Record> answers) {
    mdns::Message m;
    m.flags = 0x8400;
    m.answers = std::move(answers);
    return m;
}

// ---- the parser ----

TEST(MdnsParser, RefusesBrokenMessages) {
    // Type PTR and class IN, the four bytes that complete a question once its name has been read.
    const Bytes q_tail = u16(12) + u16(1);
    Bytes long_name;
    for (int i = 0; i < 5; ++i) long_name = long_name + wire_name({std::string(63, 'x')});  // joined below
    // Five labels of 63 bytes, each at the legal maximum, take 5 * 64 + 1 = 321 bytes. Only the
    // total length breaks a rule, not a single label.
    Bytes over255;
    for (int i = 0; i < 5; ++i) {
        over255.push_back(63);
        over255.insert(over255.end(), 63, 'x');
    }
    over255.push_back(0);
    // The question name starts at offset 12, so {0xC0, 12} points at itself, and after the label
    // 'a' it leads back to that label forever. The forward pointer aims at offset 14, where a
    // valid zero byte ends the name; it must still be refused because it does not point backwards.
    struct Case {
        const char* what;
        // Several record cases stay inside the message but leave their own record. The TXT string
        // claims 5 bytes in a record of 3, and the following bytes would satisfy it. The SRV
        // record declares 10 bytes, but the fixed fields take 6 and the target 3, leaving one
        // over.
        Bytes data;
    } cases[] = {
        {"short header", {0, 0, 0x84}},
        {"counts the data cannot hold", header(0x8400, 0, 5)},
        {"pointer to itself", header(0, 1, 0) + Bytes{0xC0, 12} + q_tail},
        {"loop through a label", header(0, 1, 0) + Bytes{1, 'a', 0xC0, 12} + q_tail},
        {"forward pointer", header(0, 1, 0) + Bytes{0xC0, 14, 0} + q_tail},
        {"extended label type", header(0, 1, 0) + Bytes{0x40, 'a', 0} + q_tail},
        {"name over 255 bytes", header(0, 1, 0) + over255 + q_tail},
        {"label cut short", header(0, 1, 0) + Bytes{10, 'a', 'b'}},
        {"record header cut short", header(0x8400, 0, 1) + wire_name({"a"}) + Bytes{0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"record data past the end", header(0x8400, 0, 1) + wire_name({"a"}) + rr_fixed(1, 100) + Bytes{1, 2, 3, 4}},
        {"A record of 5 bytes", header(0x8400, 0, 1) + wire_name({"a"}) + rr_fixed(1, 5) + Bytes{1, 2, 3, 4, 5}},
        {"TXT string past its record",
         header(0x8400, 0, 1) + wire_name({"a"}) + rr_fixed(16, 3) + Bytes{5, 'a', 'b'} + Bytes{'c', 'd', 'e'}},
        {"SRV data longer than its target",
         header(0x8400, 0, 1) + wire_name({"a"}) + rr_fixed(33, 10) + Bytes{0, 0, 0, 0, 0x1c, 0x8e, 1, 'h', 0, 9}},
        {"PTR target past its record",
         header(0x8400, 0, 1) + wire_name({"a"}) + rr_fixed(12, 2) + Bytes{3, 'a', 'b', 'c', 0}},
        {"larger than 9000 bytes", header(0x8400, 0, 0) + Bytes(9000, 0)},
    };
    for (const auto& c : cases) {
        auto r = mdns::parse_message(c.data);
        EXPECT_FALSE(r.ok()) << c.what;
    }
}

TEST(MdnsParser, ExpandsCompressedNamesAndEscapesLabels) {
    // PTR _glimmerframe._tcp.local -> "My Ph.one\" + pointer back to the type;
    // SRV on that instance (a pointer to a pointer) naming phone.local.
    const Bytes type = wire_name({"_glimmerframe", "_tcp", "local"});
    // Holds a space, a dot and a backslash, the three characters whose escaping is checked below.
    // The dot belongs to the label and must not split it in two.
    const std::string label = "My Ph.one\\";
    // The pointer leads to offset 12, where the type name begins right after the header.
    Bytes inst = Bytes{uint8_t(label.size())} + Bytes(label.begin(), label.end()) + Bytes{0xC0, 12};
    Bytes data = header(0x8400, 0, 2) + type + rr_fixed(12, uint16_t(inst.size())) + inst;
    // The PTR data begins after the header, the 26-byte type name and the 10 fixed bytes of the
    // record: 12 + 26 + 10 = 48.
    const uint16_t inst_at = uint16_t(12 + type.size() + 10);
    // "local" with its length byte and the closing zero takes the last 7 bytes of the type name,
    // so it starts at 12 + 26 - 7 = 31. The offset has to stay below 256, because only its low
    // byte is put into the pointer.
    const uint16_t local_at = uint16_t(12 + type.size() - 7);  // "\5local\0"
    // Priority and weight are zero, and 0x1c8e is port 7310.
    Bytes srv_rdata = Bytes{0, 0, 0, 0, 0x1c, 0x8e} + Bytes{5, 'p', 'h', 'o', 'n', 'e', 0xC0, uint8_t(local_at)};
    // The owner name is the pointer 0xC030 to offset 48, and the name found there ends in a
    // pointer to offset 12, so the parser has to follow two hops.
    data = data + u16(0xC000 | inst_at) + rr_fixed(33, uint16_t(srv_rdata.size())) + srv_rdata;

    auto m = mdns::parse_message(data);
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    ASSERT_EQ(m->answers.size(), 2u);
    EXPECT_EQ(m->answers[0].name, kType);
    EXPECT_EQ(m->answers[0].target, "My\\032Ph\\.one\\\\." + kType);
    EXPECT_EQ(m->answers[1].name, m->answers[0].target);
    EXPECT_EQ(m->answers[1].target, "phone.local.");
    EXPECT_EQ(m->answers[1].port, 7310);

    // Encoding reads the escapes back into the same label bytes.
    auto encoded = mdns::encode_message(*m);
    ASSERT_TRUE(encoded.ok());
    auto again = mdns::parse_message(*encoded);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->answers, m->answers);
}

TEST(MdnsParser, RoundTripsEveryRecordKind) {
    // The empty TXT string and the one without '=' must survive too: the message layer keeps
    // strings as they are, and only parse_txt sorts them out.
    mdns::Message m = response({ptr("Kitchen"), srv("Kitchen", 7310), txt("Kitchen", {"id=abc", "v=2", "", "flag"}),
                                addr({192, 168, 1, 20}), addr({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})});
    // Mixes raw UTF-8 bytes with an escaped space, so the encoder must pass the first through and
    // decode the second.
    m.questions.push_back(mdns::Question{"Jürgen's\\032phone." + kType, mdns::kTypeAny, mdns::kClassIn, true});
    mdns::Record other;
    other.name = "phone.local.";
    other.type = mdns::kTypeNsec;
    // The data begins with bytes that look like a compression pointer. It must come back byte for
    // byte, since this record type is carried as raw data.
    other.rdata = {0xC0, 0x0C, 0, 1, 0x40};
    m.additionals.push_back(other);
    auto encoded = mdns::encode_message(m);
    ASSERT_TRUE(encoded.ok());
    auto parsed = mdns::parse_message(*encoded);
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    EXPECT_EQ(parsed->questions, m.questions);
    EXPECT_EQ(parsed->answers, m.answers);
    EXPECT_EQ(parsed->additionals, m.additionals);
    EXPECT_TRUE(parsed->is_response());
}

// Keys match in any case and the first one wins with its own spelling, so "id=second" is dropped.
// Strings that are empty or have no key are skipped, which leaves 4 of 7. A key without '=' has no
// value, one with a bare '=' has an empty value, and later '=' signs belong to the value.
TEST(MdnsTxt, KeysValuesAndDuplicates) {
    auto entries = mdns::parse_txt({"ID=xyz", "id=second", "", "=orphan", "flag", "empty=", "fp=a=b"});
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], (mdns::TxtEntry{"ID", "xyz"}));
    EXPECT_EQ(entries[1], (mdns::TxtEntry{"flag", std::nullopt}));
    EXPECT_EQ(entries[2], (mdns::TxtEntry{"empty", ""}));
    EXPECT_EQ(entries[3], (mdns::TxtEntry{"fp", "a=b"}));
}

// ---- the daemon, against a scripted responder in a private network ----

// Sends crafted responses from 10.77.0.1:5353 over the lab's interface and
// sees the daemon's queries (multicast loops back to this namespace).
class Responder {
public:
    Responder() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Both options have to be set before bind, so that this socket can share port 5353 with
        // the daemon in the same namespace.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        bind_to(5353);
        ip_mreqn mreq{};
        inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
        inet_pton(AF_INET, testkit::MdnsLab::kLocalV4, &mreq.imr_address);
        // The interface index decides which interface is used, both for joining the group and for
        // sending. Without it the kernel would choose one by its routes.
        mreq.imr_ifindex = int(if_nametoindex(testkit::MdnsLab::kLocalIf));
        setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq);
    }
    ~Responder() { close(fd_); }

    void send(const mdns::Message& m) {
        auto data = mdns::encode_message(m);
        ASSERT_TRUE(data.ok());
        send_raw(*data);
    }
    // Sends the bytes unchecked, so broken packets can go out. Passing another descriptor changes
    // the source port the daemon sees; a negative one means the responder's own socket.
    void send_raw(const Bytes& data, int fd = -1) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5353);
        inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
        ASSERT_EQ(sendto(fd < 0 ? fd_ : fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(data.size()));
    }
    // The daemon's next query.
    std::optional<mdns::Message> next_query(Clock::duration timeout) {
        // Fixed once, so packets that are skipped do not lengthen the wait. Queries wait in the
        // socket buffer, so the result is the oldest unread one and may have been sent before this
        // call.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const auto left = ms(deadline - Clock::now());
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0) continue;
            uint8_t buf[9000];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            auto m = mdns::parse_message(std::span<const uint8_t>(buf, size_t(n)));
            // The responder is a member of the group it sends to, so its own responses arrive here
            // as well and have to be passed over.
            if (m.ok() && !m->is_response()) return std::move(*m);
        }
    }
    int fd() const { return fd_; }

private:
    // A function of its own because a fatal gtest assertion returns from its function and cannot
    // be used in a constructor. After a failure the constructor still carries on.
    void bind_to(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    int fd_ = -1;
};

class MdnsDaemon : public ::testing::Test {
protected:
    // The lab comes first because the sockets opened afterwards must belong to its network. The
    // responder joins the group before the daemon starts, so the first query cannot be missed.
    void SetUp() override {
        auto lab = testkit::MdnsLab::create();
        ASSERT_TRUE(lab.ok()) << lab.error().to_string();
        lab_ = std::move(*lab);
        responder_ = std::make_unique<Responder>();
        auto d = mdns::Daemon::start();
        ASSERT_TRUE(d.ok()) << d.error().to_string();
        daemon_ = std::move(*d);
        browse_started_ = Clock::now();
        auto events = daemon_->browse(kType);
        ASSERT_TRUE(events.ok());
        events_ = *events;
    }

    // A timeout and a closed channel both give nullopt; a test that must tell them apart reads the
    // channel directly.
    std::optional<mdns::ServiceEvent> next_event(Clock::duration timeout) {
        mdns::ServiceEvent e;
        if (events_->recv_for(e, timeout) != RecvStatus::Value) return std::nullopt;
        return e;
    }
    // Takes exactly one event from the channel, even one of the wrong kind. A failure is recorded
    // without stopping the test, and the caller gets an empty result.
    mdns::ServiceResolved expect_resolved(Clock::duration timeout = 1s) {
        auto e = next_event(timeout);
        if (!e || !std::holds_alternative<mdns::ServiceResolved>(*e)) {
            ADD_FAILURE() << "no resolved event";
            return {};
        }
        return std::get<mdns::ServiceResolved>(*e);
    }
    std::string expect_removed(Clock::duration timeout) {
        auto e = next_event(timeout);
        if (!e || !std::holds_alternative<mdns::ServiceRemoved>(*e)) {
            ADD_FAILURE() << "no removed event";
            return {};
        }
        return std::get<mdns::ServiceRemoved>(*e).fullname;
    }
    // A complete set: the PTR names the instance, its SRV names the host, and the A record gives
    // that host's address. Together with the TXT this is enough for one resolved event.
    std::vector<mdns::Record> kitchen() {
        return {ptr("Kitchen"), srv("Kitchen", 7310), txt("Kitchen", {"id=abc", "v=2"}), addr({10, 77, 0, 9})};
    }

    // Members are destroyed in reverse order, so the daemon and the responder are gone before the
    // lab is taken down.
    std::unique_ptr<testkit::MdnsLab> lab_;
    std::unique_ptr<Responder> responder_;
    std::unique_ptr<mdns::Daemon> daemon_;
    ChannelPtr<mdns::ServiceEvent> events_;
    Clock::time_point browse_started_;
};

// The type must match exactly, so a question for any type does not count.
bool asks(const mdns::Message& q, const std::string& name, uint16_t type) {
    for (const auto& question : q.questions)
        if (mdns::names_equal(question.name, name) && question.type == type) return true;
    return false;
}

TEST_F(MdnsDaemon, QueriesOnScheduleWithKnownAnswers) {
    auto q1 = responder_->next_query(1s);
    ASSERT_TRUE(q1);
    const auto t1 = Clock::now();
    EXPECT_LT(ms(t1 - browse_started_), 300);
    EXPECT_TRUE(asks(*q1, kType, mdns::kTypePtr));
    EXPECT_TRUE(q1->answers.empty());

    responder_->send(response(kitchen()));
    auto r = expect_resolved();
    EXPECT_EQ(r.fullname, "Kitchen." + kType);
    EXPECT_EQ(r.host, "phone.local.");
    EXPECT_EQ(r.port, 7310);
    ASSERT_EQ(r.addresses.size(), 1u);
    EXPECT_EQ(r.addresses[0].to_string(), "10.77.0.9:7310");
    EXPECT_EQ(r.txt, (std::vector<mdns::TxtEntry>{{"id", "abc"}, {"v", "2"}}));

    auto q2 = responder_->next_query(2s);
    ASSERT_TRUE(q2);
    const auto t2 = Clock::now();
    // The gap between queries doubles: about 1 s after the first, then about 2 s after the second.
    EXPECT_NEAR(ms(t2 - t1), 1000, 200);
    ASSERT_TRUE(asks(*q2, kType, mdns::kTypePtr));
    ASSERT_EQ(q2->answers.size(), 1u);  // the PTR we already hold
    EXPECT_EQ(q2->answers[0].target, "Kitchen." + kType);
    // A known answer carries its remaining lifetime. After about a second nearly all of the 4500 s
    // is left, well above the half below which mDNS no longer lists a record as known.
    EXPECT_GT(q2->answers[0].ttl, 4500u / 2);

    auto q3 = responder_->next_query(3s);
    ASSERT_TRUE(q3);
    EXPECT_NEAR(ms(Clock::now() - t2), 2000, 200);
}

TEST_F(MdnsDaemon, FollowsChangesFlushesAndGoodbyes) {
    const std::vector<uint8_t> ll = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    auto records = kitchen();
    records.push_back(addr(ll));
    responder_->send(response(records));
    auto r = expect_resolved();
    // A link-local address keeps the interface it came from.
    const uint32_t ifindex = if_nametoindex(testkit::MdnsLab::kLocalIf);
    ASSERT_EQ(r.addresses.size(), 2u);
    EXPECT_TRUE(r.addresses[0].is_v4());
    EXPECT_EQ(r.addresses[1].to_string(), "[fe80::9%" + std::to_string(ifindex) + "]:7310");

    // The same answer again changes nothing.
    responder_->send(response(records));
    EXPECT_FALSE(next_event(300ms));

    // A new TXT is sent at once.
    responder_->send(response({txt("Kitchen", {"id=xyz", "v=2"})}));
    r = expect_resolved();
    EXPECT_EQ(r.txt[0], (mdns::TxtEntry{"id", "xyz"}));

    // A new A record with the cache-flush bit replaces the older A record
    // (not the AAAA) a second later.
    std::this_thread::sleep_for(1100ms);
    responder_->send(response({addr({10, 77, 0, 10})}));
    r = expect_resolved();
    // For one second the old A, the new A and the AAAA record are all held; the second event
    // reports the set after the old one is dropped.
    EXPECT_EQ(r.addresses.size(), 3u);
    r = expect_resolved(1500ms);
    ASSERT_EQ(r.addresses.size(), 2u);
    EXPECT_EQ(r.addresses[0].to_string(), "10.77.0.10:7310");
    EXPECT_TRUE(r.addresses[1].is_v6());

    // A goodbye removes the instance one second later.
    const auto bye = Clock::now();
    responder_->send(response({ptr("Kitchen", 0)}));
    EXPECT_EQ(expect_removed(2s), "Kitchen." + kType);
    EXPECT_NEAR(ms(Clock::now() - bye), 1000, 300);
}

TEST_F(MdnsDaemon, RefreshesBeforeExpiryAndRemovesWhatExpires) {
    // Only the SRV has a short lifetime, so its expiry alone must be enough to remove the
    // instance.
    responder_->send(response({ptr("Short"), srv("Short", 7310, 2), txt("Short", {"v=2"}), addr({10, 77, 0, 9})}));
    const auto sent = Clock::now();
    expect_resolved();
    // Refresh queries for the SRV from 80 % of its 2 s on; nobody answers.
    bool refreshed = false;
    // Each wait is cut to what remains of the 2 s, so the loop ends at expiry at the latest.
    // Browse queries for the type also arrive here and are skipped.
    while (auto q = responder_->next_query(2s - (Clock::now() - sent))) {
        if (asks(*q, "Short." + kType, mdns::kTypeSrv)) {
            // 80 % of 2000 ms is 1600. The clock is read just after sending, so the measured time
            // can come out slightly short, and 50 ms are allowed for that.
            EXPECT_GE(ms(Clock::now() - sent), 1550);
            refreshed = true;
            break;
        }
    }
    EXPECT_TRUE(refreshed);
    EXPECT_EQ(expect_removed(1s), "Short." + kType);
    EXPECT_NEAR(ms(Clock::now() - sent), 2000, 250);
}

TEST_F(MdnsDaemon, IgnoresGarbageAndStrangers) {
    // The record's name sits at offset 12 and points to offset 12, so following it would never
    // end.
    const Bytes loop = header(0x8400, 0, 1) + Bytes{0xC0, 12} + rr_fixed(12, 2) + Bytes{0xC0, 12};
    const Bytes truncated = header(0x8400, 0, 3) + wire_name({"_glimmerframe", "_tcp", "local"}) + rr_fixed(12, 40);
    responder_->send_raw(loop);
    responder_->send_raw(truncated);
    responder_->send_raw(header(0x8400, 0, 1) + Bytes(9500, 0xC0));
    // A response that does not come from port 5353 is not taken.
    int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ip_mreqn mreq{};
    inet_pton(AF_INET, testkit::MdnsLab::kLocalV4, &mreq.imr_address);
    mreq.imr_ifindex = int(if_nametoindex(testkit::MdnsLab::kLocalIf));
    setsockopt(stranger, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq);
    auto stray = mdns::encode_message(response(kitchen()));
    ASSERT_TRUE(stray.ok());
    responder_->send_raw(*stray, stranger);
    close(stranger);
    // One wait covers all four packets. The valid response afterwards shows that the daemon is
    // still running and listening.
    EXPECT_FALSE(next_event(500ms));

    responder_->send(response(kitchen()));
    EXPECT_EQ(expect_resolved().fullname, "Kitchen." + kType);
}

TEST_F(MdnsDaemon, VerifyResendsAnAnsweringInstanceAndRemovesASilentOne) {
    responder_->send(response(kitchen()));
    expect_resolved();

    ASSERT_TRUE(daemon_->verify("kitchen." + kType, 1000ms));  // names match in any case
    bool asked = false;
    // Scheduled browse queries may be queued ahead, so this reads on until one message asks for
    // both the SRV and the TXT.
    while (auto q = responder_->next_query(500ms))
        if (asks(*q, "Kitchen." + kType, mdns::kTypeSrv) && asks(*q, "Kitchen." + kType, mdns::kTypeTxt)) {
            asked = true;
            break;
        }
    ASSERT_TRUE(asked);
    // The SRV alone is enough to confirm the instance. It is reported again although nothing
    // changed, unlike an ordinary repeated answer, which produces no event.
    responder_->send(response({srv("Kitchen", 7310)}));
    EXPECT_EQ(expect_resolved(500ms).fullname, "Kitchen." + kType);

    const auto start = Clock::now();
    // Nobody answers this time, so the instance goes once the given 1000 ms have passed, long
    // before its records would expire.
    ASSERT_TRUE(daemon_->verify("Kitchen." + kType, 1000ms));
    EXPECT_EQ(expect_removed(2s), "Kitchen." + kType);
    EXPECT_NEAR(ms(Clock::now() - start), 1000, 200);
    // Verifying a name the daemon does not know is harmless.
    EXPECT_TRUE(daemon_->verify("Nobody." + kType, 100ms));
    EXPECT_FALSE(next_event(300ms));
}

// The count includes "." and ".." and the descriptor opendir itself uses. These are the same on
// each call, so only differences between two counts mean something.
size_t open_fds() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(MdnsDaemon, ShutdownClosesChannelsAndSockets) {
    // The fixture's own daemon has to go first, or its descriptors would be part of the baseline.
    daemon_.reset();
    const size_t before = open_fds();
    auto d = mdns::Daemon::start();
    ASSERT_TRUE(d.ok());
    auto events = (*d)->browse(kType);
    ASSERT_TRUE(events.ok());
    EXPECT_GT(open_fds(), before);  // an eventfd and a socket per interface and family

    auto reply = std::make_shared<Channel<bool>>();
    ASSERT_TRUE((*d)->shutdown(reply));
    bool ok = false;
    EXPECT_EQ(reply->recv_for(ok, 1s), RecvStatus::Value);
    EXPECT_TRUE(ok);
    mdns::ServiceEvent e;
    // Closed rather than a timeout: a reader blocked on the channel learns that no more events
    // will come.
    EXPECT_EQ((*events)->recv_for(e, 1s), RecvStatus::Closed);
    EXPECT_EQ((*d)->stop_reason(), "the mDNS daemon was shut down");
    EXPECT_FALSE((*d)->browse(kType).ok());
    // False here means the request was not accepted. A running daemon returns true even for a name
    // it does not know.
    EXPECT_FALSE((*d)->verify("Kitchen." + kType, 1s));
    d->reset();
    // The reply and event channels are still alive at this point, so they must not hold
    // descriptors either.
    EXPECT_EQ(open_fds(), before);
}

}  // namespace
