// CedarFile: the state machine that serialises everything that happens to one path of a
// folder.
//
// A local change becomes a local snapshot, is uploaded and linked in this device's personal
// directory; another participant's snapshot is downloaded, its ancestry compared with ours,
// the local file checked at the last moment, and the content written into the folder,
// recorded and linked; or, when both sides changed, the other version is placed beside the
// file as a conflict. Changes that arrive while the machine is busy are queued in it and
// handled in order once the current work is done: queued local snapshots first, then queued
// remote ones.
//
// The transitions are the table of engine/cedar_file_table.h. The entry points below give
// their input at once; every input that an output produces is delivered on a later turn of
// the event loop, so that all outputs of one transition have run before the next input
// arrives, and other machines run between the steps of this one. A refused input changes
// nothing (TransitionRefused goes to its giver). On a transition the state changes first and
// the outputs then run in order.
//
// The four grid operations (an upload, the link after it, a download, the link after a download)
// share one retry policy (`retry_until_done`): a cancellation (the factory's `cancel()` at
// stop) ends the operation with the report "Cancelled: {relpath}"; an answer that asking
// again cannot change (the node refusing the request, an invalid snapshot) fails the file
// after one report; any other failure is reported and tried again after the delays of
// RetryDelays, without limit. A link that the node refuses because it lost the uploaded
// snapshot uploads the still-stored snapshot again and links once more. Either end leaves the
// machine `failed`. `failed` is never left while the process runs; later changes of the path
// are accepted and ignored. `conflicted` ignores local changes (the resolution takes the file
// as it is then) and is left by a resolution, here (`resolve_conflict`) or by another
// participant (a snapshot descending from every conflicting version); see cedar_file_table.h.
//
// The code is split by concern: entry points, delivery and the outputs in cedar_file.cpp,
// uploading and linking in cedar_file_upload.cpp, downloading and applying a remote snapshot
// in cedar_file_download.cpp.
//
// Machines are made and owned by their CedarFileFactory, whose task group runs their work.
// Loop thread only.
#pragma once

#include "async/completion.h"
#include "async/semaphore.h"
#include "config/folder_config.h"
#include "engine/cedar_file_table.h"
#include "engine/participants.h"
#include "fs/path_state.h"
#include "snapshot/local_links.h"
#include "snapshot/snapshot.h"

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace cedar::log {
class Action;
}  // namespace cedar::log

namespace cedar::engine {

class CedarFileFactory;

// Which version a resolution keeps (`cedar-folder resolve --keep`).
enum class KeepVersion { mine, theirs, both };

struct Resolution {
    KeepVersion keep = KeepVersion::mine;
    // For `theirs`: the conflicting version that replaces the local file.
    std::optional<snapshot::RemoteSnapshot> theirs;
};

// The machine's current state does not accept the input:
// "Cannot accept {input} for '{relpath}' while {state}".
class TransitionRefused : public std::runtime_error {
public:
    TransitionRefused(const std::string& relpath, FileState state, FileInput input);

    FileState state() const { return state_; }
    FileInput input() const { return input_; }

private:
    FileState state_;
    FileInput input_;
};

class CedarFile : public std::enable_shared_from_this<CedarFile> {
public:
    // Made by the factory. `relpath` is the path's components below the folder joined with "/".
    CedarFile(CedarFileFactory& factory, std::string relpath);
    ~CedarFile();
    CedarFile(const CedarFile&) = delete;
    CedarFile& operator=(const CedarFile&) = delete;

    // The absolute path. Made when asked for: a path object keeps every component apart, several
    // hundred bytes that thousands of machines waiting for their turn would each hold.
    std::filesystem::path path() const;
    const std::string& relpath() const { return relpath_; }
    FileState state() const { return state_; }
    // No work in progress (the working signal is clear).
    bool idle() const { return !working_.has_value(); }
    std::size_t queued_local_updates() const { return local_queue_.size(); }
    std::size_t queued_remote_updates() const { return remote_queue_.size(); }

    // A local change of the path (input `local_update`). Completes with the new local
    // snapshot once it is stored, before any upload; with null at once when `conflicted` or
    // `failed`; fails with the snapshot queue's error, or with TransitionRefused when the
    // current state refuses the change (the scanner offers it again at its next scan).
    async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> create_update();

