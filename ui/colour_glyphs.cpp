// Qt 6.4 keeps no cache of any kind for the glyphs of a colour bitmap font
// (the emoji): every layout of a text that shows one, and every drawing of
// it, loads the glyph again, and FreeType decodes its PNG image each time,
// about twenty times before the first frame. The program's own
// FT_Load_Glyph and FT_Done_Face come before FreeType's in the dynamic
// loader's order (the executable defines them, and the toolkit's libraries
// call them), so they see every such load: the first load of a colour
// bitmap is FreeType's own and its image is kept; a later load of the same
// glyph asks FreeType for the metrics only, which leaves the glyph slot
// without an image of its own, and lends the slot the kept one. FreeType
// never frees an image that its slot does not own, and the toolkit copies
// the image out of the slot before its next load. The kept images of a face
// go with it.
#include "colour_glyphs.hpp"

#include <dlfcn.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace vanter::ui {

namespace {

using LoadGlyph = FT_Error (*)(FT_Face, FT_UInt, FT_Int32);
using DoneFace = FT_Error (*)(FT_Face);

template <typename Fn> Fn freetype_own(const char* name) {
    // The next definition after this executable's: FreeType's.
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

LoadGlyph freetype_load() {
    static const LoadGlyph fn = freetype_own<LoadGlyph>("FT_Load_Glyph");
    return fn;
}

DoneFace freetype_done() {
    static const DoneFace fn = freetype_own<DoneFace>("FT_Done_Face");
    return fn;
}

// One glyph of one face at one selected strike, loaded with these flags.
using Key = std::tuple<FT_Face, FT_UShort, FT_UShort, FT_UInt, FT_Int32>;

struct Kept {
    unsigned rows;
    unsigned width;
    int pitch;
    unsigned char pixel_mode;
    std::vector<unsigned char> pixels;
};

// A few dozen emoji of about 70 kB each; past this, loads are FreeType's
// alone.
constexpr std::size_t kKeptBytesLimit = 16u << 20;

struct Store {
    std::mutex mutex; // guards everything below
    std::map<Key, Kept> kept;
    ColourGlyphCounts counts;
};

Store& store() {
    // Never destroyed: faces may be loaded and dropped while the process ends.
    static Store* s = new Store;
    return *s;
}

bool is_colour_bitmap_load(FT_Face face, FT_Int32 flags) {
    return face && face->size && FT_HAS_COLOR(face) && !FT_IS_SCALABLE(face) &&
           (flags & FT_LOAD_COLOR) && !(flags & (FT_LOAD_NO_BITMAP | FT_LOAD_BITMAP_METRICS_ONLY));
}

bool is_colour_image(const FT_GlyphSlot slot) {
    return slot->format == FT_GLYPH_FORMAT_BITMAP &&
           slot->bitmap.pixel_mode == FT_PIXEL_MODE_BGRA && slot->bitmap.buffer != nullptr;
}

} // namespace

ColourGlyphCounts colour_glyph_counts() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    return s.counts;
}

} // namespace vanter::ui

using vanter::ui::Kept;
using vanter::ui::Key;
using vanter::ui::Store;

extern "C" FT_Error FT_Load_Glyph(FT_Face face, FT_UInt glyph_index, FT_Int32 load_flags) {
    const auto load = vanter::ui::freetype_load();
    if (!vanter::ui::is_colour_bitmap_load(face, load_flags)) {
        return load(face, glyph_index, load_flags);
    }
    Store& s = vanter::ui::store();
    const Key key{face, face->size->metrics.x_ppem, face->size->metrics.y_ppem, glyph_index,
                  load_flags};
    {
        std::unique_lock lock(s.mutex);
        if (auto it = s.kept.find(key); it != s.kept.end()) {
            const Kept& k = it->second;
            lock.unlock();
            const FT_Error error =
                load(face, glyph_index, load_flags | FT_LOAD_BITMAP_METRICS_ONLY);
            if (error) {
                return error;
            }
            FT_GlyphSlot slot = face->glyph;
            FT_Bitmap& bitmap = slot->bitmap;
            // Lent only to a slot that holds no image and describes the
            // same one; anything else gets FreeType's full load.
            if (slot->format == FT_GLYPH_FORMAT_BITMAP && bitmap.buffer == nullptr &&
                bitmap.rows == k.rows && bitmap.width == k.width && bitmap.pitch == k.pitch &&
                bitmap.pixel_mode == k.pixel_mode) {
                bitmap.buffer = const_cast<unsigned char*>(k.pixels.data());
                lock.lock();
                ++s.counts.lent;
                return 0;
            }
            return load(face, glyph_index, load_flags);
        }
    }
    const FT_Error error = load(face, glyph_index, load_flags);
    FT_GlyphSlot slot = face->glyph;
    if (error || !vanter::ui::is_colour_image(slot)) {
        return error;
    }
    const FT_Bitmap& bitmap = slot->bitmap;
    const std::size_t bytes = std::size_t(bitmap.rows) * std::size_t(std::abs(bitmap.pitch));
    std::lock_guard lock(s.mutex);
    ++s.counts.decoded;
    if (s.counts.kept_bytes + bytes <= vanter::ui::kKeptBytesLimit) {
        Kept k{bitmap.rows, bitmap.width, bitmap.pitch, bitmap.pixel_mode,
               std::vector<unsigned char>(bitmap.buffer, bitmap.buffer + bytes)};
        if (s.kept.emplace(key, std::move(k)).second) {
            s.counts.kept_bytes += bytes;
        }
    }
    return error;
}

extern "C" FT_Error FT_Done_Face(FT_Face face) {
    if (face) {
        Store& s = vanter::ui::store();
        std::lock_guard lock(s.mutex);
        for (auto it = s.kept.lower_bound(Key{face, 0, 0, 0, std::numeric_limits<FT_Int32>::min()});
             it != s.kept.end() && std::get<0>(it->first) == face;) {
            s.counts.kept_bytes -= it->second.pixels.size();
            it = s.kept.erase(it);
        }
    }
    return vanter::ui::freetype_done()(face);
}
