#pragma once
// Writes a layer's pixels to a PNG file, so a test leaves a picture of what
// a client delivered.

#include <string>

#include "compositor/handoff.hpp"

namespace vanter::compositor::test {

// ARGB8888 keeps its alpha; XRGB8888 is written opaque. False on failure.
bool write_png(const ShmPixels& pixels, const std::string& path);

// The 32-bit pixel at (x, y) of a shared-memory layer.
std::uint32_t pixel_at(const ShmPixels& pixels, int x, int y);

} // namespace vanter::compositor::test
