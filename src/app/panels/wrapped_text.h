// A label that wraps at the current wrap position (ImGui's text wrapping),
// for the panels' longer sentences and outside texts.
#pragma once

#include <string_view>

#include "app/theme.h"

namespace glimmerframe {

void wrapped_label(std::string_view text, Face face, float size, Color32 colour);

}  // namespace glimmerframe
