// The top bar's phone pill, the phones drop-down's rows and actions, and
// connecting by a typed address: decisions as tables, then the drop-down
// drawn headless against a real engine handle (no threads).
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/bars.h"
#include "app/panels/phones_panel.h"
#include "engine/engine_state.h"
#include "helpers/engine_status_builder.h"
#include "ui/ui_harness.h"

namespace glimmerframe {
namespace {

using testing::EngineStatusBuilder;

// Small makers build found, paired and connected phones, and the builder puts them into statuses
// for the pill, the rows and the row actions to judge. A fingerprint is one repeated byte, so
// equal seeds make a found and a paired phone match and different seeds keep them apart. In the
// drawn test the status is a local that the panel reads by reference, while clicks change the
// engine handle's own target. Nothing connects the two there, so the test replaces the status by
// hand and reads the target separately.
Fingerprint fingerprint(std::uint8_t seed) {
    Fingerprint f;
    f.bytes.fill(seed);
    return f;
}

// Version 2 is the one the rows accept; the tests pass 1 and 3 for phones that need an update.
// Without a seed the fingerprint stays unset, so the phone cannot match a paired record.
FoundPhone found(std::string name, std::uint32_t version = 2, std::optional<std::uint8_t> fp = std::nullopt,
                 std::optional<std::string> id = std::nullopt) {
    FoundPhone p;
    p.name = std::move(name);
    p.version = version;
    if (fp) p.fingerprint = fingerprint(*fp);
    p.id = std::move(id);
    return p;
}

// The record holds the fingerprint as text, so a match depends on to_string giving the same text
// for the same seed.
PairedPhone paired(std::uint8_t seed) { return PairedPhone{fingerprint(seed).to_string(), "paired", std::nullopt}; }

// Zero frames means connected but without video yet, which the pill words differently from one
// frame or more.
PhoneStatus connected(std::string name, std::uint64_t frames = 0) {
    PhoneStatus p = testing::greeted_phone(std::move(name), SocketAddress::v4({192, 168, 1, 42}, 7310));
    p.frames_decoded = frames;
    return p;
}

TEST(PhonePill, TitleStatusAndColourPerConnectionState) {
    // The copy made below differs from this phone in its frame count alone. That shows the missing
    // first frame outranks known figures: 23.4 ms and 0.8 battery stay hidden behind "Starting
    // video…" and become "23 ms · 80%" with frame one.
    PhoneStatus figures = connected("Pixel", 0);
    figures.round_trip_ms = 23.4;
    figures.state = State{};
    figures.state->battery = 0.8;
    PhoneStatus streaming = figures;
    streaming.frames_decoded = 1;
    PhoneStatus no_ping = connected("Pixel", 5);
    PhoneStatus nameless = connected("", 5);

    // Besides the connected states, the rows fix an order of precedence: an attempt to connect
    // hides the phones found, and with phones found the title is "Choose a phone" once one of them
    // is paired, here B through seed 2.
    struct Case {
        const char* what;
        EngineStatus status;
        PhonePill want;
    } cases[] = {
        {"figures known, no frame yet", EngineStatusBuilder().connected(figures).build(),
         {"Pixel", "Starting video…", palette::warn_amber}},
        {"streaming", EngineStatusBuilder().connected(streaming).build(),
         {"Pixel", "Connected · 23 ms · 80%", palette::ok_green}},
        {"no ping, no state", EngineStatusBuilder().connected(no_ping).build(),
         {"Pixel", "Connected", palette::ok_green}},
        {"no name", EngineStatusBuilder().connected(nameless).build(), {"Phone", "Connected", palette::ok_green}},
        {"connecting while phones are found",
         EngineStatusBuilder().found(found("Pixel")).connecting_to("192.168.1.42:7310").build(),
         {"192.168.1.42:7310", "Connecting…", palette::warn_amber}},
        {"nothing found", EngineStatusBuilder().build(), {"No phone", "Looking on your Wi-Fi…", palette::text_muted}},
        {"two found, none paired", EngineStatusBuilder().found(found("A", 2, 1)).found(found("B", 2, 2)).build(),
         {"Pair a phone", "2 found", palette::text_muted}},
        {"two found, one paired",
         EngineStatusBuilder().found(found("A", 2, 1)).found(found("B", 2, 2)).paired(paired(2)).build(),
         {"Choose a phone", "2 found", palette::text_muted}},
    };
    for (const auto& c : cases) EXPECT_EQ(phone_pill(c.status), c.want) << c.what;
}

TEST(PhonesList, RowsAndTheirActions) {
    {
        SCOPED_TRACE("found phones in list order, each with its action");
        // Old and Young test version against pairing. Old carries the paired seed 3 and still
        // needs an update, because its version 1 is looked at first; Young's version 3 shows that
        // a newer one is turned away as well.
        const EngineStatus s = EngineStatusBuilder()
                                   .found(found("Alpha", 2, 1))
                                   .found(found("Beta", 2, 2))
                                   .found(found("Old", 1, 3))
                                   .found(found("Young", 3, 4))
                                   .found(found("Zed", 2))  // no fingerprint: never paired
                                   .paired(paired(1))
                                   .paired(paired(3))
                                   .build();
        const auto rows = phone_rows(s);
        const std::vector<PhoneRow> want{{"Alpha", PhoneRowState::Paired},
                                         {"Beta", PhoneRowState::NotPaired},
                                         {"Old", PhoneRowState::NeedsUpdate},
                                         {"Young", PhoneRowState::NeedsUpdate},
                                         {"Zed", PhoneRowState::NotPaired}};
        EXPECT_EQ(rows, want);
        const std::vector<PhoneRowAction> actions{PhoneRowAction::Connect, PhoneRowAction::Pair,
                                                  PhoneRowAction::UpdateApp, PhoneRowAction::UpdateApp,
                                                  PhoneRowAction::Pair};
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(phone_row_action(rows[i], s), actions[i]) << i;
    }
    {
        SCOPED_TRACE("a connected phone not in the found list is the last row");
        // Zulu comes out as paired although the status holds no paired record, because it is
        // connected. Alpha, found but unpaired, still offers pairing meanwhile.
        const EngineStatus s = EngineStatusBuilder().found(found("Alpha", 2, 1)).connected(connected("Zulu")).build();
        const auto rows = phone_rows(s);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1], (PhoneRow{"Zulu", PhoneRowState::Paired}));
        EXPECT_EQ(phone_row_action(rows[1], s), PhoneRowAction::Disconnect);
        EXPECT_EQ(phone_row_action(rows[0], s), PhoneRowAction::Pair);
    }
    {
        SCOPED_TRACE("a nameless connected phone adds no row");
        EXPECT_TRUE(phone_rows(EngineStatusBuilder().connected(connected("")).build()).empty());
    }
    {
        SCOPED_TRACE("two phones of one name: both connected, both connecting");
        // The rows are told apart from the connected phone by name, so both Twins offer
        // "Disconnect" although seed 1 alone is paired. The same holds for the spinner below.
        const EngineStatus live = EngineStatusBuilder().found(found("Twin", 2, 1)).found(found("Twin", 2, 2))
                                      .paired(paired(1)).connected(connected("Twin")).build();
        const auto rows = phone_rows(live);
        ASSERT_EQ(rows.size(), 2u);
        for (const auto& r : rows) EXPECT_EQ(phone_row_action(r, live), PhoneRowAction::Disconnect);
        const EngineStatus dialing =
            EngineStatusBuilder().found(found("Twin", 2, 1)).found(found("Twin", 2, 2)).connecting_to("Twin").build();
        for (const auto& r : phone_rows(dialing)) EXPECT_EQ(phone_row_action(r, dialing), PhoneRowAction::Spinner);
    }

