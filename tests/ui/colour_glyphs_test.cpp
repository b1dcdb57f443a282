// The program's own FT_Load_Glyph in front of FreeType's: a colour bitmap
// glyph is decoded once and its image lent to every later load, which must
// then see what FreeType's own load gives; other glyphs pass untouched.
#include <cstring>
#include <string>
#include <vector>

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <ft2build.h>
#include <gtest/gtest.h>
#include FT_FREETYPE_H

#include "ui/colour_glyphs.hpp"

namespace {

using vanter::ui::colour_glyph_counts;

const char* const kEmojiFont = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
const char* const kTextFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// What a load left in the glyph slot.
struct Loaded {
    FT_Glyph_Metrics metrics;
    FT_Vector advance;
    FT_Int left, top;
    unsigned rows, width;
    int pitch;
    unsigned char mode;
    std::vector<unsigned char> pixels;

    bool operator==(const Loaded& o) const {
        return std::memcmp(&metrics, &o.metrics, sizeof metrics) == 0 && advance.x == o.advance.x &&
               advance.y == o.advance.y && left == o.left && top == o.top && rows == o.rows &&
               width == o.width && pitch == o.pitch && mode == o.mode && pixels == o.pixels;
    }
};

class ColourGlyphs : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(FT_Init_FreeType(&library_), 0); }
    void TearDown() override { FT_Done_FreeType(library_); }

    FT_Face open(const char* path) {
        FT_Face face = nullptr;
        EXPECT_EQ(FT_New_Face(library_, path, 0, &face), 0) << path;
        return face;
    }

    static Loaded load(FT_Face face, char32_t c, FT_Int32 flags) {
        const FT_UInt glyph = FT_Get_Char_Index(face, c);
        EXPECT_NE(glyph, 0u);
        EXPECT_EQ(FT_Load_Glyph(face, glyph, flags), 0);
        const FT_GlyphSlot s = face->glyph;
        Loaded l{s->metrics,      s->advance,           s->bitmap_left,
                 s->bitmap_top,   s->bitmap.rows,       s->bitmap.width,
                 s->bitmap.pitch, s->bitmap.pixel_mode, {}};
        if (s->bitmap.buffer) {
            l.pixels.assign(s->bitmap.buffer,
                            s->bitmap.buffer + s->bitmap.rows * std::abs(s->bitmap.pitch));
        }
        return l;
    }

    FT_Library library_ = nullptr;
};

TEST_F(ColourGlyphs, AColourBitmapIsDecodedOnceAndLentUnchanged) {
    FT_Face face = open(kEmojiFont);
    ASSERT_TRUE(face);
    ASSERT_TRUE(FT_HAS_COLOR(face));
    ASSERT_EQ(FT_Select_Size(face, 0), 0);
    const auto before = colour_glyph_counts();

    const Loaded first = load(face, U'\U0001F680', FT_LOAD_COLOR);
    ASSERT_EQ(first.mode, FT_PIXEL_MODE_BGRA);
    ASSERT_FALSE(first.pixels.empty());
    const auto decoded = colour_glyph_counts();
    EXPECT_EQ(decoded.decoded, before.decoded + 1);
    EXPECT_EQ(decoded.kept_bytes, before.kept_bytes + first.pixels.size());

    // Another glyph in between, then the first again: its own image, lent.
    const Loaded other = load(face, U'\U0001F50B', FT_LOAD_COLOR);
    EXPECT_FALSE(other == first);
    const Loaded again = load(face, U'\U0001F680', FT_LOAD_COLOR);
    EXPECT_TRUE(again == first);
    const auto lent = colour_glyph_counts();
    EXPECT_EQ(lent.decoded, before.decoded + 2);
    EXPECT_EQ(lent.lent, before.lent + 1);

    // A load for its metrics only is the caller's own business: no image.
    const Loaded metrics = load(face, U'\U0001F680', FT_LOAD_COLOR | FT_LOAD_BITMAP_METRICS_ONLY);
    EXPECT_TRUE(metrics.pixels.empty());
    EXPECT_EQ(metrics.rows, first.rows);
    // Without FT_LOAD_COLOR FreeType gives no colour image, and nothing is
    // kept for such a load.
    (void)load(face, U'\U0001F680', FT_LOAD_DEFAULT);
    EXPECT_EQ(colour_glyph_counts().lent, lent.lent);
    EXPECT_EQ(colour_glyph_counts().decoded, lent.decoded);

    // The images go with their face.
    EXPECT_EQ(FT_Done_Face(face), 0);
    EXPECT_EQ(colour_glyph_counts().kept_bytes, before.kept_bytes);
}

TEST_F(ColourGlyphs, AnOutlineFontPassesUntouched) {
    FT_Face face = open(kTextFont);
    ASSERT_TRUE(face);
    ASSERT_EQ(FT_Set_Pixel_Sizes(face, 0, 22), 0);
    const auto before = colour_glyph_counts();
    const Loaded a = load(face, U'A', FT_LOAD_COLOR | FT_LOAD_RENDER);
    EXPECT_EQ(a.mode, FT_PIXEL_MODE_GRAY);
    EXPECT_TRUE(load(face, U'A', FT_LOAD_COLOR | FT_LOAD_RENDER) == a);
    const auto after = colour_glyph_counts();
    EXPECT_EQ(after.decoded, before.decoded);
    EXPECT_EQ(after.lent, before.lent);
    EXPECT_EQ(FT_Done_Face(face), 0);
}

// The toolkit's own loads reach it: laying out an emoji twice decodes it
// once.
TEST_F(ColourGlyphs, TheToolkitsLoadsComeThroughIt) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    QFont font;
    font.setPixelSize(22);
    const QFontMetricsF metrics(font);
    const QString rocket = QString::fromUtf8("\U0001F680");
    const auto before = colour_glyph_counts();
    const qreal width = metrics.horizontalAdvance(rocket);
    EXPECT_GT(width, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(metrics.horizontalAdvance(rocket), width);
    }
    const auto after = colour_glyph_counts();
    EXPECT_LE(after.decoded - before.decoded, 1u);
    EXPECT_GE(after.lent - before.lent, 3u);
}

} // namespace
