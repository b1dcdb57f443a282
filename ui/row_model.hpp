#pragma once
// A read-only list model over a vector of plain rows. Each row type lists
// its roles (name and getter) in a static `roles()` table. The stores replace
// such models as a whole; rows are never edited in place.

#include <utility>
#include <vector>

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QVariant>

namespace vanter::ui {

template <typename Row> class RowModel : public QAbstractListModel {
public:
    explicit RowModel(std::vector<Row> rows, QObject* parent = nullptr)
        : QAbstractListModel(parent)
        , rows_(std::move(rows)) {}

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(rows_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= rows_.size()) {
            return {};
        }
        const auto& table = Row::roles();
        const int i = role - Qt::UserRole;
        if (i < 0 || std::size_t(i) >= table.size()) {
            return {};
        }
        return table[std::size_t(i)].second(rows_[std::size_t(index.row())]);
    }

    QHash<int, QByteArray> roleNames() const override {
        QHash<int, QByteArray> names;
        const auto& table = Row::roles();
        for (std::size_t i = 0; i < table.size(); ++i) {
            names.insert(Qt::UserRole + int(i), QByteArray(table[i].first));
        }
        return names;
    }

    const std::vector<Row>& rows() const { return rows_; }

private:
    std::vector<Row> rows_;
};

} // namespace vanter::ui
