// AncestryIndex: the parent links of the remote snapshots a folder has met, in a few dozen
// bytes per snapshot, for the snapshot cache (engine/remote_snapshot_cache.h).
//
// Ancestry questions need only which snapshot names which as its parent, not the snapshots
// themselves (a few KiB each once parsed). Each snapshot is an entry keyed by the SHA-256 of
// its capability's text (equal texts, equal keys; a collision is as unlikely as one of the
// grid's own hashes) holding the numbers of its parents' entries. An entry is in one of three
// states:
//   named    a parent some read snapshot names, not read itself; the index keeps its
//            capability's text, so that it can be read later, until it is read;
//   partial  read, its own history not (yet) read;
//   whole    read together with its history, or one of ours recorded after an upload.
// Entry numbers stay valid for the index's life, also across additions, so a walk may keep
// them while it waits for a read. Nothing is ever removed: snapshots never change.
//
// Loop thread only (not synchronised); no I/O.
#pragma once

#include "grid/capability.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cedar::engine {

class AncestryIndex {
public:
    using Key = std::array<unsigned char, 32>;
    using Entry = std::uint32_t;
    enum class State : std::uint8_t { named, partial, whole };

    static Key key_of(std::string_view capability_text);
    static Key key_of(const grid::Capability& capability) {
        return key_of(capability.danger_real_capability_string());
    }

    std::optional<Entry> find(const Key& key) const;
    // The entry for `capability_text`, added as `named` when absent.
    Entry intern(std::string_view capability_text);

    const Key& key(Entry entry) const { return entries_[entry].key; }
    State state(Entry entry) const { return entries_[entry].state; }
    bool read(Entry entry) const { return state(entry) != State::named; }
    std::span<const Entry> parents(Entry entry) const;
    // A named entry's capability; throws std::logic_error for a read one.
    grid::Capability capability_of_named(Entry entry) const;

    // Records what reading the snapshot of `entry` showed: its parents' capability texts (each
    // interned), and `state`. An entry that is read already keeps its parents.
    void set_read(Entry entry, const std::vector<std::string>& parent_texts, State state);
    // A partial entry becomes whole.
    void complete(Entry entry);

    // Entries that are read (partial or whole).
    std::size_t read_count() const { return read_count_; }

private:
    struct Record {
        Key key;
        std::uint32_t parents_begin = 0;
        std::uint16_t parents_count = 0;
        State state = State::named;
    };
    static constexpr std::uint32_t empty_slot = 0xffffffffu;

    std::size_t slot_for(const Key& key) const;
    void grow();

    std::vector<Record> entries_;
    // Parent entry numbers of every read entry, each entry's in one run.
    std::vector<Entry> parents_;
    // Open addressing over `entries_`: keys are uniformly distributed hashes already.
    std::vector<std::uint32_t> slots_;
    std::unordered_map<Entry, std::string> named_texts_;
    std::size_t read_count_ = 0;
};

}  // namespace cedar::engine
