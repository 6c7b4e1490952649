// The virtual-camera set-up script, run with stand-ins for the module
// commands and /etc; a user namespace makes it root or not.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "helpers/temp_dir.h"

namespace glimmerframe {
namespace {
namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

const std::string kModprobeConf =
    "# Glimmer Frame's virtual camera: /dev/video10, listed by browsers as a camera.\n"
    "options v4l2loopback video_nr=10 card_label=\"Glimmer Frame\" exclusive_caps=1\n";
const std::string kModulesLoadConf =
    "# Load Glimmer Frame's virtual camera at boot.\n"
    "v4l2loopback\n";
// One modprobe call: its arguments one a line, then a marker.
const std::string kModprobeCall = "v4l2loopback\nvideo_nr=10\ncard_label=Glimmer Frame\nexclusive_caps=1\n--\n";

std::string script_path() { return std::string(GF_SOURCE_DIR) + "/data/setup-v4l2loopback.sh"; }

void write_program(const fs::path& p, const std::string& body) {
    spit(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
}

// Returns the twelve permission bits, or 0 when stat fails, so a file that is missing also fails a
// comparison with 0644.
unsigned file_mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SetupScript : public ::testing::Test {
protected:
    void SetUp() override {
        // The shell's printf repeats its format for each argument, so each lands on its own line
        // and the final -- ends the call. The quoted "$@" keeps "card_label=Glimmer Frame" as one
        // argument, and >> lets a second run add to the log.
        write_program(dir_.path() / "modprobe", "printf '%s\\n' \"$@\" -- >>'" + calls().string() + "'\n");
        write_program(dir_.path() / "modinfo-present", "echo 'filename: v4l2loopback.ko'\n");
        write_program(dir_.path() / "modinfo-missing",
                      "echo 'modinfo: ERROR: Module v4l2loopback not found.' >&2\nexit 1\n");
        // Only etc itself exists at first. The script has to make modprobe.d and modules-load.d,
        // and a refused run can be recognised by etc still being empty.
        fs::create_directory(etc());
    }

    fs::path etc() const { return dir_.path() / "etc"; }
    fs::path calls() const { return dir_.path() / "modprobe-calls"; }
    fs::path modprobe_conf() const { return etc() / "modprobe.d/glimmerframe.conf"; }
    fs::path modules_load_conf() const { return etc() / "modules-load.d/glimmerframe.conf"; }

    // Runs the script as root of a user namespace (or as its unmapped
    // "nobody"), with the module present or missing.
    ProgramOutput run(bool as_root = true, bool module_present = true) {
        std::vector<std::string> argv = {"unshare", "--user"};
        // The caller becomes uid 0 inside the new namespace only, so no real root rights are
        // needed.
        if (as_root) argv.push_back("--map-root-user");
        argv.insert(argv.end(),
                    {"env", "GLIMMERFRAME_TEST_MODPROBE=" + (dir_.path() / "modprobe").string(),
                     "GLIMMERFRAME_TEST_MODINFO=" +
                         (dir_.path() / (module_present ? "modinfo-present" : "modinfo-missing")).string(),
                     "GLIMMERFRAME_TEST_ETC=" + etc().string(), script_path()});
        auto r = run_program(argv);
        // A value-returning function cannot use ASSERT, so a failed start is recorded here and an
        // empty output goes back to the test.
        EXPECT_TRUE(r.ok()) << r.error().to_string();
        return r.ok() ? *r : ProgramOutput{};
    }

    TempDir dir_{"gf-setup-script"};
};

TEST_F(SetupScript, LoadsTheModuleAndWritesBothFilesTheSameWayEachRun) {
    auto first = run();
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(slurp(calls()), kModprobeCall);
    EXPECT_EQ(slurp(modprobe_conf()), kModprobeConf);
    EXPECT_EQ(slurp(modules_load_conf()), kModulesLoadConf);
    EXPECT_EQ(file_mode(modprobe_conf()), 0644u);
    EXPECT_EQ(file_mode(modules_load_conf()), 0644u);
    EXPECT_NE(first.out.find("Wrote " + modprobe_conf().string()), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Wrote " + modules_load_conf().string()), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Loaded v4l2loopback"), std::string::npos) << first.out;

    // The second run loads the module again, so the log holds two calls, but it finds both files
    // as wanted and must not report writing them.
    auto second = run();
    ASSERT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(slurp(calls()), kModprobeCall + kModprobeCall);
    EXPECT_EQ(slurp(modprobe_conf()), kModprobeConf);
    EXPECT_EQ(slurp(modules_load_conf()), kModulesLoadConf);
    EXPECT_NE(second.out.find(modprobe_conf().string() + " is already set up"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("Wrote"), std::string::npos) << second.out;
}

TEST_F(SetupScript, ReplacesAStaleFileAndKeepsOthers) {
    // The folder exists before the run here, and the old line must be gone afterwards: the file is
    // replaced as a whole, not appended to.
    fs::create_directories(modprobe_conf().parent_path());
    spit(modprobe_conf(), "options v4l2loopback video_nr=3\n");
    spit(etc() / "modprobe.d/other.conf", "options snd foo=1\n");
    auto r = run();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(slurp(modprobe_conf()), kModprobeConf);
    EXPECT_EQ(slurp(etc() / "modprobe.d/other.conf"), "options snd foo=1\n");
}

TEST_F(SetupScript, RefusesWithAClearMessageAndChangesNothing) {
    struct Case {
        const char* name;
        bool as_root;
        bool module_present;
        std::vector<std::string> said;
    } cases[] = {
        {"not root", false, true, {"needs root", "sudo "}},
        {"module not installed", true, false, {"v4l2loopback kernel module is not installed", "v4l2loopback-dkms"}},
    };
    // Both cases share one etc and one log, so anything the first left behind would also fail the
    // second.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.as_root, c.module_present);
        EXPECT_EQ(r.exit_status, 1);
        for (const auto& text : c.said) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        // The log comes into being with the first modprobe call, so its absence shows that there
        // was none.
        EXPECT_FALSE(fs::exists(calls()));
        EXPECT_TRUE(fs::is_empty(etc()));
    }
}

// Programs of the same names early on the caller's PATH are never run.
TEST_F(SetupScript, RunsNoProgramFromTheCallersPath) {
    fs::path bin = dir_.path() / "bin";
    fs::path ran = dir_.path() / "ran";
    fs::create_directory(bin);
    // Each decoy leaves its name in the log and prints 0, which as the answer of id would pass for
    // root.
    for (const char* name : {"id", "modinfo", "modprobe", "cat", "mkdir", "dirname", "printf"})
        write_program(bin / name, "echo " + std::string(name) + " >>'" + ran.string() + "'\necho 0\n");
    auto r = run_program({"unshare", "--user", "--map-root-user", "env", "PATH=" + bin.string() + ":/usr/bin:/bin",
                          "GLIMMERFRAME_TEST_ETC=" + etc().string(), script_path()});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The log is read only if the check fails, to name the decoys that ran.
    EXPECT_FALSE(fs::exists(ran)) << slurp(ran);
}

}  // namespace
}  // namespace glimmerframe
