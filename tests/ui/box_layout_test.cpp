#include <vector>

#include <gtest/gtest.h>

#include "ui/box_layout.hpp"

using namespace vanter::ui;

namespace {

struct Expect {
    float pos;
    float size;
};

void expect_placed(const std::vector<Placed>& got, const std::vector<Expect>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_FLOAT_EQ(got[i].pos, want[i].pos) << "cell " << i;
        EXPECT_FLOAT_EQ(got[i].size, want[i].size) << "cell " << i;
    }
}

Cell cell(float min, float pref, float max = kUnbounded, float stretch = 0) {
    return Cell{min, pref, max, stretch};
}

} // namespace

TEST(BoxLayout, StretchSharesFreeRoomByStretch) {
    // 80 left over, shared 1 : 3.
    expect_placed(solve_main(100, 0, 0, 0, Align::Stretch,
                             {cell(0, 10, kUnbounded, 1), cell(0, 10, kUnbounded, 3)}),
                  {{0, 30}, {30, 70}});
    // No positive stretch: shared equally.
    expect_placed(solve_main(100, 0, 0, 0, Align::Stretch, {cell(0, 10), cell(0, 20)}),
                  {{0, 45}, {45, 55}});
    // Only the stretched cells grow while they can.
    expect_placed(solve_main(100, 0, 0, 0, Align::Stretch,
                             {cell(0, 10, kUnbounded, 1), cell(0, 10), cell(0, 10, kUnbounded, 1)}),
                  {{0, 45}, {45, 10}, {55, 45}});
}

TEST(BoxLayout, WhatACellCannotTakeGoesToTheOthers) {
    expect_placed(
        solve_main(100, 0, 0, 0, Align::Stretch, {cell(0, 0, 20, 1), cell(0, 0, kUnbounded, 1)}),
        {{0, 20}, {20, 80}});
    // Once the stretched cell is full, the cells without stretch share the
    // rest equally.
    expect_placed(
        solve_main(100, 0, 0, 0, Align::Stretch, {cell(0, 10, 30, 1), cell(0, 10), cell(0, 10)}),
        {{0, 30}, {30, 35}, {65, 35}});
    // Every cell full: the rest stays free at the end.
    expect_placed(solve_main(100, 0, 0, 0, Align::Stretch, {cell(0, 10, 20, 1), cell(0, 10, 30)}),
                  {{0, 20}, {20, 30}});
}

TEST(BoxLayout, PreferredSizesHeldBetweenMinimumAndMaximum) {
    expect_placed(solve_main(100, 0, 0, 0, Align::Start, {cell(30, 10), cell(0, 50, 20)}),
                  {{0, 30}, {30, 20}});
}

TEST(BoxLayout, MissingRoomIsTakenWithoutPassingAMinimum) {
    // 20 missing, taken 1 : 3.
    expect_placed(solve_main(100, 0, 0, 0, Align::Stretch,
                             {cell(0, 60, kUnbounded, 1), cell(0, 60, kUnbounded, 3)}),
                  {{0, 55}, {55, 45}});
    // Taken equally without stretch, the cell at its minimum stops and the
    // other gives the rest.
    expect_placed(solve_main(100, 0, 0, 0, Align::Stretch, {cell(55, 60), cell(0, 60)}),
                  {{0, 55}, {55, 45}});
    // Minimums that do not fit overflow, side by side from the padding.
    expect_placed(solve_main(100, 5, 5, 10, Align::Center, {cell(60, 60), cell(60, 70)}),
                  {{5, 60}, {75, 60}});
}

TEST(BoxLayout, PreferredSizesThatDoNotFitShrinkWhateverTheAlignment) {
    for (Align align : {Align::Start, Align::End, Align::Center, Align::SpaceBetween,
                        Align::SpaceAround, Align::SpaceEvenly}) {
        // 30 missing, taken equally.
        expect_placed(solve_main(100, 10, 10, 10, align, {cell(0, 60), cell(0, 40)}),
                      {{10, 45}, {65, 25}});
    }
}

TEST(BoxLayout, AlignmentsPlaceCellsThatFit) {
    // Room 100 - 20 padding - 5 spacing = 75; cells 10 and 20 leave 45 free.
    const std::vector<Cell> cells{cell(0, 10), cell(0, 20)};
    const struct {
        Align align;
        float first;
        float second;
    } cases[] = {
        {Align::Start, 10, 25},
        {Align::End, 55, 70},
        {Align::Center, 32.5f, 47.5f},
        {Align::SpaceBetween, 10, 70},
        {Align::SpaceAround, 21.25f, 58.75f},
        {Align::SpaceEvenly, 25, 55},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.align));
        expect_placed(solve_main(100, 10, 10, 5, c.align, cells), {{c.first, 10}, {c.second, 20}});
    }
    // A single cell with space-between stays at the start.
    expect_placed(solve_main(100, 10, 10, 5, Align::SpaceBetween, {cell(0, 10)}), {{10, 10}});
}

TEST(BoxLayout, MaximumIsCappedAtTheLayoutSize) {
    // Along: the first cell starts at 95 (its own maximum, within the
    // layout's 100), the second at 10; 25 are missing and taken equally until
    // the second reaches 0.
    expect_placed(solve_main(100, 10, 10, 0, Align::Start, {cell(0, 95, 95), cell(0, 10, 10)}),
                  {{10, 80}, {90, 0}});
    // Across: a bounded cell keeps its preferred size up to the layout's size.
    EXPECT_FLOAT_EQ(solve_cross(100, 10, 10, cell(0, 90, 200)).size, 90);
    EXPECT_FLOAT_EQ(solve_cross(100, 10, 10, cell(0, 150, 200)).size, 100);
    EXPECT_FLOAT_EQ(solve_cross(100, 10, 10, cell(0, 150, 40)).size, 40);
    EXPECT_FLOAT_EQ(solve_cross(100, 10, 10, cell(0, 5, 40)).size, 5);
}

TEST(BoxLayout, UnboundedCellFillsAcrossInsideThePadding) {
    const Placed p = solve_cross(50, 4, 6, cell(0, 10));
    EXPECT_FLOAT_EQ(p.pos, 4);
    EXPECT_FLOAT_EQ(p.size, 40);
    EXPECT_FLOAT_EQ(solve_cross(50, 4, 6, cell(60, 10)).size, 60);
}

TEST(BoxLayout, Extents) {
    const std::vector<Cell> cells{cell(10, 20, kUnbounded, 1), cell(5, 8, 30)};
    const Extent along = extent_main(12, 0, 4, cells);
    EXPECT_FLOAT_EQ(along.min, 12 + 10 + 4 + 5);
    EXPECT_FLOAT_EQ(along.pref, 12 + 20 + 4 + 8);
    EXPECT_EQ(along.max, kUnbounded);
    EXPECT_FLOAT_EQ(along.stretch, 1);
    const Extent across = extent_cross(16, 12, cells);
    EXPECT_FLOAT_EQ(across.min, 28 + 10);
    EXPECT_FLOAT_EQ(across.pref, 28 + 20);
    EXPECT_FLOAT_EQ(across.max, 28 + 30);
    const Extent empty = extent_main(3, 4, 10, {});
    EXPECT_FLOAT_EQ(empty.min, 7);
    EXPECT_FLOAT_EQ(empty.max, 7);
    EXPECT_TRUE(solve_main(100, 0, 0, 0, Align::Stretch, {}).empty());
}
