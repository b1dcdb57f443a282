/*
 * Creates the key items once, when the QML item is complete, and keeps them in built_rows_.
 * Placing works in two stages over that list: the rows are spread down the height from their keys'
 * vertical cells, then each row spreads its keys across its own width. A changed padding, spacing,
 * size or vertical wish repeats both stages, a changed horizontal wish only the second, for one
 * row. Until rows are built the list is empty, so the setters and size changes place nothing.
 */
#include "key_rows.hpp"

#include <QQmlContext>
#include <QQmlInfo>

#include "box_layout.hpp"

namespace vanter::ui {

namespace {

// A name the key does not declare gives index -1 and with it an invalid property, which number()
// and build() both allow for.
QMetaProperty property_of(const QQuickItem* key, const char* name) {
    const QMetaObject* meta = key->metaObject();
    return meta->property(meta->indexOfProperty(name));
}

// A property the key lacks reads as nothing: 0.
float number(const QQuickItem* key, const QMetaProperty& property) {
    return property.isValid() ? float(property.read(key).toDouble()) : 0.0f;
}

// Cell takes minimum, preferred size, maximum and stretch in that order: a naturalWidth of 40 is
// both the minimum and the preferred size.
Cell horizontal_cell(const QQuickItem* key, const QMetaProperty& natural_width,
                     const QMetaProperty& stretch) {
    const float width = number(key, natural_width);
    return Cell{width, width, kUnbounded, number(key, stretch)};
}

Cell vertical_cell(const QQuickItem* key, const QMetaProperty& natural_height,
                   const QMetaProperty& minimum_height) {
    return Cell{number(key, minimum_height), number(key, natural_height), kUnbounded, 0};
}

} // namespace

KeyRows::KeyRows(QQuickItem* parent)
    : QQuickItem(parent) {}

void KeyRows::set_rows(const QJSValue& rows) {
    if (built_) {
        qmlWarning(this) << "the keys are built once: a new table is not followed";
        return;
    }
    rows_ = rows;
    emit rows_changed();
}

void KeyRows::set_delegate(QQmlComponent* delegate) {
    if (delegate == delegate_) {
        return;
    }
    if (built_) {
        qmlWarning(this) << "the keys are built once: a new delegate is not followed";
        return;
    }
    delegate_ = delegate;
    emit delegate_changed();
}

void KeyRows::set_padding(qreal padding) {
    set_layout_number(padding_, padding);
}

void KeyRows::set_row_spacing(qreal spacing) {
    set_layout_number(row_spacing_, spacing);
}

void KeyRows::set_key_spacing(qreal spacing) {
    set_layout_number(key_spacing_, spacing);
}

void KeyRows::set_layout_number(qreal& field, qreal value) {
    if (value == field) {
        return;
    }
    field = value;
    // Placed before the signal goes out, so its handlers find the new geometry.
    place_all();
    emit layout_changed();
}

void KeyRows::componentComplete() {
    QQuickItem::componentComplete();
    build();
    place_all();
}

void KeyRows::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) {
    QQuickItem::geometryChange(new_geometry, old_geometry);
    if (new_geometry.size() != old_geometry.size()) {
        place_all();
    }
}

void KeyRows::build() {
    // Set before the checks and before delegate code runs: a build that stops early is not tried
    // again, and a new table or delegate is refused from here on.
    built_ = true;
    if (!delegate_) {
        qmlWarning(this) << "no delegate: the keyboard has no keys";
        return;
    }
    if (!rows_.isArray()) {
        qmlWarning(this) << "the table is not an array of rows: the keyboard has no keys";
        return;
    }
    // A key's notify signals are known only at run time, as QMetaMethod, so the slots are looked
    // up in that form too. The lookup goes by signature text, which must follow a rename of the
    // slot.
    const QMetaMethod on_horizontal =
        staticMetaObject.method(staticMetaObject.indexOfSlot("horizontal_cell_changed()"));
    const QMetaMethod on_vertical =
        staticMetaObject.method(staticMetaObject.indexOfSlot("vertical_cell_changed()"));
    const int row_count = rows_.property(QStringLiteral("length")).toInt();
    for (int r = 0; r < row_count; ++r) {
        const QJSValue entries = rows_.property(quint32(r));
        Row row{new QQuickItem(this), {}};
        row.item->setObjectName(QStringLiteral("row%1").arg(r + 1));
        const int key_count = entries.property(QStringLiteral("length")).toInt();
        for (int k = 0; k < key_count; ++k) {
            // A key that fails is left out and the next one takes its place; the row itself stays,
            // even without keys.
            if (QQuickItem* key = make_key(entries.property(quint32(k)), row.item)) {
                row.keys.push_back(
                    Key{key, property_of(key, "naturalWidth"), property_of(key, "stretch"),
                        property_of(key, "naturalHeight"), property_of(key, "minimumHeight")});
            }
        }
        built_rows_.push_back(std::move(row));
    }
    // Connected only now: while the keys were made, their first values were
    // no changes to follow.
    for (const Row& row : built_rows_) {
        for (const Key& key : row.keys) {
            for (const QMetaProperty& horizontal : {key.natural_width, key.stretch}) {
                // Constant properties and ones the key lacks have no notify signal; they are read
                // again at each placing but cause none.
                if (horizontal.hasNotifySignal()) {
                    connect(key.item, horizontal.notifySignal(), this, on_horizontal);
                }
            }
            for (const QMetaProperty& vertical : {key.natural_height, key.minimum_height}) {
                if (vertical.hasNotifySignal()) {
                    connect(key.item, vertical.notifySignal(), this, on_vertical);
                }
            }
        }
    }
}

