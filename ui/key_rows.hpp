#pragma once
// The on-screen keyboard's rows and keys, built and placed by one item.
//
// It makes the keys from its delegate with the whole table at hand, then
// places them in one pass with the box-layout solver, and again only where a
// key's or its own size changes: repeaters with the layout in bindings would
// lay every row out again as each key and then each row arrived, which cost
// most of the page's creation.
//
// Rows are plain items named "row1", "row2", … in table order, children of
// this item; a row's keys are its children in table order. The column of
// rows: `padding` on every side, `rowSpacing` between rows, the free height
// shared by stretch, each row reporting its keys' vertical cells as across a
// layout (the tallest wish, never below the largest minimum). A row: the
// width inside the padding, its keys `keySpacing` apart, sharing the free
// width by stretch. Each key tells its wishes through four number
// properties: across its row it wants `naturalWidth`, never less, and takes
// its `stretch` of the free width; down the column it wants
// `naturalHeight`, never less than `minimumHeight`, and does not stretch.
// Neither way has a maximum, and a property a key lacks counts as 0. A key
// is placed at y 0 with its row's height.

#include <vector>

#include <QJSValue>
#include <QMetaProperty>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace vanter::ui {

class KeyRows : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    // The table: an array of rows, each an array of entries. Read once, when
    // the item is complete.
    Q_PROPERTY(QJSValue rows READ rows WRITE set_rows NOTIFY rows_changed)
    // Makes one key; its property `entry` is set to the key's entry before
    // its bindings are first evaluated.
    Q_PROPERTY(QQmlComponent* delegate READ delegate WRITE set_delegate NOTIFY delegate_changed)
    Q_PROPERTY(qreal padding READ padding WRITE set_padding NOTIFY layout_changed)
    Q_PROPERTY(qreal rowSpacing READ row_spacing WRITE set_row_spacing NOTIFY layout_changed)
    Q_PROPERTY(qreal keySpacing READ key_spacing WRITE set_key_spacing NOTIFY layout_changed)

public:
    explicit KeyRows(QQuickItem* parent = nullptr);

    QJSValue rows() const { return rows_; }
    void set_rows(const QJSValue& rows);
    QQmlComponent* delegate() const { return delegate_; }
    void set_delegate(QQmlComponent* delegate);
    qreal padding() const { return padding_; }
    void set_padding(qreal padding);
    qreal row_spacing() const { return row_spacing_; }
    void set_row_spacing(qreal spacing);
    qreal key_spacing() const { return key_spacing_; }
    void set_key_spacing(qreal spacing);

signals:
    void rows_changed();
    void delegate_changed();
    void layout_changed();

protected:
    void componentComplete() override;
    void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;

private slots:
    void horizontal_cell_changed();
    void vertical_cell_changed();

private:
    // A key and where its wishes are read.
    struct Key {
        QQuickItem* item;
        QMetaProperty natural_width;
        QMetaProperty stretch;
        QMetaProperty natural_height;
        QMetaProperty minimum_height;
    };
    struct Row {
        QQuickItem* item;
        std::vector<Key> keys;
    };

    // Padding and spacings: a change places everything again.
    void set_layout_number(qreal& field, qreal value);
    void build();
    QQuickItem* make_key(const QJSValue& entry, QQuickItem* row);
    // Places the rows and then every row's keys.
    void place_all();
    void place_keys(const Row& row);

    QJSValue rows_;
    QPointer<QQmlComponent> delegate_;
    qreal padding_ = 0;
    qreal row_spacing_ = 0;
    qreal key_spacing_ = 0;
    bool built_ = false;
    std::vector<Row> built_rows_;
};

} // namespace vanter::ui
