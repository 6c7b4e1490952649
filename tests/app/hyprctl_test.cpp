// Showing and hiding through hyprctl, against a fake hyprctl on PATH that
// logs each argument vector and answers as the case asks.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/window_handle.h"
#include "app/runner.h"
#include "helpers/temp_dir.h"

namespace glimmerframe {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

const std::string kId = "app.glimmerframe.GlimmerFrame";
// The fake compares whole arguments byte for byte, so the spaces, braces and quotes here are part
// of the expectation. A change to the expression in the app has to be mirrored here, or the fake
// answers "unknown request".
std::string move_expr(const std::string& ws) {
    return "hl.dsp.window.move({ workspace = \"" + ws + "\", follow = false, window = \"class:" + kId + "\" })";
}
const std::string kFocusExpr = "hl.dsp.focus({ window = \"class:" + kId + "\" })";

// The fake answers "ok" to the argument vectors listed in `ok`, `workspace`
// to "activeworkspace -j", and "unknown request" with status 1 to the rest.
class FakeHyprctl {
public:
    FakeHyprctl() : dir_("gf-hyprctl") {
        const fs::path script = dir_.path() / "hyprctl";
        // Each call logs its argument count first, then one argument per line, which is the
        // framing calls() reads back. activeworkspace is answered on its first argument alone,
        // before the table is consulted. For the rest, the key is every argument followed by "|",
        // and the first answers line starting with it wins: with the line "dispatch|x|ok", the
        // call "dispatch x" prints "ok". Quoting $key in the pattern makes it match literally, and
        // the empty IFS with read -r keeps blanks around an answer.
        testing::spit(script, "#!/bin/sh\n"
                              "log=\"$(dirname \"$0\")/calls\"\n"
                              "printf '%s\\n' \"$#\" >> \"$log\"\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; done\n"
                              "if [ \"$1\" = activeworkspace ]; then cat \"$(dirname \"$0\")/workspace\"; exit 0; fi\n"
                              "key=$(printf '%s|' \"$@\")\n"
                              "while IFS= read -r line; do\n"
                              "  case \"$line\" in \"$key\"*) printf '%s\\n' \"${line#\"$key\"}\"; exit 0;; esac\n"
                              "done < \"$(dirname \"$0\")/answers\"\n"
                              "echo 'unknown request'; exit 1\n");
        // The shell script is found through PATH and executed directly, so it needs the execute
        // bit.
        fs::permissions(script, fs::perms::owner_all);
        // Starts with an empty table and an empty log, so every dispatch is refused until a case
        // lists its answers.
        answers({});
        workspace("{\"id\": 3}");
        // Saved before the change so the destructor can put it back. The fake's directory goes in
        // front, so it is found before any installed hyprctl, while dirname and cat still resolve
        // through the rest.
        old_path_ = std::getenv("PATH");
        ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
    }
    // The body runs before dir_ is destroyed, so PATH stops naming the directory before the member
    // goes away.
    ~FakeHyprctl() { ::setenv("PATH", old_path_.c_str(), 1); }

    // Each answer: the argument vector and what it prints (status 0).
    void answers(const std::vector<std::pair<std::vector<std::string>, std::string>>& list) {
        std::string text;
        for (const auto& [args, out] : list) {
            // The "|" ends each argument instead of separating them, matching the script's key.
            // Without the last one, a key ending in "3" would also match an entry ending in "30".
            for (const auto& a : args) text += a + "|";
            text += out + "\n";
        }
        testing::spit(dir_.path() / "answers", text);
        // Emptying the log with every new table lets a case compare calls() without seeing the
        // calls of the one before.
        testing::spit(dir_.path() / "calls", "");
    }
    void workspace(const std::string& json) { testing::spit(dir_.path() / "workspace", json); }

