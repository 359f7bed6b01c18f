#pragma once

// Rows of a list reconciled by key. Each publish hands the whole list in
// order; a row whose key was there before keeps its widget (so its focus,
// the text being typed in it and its own state survive) and is only updated
// and moved, rows of new keys are made, rows of keys that went are removed.
// The layout is never rebuilt, so the scroll area around it keeps its place.
//
//     rows_.sync(items, [](const Item& item) { return item.id; },
//                [&](const Item& item) { return new ItemRow(item, model_); },
//                [](ItemRow* row, const Item& item) { row->show(item); });
//
// A long list can be made a few rows at a time: pass a budget of new rows
// and sync again in a later turn until `sync` says every item has its row.

#include <QBoxLayout>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <set>
#include <vector>

namespace brevant::views {

template <class Key, class Row = QWidget> class KeyedRows {
public:
    // The rows go into `layout`, starting at position `first` (items before
    // it, such as a heading, are left alone).
    explicit KeyedRows(QBoxLayout* layout, int first = 0) : layout_(layout), first_(first) {}

    //
    // With `budget`, at most that many new rows are made (the budget is
    // counted down); items whose rows would go over it are left out for now,
    // and the rows around them keep their places. Returns whether every item
    // has its row.
    template <class Items, class KeyOf, class Make, class Update>
    bool sync(const Items& items, KeyOf keyOf, Make make, Update update, int* budget = nullptr) {
        std::vector<Key> order;
        std::set<Key> wanted;
        bool complete = true;
        for (const auto& item : items) {
            Key key = keyOf(item);
            if (!wanted.insert(key).second) continue; // a repeated key shows once
            auto found = rows_.find(key);
            bool made = found != rows_.end() && found->second;
            if (!made && budget && *budget <= 0) {
                complete = false;
                continue;
            }
            order.push_back(key);
            if (!made) {
                if (budget) --*budget;
                Row* row = make(item);
                rows_[key] = row;
                update(row, item);
            } else {
                update(static_cast<Row*>(found->second.data()), item);
            }
        }
        for (auto it = rows_.begin(); it != rows_.end();) {
            if (wanted.count(it->first)) {
                ++it;
                continue;
            }
            if (QWidget* gone = it->second) {
                layout_->removeWidget(gone);
                gone->hide();
                gone->deleteLater();
            }
            it = rows_.erase(it);
        }
        // Moves only the rows that are out of place.
        for (std::size_t index = 0; index < order.size(); ++index) {
            QWidget* row = rows_[order[index]];
            int wantedAt = first_ + static_cast<int>(index);
            if (layout_->indexOf(row) == wantedAt) continue;
            if (layout_->indexOf(row) >= 0) layout_->removeWidget(row);
            layout_->insertWidget(wantedAt, row);
            row->show();
        }
        keys_ = std::move(order);
        return complete;
    }

    // The row of a key, or null.
    Row* row(const Key& key) const {
        auto found = rows_.find(key);
        return found == rows_.end() ? nullptr : static_cast<Row*>(found->second.data());
    }
    // The keys shown, in order.
    const std::vector<Key>& keys() const { return keys_; }
    std::size_t size() const { return keys_.size(); }

private:
    QBoxLayout* layout_;
    int first_;
    std::map<Key, QPointer<QWidget>> rows_;
    std::vector<Key> keys_;
};

} // namespace brevant::views
