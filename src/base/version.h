#pragma once
namespace glimmerframe {
inline constexpr const char* kVersion = GLIMMERFRAME_VERSION;
inline constexpr const char* kDisplayName = "Glimmer Frame";
}  // namespace glimmerframe