    // Regroups the flat log into one vector per call: the lines "2", "activeworkspace", "-j"
    // become {"activeworkspace", "-j"}. The count keeps empty arguments intact, but an argument
    // containing a line feed would upset the framing. An empty log gives an empty list.
    Calls calls() const {
        std::istringstream in(testing::slurp(dir_.path() / "calls"));
        Calls out;
        std::string line;
        while (std::getline(in, line)) {
            const int n = std::stoi(line);
            std::vector<std::string> args;
            for (int i = 0; i < n && std::getline(in, line); ++i) args.push_back(line);
            out.push_back(args);
        }
        return out;
    }

private:
    testing::TempDir dir_;
    std::string old_path_;
};

TEST(Hyprctl, MoveWindowUsesTheExpressionsThenTheClassicDispatchers) {
    FakeHyprctl fake;
    const std::vector<std::string> expr_hide{"dispatch", move_expr("special:glimmerframe")};
    const std::vector<std::string> expr_show{"dispatch", move_expr("3")};
    const std::vector<std::string> classic_hide{"dispatch", "movetoworkspacesilent", "special:glimmerframe,class:" + kId};
    const std::vector<std::string> classic_show{"dispatch", "movetoworkspace", "3,class:" + kId};
    const std::vector<std::string> focus{"dispatch", kFocusExpr};
    const std::vector<std::string> classic_focus{"dispatch", "focuswindow", "class:" + kId};
    struct Case {
        const char* name;
        std::vector<std::pair<std::vector<std::string>, std::string>> answers;
        bool showing;
        bool result;
        // The complete log in order, so an extra, missing or reordered attempt fails the case.
        Calls calls;
    };
    // An answer counts only if it is "ok" once surrounding blanks are dropped: "  ok  " passes,
    // while "ok." and "OK" fail although the fake exits with 0. In the classic show, expr_show is
    // not in the table and is refused, classic_show confirms, then both focus forms are refused
    // and the result is still true.
    const std::vector<Case> cases = {
        {"expression hides", {{expr_hide, "ok"}}, false, true, {expr_hide}},
        {"expression shows and focuses", {{expr_show, "ok"}, {focus, "ok"}}, true, true, {expr_show, focus}},
        {"classic hide", {{classic_hide, "ok"}}, false, true, {expr_hide, classic_hide}},
        {"classic show, classic focus (its answer ignored)", {{classic_show, "  ok  "}}, true, true,
         {expr_show, classic_show, focus, classic_focus}},
        {"nothing confirms a hide", {{expr_hide, "ok."}}, false, false, {expr_hide, classic_hide}},
        {"nothing confirms a show: no focus", {{expr_show, "OK"}}, true, false, {expr_show, classic_show}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the call under test, because it also clears the log.
        fake.answers(c.answers);
        EXPECT_EQ(hypr_move_window(c.showing ? "3" : "special:glimmerframe", c.showing), c.result);
        EXPECT_EQ(fake.calls(), c.calls);
    }
}

TEST(Hyprctl, ActiveWorkspaceId) {
    // The id must be an integer that fits a signed 64-bit value: 9223372036854775807 is the
    // largest and passes, one more yields nullopt instead of wrapping. Strings, fractions, a
    // top-level array and text after the object are refused, while surrounding white space is
    // accepted.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"{\"id\": -98, \"name\": \"x\"}", "-98"},
        {"  {\"id\": 4}\n", "4"},
        {"{\"id\": 9223372036854775807}", "9223372036854775807"},
        {"{\"id\": 9223372036854775808}", std::nullopt},
        {"{\"id\": 1.5}", std::nullopt},
        {"{\"id\": \"3\"}", std::nullopt},
        {"{\"name\": \"3\"}", std::nullopt},
        {"[{\"id\": 3}]", std::nullopt},
        {"{\"id\": 3} trailing", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [json, id] : cases) EXPECT_EQ(active_workspace_id(json), id) << json;

    FakeHyprctl fake;
    // Differs from the constructor's default of 3, so the result can only come from this answer.
    fake.workspace("{\"id\": -98}");
    EXPECT_EQ(hypr_active_workspace(), "-98");
    EXPECT_EQ(fake.calls(), (Calls{{"activeworkspace", "-j"}}));
}

TEST(WindowVisibility, HyprlandFirstThenTheWindowCommands) {
    FakeHyprctl fake;
    auto context = std::make_shared<HeadlessContext>();
    int wakes = 0;
    context->set_waker([&] { ++wakes; });
    using C = WindowCommand;
    struct Case {
        const char* name;
        bool on_hyprland;
        bool hyprctl_confirms;
        std::vector<C> hide, show;
        // Calls made by the hide: none without Hyprland, one when the expression is confirmed, two
        // when the classic dispatcher is tried as well.
        size_t hide_calls;
    };
    const Case cases[] = {
        {"no Hyprland: window commands only", false, false, {C::Hide}, {C::Show, C::Unminimize, C::Focus}, 0},
        {"Hyprland confirms: no window command", true, true, {}, {}, 1},
        {"Hyprland does not confirm", true, false, {C::Hide}, {C::Show, C::Unminimize, C::Focus}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hyprctl_confirms)
            fake.answers({{{"dispatch", move_expr("special:glimmerframe")}, "ok"},
                          {{"dispatch", move_expr("3")}, "ok"},
                          {{"dispatch", kFocusExpr}, "ok"}});
        else
            fake.answers({});
        // Starts visible, so the first toggle hides and the second shows.
        WindowHandle handle{context, std::make_shared<std::atomic<bool>>(true), c.on_hyprland};
        (void)context->take_commands();
        // Reset after the queue is drained, so only wakes caused by the toggle are counted.
        wakes = 0;
        toggle_window(handle);
        EXPECT_FALSE(handle.visible->load());
        EXPECT_EQ(context->take_commands(), c.hide);
        EXPECT_EQ(fake.calls().size(), c.hide_calls);
        EXPECT_EQ(wakes, static_cast<int>(c.hide.size()));  // a hide asks for no repaint
        // Called again mainly to empty the log, so that calls.front() below is the first call of
        // the show and not of the hide.
        fake.answers(c.hyprctl_confirms ? std::vector<std::pair<std::vector<std::string>, std::string>>{
                                              {{"dispatch", move_expr("3")}, "ok"}, {{"dispatch", kFocusExpr}, "ok"}}
                                        : std::vector<std::pair<std::vector<std::string>, std::string>>{});
        wakes = 0;
        toggle_window(handle);
        EXPECT_TRUE(handle.visible->load());
        EXPECT_EQ(context->take_commands(), c.show);
        // Three window commands give 4 wakes; a show confirmed by Hyprland queues none and gives
        // 1.
        EXPECT_EQ(wakes, static_cast<int>(c.show.size()) + 1);  // and the repaint
        if (c.on_hyprland) {
            const auto calls = fake.calls();
            ASSERT_FALSE(calls.empty());
            // The workspace has to be known before the move can name it. The fake's default id 3
            // is what makes move_expr("3") match.
            EXPECT_EQ(calls.front(), (std::vector<std::string>{"activeworkspace", "-j"}));
        }
    }
}

TEST(WindowVisibility, AnEmptySignatureCountsAsHyprland) {
    ::setenv("HYPRLAND_INSTANCE_SIGNATURE", "", 1);
    // Only the variable's presence matters, not its content; once it is unset, a newly made handle
    // reports false.
    EXPECT_TRUE(hyprland_present());
    EXPECT_TRUE(make_window_handle(std::make_shared<HeadlessContext>()).on_hyprland);
    ::unsetenv("HYPRLAND_INSTANCE_SIGNATURE");
    EXPECT_FALSE(make_window_handle(std::make_shared<HeadlessContext>()).on_hyprland);
}

}  // namespace
}  // namespace glimmerframe
