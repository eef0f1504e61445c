// The participants of a folder: who is in it, which files each has published, and this
// device's own personal directory.
//
// On the grid a folder is one collective directory, with an entry per participant (its author
// name -> the read-only capability of its personal directory) and an entry "@metadata", and one
// personal directory per participant, with an entry per file (the relpath mangled with
// path2cedar -> the capability of the file's latest snapshot) and an entry "@metadata".
// Readers skip both "@metadata" entries.
//
// Every operation is a fresh request through the GroveClient, which must outlive these objects
// and orders their writes. The one state kept is the collective's latest listing: `list` asks
// the node whether the collective moved since (when the node keeps generations) and hands out
// the same participants again while it did not. Loop thread only.
//
// Callers: the folder service lists and adds participants; the remote scanner lists them and
// reads the others' files (`readable_files`, so that one bad entry name does not stop a poll);
// the file state machine writes through `writer()`; the HTTP API reports `name` and `dircap`.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/asio.h"
#include "engine/cedarpath.h"
#include "grid/capability.h"
#include "grid/grove_client.h"
#include "snapshot/author.h"

namespace cedar::engine {

// The name of the entry that every folder directory carries and that is not a participant or a
// file.
inline constexpr std::string_view metadata_entry_name = "@metadata";

// A capability of the wrong kind given where the folder's directories are named: a caller's
// mistake (the folder configuration holds capabilities checked when it was made), so a logic
// error rather than a value error that the API would report as bad input.
class CapabilityTypeError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// One file of a participant.
struct SnapshotEntry {
    grid::Capability snapshot_cap;    // the file's latest snapshot
    nlohmann::ordered_json metadata;  // what the node lists for the entry; not interpreted
};

// relpath -> its entry.
using ParticipantFiles = std::map<std::string, SnapshotEntry>;

// A personal directory read without giving up on names that do not demangle: the files whose
// names do, and why each of the others was refused (its name is the error's `path()`).
struct ReadableFiles {
    ParticipantFiles files;
    std::vector<InvalidMangledPath> refused;
};

class IParticipant {
public:
    virtual ~IParticipant() = default;

    // The entry name in the collective: the participant's author name.
    virtual const std::string& name() const = 0;
    // Its personal directory as listed in the collective (read-only for every participant the
    // collective was written for).
    virtual const grid::Capability& dircap() const = 0;
    // This participant is this device.
    virtual bool is_self() const = 0;

    // Every file of the participant. One entry name that does not demangle fails the whole call
    // with InvalidMangledPath (the first such name in listing order).
    virtual asio::awaitable<ParticipantFiles> files() = 0;
    // The same listing, with names that do not demangle set aside instead of failing the call.
    virtual asio::awaitable<ReadableFiles> readable_files() = 0;
    // The same, unless the directory is still at the generation `known` that an earlier call
    // returned: then `files` is null and nothing was listed. With `changes_only`, `files` holds
    // only the entries changed since `known` (a node that keeps track of them). A participant
    // (or node) that knows no generations always lists everything.
    struct FilesSince {
        std::optional<ReadableFiles> files;
        std::optional<std::string> generation;
        bool changes_only = false;
    };
    virtual asio::awaitable<FilesSince> readable_files_since(const std::optional<std::string>& known) {
        (void)known;
        co_return FilesSince{co_await readable_files(), std::nullopt};
    }
};

// This device's own personal directory.
class IWriteableParticipant {
public:
    virtual ~IWriteableParticipant() = default;

    // Links `capability` (a snapshot) under the mangled `relpath`, replacing an existing entry,
    // in one request. Completes when the node has accepted the change; fails with the node's
    // refusal (CannotAddDirectoryEntryError) or the write gate's error.
    virtual asio::awaitable<void> update_snapshot(const std::string& relpath,
                                                  const grid::Capability& capability) = 0;
};

class IParticipants {
public:
    virtual ~IParticipants() = default;

    // The participants in the collective's listing order (by entry name), "@metadata" skipped.
    // `is_self` is true exactly for the entry whose read-only capability is the read-only form
    // of this device's upload capability; never on a read-only member. A listing failure
    // propagates.
    virtual asio::awaitable<std::vector<std::shared_ptr<IParticipant>>> list() = 0;

    // Adds `author` (its name is the entry name) with its personal directory's read-only
    // capability. Value errors (std::invalid_argument), checked in this order, each leaving the
    // collective unchanged:
    //   "New participant Personal DMD must be read-only dircap"   (before any request)
    //   "Already have a participant with Personal DMD '[REDACTED]'"
    //   "Collective DMD is read-only"
    //   "Already have a participant called '{name}'"   (the node refuses: the name exists)
    // Other node failures propagate unchanged.
    virtual asio::awaitable<void> add(const snapshot::RemoteAuthor& author,
                                      const grid::Capability& personal_dmd_cap) = 0;

    // The writable participant for the upload capability, or the unwritable one (every write
    // succeeds at once without touching the grid) on a read-only member.
    virtual IWriteableParticipant& writer() = 0;

    // Long polls at the node ("long-poll"): whether the node offers them now.
    virtual bool can_wait_for_changes() const { return false; }
    // Waits until the directory `dircap` (null: the collective) is no longer at the node's
    // generation `known`, for at most `seconds`. With `known` null it only reads the current
    // generation (`changed` false). Failures of the node propagate.
    struct ChangeWait {
        bool changed = false;
        std::optional<std::string> generation;
    };
    virtual asio::awaitable<ChangeWait> wait_for_change(const std::optional<grid::Capability>& dircap,
                                                        const std::optional<std::string>& known, int seconds) {
        (void)dircap;
        (void)known;
        (void)seconds;
        co_return ChangeWait{};
    }
};

// Builds the participants of one folder. `collective_dircap` must be a read-only or read-write
// directory capability, else CapabilityTypeError "Collective dirnode was [REDACTED], must be a
// directory Capability."; `upload_dircap` must be null or a read-write directory capability,
// else CapabilityTypeError "Upload dirnode was [REDACTED], must be a read-write directory
// Capability.". `grove_client` must outlive the result and everything it hands out.
std::shared_ptr<IParticipants> participants_from_collective(
    const grid::Capability& collective_dircap, const std::optional<grid::Capability>& upload_dircap,
    grid::GroveClient& grove_client);

}  // namespace cedar::engine