QQuickItem* KeyRows::make_key(const QJSValue& entry, QQuickItem* row) {
    // A component made in C++ may have no creation context; the keys then resolve names in this
    // item's own.
    QQmlContext* context = delegate_->creationContext();
    if (!context) {
        context = qmlContext(this);
    }
    QObject* object = delegate_->beginCreate(context);
    if (!object) {
        qmlWarning(this) << "a key could not be made: " << delegate_->errorString().trimmed();
        return nullptr;
    }
    auto* key = qobject_cast<QQuickItem*>(object);
    if (!key) {
        qmlWarning(this) << "the delegate makes no item: no key is made";
        // A creation that was begun has to be completed, even for an object that is deleted at
        // once.
        delegate_->completeCreate();
        delete object;
        return nullptr;
    }
    // The first parent puts the key into the row's coordinates and is what
    // horizontal_cell_changed() searches by; the second makes the row own and delete it.
    key->setParentItem(row);
    key->setParent(row);
    // Before completion, so that the key's bindings first see its entry.
    if (!key->setProperty("entry", QVariant::fromValue(entry))) {
        qmlWarning(this) << "the delegate has no property entry";
    }
    delegate_->completeCreate();
    return key;
}

void KeyRows::place_all() {
    if (built_rows_.empty()) {
        return;
    }
    std::vector<Cell> row_cells;
    row_cells.reserve(built_rows_.size());
    for (const Row& row : built_rows_) {
        std::vector<Cell> wishes;
        wishes.reserve(row.keys.size());
        for (const Key& key : row.keys) {
            wishes.push_back(vertical_cell(key.item, key.natural_height, key.minimum_height));
        }
        const Extent e = extent_cross(0, 0, wishes);
        row_cells.push_back(Cell{e.min, e.pref, e.max, e.stretch});
    }
    const float pad = float(padding_);
    const std::vector<Placed> placed =
        solve_main(float(height()), pad, pad, float(row_spacing_), Align::Stretch, row_cells);
    for (std::size_t r = 0; r < built_rows_.size(); ++r) {
        QQuickItem* item = built_rows_[r].item;
        item->setPosition(QPointF(padding_, double(placed[r].pos)));
        // With width 300 and padding 10 a row is 280 wide.
        item->setSize(QSizeF(width() - padding_ - padding_, double(placed[r].size)));
        // Has to follow setSize: the keys are solved from the row item's width and take its
        // height.
        place_keys(built_rows_[r]);
    }
}

void KeyRows::place_keys(const Row& row) {
    std::vector<Cell> cells;
    cells.reserve(row.keys.size());
    for (const Key& key : row.keys) {
        cells.push_back(horizontal_cell(key.item, key.natural_width, key.stretch));
    }
    const std::vector<Placed> placed =
        solve_main(float(row.item->width()), 0, 0, float(key_spacing_), Align::Stretch, cells);
    for (std::size_t k = 0; k < row.keys.size(); ++k) {
        row.keys[k].item->setPosition(QPointF(double(placed[k].pos), 0));
        row.keys[k].item->setSize(QSizeF(double(placed[k].size), row.item->height()));
    }
}

void KeyRows::horizontal_cell_changed() {
    const auto* key = qobject_cast<QQuickItem*>(sender());
    if (!key) {
        return;
    }
    for (const Row& row : built_rows_) {
        if (row.item == key->parentItem()) {
            place_keys(row);
            return;
        }
    }
}

void KeyRows::vertical_cell_changed() {
    // A key's height wish can change its row's share of the height and so move the other rows;
    // placing one row would not do.
    place_all();
}

} // namespace vanter::ui
