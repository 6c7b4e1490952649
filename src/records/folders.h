// Where the system keeps its files: the XDG base folders, the user's media
// folders, the virtual-camera set-up command and the autostart entry. Every
// function reads the environment afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace glimmerframe {

enum class MediaKind { Videos = 0, Pictures = 1 };

// TMPDIR when set, else "/tmp".
std::filesystem::path temp_dir();

// $XDG_CONFIG_HOME/glimmerframe, else $HOME/.config/glimmerframe; none
// without either. Not created here.
std::optional<std::filesystem::path> config_dir();

// $XDG_RUNTIME_DIR (created when missing). When it is unset or cannot be
// created: a private folder "glimmerframe-<uid>" in the temporary folder,
// created with mode 0700; an existing one is used only when it is a real
// folder owned by this user that no one else may enter, otherwise an error.
Result<std::filesystem::path> runtime_dir();

// The folder for log files; not created here.
std::filesystem::path state_dir();

// The user's Videos or Pictures folder from user-dirs.dirs, else
// $HOME/Videos or $HOME/Pictures. Not created here.
std::filesystem::path user_media_dir(MediaKind kind);

// The shell command the window offers for setting up the virtual camera.
std::string setup_command();

// Where the autostart entry glimmerframe.desktop lives.
std::optional<std::filesystem::path> autostart_path();
bool autostart_enabled();

// Equal by components: "a//b", "a/./b" and "a/b/" all equal "a/b".
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace glimmerframe