    // The hint needs three things together: a phone found, none connected, and a target that is
    // either absent or set to disconnected. Each false case breaks one of them.
    EXPECT_TRUE(shows_disconnected(EngineStatusBuilder().found(found("A")).target(Target::disconnected()).build()));
    EXPECT_TRUE(shows_disconnected(EngineStatusBuilder().found(found("A")).target(std::nullopt).build()));
    EXPECT_FALSE(shows_disconnected(EngineStatusBuilder().found(found("A")).target(Target::search()).build()));
    EXPECT_FALSE(shows_disconnected(EngineStatusBuilder().target(Target::disconnected()).build()));
    EXPECT_FALSE(shows_disconnected(
        EngineStatusBuilder().found(found("A")).target(Target::disconnected()).connected(connected("A")).build()));
}

TEST(PhonesList, TypedAddresses) {
    // A missing port becomes 7310. A leading zero is accepted in the port (07310) but refused in
    // an address part (042), and 70000 and 256 are out of range. A bare IPv6 address gains
    // brackets, while a bracketed one without a port is refused, as is a scope such as %2 without
    // brackets and port. Host names are not looked up.
    struct Case {
        const char* input;
        const char* want;  // the socket address, or null for the error
    } cases[] = {
        {"192.168.1.42", "192.168.1.42:7310"},
        {"192.168.1.42:9000", "192.168.1.42:9000"},
        {"  192.168.1.42:9000 \t", "192.168.1.42:9000"},
        {"192.168.1.42:07310", "192.168.1.42:7310"},
        {"[fe80::1%2]:7310", "[fe80::1%2]:7310"},
        {"::1", "[::1]:7310"},
        {"[::1]", nullptr},
        {"localhost", nullptr},
        {"192.168.1.042", nullptr},
        {"192.168.1.42:70000", nullptr},
        {"256.1.1.1", nullptr},
        {"fe80::1%2", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto r = read_typed_address(c.input);
        if (c.want) {
            // Fatal, because the next line dereferences the result.
            ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().to_string();
            EXPECT_EQ(r->to_string(), c.want) << c.input;
        } else {
            ASSERT_FALSE(r.ok()) << c.input;
        }
    }
    // The message quotes the input after trimming, so an input of blanks leaves nothing behind the
    // colon.
    EXPECT_EQ(read_typed_address("  localhost ").error().to_string(), "not an IP address or IP:port: localhost");
    EXPECT_EQ(read_typed_address("   ").error().to_string(), "not an IP address or IP:port: ");
}

EngineHandle engine_without_threads() {
    Settings s = default_settings();
    s.auto_connect = true;
    // The strings take the places of a microphone and an identity, as the reasons for having none.
    // With no thread running, nothing acts on the target, so it stays as the clicks leave it.
    return assemble_engine_handle(std::move(s), std::string("no microphone here"), std::string("no identity here"));
}

std::optional<Target> engine_target(const EngineHandle& h) {
    // The target is copied out inside the callback, so the caller holds no reference into the
    // engine's state.
    return h.state->with([](const EngineState& s) { return s.target; });
}

TEST(PhonesListUi, ConnectByAddressDisconnectAndTheSearchingHint) {
    testing::UiHarness ui;
    App app;
    app.engine_handle = engine_without_threads();
    EngineStatus status = EngineStatusBuilder().target(Target::search()).build();
    // The panel reads the local status by reference, so assigning a new one takes effect at the
    // next frame.
    ui.show([&] { phones_panel(app, status); });
    ui.frame();
    EXPECT_NE(ui.probe().find("PHONES"), nullptr);
    EXPECT_NE(ui.probe().find("Looking for phones on your Wi-Fi…"), nullptr);
    EXPECT_NE(ui.probe().find("Pair a phone"), nullptr);
    EXPECT_EQ(ui.probe().find("Disconnected"), nullptr);
    EXPECT_EQ(ui.probe().find("address"), nullptr) << "the section starts closed";

    ui.click("Connect by IP address");
    ui.frame();
    ASSERT_NE(ui.probe().find("address"), nullptr);
    // The text is put straight into the app's field instead of being typed. Its blanks must vanish
    // from the error below yet stay in the field, and the refused address must leave the engine's
    // target alone.
    app.address_text = "  192.168.1.042 ";
    ui.click("Connect");
    ui.frame();
    EXPECT_EQ(app.address_error, "not an IP address or IP:port: 192.168.1.042");
    EXPECT_NE(ui.probe().find("not an IP address or IP:port: 192.168.1.042"), nullptr);
    EXPECT_EQ(engine_target(app.engine_handle), Target::search());
    EXPECT_EQ(app.address_text, "  192.168.1.042 ") << "the field keeps what was typed";

    app.address_text = " 127.0.0.1:9000";
    ui.click("Connect");
    // A good address also clears the error left by the earlier attempt. The target can be read
    // straight after the click; a further frame matters just for looking up newly drawn text.
    EXPECT_EQ(app.address_error, std::nullopt);
    EXPECT_EQ(engine_target(app.engine_handle), Target::address(SocketAddress::v4({127, 0, 0, 1}, 9000)));

    // A connected phone reached by address: its row with "Disconnect".
    status = EngineStatusBuilder().found(found("Other", 2, 1)).connected(connected("Pixel", 3)).build();
    ui.frame();
    EXPECT_EQ(ui.probe().find("Looking for phones on your Wi-Fi…"), nullptr);
    EXPECT_NE(ui.probe().find("Pixel"), nullptr);
    ui.click("Disconnect");
    EXPECT_EQ(engine_target(app.engine_handle), Target::disconnected());

    // Without engine threads the disconnect is not reported back, so the status that would follow
    // from it is set by hand.
    status = EngineStatusBuilder().found(found("Other", 2, 1)).target(Target::disconnected()).build();
    ui.frame();
    EXPECT_NE(ui.probe().find("Disconnected"), nullptr);
}

}  // namespace
}  // namespace glimmerframe