    // Another participant's snapshot of the path (input `remote_update`). Throws
    // TransitionRefused when refused; otherwise returns `when_idle()`.
    async::Completion<void> found_new_remote(snapshot::RemoteSnapshot snapshot,
                                             std::shared_ptr<IParticipant> participant);

    // The youngest stored local snapshot of the path, offered at start (input
    // `existing_local_snapshot`). Completes when an upload attempt has succeeded or the
    // uploading ended with a cancellation; fails with TransitionRefused unless `up_to_date`.
    async::Completion<void> local_snapshot_exists(std::shared_ptr<snapshot::LocalSnapshot> snapshot);

    // Ends the path's conflict (input `resolve`): for `theirs` the chosen version is written
    // into the folder first; then the file as it is on disk becomes a local snapshot whose
    // parents are our version and every conflicting one, stored together with the end of the
    // conflict, and it is uploaded like any change. For `mine` and `theirs` the conflict files
    // go; for `both` they stay, for the caller to snapshot as ordinary files. Completes with the
    // snapshot once it is stored; fails with TransitionRefused unless `conflicted`, or with the
    // failure of writing or snapshotting (the conflict then stays).
    async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> resolve_conflict(Resolution resolution);

    // Completes at once when idle, otherwise when the current work ends.
    async::Completion<void> when_idle() const;

private:
    friend class CedarFileFactory;

    // An input with the arguments it carries; the outputs take what they need.
    struct Event {
        explicit Event(FileInput input) : input(input) {}

        FileInput input;
        std::shared_ptr<snapshot::LocalSnapshot> local;
        std::optional<snapshot::RemoteSnapshot> remote;
        std::optional<std::filesystem::path> staged_path;
        std::optional<fs::PathState> local_pathstate;
        std::shared_ptr<IParticipant> participant;
        // The completion an output completes for this input's giver (a queued download's).
        std::optional<async::Completion<void>> result;
        // An upload's snapshot with its stored local ancestors as they were linked before the
        // upload, put back before they leave the store (which finds them through the links).
        snapshot::LocalLinks chain;
        std::shared_ptr<const Resolution> resolution;
    };
    // What the outputs of one transition hand back to the input's giver.
    struct Outcome {
        std::optional<async::Completion<std::shared_ptr<snapshot::LocalSnapshot>>> snapshot;
        std::optional<async::Completion<void>> work;
    };
    struct RemoteEntry {
        async::Completion<void> done;
        snapshot::RemoteSnapshot snapshot;
        std::shared_ptr<IParticipant> participant;
    };

    Outcome deliver(const Event& event);
    void inject(Event event);
    void deliver_injected(const Event& event);
    void run_outputs(const FileTransition& row, const Event& event, std::size_t from, Outcome& outcome);

    // Outputs.
    void done_working();
    void create_local_snapshot(Outcome& outcome);
    void queue_local_update(Outcome& outcome);
    // Has the snapshot service make a snapshot of the file, its outcome given to `result`.
    void queue_snapshot(async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> result);
    // Ends the placement of a download: each change seen meanwhile becomes a snapshot only when
    // the file now differs from what is recorded.
    void settle_changes_seen_while_placing();
    void queue_remote_update(const Event& event, Outcome& outcome);
    void check_for_local_work();
    void check_for_remote_work();
    void cancel_queued_work();
    void begin_upload(const Event& event, Outcome& outcome);
    void begin_download(const Event& event, Outcome& outcome);
    void create_resolution_snapshot(const Event& event, Outcome& outcome);

    // Waits for one of the factory's slots for files in flight unless the machine holds one
    // already (it keeps it until idle). A cancelled wait returns the cancellation.
    asio::awaitable<std::exception_ptr> wait_for_slot();
    // Gives `cancel` (after the report "Cancelled: {relpath}") carrying the snapshots.
    void cancelled_waiting(std::exception_ptr error, std::shared_ptr<snapshot::LocalSnapshot> local,
                           const std::optional<snapshot::RemoteSnapshot>& remote);
    asio::awaitable<void> snapshot_when_admitted(async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> result);
    asio::awaitable<void> upload_when_admitted(std::shared_ptr<snapshot::LocalSnapshot> snapshot,
                                               async::Completion<void> done);
    asio::awaitable<void> download_when_admitted(Event event, async::Completion<void> done);

