// The paired-phones store and its file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "helpers/log_capture.h"
#include "helpers/temp_dir.h"
#include "base/files.h"
#include "base/logging.h"
#include "link/pairing.h"

using namespace glimmerframe;
namespace fs = std::filesystem;
using glimmerframe::testing::TempDir;
using glimmerframe::testing::slurp;
using glimmerframe::testing::spit;

namespace {

Fingerprint fp(uint8_t seed) {
    Fingerprint f;
    for (size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<uint8_t>(seed + i);
    return f;
}

}  // namespace

TEST(PairedPhonesTest, FileIsCreatedPrivateWithItsLayout) {
    TempDir d("gf-paired");
    fs::path file = d.path() / "config" / "paired-phones.json";
    auto store = load_paired_phones(file);
    EXPECT_TRUE(paired_phone_list(*store).empty());
    EXPECT_FALSE(is_paired(*store, fp(1)));

    (void)add_paired_phone(*store, fp(1), "Pixel \"7\"", "abc");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(file), "[\n"
                           "  {\n"
                           "    \"fingerprint\": \"" + fp(1).to_string() + "\",\n"
                           "    \"name\": \"Pixel \\\"7\\\"\",\n"
                           "    \"id\": \"abc\"\n"
                           "  }\n"
                           "]");
    (void)add_paired_phone(*store, fp(2), "Tab", std::nullopt);
    EXPECT_EQ(slurp(file), "[\n"
                           "  {\n"
                           "    \"fingerprint\": \"" + fp(1).to_string() + "\",\n"
                           "    \"name\": \"Pixel \\\"7\\\"\",\n"
                           "    \"id\": \"abc\"\n"
                           "  },\n"
                           "  {\n"
                           "    \"fingerprint\": \"" + fp(2).to_string() + "\",\n"
                           "    \"name\": \"Tab\"\n"
                           "  }\n"
                           "]");
    EXPECT_TRUE(is_paired(*store, fp(1)));
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1) << "a temporary file was left";

    // What was written loads back the same.
    EXPECT_EQ(paired_phone_list(*load_paired_phones(file)), paired_phone_list(*store));

    // Forgetting the last phones leaves an empty array.
    EXPECT_TRUE(forget_phone(*store, fp(1)));
    EXPECT_TRUE(forget_phone(*store, fp(2)));
    EXPECT_EQ(slurp(file), "[]");
}

TEST(PairedPhonesTest, ChangesAndWhenTheyAreSaved) {
    TempDir d("gf-paired");
    fs::path file = d.path() / "paired-phones.json";
    auto store = load_paired_phones(file);
    (void)add_paired_phone(*store, fp(1), "A", "id-a");
    (void)add_paired_phone(*store, fp(2), "B", std::nullopt);

    // Pairing again moves the phone to the end with its new name, and drops
    // an identifier that is not given.
    (void)add_paired_phone(*store, fp(1), "A2", std::nullopt);
    auto list = paired_phone_list(*store);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (PairedPhone{fp(2).to_string(), "B", std::nullopt}));
    EXPECT_EQ(list[1], (PairedPhone{fp(1).to_string(), "A2", std::nullopt}));

    // Operations that change nothing write nothing: the file is removed
    // first, so any write would bring it back.
    auto writes_file = [&](auto&& op) {
        fs::remove(file);
        op();
        return fs::exists(file);
    };
    EXPECT_FALSE(writes_file([&] { refresh_paired_phone(*store, fp(2), "B", std::nullopt); }));
    EXPECT_FALSE(writes_file([&] { refresh_paired_phone(*store, fp(9), "Other", "x"); }));
    EXPECT_FALSE(writes_file([&] { EXPECT_FALSE(forget_phone(*store, fp(9))); }));
    EXPECT_TRUE(writes_file([&] { refresh_paired_phone(*store, fp(2), "B", "id-b"); }));
    EXPECT_NE(slurp(file).find("\"id\": \"id-b\""), std::string::npos);
    EXPECT_TRUE(writes_file([&] { refresh_paired_phone(*store, fp(2), "B renamed", std::nullopt); }));
    // A refresh without an identifier keeps the stored one.
    EXPECT_EQ(paired_phone_list(*store)[0], (PairedPhone{fp(2).to_string(), "B renamed", "id-b"}));
    // A phone's texts are stored bounded; the same long name again is no change.
    const std::string huge(16 << 20, 'n');
    EXPECT_TRUE(writes_file([&] { refresh_paired_phone(*store, fp(2), huge, huge); }));
    EXPECT_LT(fs::file_size(file), 2048u);
    const std::string bounded = std::string(256, 'n') + "\u2026";
    EXPECT_EQ(paired_phone_list(*store)[0], (PairedPhone{fp(2).to_string(), bounded, bounded}));
    EXPECT_FALSE(writes_file([&] { refresh_paired_phone(*store, fp(2), huge, huge); }));
    (void)add_paired_phone(*store, fp(3), huge, std::nullopt);
    EXPECT_EQ(paired_phone_list(*store).back().name, bounded);

    EXPECT_TRUE(writes_file([&] { EXPECT_TRUE(forget_phone(*store, fp(2))); }));
    EXPECT_EQ(paired_phone_list(*store).size(), 2u);
}

