// The open-source licences window: a thank-you line over a scrolling list
// of the notices' lines, of which only those in view are laid out.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace glimmerframe {

// The window's content for one frame.
void licenses_body();

// The notices split into lines once, on first use; later calls return the
// same list.
const std::vector<std::string_view>& notices_text_init();

// Lines split at line feeds, a carriage return before one dropped, and no
// empty line after the final line feed.
std::vector<std::string_view> split_notice_lines(std::string_view text);

// Draws the lines [first, end); a range outside the list is a broken invariant.
void notice_rows(std::size_t first, std::size_t end);

}  // namespace glimmerframe