    // The coroutines behind the outputs; each runs in the factory's task group.
    asio::awaitable<void> await_new_snapshot(async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> made,
                                             async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> result);
    asio::awaitable<void> take_local_work();
    asio::awaitable<void> upload_snapshot(std::shared_ptr<snapshot::LocalSnapshot> snapshot,
                                          async::Completion<void> done);
    asio::awaitable<void> update_personal_dmd_upload(Event event);
    asio::awaitable<void> download_snapshot(Event event, async::Completion<void> done);
    asio::awaitable<void> check_ancestor(Event event);
    asio::awaitable<void> check_local_update(Event event);
    asio::awaitable<void> perform_remote_update(Event event);
    asio::awaitable<void> mark_download_conflict(const FileTransition& row, Event event, std::size_t next);
    asio::awaitable<void> make_resolution(Event event, async::Completion<std::shared_ptr<snapshot::LocalSnapshot>> result);
    // Whether `snapshot` descends from every version the conflict rows name (and from ours):
    // taking it ends the conflict. Otherwise, whether it is one of those versions or older.
    enum class Lineage { descends, known, diverged };
    asio::awaitable<Lineage> lineage_against_conflicts(const snapshot::RemoteSnapshot& snapshot,
                                                       const std::vector<config::Conflict>& conflicts);

    // Runs `step` in the factory's task group; a failure that the step does not handle
    // itself is reported and ends the machine `failed` (input `error`).
    void spawn_step(asio::awaitable<void> step);
    asio::awaitable<void> guarded(asio::awaitable<void> step);
    void step_failed(std::exception_ptr error);

    // One of the machine's retrying grid operations: the log message of a failed attempt and
    // the error reported for it.
    struct Retrying {
        const char* log_type;
        std::string (*report)(const CedarFile& file, const std::exception_ptr& error);
    };
    static const Retrying uploading, linking_upload, downloading, linking_download;
    // How one attempt ended.
    enum class Attempt { succeeded, cancelled, refused, failed };
    // Runs `operation` once. `refused`: an answer that asking again cannot change (the node
    // refusing the request, except a link of an object it lost; an invalid snapshot).
    static asio::awaitable<std::pair<Attempt, std::exception_ptr>> attempt(asio::awaitable<void> operation);
    // Runs `step` (one whole attempt) until it succeeds, with a fresh delay sequence: each
    // failed attempt is logged, a cancellation (of the attempt or of the wait) reports
    // "Cancelled: {relpath}" and gives `cancel` carrying `event`'s snapshots, any other failure
    // is reported; a refused attempt then gives `error`, a failed one waits the next delay and
    // tries again. True when the step succeeded; otherwise the input has been given.
    asio::awaitable<bool> retry_until_done(const Retrying& what, const Event& event,
                                           std::function<asio::awaitable<void>()> step);
    void log_failure(const char* type, const std::exception_ptr& error);
    void remove_stash_file(const snapshot::LocalSnapshot& snapshot);
    // Whether `snapshot` is still in the folder's local snapshot store.
    bool still_stored(const snapshot::LocalSnapshot& snapshot) const;

    CedarFileFactory& factory_;
    std::string relpath_;
    std::unique_ptr<log::Action> action_;
    bool log_transitions_ = false;
    FileState state_ = FileState::up_to_date;
    std::optional<async::Completion<void>> working_;
    async::Semaphore::Permit slot_;
    // The snapshot asked for by `create_local_snapshot` while the machine waits for its slot:
    // the queue has not been asked yet, so a change meanwhile is in the snapshot still to
    // come and shares it.
    std::optional<async::Completion<std::shared_ptr<snapshot::LocalSnapshot>>> unstarted_;
    // Lists, not deques: an idle machine's queues are empty, and an empty list allocates
    // nothing where a deque allocates its first block.
    std::list<async::Completion<std::shared_ptr<snapshot::LocalSnapshot>>> local_queue_;
    std::list<RemoteEntry> remote_queue_;
    // While a download is being put in place and recorded, a change that a scan or the watcher
    // reports may be that very download, seen before its state was recorded: such changes wait
    // here until the record is made, then are checked against it.
    bool placing_ = false;
    std::list<async::Completion<std::shared_ptr<snapshot::LocalSnapshot>>> seen_while_placing_;
};

}  // namespace cedar::engine
