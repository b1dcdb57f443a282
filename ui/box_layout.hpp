#pragma once
// The box-layout arithmetic that the pages bind to. Qt 6.4's layouts have no
// stretch factors and no space-between alignment, so positions and sizes
// come from here.
//
// Along the main axis: with the alignment Stretch, or whenever the cells'
// preferred sizes do not fit, each cell starts at its preferred size (held
// between its minimum and maximum); free room is shared in proportion to the
// stretch of the cells that can still grow (equally when none has a positive
// stretch); a cell never passes its maximum and never shrinks below its
// minimum. Otherwise the cells keep their preferred sizes and the alignment
// places them. Positions start at the leading padding and advance by each
// cell's size plus the spacing. In both directions a cell's maximum is capped
// at the layout's whole size, padding included.

#include <limits>
#include <vector>

#include <QObject>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace vanter::ui {

enum class Align { Stretch, Start, End, Center, SpaceBetween, SpaceAround, SpaceEvenly };

inline constexpr float kUnbounded = std::numeric_limits<float>::infinity();

struct Cell {
    float min = 0;
    float pref = 0;
    float max = kUnbounded;
    float stretch = 0;
};

struct Placed {
    float pos = 0;
    float size = 0;
};

// Size information of a whole layout, as it reports to its parent.
struct Extent {
    float min = 0;
    float pref = 0;
    float max = kUnbounded;
    float stretch = 0;
};

std::vector<Placed> solve_main(float size, float pad_start, float pad_end, float spacing,
                               Align align, const std::vector<Cell>& cells);

// Across the main axis: a cell with an unbounded maximum fills the layout
// inside its padding; any other cell takes its preferred size held between
// its minimum and its maximum.
Placed solve_cross(float size, float pad_start, float pad_end, const Cell& cell);

// What a layout reports along its main axis: sums of its cells plus the gaps
// and the padding. With no cells: the padding alone and stretch 0.
Extent extent_main(float pad_start, float pad_end, float spacing, const std::vector<Cell>& cells);
// Across: the largest minimum and preferred, the smallest maximum (never
// below the minimum) and the smallest stretch, plus the padding.
Extent extent_cross(float pad_start, float pad_end, const std::vector<Cell>& cells);

// QML face of the solver. Cells are objects {min, pref, max, stretch};
// a missing max is unbounded. Results are objects {pos, size}.
class BoxLayout : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    enum Alignment {
        Stretch = int(Align::Stretch),
        Start = int(Align::Start),
        End = int(Align::End),
        Center = int(Align::Center),
        SpaceBetween = int(Align::SpaceBetween),
        SpaceAround = int(Align::SpaceAround),
        SpaceEvenly = int(Align::SpaceEvenly),
    };
    Q_ENUM(Alignment)

    using QObject::QObject;

    Q_INVOKABLE QVariantList solve(qreal size, qreal pad_start, qreal pad_end, qreal spacing,
                                   int alignment, const QVariantList& cells) const;
    Q_INVOKABLE QVariantMap cross(qreal size, qreal pad_start, qreal pad_end,
                                  const QVariantMap& cell) const;
    Q_INVOKABLE QVariantMap extent(qreal pad_start, qreal pad_end, qreal spacing,
                                   const QVariantList& cells) const;
    Q_INVOKABLE QVariantMap extentCross(qreal pad_start, qreal pad_end,
                                        const QVariantList& cells) const;
};

} // namespace vanter::ui
