// A map that remembers the order in which its keys were first inserted, with constant-time
// lookup: the status picture lists folders, transfers and invites in the order they appeared,
// and a folder may queue thousands of uploads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

namespace cedar::status {

template <class Key, class Value>
class OrderedMap {
public:
    using Entry = std::pair<const Key, Value>;
    using const_iterator = typename std::list<Entry>::const_iterator;

    OrderedMap() = default;
    // The index points into the list, so a copy must rebuild it.
    OrderedMap(const OrderedMap&) = delete;
    OrderedMap& operator=(const OrderedMap&) = delete;
    OrderedMap(OrderedMap&&) = default;
    OrderedMap& operator=(OrderedMap&&) = default;

    Value* find(const Key& key) {
        auto found = index_.find(key);
        return found == index_.end() ? nullptr : &found->second->second;
    }
    const Value* find(const Key& key) const {
        auto found = index_.find(key);
        return found == index_.end() ? nullptr : &found->second->second;
    }

    // The value under `key`, appended with `make()` when the key is new; `.second` tells
    // whether it was.
    template <class Make>
    std::pair<Value*, bool> find_or_append(const Key& key, Make make) {
        if (auto* value = find(key)) {
            return {value, false};
        }
        entries_.emplace_back(key, make());
        index_.emplace(key, std::prev(entries_.end()));
        return {&entries_.back().second, true};
    }

    // Removes the entry under `key`; false when there was none.
    bool erase(const Key& key) {
        auto found = index_.find(key);
        if (found == index_.end()) {
            return false;
        }
        entries_.erase(found->second);
        index_.erase(found);
        return true;
    }

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    std::list<Entry> entries_;
    std::unordered_map<Key, typename std::list<Entry>::iterator> index_;
};

}  // namespace cedar::status
