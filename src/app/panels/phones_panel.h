// The phones drop-down of the top bar: the found phones with the one action
// that fits each, "Pair a phone", and connecting to a typed address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/status.h"

namespace glimmerframe {

struct App;

enum class PhoneRowState { Paired, NotPaired, NeedsUpdate };

struct PhoneRow {
    std::string name;
    PhoneRowState state = PhoneRowState::Paired;
    friend bool operator==(const PhoneRow&, const PhoneRow&) = default;
};

// The found phones in list order, then the connected phone when it has a
// name that no found phone has.
std::vector<PhoneRow> phone_rows(const EngineStatus& status);

// The connected phone's name; none without a session or without a name.
std::optional<std::string> connected_phone_name(const EngineStatus& status);

enum class PhoneRowAction { Disconnect, Spinner, Connect, Pair, UpdateApp };
PhoneRowAction phone_row_action(const PhoneRow& row, const EngineStatus& status);

// Phones are found, none is connected and the user chose to disconnect.
bool shows_disconnected(const EngineStatus& status);

// The typed address without surrounding space, with port 7310 when none is
// given; the error quotes the trimmed text.
Result<SocketAddress> read_typed_address(std::string_view input);

// The "Connect" of the address row: posts the address or sets the error.
void connect_to_typed_address(App& app);

// The drop-down's content.
void phones_panel(App& app, const EngineStatus& status);

}  // namespace glimmerframe
