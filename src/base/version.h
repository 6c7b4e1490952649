// The product's version and display name. The version is the build's
// (project(VERSION) in CMakeLists.txt, handed in as GLIMMERFRAME_VERSION);
// code names it only through kVersion.
#pragma once
namespace glimmerframe {
inline constexpr const char* kVersion = GLIMMERFRAME_VERSION;
inline constexpr const char* kDisplayName = "Glimmer Frame";
}  // namespace glimmerframe
