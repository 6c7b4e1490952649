/*
 * Runs load_background over a table of image strings and effects and compares either the resulting
 * Background or the exact error text. The inputs are resolved against a temporary directory that
 * holds a regular file, a folder and a symlink, so relative, absolute and missing paths all have
 * known answers. That directory has to be filled before the table is built, because the expected
 * paths and messages are derived from its name, and it is removed after the last check.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "receiver/startup.h"

using namespace glimmerframe;
using namespace glimmerframe::cli;
namespace fs = std::filesystem;

TEST(CliBackgroundTest, ChoicesTable) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/gf-bg-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything looks at it.
    std::ofstream(dir / "pic.png") << "x";
    fs::create_directory(dir / "folder");
    // The relative target is resolved from the link's own folder, so it reaches pic.png whatever
    // the working directory is. The table expects the path of link.png back, not that of its
    // target.
    fs::create_symlink("pic.png", dir / "link.png");

    struct Case {
        // With nullopt the effect alone decides the result; when an image is given it wins, as in
        // the row where builtin:dusk is combined with Blur.
        std::optional<std::string> image;
        BackgroundEffect effect;
        // An empty value marks a row that must fail, and only then is the error text compared.
        std::optional<Background> want;
        std::string error;
    } cases[] = {
        {std::nullopt, BackgroundEffect::Off, Background{Background::Off{}}, ""},
        {std::nullopt, BackgroundEffect::Blur, Background{Background::Blur{0.6f}}, ""},
        {"builtin:dusk", BackgroundEffect::Blur, Background{Background::Image{"builtin:dusk"}}, ""},
        {"builtin:warm-wall", BackgroundEffect::Off, Background{Background::Image{"builtin:warm-wall"}}, ""},
        {"builtin:Studio", BackgroundEffect::Off, std::nullopt,
         "unknown built-in background Studio; pick one of: studio, warm-wall, dusk, ocean, mint"},
        {"builtin:", BackgroundEffect::Off, std::nullopt,
         "unknown built-in background ; pick one of: studio, warm-wall, dusk, ocean, mint"},
        {"./pic.png", BackgroundEffect::Off, Background{Background::Image{(dir / "pic.png").string()}}, ""},
        {"pic.png", BackgroundEffect::Off, Background{Background::Image{(dir / "pic.png").string()}}, ""},
        {"link.png", BackgroundEffect::Off, Background{Background::Image{(dir / "link.png").string()}}, ""},
        {(dir / "pic.png").string(), BackgroundEffect::Off, Background{Background::Image{(dir / "pic.png").string()}}, ""},
        {"folder", BackgroundEffect::Off, std::nullopt,
         "background image " + (dir / "folder").string() + " does not exist or is not a file"},
        {"missing.png", BackgroundEffect::Off, std::nullopt,
         "background image " + (dir / "missing.png").string() + " does not exist or is not a file"},
        {"", BackgroundEffect::Off, std::nullopt, "background image : No such file or directory"},
    };
    for (const auto& c : cases) {
        Args a;
        a.background_image = c.image;
        a.background = c.effect;
        auto r = load_background(a, dir.string());
        std::string label = c.image.value_or("(none)");
        if (c.want) {
            ASSERT_TRUE(r.ok()) << label << ": " << r.error().to_string();
            EXPECT_EQ(*r, *c.want) << label;
        } else {
            ASSERT_FALSE(r.ok()) << label;
            EXPECT_EQ(r.error().to_string(), c.error) << label;
        }
    }
    // A path beyond 4096 bytes is refused with a message, not dropped silently.
    Args a;
    // The leading slash makes 5001 bytes in all, over the limit without help from the length of
    // the temporary directory's name.
    a.background_image = "/" + std::string(5000, 'a');
    EXPECT_EQ(load_background(a, dir.string()).error().to_string(),
              "background image path is longer than 4096 bytes");
    fs::remove_all(dir);
}
