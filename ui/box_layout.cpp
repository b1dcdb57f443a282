/*
 * Works out where the cells of a row or column go and what size limits such a layout reports to
 * its parent. solve_main() first settles the sizes, letting distribute() share out spare or
 * lacking room, and then walks the cells to place them; solve_cross() treats a single cell across
 * the axis. The extent functions fold the cells into one Extent with the same fields as a Cell.
 * BoxLayout's methods convert QML values to floats and Cells, call these functions and convert the
 * results back. No state is kept between calls.
 */
#include "box_layout.hpp"

#include <algorithm>
#include <cmath>

#include <QJSValue>

namespace vanter::ui {

namespace {

// A cell's maximum is capped at the layout's whole size (padding included),
// and never below its minimum.
float capped_max(const Cell& c, float size) {
    // The minimum wins over the cap: min 50 with an unbounded max in a layout of size 30 gives 50.
    // A negative size counts as 0.
    return std::max(c.min, std::min(c.max, std::max(0.0f, size)));
}

// Shares `room` (positive: grow, negative: shrink) among the cells that can
// still move in that direction, in proportion to their stretch, equally when
// none of them has a positive stretch. Cells that hit their bound drop out
// and the rest is shared again.
void distribute(std::vector<float>& sizes, const std::vector<Cell>& cells,
                const std::vector<float>& bound, float room) {
    // The caller passes the maximums as bound when room is positive and the minimums when it is
    // negative; the sign of room also turns the comparisons below around.
    const bool grow = room > 0;
    std::vector<bool> active(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        active[i] = grow ? sizes[i] < bound[i] : sizes[i] > bound[i];
    }
    // Each further round needs a cell that hit its bound and dropped out, so the loop ends after a
    // limited number of rounds. The tolerance stops it from chasing rounding remainders.
    while (std::fabs(room) > 1e-4f) {
        float total = 0;
        std::size_t count = 0;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (active[i]) {
                total += std::max(0.0f, cells[i].stretch);
                ++count;
            }
        }
        // Every cell is at its bound; the remaining room stays unshared.
        if (count == 0) {
            return;
        }
        // Judged anew each round. With room 100, cell A (stretch 1, 30 short of its maximum) takes
        // 30 and drops out; cell B (stretch 0, unbounded) is then alone and gets the other 70.
        const bool equal = total <= 0;
        float used = 0;
        bool clamped = false;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (!active[i]) {
                continue;
            }
            const float share =
                equal ? room / float(count) : room * std::max(0.0f, cells[i].stretch) / total;
            // A cell without stretch gets nothing while others have some, but it stays active for
            // a later round.
            if (share == 0) {
                continue;
            }
            float next = sizes[i] + share;
            if (grow ? next >= bound[i] : next <= bound[i]) {
                next = bound[i];
                active[i] = false;
                clamped = true;
            }
            // Counts the real change, not the share, so what a clamped cell could not take goes
            // back into room.
            used += next - sizes[i];
            sizes[i] = next;
        }
        room -= used;
        if (!clamped) {
            return;
        }
    }
}

} // namespace

std::vector<Placed> solve_main(float size, float pad_start, float pad_end, float spacing,
                               Align align, const std::vector<Cell>& cells) {
    std::vector<Placed> out(cells.size());
    // Also keeps cells.size() - 1 below from wrapping around.
    if (cells.empty()) {
        return out;
    }
    // Room for the cells themselves: size 100, padding 10 and 10, and three cells 5 apart leave
    // 70.
    const float available = size - pad_start - pad_end - spacing * float(cells.size() - 1);
    std::vector<float> sizes(cells.size()), mins(cells.size()), maxs(cells.size());
    float sum = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        maxs[i] = capped_max(c, size);
        mins[i] = c.min;
        // std::clamp needs a lower bound no greater than the upper one, hence the inner max.
        sizes[i] = std::clamp(c.pref, c.min, std::max(c.min, maxs[i]));
        sum += sizes[i];
    }
    float lead = pad_start;
    float gap = spacing;
    // Cells that do not fit are shrunk under any alignment; only Stretch can reach the growing
    // branch.
    if (align == Align::Stretch || sum > available) {
        const float room = available - sum;
        if (room > 0) {
            distribute(sizes, cells, maxs, room);
        } else if (room < 0) {
            // If even the minimums do not fit, the cells run past the trailing padding.
            distribute(sizes, cells, mins, room);
        }
    } else {
        // Never negative here, as the cells fit. With 30 free and three cells, SpaceBetween adds
        // 15 to each gap, SpaceAround adds 10 and leads with 5, and SpaceEvenly adds 7.5 to both.
        const float free = available - sum;
        const float n = float(cells.size());
        switch (align) {
        case Align::Start:
        case Align::Stretch:
            break;
        case Align::End:
            lead += free;
            break;
        case Align::Center:
            lead += free / 2;
            break;
        case Align::SpaceBetween:
            // A single cell has no gap to widen and stays at the start; n - 1 would be a division
            // by zero.
            if (cells.size() > 1) {
                gap += free / (n - 1);
            }
            break;
        case Align::SpaceAround:
            gap += free / n;
            lead += free / n / 2;
            break;
        case Align::SpaceEvenly:
            gap += free / (n + 1);
            lead += free / (n + 1);
            break;
        }
    }
    float pos = lead;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        out[i] = Placed{pos, sizes[i]};
        pos += sizes[i] + gap;
    }
    return out;
}

