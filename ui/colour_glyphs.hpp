#pragma once
// The colour bitmap glyphs (the emoji) that FreeType has decoded for this
// process, kept so that each is decoded once; see colour_glyphs.cpp.

#include <cstddef>
#include <cstdint>

namespace vanter::ui {

struct ColourGlyphCounts {
    // Images FreeType decoded, and loads served with a kept image instead.
    std::uint64_t decoded = 0;
    std::uint64_t lent = 0;
    // The size of the images kept now.
    std::size_t kept_bytes = 0;
};

ColourGlyphCounts colour_glyph_counts();

} // namespace vanter::ui
