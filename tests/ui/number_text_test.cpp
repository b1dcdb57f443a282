/*
 * Runs tables of values through the functions that turn numbers into display text, a status or a
 * colour, and compares the results with fixed strings and colours. The card tests follow the whole
 * path: a value goes to a rounded text and, separately, to a status whose colour is read back as a
 * hex name. The later tests take the formatting, clamping and fading functions on their own. The
 * cases share no state, so a row can be added or moved freely.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ui/number_text.hpp"

using namespace vanter::ui;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// HexRgb leaves the alpha out, so two colours that differ only in alpha get the same name; the
// test of the faded colour relies on this.
std::string name(const QColor& c) {
    return c.name(QColor::HexRgb).toStdString();
}

const std::string kGreen = "#2ecc71";
const std::string kAmber = "#f0a500";
const std::string kRed = "#e94560";

} // namespace

// What the statistics cards show: the rounded value text and the accent,
// which is taken from the unrounded value.
TEST(StatsTexts, UsageAndTemperatureCards) {
    // The rows sit on both sides of each limit: usage turns amber at 60 and red at 85, temperature
    // amber at 65 and red at 85. So 59.5 reads "60" and is still green. Halves round away from
    // zero, and a negative value that rounds to zero keeps its sign.
    const struct {
        float value;
        std::string text;
        std::string usage;
        std::string temp;
    } cases[] = {
        {0, "0", kGreen, kGreen},      {42.4f, "42", kGreen, kGreen}, {59.5f, "60", kGreen, kGreen},
        {60, "60", kAmber, kGreen},    {64.9f, "65", kAmber, kGreen}, {65, "65", kAmber, kAmber},
        {84.6f, "85", kAmber, kAmber}, {85, "85", kRed, kRed},        {100, "100", kRed, kRed},
        {-0.3f, "-0", kGreen, kGreen}, {-0.5f, "-1", kGreen, kGreen}, {0.5f, "1", kGreen, kGreen},
        {2.5f, "3", kGreen, kGreen},   {kNaN, "NaN", kGreen, kGreen},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rounded_text(c.value), c.text) << c.value;
        EXPECT_EQ(name(status_color(usage_status(c.value))), c.usage) << c.value;
        EXPECT_EQ(name(status_color(temp_status(c.value))), c.temp) << c.value;
    }
}

TEST(StatsTexts, MemoryCard) {
    // The accent depends on the share used / total, amber from 0.6 and red from 0.85: 9.5 / 16 is
    // 0.594 and green, 1.5 / 2 is 0.75 and amber. A total of zero or a NaN on either side gives
    // green.
    const struct {
        float used;
        float total;
        std::string text;
        std::string accent;
    } cases[] = {
        {0, 16, "0 / 16 GB", kGreen},
        {4.25f, 16, "4.3 / 16 GB", kGreen},
        {9.5f, 16, "9.5 / 16 GB", kGreen},
        // 9.6f and 13.6f lie a little above 9.6 and 13.6: the share is
        // rounded to single precision before it is compared.
        {9.6f, 16, "9.6 / 16 GB", kAmber},
        {13.6f, 16, "13.6 / 16 GB", kRed},
        {5, 0, "5 / 0 GB", kGreen},
        {5, kNaN, "5 / NaN GB", kGreen},
        {kNaN, 16, "NaN / 16 GB", kGreen},
        {1.5f, 2, "1.5 / 2 GB", kAmber},
        {1.7f, 2, "1.7 / 2 GB", kRed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rounded1_text(c.used) + " / " + rounded1_text(c.total) + " GB", c.text);
        EXPECT_EQ(name(status_color(memory_status(c.used, c.total))), c.accent) << c.text;
    }
}

TEST(NumberText, OneDecimalRoundsTheWidenedValueHalvesAwayFromZero) {
    const struct {
        float value;
        std::string text;
    } cases[] = {
        {4.25f, "4.3"},
        {16, "16"},
        {-4.25f, "-4.3"},
        {0.05f, "0.1"},
        {-0.04f, "-0"},
        {0.04f, "0"},
        {99.95f, "99.9"},
        {kNaN, "NaN"},
        // 99.95f is 99.94999..., so it rounds down. 1234567.25 rounds to the double 1234567.3,
        // printed in single precision as the shortest text of the nearest float.
        {1234567.25f, "1234567.2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rounded1_text(c.value), c.text) << c.value;
    }
}

TEST(NumberText, ShortestPlainDecimal) {
    // Digits beyond the shortest text that identifies the number are filled with zeros, without an
    // exponent. 1e20f therefore shows the digits of its double value, while -1e20f goes through
    // single precision and shows a plain 1 and zeros.
    const struct {
        double value;
        std::string text;
    } cases[] = {
        {0.1, "0.1"},
        {0.1f, "0.1"}, // single precision below 2^24
        {1.5e-7, "0.00000015"},
        {-0.0, "-0"},
        {0.0, "0"},
        {120, "120"},
        {16777215, "16777215"},
        {16777217, "16777217"}, // from 2^24 on in double precision
        {double(1e20f), "100000002004087730000"},
        // Below 2^24 means every negative value, however large.
        {double(-1e20f), "-100000000000000000000"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {kInf, "inf"},
        {-kInf, "-inf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(number_text(c.value), c.text) << c.value;
    }
    EXPECT_EQ(float_text(12.5f), "12.5");
    EXPECT_EQ(rounded_text(1e20f), "100000002004087730000");
}

TEST(NumberText, ClampLetsTheBoundWinOverNaN) {
    // NaN gives the upper bound, not the lower one.
    EXPECT_EQ(clamp_number(kNaN, 0, 1), 1);
    EXPECT_EQ(clamp_number(0.5f, 0, 1), 0.5f);
    EXPECT_EQ(clamp_number(-2, 0, 1), 0);
    EXPECT_EQ(clamp_number(3, 0, 1), 1);
    EXPECT_EQ(clamp_number(kInf, 0, 1), 1);
}

TEST(NumberText, FadedColourKeepsTheHueAtSixtyPercentAlpha) {
    // Alpha is multiplied by 0.6 and rounded to the nearest integer: 128 gives 76.8 and so 77, 2
    // gives 1.2 and so 1.
    const struct {
        int alpha;
        int faded;
    } cases[] = {{255, 153}, {0, 0}, {1, 1}, {2, 1}, {128, 77}, {100, 60}, {7, 4}};
    for (const auto& c : cases) {
        const QColor faded = faded_color(QColor(0xe9, 0x45, 0x60, c.alpha));
        EXPECT_EQ(faded.alpha(), c.faded) << c.alpha;
        EXPECT_EQ(name(faded), kRed);
    }
}
