// The settings window's body: edits go into the App's draft until Apply;
// the autostart switch, Forget and "Pair a phone" act at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/status.h"
#include "link/paired_phones.h"
#include "records/settings.h"

namespace glimmerframe {

struct App;

// What the settings window keeps between frames, the draft aside.
struct SettingsWindowState {
    // Shown under the captures folder row after a refused choice.
    std::optional<std::string> captures_error;
    // The paired phones as last seen and the same in name order: sorted again
    // only when the list changes.
    std::vector<PairedPhone> paired_seen;
    std::vector<PairedPhone> paired_by_name;
    // The row whose Forget had the keyboard focus in the last frame; -1: none.
    int paired_focus_row = -1;
};

inline constexpr const char* kFolderNameRefused =
    "That folder's name has characters this app can't use. Rename it and try again.";

void settings_window_body(App& app, const EngineStatus& status, bool& apply_requested);
void captures_folder_row(App& app);
void apply_row(const App& app, const EngineStatus& status, bool& apply_requested);
void about_row(App& app);

// Floats compare as floats (a NaN is never equal); backgrounds by variant,
// blur strength and picture path.
bool effects_equal(const Effects& a, const Effects& b);
// Every field, scenes slot by slot.
bool settings_equal(const Settings& a, const Settings& b);
// Applying would restart the output and so briefly drop the phone.
bool apply_disconnects(const Settings& draft, const Settings& current);
// The size drop-down's closed text: the preset's name, else "W × H".
std::string size_choice_text(std::uint32_t width, std::uint32_t height);
// Sorted by name in byte order, equal names in stored order.
std::vector<PairedPhone> phones_by_name(const std::vector<PairedPhone>& paired);

// Takes a finished folder chooser's result into the draft; a folder whose
// name is not valid UTF-8 is refused with a message instead.
void collect_captures_picker(App& app);

}  // namespace glimmerframe
