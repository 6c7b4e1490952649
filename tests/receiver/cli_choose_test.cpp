/*
 * Exercises choose_phone, which picks one entry from a search result according to the loop state,
 * an optional name filter and the paired phones in an Identity. The checks look at both the phone
 * returned and the log lines about phones passed over. The log is captured before the first call,
 * and one LoopState is reused across passes because the reports are expected once per run, not
 * once per call. The last test is separate and covers the text layout of nested errors.
 */
#include <gtest/gtest.h>

#include "receiver/connect_loop.h"
#include "receiver/startup.h"
#include "helpers/log_capture.h"

using namespace glimmerframe;
using namespace glimmerframe::cli;
using glimmerframe::testing::LogCapture;
using namespace std::chrono_literals;

namespace {

// Equal seeds give equal fingerprints, so fp(1) on a phone matches fp(1) in the paired list while
// fp(3) stays unknown there.
Fingerprint fp(uint8_t seed) {
    Fingerprint f;
    f.bytes.fill(seed);
    return f;
}

// Leaving out the last two arguments gives a phone that announces neither a fingerprint nor a
// pairing id. The address is the same for each phone, so tests tell the results apart by name.
FoundPhone phone(std::string name, uint32_t version, std::optional<Fingerprint> f = std::nullopt,
                 std::optional<std::string> pair = std::nullopt) {
    FoundPhone p;
    p.name = std::move(name);
    p.version = version;
    p.fingerprint = f;
    p.pair = std::move(pair);
    p.address = SocketAddress::v4({10, 0, 0, 1}, 7310);
    return p;
}

Identity identity_with(std::vector<Fingerprint> paired) {
    Identity id;
    id.paired_phones = load_paired_phones(std::nullopt);
    // Entries are stored under the name "x", which none of the phones below uses, so a match has
    // to come from the fingerprint.
    for (const auto& f : paired) (void)add_paired_phone(*id.paired_phones, f, "x", std::nullopt);
    return id;
}

}  // namespace

TEST(CliChooseTest, FilterVersionAndPairing) {
    Identity id = identity_with({fp(1), fp(2)});
    LogCapture log;
    LoopState state;

    // Name filter in any case; the first in search order wins.
    std::vector<FoundPhone> two = {phone("Kitchen", 2, fp(1)), phone("KITCHEN", 2, fp(2))};
    auto chosen = choose_phone(two, state, std::string("kit"), id);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, "Kitchen");

    // A paired phone that does not match the filter is neither chosen nor reported;
    // an old app and an unpaired phone are reported once per run.
    std::vector<FoundPhone> mixed = {phone("Office", 2, fp(1)), phone("Old", 1, fp(2)), phone("New", 2, fp(3))};
    for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(choose_phone(mixed, state, std::string("n"), id));
    EXPECT_EQ(log.count("Office"), 0u);
    EXPECT_EQ(log.count("New isn't paired with this computer; run `glimmerframe-receiver --pair`"), 1u);
    // Without the filter Old is now considered and reported for the first time, since "n" does not
    // occur in its name. New was already reported in the first loop, so after six passes its count
    // is still 1.
    for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(choose_phone({mixed[1], mixed[2]}, state, std::nullopt, id));
    EXPECT_EQ(log.count("Old has an older Glimmer Frame app; update it on the phone"), 1u);
    EXPECT_EQ(log.count("New isn't paired"), 1u);
    auto office = choose_phone(mixed, state, std::nullopt, id);
    ASSERT_TRUE(office);
    EXPECT_EQ(office->name, "Office");

    // With --pair and --phone any version-2 phone that matches is taken.
    LoopState pairing;
    // Pairing mode lifts the need for a known fingerprint: New has none and is still taken, while
    // Old fails both the filter and the version.
    pairing.pair = true;
    auto unpaired = choose_phone({phone("Old", 1), phone("New", 2)}, pairing, std::string("n"), id);
    ASSERT_TRUE(unpaired);
    EXPECT_EQ(unpaired->name, "New");
}

TEST(CliChooseTest, QrAloneTakesOnlyTheAnsweringPhoneBeforeTheDeadline) {
    Identity id = identity_with({fp(1)});
    LogCapture log;
    LoopState state;
    state.pair = true;
    state.qr_alone = true;
    state.qr = start_qr_pairing(fp(9), "pc");
    // The id is derived from the secret of the link just started, so the link must exist first; a
    // phone shows that it answers this link by carrying the same id in its pair field.
    std::string answer = qr_pairing_id(state.qr->secret);

    // Paired would win under the ordinary rules and comes first, yet it has to lose to the entry
    // that carries the answer. Stranger carries a different id.
    std::vector<FoundPhone> phones = {phone("Paired", 2, fp(1)), phone("Stranger", 2, fp(4), "0000000000000000"),
                                      phone("Old scanner", 1, std::nullopt, answer)};
    auto chosen = choose_phone(phones, state, std::nullopt, id);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, "Old scanner");  // neither version nor filter count

    // With the answering phone gone there is no fallback to Paired, and Stranger is not reported
    // as unpaired either.
    phones.pop_back();
    EXPECT_FALSE(choose_phone(phones, state, std::nullopt, id));
    EXPECT_EQ(log.count("isn't paired"), 0u);

    // Once the link has expired nobody answers it.
    phones.push_back(phone("Late", 2, std::nullopt, answer));
    // This phone has version 2 and the right id, so the deadline, now one nanosecond in the past,
    // is the only thing left to rule it out.
    state.qr->deadline = std::chrono::steady_clock::now() - 1ns;
    EXPECT_FALSE(choose_phone(phones, state, std::nullopt, id));
}

// The context added last becomes the headline and the rest follow from outermost to root. A single
// cause is printed without a number; two or more are numbered from 0.
TEST(CliChooseTest, ErrorLongForm) {
    EXPECT_EQ(error_long_form(Error::message("plain")), "Error: plain\n");
    EXPECT_EQ(error_long_form(Error::message("cause").context("outer")),
              "Error: outer\n\nCaused by:\n    cause\n");
    EXPECT_EQ(error_long_form(Error::message("root").context("middle").context("outer")),
              "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n");
}
