// An environment variable set for one scope and put back as it was after.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace glimmerframe::testing {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// HOME and XDG_CONFIG_HOME in `home`, and a PATH without the desktop's
// helper programs (no pactl: no microphone), for one scope.
struct PrivateHome {
    explicit PrivateHome(const std::filesystem::path& home)
        : config("XDG_CONFIG_HOME", (home / "config").string()),
          home_env("HOME", home.string()),
          path("PATH", (home / "no-programs:/usr/bin:/bin").string()) {}
    ScopedEnv config;
    ScopedEnv home_env;
    ScopedEnv path;
};

}  // namespace glimmerframe::testing