TEST(PairedPhonesTest, LoadingKeepsOnlyWhatIsSound) {
    TempDir d("gf-paired");
    fs::path file = d.path() / "paired-phones.json";
    const std::string a = fp(1).to_string(), b = fp(2).to_string();
    struct Case {
        const char* name;
        std::string text;
        std::vector<PairedPhone> want;
    };
    std::vector<Case> cases = {
        {"bad fingerprint dropped",
         R"([{"fingerprint":")" + a + R"(","name":"A"},{"fingerprint":"abc","name":"X"},)"
         R"({"fingerprint":")" + b + R"(","name":"B","id":null,"extra":[1,{"k":1,"k":2}]}])",
         {{a, "A", std::nullopt}, {b, "B", std::nullopt}}},
        {"array entries", R"([[")" + a + R"(","A"],[")" + b + R"(","B","id"]])",
         {{a, "A", std::nullopt}, {b, "B", "id"}}},
        {"spaces around a fingerprint pass", R"([{"fingerprint":" )" + a + R"( ","name":"A"}])",
         {{" " + a + " ", "A", std::nullopt}}},
        {"object at the top", R"({"fingerprint":")" + a + R"(","name":"A"})", {}},
        {"field given twice", R"([{"fingerprint":")" + a + R"(","name":"A","name":"B"}])", {}},
        {"name missing", R"([{"fingerprint":")" + a + R"("}])", {}},
        {"id not text", R"([{"fingerprint":")" + a + R"(","name":"A","id":5}])", {}},
        {"too many fields", R"([[")" + a + R"(","A","id",1]])", {}},
        {"trailing text", R"([[")" + a + R"(","A"]] x)", {}},
        {"not UTF-8", "[[\"" + a + "\",\"\xff\"]]", {}},
        {"cut short", R"([[")" + a + R"(","A"])", {}},
    };
    const fs::path bad = d.path() / "paired-phones.json.bad";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(file, c.text);
        auto store = load_paired_phones(file);
        EXPECT_EQ(paired_phone_list(*store), c.want);
        EXPECT_EQ(slurp(file), c.text);  // loading never writes the file itself
        // A damaged file is copied before a save can replace it.
        EXPECT_EQ(fs::exists(bad), c.want.empty());
        if (c.want.empty()) {
            EXPECT_EQ(slurp(bad), c.text);
        }
        fs::remove(bad);
    }

    // The next pairing replaces a damaged file, the copy stays.
    spit(file, "[[\"" + a + "\",");
    auto after_damage = load_paired_phones(file);
    ASSERT_TRUE(add_paired_phone(*after_damage, fp(3), "C", std::nullopt).ok());
    EXPECT_EQ(slurp(bad), "[[\"" + a + "\",");
    fs::remove(bad);

    // A stored text with spaces is never equal to a fingerprint's text form.
    spit(file, R"([{"fingerprint":" )" + a + R"( ","name":"A"}])");
    EXPECT_FALSE(is_paired(*load_paired_phones(file), fp(1)));
    // No file at all, or no path.
    fs::remove(file);
    EXPECT_TRUE(paired_phone_list(*load_paired_phones(file)).empty());
    auto memory_only = load_paired_phones(std::nullopt);
    (void)add_paired_phone(*memory_only, fp(1), "A", std::nullopt);
    EXPECT_TRUE(is_paired(*memory_only, fp(1)));
}

// A file that cannot be read is never waited on, never replaced, and named
// in the warning; the phone paired meanwhile stays paired for this run.
TEST(PairedPhonesTest, UnreadableFileIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"link to a device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"too large",
         [](const fs::path& f) {
             spit(f, "[");
             fs::resize_file(f, kStateFileLimit + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d("gf-paired");
        const fs::path file = d.path() / "paired-phones.json";
        c.make(file);
        const auto kind = fs::symlink_status(file).type();
        glimmerframe::testing::LogCapture log;
        auto store = load_paired_phones(file);
        EXPECT_TRUE(paired_phone_list(*store).empty());
        EXPECT_TRUE(log.contains("could not read " + file.string())) << ::testing::PrintToString(log.lines());
        auto saved = add_paired_phone(*store, fp(1), "A", std::nullopt);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().text(), "writing " + file.string());
        EXPECT_TRUE(is_paired(*store, fp(1)));
        EXPECT_EQ(fs::symlink_status(file).type(), kind);
        EXPECT_FALSE(fs::exists(d.path() / "paired-phones.json.bad"));
    }
}

// A save that cannot be written is logged each time; the phone stays paired
// for the rest of the run.
TEST(PairedPhonesTest, FailedSaveKeepsThePhoneInMemory) {
    TempDir d("gf-paired");
    spit(d.path() / "not-a-folder", "x");
    fs::path file = d.path() / "not-a-folder" / "paired-phones.json";
    std::ostringstream log;
    logging::add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));

    auto store = load_paired_phones(file);
    // The caller learns that the phone won't be remembered.
    EXPECT_FALSE(add_paired_phone(*store, fp(1), "A", std::nullopt).ok());
    (void)add_paired_phone(*store, fp(2), "B", std::nullopt);
    EXPECT_TRUE(is_paired(*store, fp(1)));
    EXPECT_TRUE(is_paired(*store, fp(2)));
    std::string text = log.str();
    std::string line = "could not save the paired phones to " + file.string() + ": ";
    size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(line, first + 1), std::string::npos) << "one line per save";
}
