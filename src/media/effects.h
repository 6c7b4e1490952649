// Colour looks and adjustments as three 256-entry tables applied to every
// YUY2 frame, the shared slot holding the tables in force, and the two
// YUY2 conversions several parts use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "records/effects.h"

namespace glimmerframe {

// Built once from an Effects value, then shared read-only.
struct EffectTables {
    Background background;  // already sanitised; frame processing reads the mode here
    std::array<uint8_t, 256> luma{};
    std::array<uint8_t, 256> chroma_u{};
    std::array<uint8_t, 256> chroma_v{};
    bool identity = false;  // the tables change nothing: callers skip applying them
    // Derived from the three tables by build_effect_tables: the new (Y, U)
    // byte pair for each old one (first 65536 entries), then (Y, V), as
    // little-endian 16-bit values, so a frame takes two lookups per group.
    std::vector<uint16_t> pairs;
};

// The effects in force and their tables, always replaced together. The
// lock is held only to swap or copy the shared reference.
class LiveEffects {
public:
    explicit LiveEffects(const Effects& effects);

private:
    friend void set_live_effects(LiveEffects&, Effects);
    friend Effects current_effects(LiveEffects&);
    friend std::shared_ptr<const EffectTables> current_tables(LiveEffects&);

    std::mutex mutex_;
    Effects effects_;                              // sanitised; guarded by mutex_
    std::shared_ptr<const EffectTables> tables_;  // guarded by mutex_
};

// Any values: the effects are sanitised first.
EffectTables build_effect_tables(const Effects& effects);

std::shared_ptr<LiveEffects> make_live_effects(const Effects& effects);
void set_live_effects(LiveEffects& live, Effects effects);
// A copy of the (sanitised) effects in force.
Effects current_effects(LiveEffects& live);
// A new reference to the tables in force; the frame is then processed
// without the lock.
std::shared_ptr<const EffectTables> current_tables(LiveEffects& live);

// Rewrites every whole 4-byte Y0 U Y1 V group in place; a trailing partial
// group is left alone.
void apply_effect_tables(const EffectTables& tables, std::span<uint8_t> frame);

// width x height x 4 bytes; pixels whose group lies outside the buffer are
// opaque black.
std::vector<uint8_t> yuy2_to_rgba(std::span<const uint8_t> frame, uint64_t width, uint64_t height);

// Nearest neighbour on whole pixel pairs; all black when the source is
// narrower than 2 pixels, has no rows, or is shorter than its stated size.
std::vector<uint8_t> downscale_yuy2(std::span<const uint8_t> frame, uint64_t source_width,
                                    uint64_t source_height, uint64_t target_width,
                                    uint64_t target_height);

}  // namespace glimmerframe
