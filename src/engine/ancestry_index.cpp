/*
 * Stores a graph of snapshots as numbered records, found by hash through an open-addressing table.
 * Interning a text gives it a number and keeps the text; set_read later swaps that text for a run
 * of parent numbers in one shared array. A record's number is its index in entries_, and the slot
 * table holds only such numbers, so it can be rebuilt from the records.
 */
#include "engine/ancestry_index.h"

#include "grid/hashutil.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace cedar::engine {

AncestryIndex::Key AncestryIndex::key_of(std::string_view capability_text) {
    const auto digest = grid::sha256(capability_text);
    Key key;
    std::memcpy(key.data(), digest.data(), key.size());
    return key;
}

std::size_t AncestryIndex::slot_for(const Key& key) const {
    // The first eight bytes of the key serve as its hash, masked to the table size. That needs a
    // power-of-two size, which grow keeps, and at least one empty slot, or the probe for an absent
    // key would not end.
    std::uint64_t hash;
    std::memcpy(&hash, key.data(), sizeof hash);
    const auto mask = slots_.size() - 1;
    for (auto slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
        if (slots_[slot] == empty_slot || entries_[slots_[slot]].key == key) {
            return slot;
        }
    }
}

std::optional<AncestryIndex::Entry> AncestryIndex::find(const Key& key) const {
    // Before the first intern there are no slots, and slot_for would index into an empty table.
    if (slots_.empty()) return std::nullopt;
    const auto found = slots_[slot_for(key)];
    if (found == empty_slot) return std::nullopt;
    return found;
}

void AncestryIndex::grow() {
    // Kept at most half full, so that a probe ends after a slot or two.
    std::vector<std::uint32_t> old = std::move(slots_);
    // Sizes run 64, 128, 256 and so on. Every entry is placed again because its slot depends on
    // the mask.
    slots_.assign(old.empty() ? 64 : 2 * old.size(), empty_slot);
    for (auto entry : old) {
        if (entry != empty_slot) slots_[slot_for(entries_[entry].key)] = entry;
    }
}

AncestryIndex::Entry AncestryIndex::intern(std::string_view capability_text) {
    const auto key = key_of(capability_text);
    if (auto found = find(key)) return *found;
    // Keeps every entry number below empty_slot, which would otherwise read as a free slot.
    if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
        throw std::length_error("Too many snapshots in the ancestry index");
    }
    // Growth comes before the slot is chosen, as it moves slots. With 64 slots the 33rd entry
    // triggers it: 2 * 33 = 66 is over 64.
    if (2 * (entries_.size() + 1) > slots_.size()) grow();
    const auto entry = static_cast<Entry>(entries_.size());
    entries_.push_back(Record{key});
    slots_[slot_for(key)] = entry;
    named_texts_.emplace(entry, std::string(capability_text));
    return entry;
}

std::span<const AncestryIndex::Entry> AncestryIndex::parents(Entry entry) const {
    const auto& record = entries_[entry];
    // The span points into parents_, so a later set_read that appends parents can invalidate it.
    return std::span<const Entry>(parents_).subspan(record.parents_begin, record.parents_count);
}

grid::Capability AncestryIndex::capability_of_named(Entry entry) const {
    auto found = named_texts_.find(entry);
    if (found == named_texts_.end()) {
        throw std::logic_error("Only a snapshot that was not read keeps its capability in the ancestry index");
    }
    return grid::Capability::from_string(found->second);
}

void AncestryIndex::set_read(Entry entry, const std::vector<std::string>& parent_texts, State state) {
    if (read(entry)) return;
    // Checked before anything changes, since parents_count has only 16 bits.
    if (parent_texts.size() > std::numeric_limits<std::uint16_t>::max()) {
        throw std::invalid_argument("A snapshot names too many parents");
    }
    // Interned first: interning may add entries, which must not move this entry's run.
    std::vector<Entry> parents;
    parents.reserve(parent_texts.size());
    for (const auto& text : parent_texts) {
        parents.push_back(intern(text));
    }
    // The reference is taken after interning, which can reallocate entries_. With 5 numbers
    // already in parents_ and two parents, the run begins at 5 with count 2.
    auto& record = entries_[entry];
    record.parents_begin = static_cast<std::uint32_t>(parents_.size());
    record.parents_count = static_cast<std::uint16_t>(parents.size());
    record.state = state;
    parents_.insert(parents_.end(), parents.begin(), parents.end());
    named_texts_.erase(entry);
    ++read_count_;
}

void AncestryIndex::complete(Entry entry) {
    // A named entry stays named, because its parents are not known yet.
    if (entries_[entry].state == State::partial) entries_[entry].state = State::whole;
}

}  // namespace cedar::engine
