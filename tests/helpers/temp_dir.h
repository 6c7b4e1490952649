// A private scratch folder under /tmp for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace glimmerframe::testing {

class TempDir {
public:
    // Made as /tmp/<prefix>-XXXXXX; throws if the folder cannot be made.
    explicit TempDir(std::string_view prefix = "gf-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A whole file's bytes ("" when unreadable), and writing them.
std::string slurp(const std::filesystem::path& p);
void spit(const std::filesystem::path& p, std::string_view data);

}  // namespace glimmerframe::testing
