// Helpers for the media tests: access units of the video fixtures and polling.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glimmerframe::testing {

struct AccessUnit {
    std::vector<uint8_t> bytes;
    bool key = false;
    uint64_t ts_us = 0;  // frame index × 33,333 µs (30 fps)
};

// The fixture folder (tests/fixtures/video under the source tree).
std::string video_fixture(const std::string& name);

// Splits a byte-stream file (H.264 or H.265, codec "h264" or "hevc") into
// access units at its delimiters; parameter sets and SEI before the first
// picture join the next picture. A unit is a key frame when it holds an IDR
// (or, for H.265, any IRAP) picture.
std::vector<AccessUnit> load_access_units(const std::string& path, const std::string& codec);

// A hostile H.264 key frame: the parameter sets of the first key frame of
// the fixture at `path`, then one IDR slice of random bytes (escaped, so no
// start code inside), `size` bytes in all. Valid enough to reach the
// decoder, never decodable.
std::vector<uint8_t> corrupt_key_frame(const std::string& path, size_t size, uint32_t seed = 1);

// Writes `frames` hostile key frames of `frame_size` bytes (as
// corrupt_key_frame, from the fixture at `fixture`), `fps` a second, into
// `path` as an MP4 in one-second fragments, as a recording of such a phone
// is written. False when that fails.
bool write_undecodable_recording(const std::string& path, const std::string& fixture, size_t frame_size, int frames,
                                 int fps = 2);

// A recording file played by GStreamer (decodebin), video only.
struct PlayedVideo {
    size_t frames = 0;
    double last_s = 0;  // presentation time of the last frame
};
// Plays the file's video to its end (or to where it breaks off); none when
// not even a frame comes out.
std::optional<PlayedVideo> play_recording(const std::string& path);

struct SeekResult {
    double duration_s = 0;  // as the player reads it
    double landed_s = 0;    // time of the first frame after the seek
};
// Opens the file paused, seeks accurately to `to_s` and takes the first
// frame shown there; none when it does not open or seek.
std::optional<SeekResult> seek_recording(const std::string& path, double to_s);

// Polls `done` every 10 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace glimmerframe::testing
