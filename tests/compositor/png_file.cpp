/*
 * Converts a shared-memory layer to 8-bit RGBA and hands it to libpng one row at a time. write_png
 * reads through pixel_at, the accessor the tests also use, so both apply the stride alike. A
 * failure after the file is opened still reaches the cleanup, but can leave a partial file on
 * disk.
 */
#include "png_file.hpp"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace vanter::compositor::test {

std::uint32_t pixel_at(const ShmPixels& pixels, int x, int y) {
    std::uint32_t value;
    // Stride counts bytes: with stride 16, pixel (3, 1) starts at 16 + 12 = 28. The caller keeps x
    // and y within the layer.
    std::memcpy(&value,
                pixels.data.data() + std::size_t(y) * std::size_t(pixels.stride) +
                    std::size_t(x) * 4,
                sizeof value);
    return value;
}

bool write_png(const ShmPixels& pixels, const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info;
    // libpng reports errors by jumping back here with a nonzero value, which skips the writing.
    if (ok && setjmp(png_jmpbuf(png))) {
        ok = false;
    } else if (ok) {
        png_init_io(png, file);
        png_set_IHDR(png, info, png_uint_32(pixels.width), png_uint_32(pixels.height), 8,
                     PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        bool opaque = pixels.fourcc != fourcc_argb8888;
        std::vector<png_byte> row(std::size_t(pixels.width) * 4);
        for (int y = 0; y < pixels.height; ++y) {
            for (int x = 0; x < pixels.width; ++x) {
                std::uint32_t p = pixel_at(pixels, x, y);
                // PNG wants R, G, B, A bytes: 0x80112233 becomes 11 22 33 80.
                row[std::size_t(x) * 4 + 0] = png_byte(p >> 16);
                row[std::size_t(x) * 4 + 1] = png_byte(p >> 8);
                row[std::size_t(x) * 4 + 2] = png_byte(p);
                row[std::size_t(x) * 4 + 3] = opaque ? png_byte(0xff) : png_byte(p >> 24);
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, info ? &info : nullptr);
    std::fclose(file);
    return ok;
}

} // namespace vanter::compositor::test
