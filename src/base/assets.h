// Data files compiled into the programs from assets/.
#pragma once

#include <cstddef>
#include <span>

#define GF_DECLARE_ASSET(ident)                                   \
    extern "C" const unsigned char gf_asset_##ident[];            \
    extern "C" const std::size_t gf_asset_##ident##_size;

// The bytes of one asset, by its C identifier (file name with '.' and '-' as '_').
#define GF_ASSET(ident) std::span<const unsigned char>(gf_asset_##ident, gf_asset_##ident##_size)