Placed solve_cross(float size, float pad_start, float pad_end, const Cell& cell) {
    // The preferred size plays no part here: size 100 with padding 10 and 10 gives 80, or the
    // cell's minimum if that is larger.
    if (std::isinf(cell.max)) {
        const float inner = std::max(0.0f, size - pad_start - pad_end);
        return Placed{pad_start, std::max(inner, cell.min)};
    }
    return Placed{pad_start, std::clamp(cell.pref, cell.min, capped_max(cell, size))};
}

Extent extent_main(float pad_start, float pad_end, float spacing, const std::vector<Cell>& cells) {
    const float pads = pad_start + pad_end;
    if (cells.empty()) {
        // The maximum equals the padding, so an empty layout does not ask to grow.
        return Extent{pads, pads, pads, 0};
    }
    const float gaps = spacing * float(cells.size() - 1);
    Extent e{0, 0, 0, 0};
    for (const Cell& c : cells) {
        e.min += c.min;
        e.pref += std::clamp(c.pref, c.min, std::max(c.min, c.max));
        // One unbounded cell makes the whole sum infinite, and so the layout unbounded.
        e.max += c.max;
        e.stretch += c.stretch;
    }
    e.min += gaps + pads;
    e.pref += gaps + pads;
    e.max = std::max(e.min, e.max + gaps + pads);
    return e;
}

Extent extent_cross(float pad_start, float pad_end, const std::vector<Cell>& cells) {
    const float pads = pad_start + pad_end;
    if (cells.empty()) {
        return Extent{pads, pads, pads, 0};
    }
    // Infinity is the neutral start for the two running minimums; the early return above keeps it
    // from being reported for an empty layout.
    Extent e{0, 0, kUnbounded, kUnbounded};
    for (const Cell& c : cells) {
        e.min = std::max(e.min, c.min);
        e.pref = std::max(e.pref, c.pref);
        e.max = std::min(e.max, c.max);
        e.stretch = std::min(e.stretch, c.stretch);
    }
    e.min += pads;
    e.pref += pads;
    // With minimums 50 and 10, maximums 40 and 60 and padding 4, the minimum is 54 and the maximum
    // 44, which is raised to 54.
    e.max = std::max(e.min, e.max + pads);
    return e;
}

namespace {

float number(const QVariantMap& m, const char* key, float fallback) {
    auto it = m.find(QString::fromLatin1(key));
    if (it == m.end() || !it->isValid() || it->isNull()) {
        return fallback;
    }
    // A value that cannot be read as a number becomes 0, not the fallback.
    return float(it->toDouble());
}

// One cell as the markup gives it: an object {min, pref, max, stretch}, a
// missing max unbounded, any other missing number 0.
Cell cell_from_variant(const QVariant& v) {
    // A var property read from C++ holds the script's value itself, a
    // QJSValue, not a map.
    const QVariantMap m = v.metaType() == QMetaType::fromType<QJSValue>()
                              ? v.value<QJSValue>().toVariant().toMap()
                              : v.toMap();
    return Cell{number(m, "min", 0), number(m, "pref", 0), number(m, "max", kUnbounded),
                number(m, "stretch", 0)};
}

// Yields one cell per entry in the same order, even for an entry that is not an object, so results
// match the markup's list by index.
std::vector<Cell> to_cells(const QVariantList& list) {
    std::vector<Cell> cells;
    cells.reserve(std::size_t(list.size()));
    for (const QVariant& v : list) {
        cells.push_back(cell_from_variant(v));
    }
    return cells;
}

QVariantMap to_map(const Placed& p) {
    return QVariantMap{{QStringLiteral("pos"), double(p.pos)},
                       {QStringLiteral("size"), double(p.size)}};
}

// The keys are those cell_from_variant() reads, so the markup can pass this map on as a cell of an
// enclosing layout.
QVariantMap to_map(const Extent& e) {
    return QVariantMap{{QStringLiteral("min"), double(e.min)},
                       {QStringLiteral("pref"), double(e.pref)},
                       {QStringLiteral("max"), double(e.max)},
                       {QStringLiteral("stretch"), double(e.stretch)}};
}

} // namespace

QVariantList BoxLayout::solve(qreal size, qreal pad_start, qreal pad_end, qreal spacing,
                              int alignment, const QVariantList& cells) const {
    QVariantList out;
    // An alignment number outside Align matches no case in solve_main() and places the cells as
    // Start does.
    for (const Placed& p : solve_main(float(size), float(pad_start), float(pad_end), float(spacing),
                                      Align(alignment), to_cells(cells))) {
        out.push_back(to_map(p));
    }
    return out;
}

QVariantMap BoxLayout::cross(qreal size, qreal pad_start, qreal pad_end,
                             const QVariantMap& cell) const {
    return to_map(
        solve_cross(float(size), float(pad_start), float(pad_end), cell_from_variant(cell)));
}

QVariantMap BoxLayout::extent(qreal pad_start, qreal pad_end, qreal spacing,
                              const QVariantList& cells) const {
    return to_map(extent_main(float(pad_start), float(pad_end), float(spacing), to_cells(cells)));
}

QVariantMap BoxLayout::extentCross(qreal pad_start, qreal pad_end,
                                   const QVariantList& cells) const {
    return to_map(extent_cross(float(pad_start), float(pad_end), to_cells(cells)));
}

} // namespace vanter::ui
