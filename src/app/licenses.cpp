/*
 * Shows the embedded notices as a scrolling list in which a clipper picks the rows to draw. The
 * text is split once into views on the embedded bytes, and licenses_body passes each visible range
 * to notice_rows. Because rows are skipped by arithmetic, they must all have the same height.
 */
#include "app/licenses.h"

#include <imgui.h>

#include <fmt/format.h>

#include "app/fonts.h"
#include "app/theme.h"
#include "app/ui_probe.h"
#include "base/assets.h"
#include "base/panic.h"
#include "base/version.h"

GF_DECLARE_ASSET(NOTICES)

namespace glimmerframe {

namespace {
constexpr float kNoticeTextSize = 11.5f;
}

// The lines are views into `text`, not copies, so its bytes must outlive the result. For example,
// "a\r\n\nb" gives "a", an empty line and "b", while empty text gives no lines.
std::vector<std::string_view> split_notice_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a line feed after it, a carriage return at the very end of the text is kept.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

const std::vector<std::string_view>& notices_text_init() {
    // A function-local static: concurrent first callers wait for the one split.
    static const std::vector<std::string_view> lines = [] {
        const auto bytes = GF_ASSET(NOTICES);
        return split_notice_lines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }();
    return lines;
}

void notice_rows(std::size_t first, std::size_t end) {
    const auto& lines = notices_text_init();
    // An empty range is allowed, and so is an `end` equal to the number of lines.
    GF_INVARIANT(first <= end && end <= lines.size(), "a notice row range outside the list");
    ImGui::PushStyleColor(ImGuiCol_Text, palette::text_muted.vec4());
    for (std::size_t i = first; i < end; ++i) {
        const std::string_view line = lines[i];
        // The end is passed explicitly because a line is a slice of the text with no terminator of
        // its own.
        ImGui::TextUnformatted(line.data(), line.data() + line.size());
        // The line is copied into a string only when a probe is there to receive it.
        if (installed_ui_probe())
            probe_report(ProbedWidget{"notice_row", WidgetKind::Label, std::string(line), {}, {}, true,
                                      Rect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}});
    }
    ImGui::PopStyleColor();
}

void licenses_body() {
    RichText thanks{fmt::format("Glimmer Frame {} is built on the work of others. Thank you to everyone listed here.",
                                kVersion)};
    label(thanks);
    ImGui::Dummy(ImVec2(0, 8));
    const auto& lines = notices_text_init();
    ImGui::PushFont(font(Face::Mono, kNoticeTextSize));
    // Measured after the font is pushed, since the clipper multiplies this height by the row
    // index. It must equal what one text row and its spacing advance the cursor, or the list would
    // scroll to the wrong lines.
    const float row_height = ImGui::GetTextLineHeight() + ImGui::GetStyle().ItemSpacing.y;
    // Size (0, 0) fills the space left. Lines are not wrapped, so long ones need the horizontal
    // scroll bar.
    ImGui::BeginChild("##notices", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(lines.size()), row_height);
    while (clipper.Step())
        notice_rows(static_cast<std::size_t>(clipper.DisplayStart), static_cast<std::size_t>(clipper.DisplayEnd));
    clipper.End();
    ImGui::EndChild();
    ImGui::PopFont();
}

}  // namespace glimmerframe
