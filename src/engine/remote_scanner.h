// The remote scanner: finds other participants' changes and hands them to the file state
// machines.
//
// A poll lists the folder's participants, reads every other participant's personal directory
// (compared with what is recorded here in one query) and, for every file whose listed snapshot
// differs from the one recorded here, reads that
// snapshot with its history through the snapshot cache. Unless it is already part of our own
// history, it goes to the path's machine (`found_new_remote`), which downloads it or declares a
// conflict.
//
// How long a poll waits: first until every candidate has been read and either refused or
// handed to its machine; then until the machines it handed work to are idle again, but no
// longer than `handover_wait_limit` seconds after the hand-over. So a requested poll completes
// when its downloads are written, unless one of them cannot proceed (a node that keeps failing
// a download, a file larger than the limit allows to fetch); the poll then ends as a success
// and the machine goes on alone. A handed-over snapshot is not handed over again while its
// machine still works on it: a later poll that meets it waits for the earlier hand-over (within
// that hand-over's limit) instead of queueing it twice, so that its answer, too, means that
// what it found is written.
//
// Only the listing and the hand-over of two polls never overlap: the wait for the downloads
// does not hold back the next poll, so that a change published while downloads are being
// written (the second half of a batch another device is still linking, say) is listed and
// handed over at once rather than after them.
//
// What other participants list is not trusted:
// - an entry name that does not demangle is skipped (logged, and reported once);
// - a participant whose directory cannot be read fails only its own part of the poll (the
//   others are still processed, and the poll then fails so that its time is not recorded as a
//   success);
// - a snapshot is refused before anything is downloaded when its signed relpath is not a plain
//   relative path inside the folder, has more than `max_peer_relpath_depth` components
//   (engine/cedarpath.h), or is not the name it is listed under (the machine would work on
//   another path than the one compared, and the entry would be taken again at every poll);
// - an ancestor of our own version that cannot be read counts as "not an ancestor": the
//   machine then decides, rather than the snapshot being held back for ever.
// A refused candidate, or one whose snapshot or history cannot be read for a reason that will
// not change (is_permanent_read_failure), fails its poll once; the (name, snapshot) pair is
// remembered (the latest `max_remembered_refusals` of them, for the life of the service) and
// skipped at later polls without a request.
//
// A path that the folder's ignore rules ignore (engine/folder_ignores.h, read again at each
// poll when the ignore file changed) is never taken: neither a new version nor a deletion of it
// is written here. Each such (participant, path) is logged and reported in the folder's
// status once, in one message per participant and poll, and is not reported again until the
// rules change; a change of the rules also lists every participant's directory again, so that
// a path that stops being ignored arrives at the next poll (at once, when the poll itself
// brought the new ignore file: its reports are then left to that next poll).
//
// A poll that fails is logged, reported as an error in the folder's status ("Poll failed:
// {reason}"), and fails the `poll_once` requests it answers, once its downloads are waited for;
// only a successful poll records its time. Polls run every `poll_interval` seconds and on
// request (`poll_once`).
//
// A directory read is remembered with the node's generation of it, when the node keeps them,
// and with the entries that still asked something of us (handed to a machine that is still
// working, or failed); every other entry is what we record, an old version of ours, or a
// refusal. Later polls ask the node for what changed since that generation (or whether
// anything did), and look at those changes and the remembered entries only: a poll that finds
// nothing new costs one "unchanged" answer per participant. Our own records changing does not
// make a settled entry ask anything again: a newer version of ours descends from what we
// recorded, and a version of another participant is compared with ours when it arrives.
// When the node offers long polls ("long-poll"), the scanner keeps one open on each other
// participant's directory and on the collective (for participants that join), each starting
// from the generation the last poll saw, and polls at once when one reports a change: another
// device's change then arrives without waiting for the poll interval, which stays as the
// backstop (a folder polled only on request keeps no long polls). Without the extension it
// polls periodically only. A long poll that fails (or that
// the node answers at once, having no room for it) is asked again after
// `long_poll_retry_delay`; a participant that leaves has its long poll cancelled.
// Loop thread only.
#pragma once

#include "async/asio.h"
#include "async/clock.h"
#include "async/completion.h"
#include "async/periodic_service.h"
#include "async/semaphore.h"
#include "async/service.h"
#include "async/task_group.h"
#include "config/folder_config.h"
#include "engine/participants.h"
#include "status/status.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cedar::log {
class Action;
}  // namespace cedar::log

namespace cedar::engine {

class CedarFileFactory;
class FolderIgnores;
class FolderRootWatch;
class RemoteSnapshotCacheService;

class RemoteScannerService : public async::Service {
public:
    // `poll_interval` in seconds; null for polls on request only. Everything given must
    // outlive the service. Without `ignores` the service keeps the folder's rules itself.
    RemoteScannerService(async::Executor ex, async::Clock& clock, std::string folder_name,
                         config::CedarFolderConfig& folder_config, IParticipants& participants,
                         CedarFileFactory& file_factory, RemoteSnapshotCacheService& cache,
                         status::IStatus& status_service, std::optional<double> poll_interval,
                         FolderRootWatch* root = nullptr, FolderIgnores* ignores = nullptr);
    ~RemoteScannerService() override;

    // With the folder's own poll interval.
    static std::shared_ptr<RemoteScannerService> from_config(async::Executor ex, async::Clock& clock,
                                                             std::string name, config::CedarFolderConfig& config,
                                                             IParticipants& participants,
                                                             CedarFileFactory& file_factory,
                                                             RemoteSnapshotCacheService& cache,
                                                             status::IStatus& status_service,
                                                             FolderRootWatch* root = nullptr,
                                                             FolderIgnores* ignores = nullptr);

    // How long a poll waits for the machines it handed work to, in seconds.
    static constexpr double handover_wait_limit = 30.0;
    // How many refused (name, snapshot) pairs are remembered.
    static constexpr std::size_t max_remembered_refusals = 4096;
    // Candidates whose snapshots are read at once: enough to keep the node busy, few enough that
    // a first listing of thousands of new files does not hold thousands of snapshots at once.
    static constexpr std::size_t candidates_read_at_once = 32;
    // How long one long poll waits at the node, in seconds (the node allows at most 60).
    static constexpr int long_poll_seconds = 50;
    // Seconds before a long poll that failed, or came back at once unchanged, is asked again.
    static constexpr double long_poll_retry_delay = 5.0;

    // A poll as soon as possible: completes when the poll listing now ends, or else when the
    // poll this request begins ends, each with the wait for its downloads (above). Fails when
    // that poll failed, with config::APIError 500 "Poll failed: {reason}", or with the
    // cancellation of a stop.
    async::Completion<void> poll_once();

protected:
    asio::awaitable<void> on_start() override;
    asio::awaitable<void> on_stop() override;

private:
    struct Candidate {
        std::string relpath;
        grid::Capability snapshot_cap;
        std::shared_ptr<IParticipant> participant;
    };

    // A candidate handed to its machine: the key it is known by, and the machine's completion.
    struct Handover {
        std::string key;
        async::Completion<void> done;
    };

    // The machines one poll handed work to: settled when all of them are idle again, or when
    // the hand-over's limit has passed.
    struct Batch {
        explicit Batch(async::Executor ex) : settled(ex) {}
        async::Completion<void> settled;
        std::size_t remaining = 0;
        std::optional<async::Task<void>> limit;
    };
    // What a poll leaves to be done once its downloads are waited for.
    struct PollOutcome {
        // It listed a directory (rather than hearing only "unchanged").
        bool listed = true;
        // Its own hand-overs and the earlier ones it met still in flight.
        std::vector<std::shared_ptr<Batch>> batches;
        // Per participant, the ignored paths it lists that this poll is the first to see.
        std::vector<std::pair<std::string, std::vector<std::string>>> newly_ignored;
        // The ignore rules' generation the poll used.
        std::uint64_t ignore_generation = 0;
        // A candidate or a participant that failed: the poll fails, once it has waited.
        std::exception_ptr failure;
    };
    using Waiters = std::vector<std::pair<std::uint64_t, async::Completion<void>>>;

    asio::awaitable<void> poll_job();
    asio::awaitable<PollOutcome> poll();
    // Refuses the candidate (throws) or hands it over; null when it is already in our history.
    asio::awaitable<std::optional<Handover>> process(Candidate candidate);
    // Marks the handed-over candidates in flight until their machines are idle.
    std::shared_ptr<Batch> track(std::vector<Handover> handovers);
    // Reports, records and answers `answered` for a poll whose downloads were waited for.
    void finish(const PollOutcome& outcome, Waiters answered);
    void report_once(const std::string& key, const std::string& message);
    // Reports the paths of `participant` newly found ignored in this poll, in one message.
    void report_ignored(const std::string& participant, const std::vector<std::string>& explained);
    void remember_refusal(const std::string& key);
    static void settle(Waiters& waiters, const std::exception_ptr& failure);
    void settle_waiters(const std::exception_ptr& failure);
    // Directory (capability text) -> the capability and the generation a poll saw.
    using Observed = std::map<std::string, std::pair<grid::Capability, std::optional<std::string>>>;
    // Starts the long polls that are missing and cancels those of participants that left.
    void keep_watching(const Observed& observed);
    // One directory's long polls, one after another (null: the collective).
    asio::awaitable<void> watch(std::optional<grid::Capability> dircap, std::optional<std::string> generation);

    async::Executor ex_;
    async::Clock& clock_;
    std::string folder_name_;
    config::CedarFolderConfig& config_;
    FolderRootWatch* root_;
    std::unique_ptr<FolderIgnores> own_ignores_;
    FolderIgnores* ignores_;
    // The rules' generation the last poll used.
    std::uint64_t ignore_generation_ = 0;
    // "{participant}\n{relpath}" of the ignored entries reported under that generation.
    std::unordered_set<std::string> ignored_reported_;
    IParticipants& participants_;
    CedarFileFactory& factory_;
    RemoteSnapshotCacheService& cache_;
    status::IStatus& status_;
    std::shared_ptr<async::PeriodicService> poller_;
    async::Semaphore reading_slots_;
    // Long polls serve periodic polling: a folder polled only on request has none.
    bool long_polls_;
    std::set<std::string> reported_;
    // Keys ("{relpath}\n{capability}") of refused candidates, oldest first in the deque.
    std::unordered_set<std::string> refused_;
    std::deque<std::string> refused_order_;
    // Keys of candidates whose machines are still working on them, with their hand-over.
    std::unordered_map<std::string, std::shared_ptr<Batch>> in_flight_;
    // What is known of a participant's directory since a poll read it: the node's generation
    // then, and the entries of it that still asked something of us (handed to a machine, in
    // flight, or failed), relpath -> snapshot.
    struct Seen {
        std::string generation;
        std::map<std::string, grid::Capability> pending;
    };
    // By directory (capability text). Kept in memory only: a start lists everything.
    std::unordered_map<std::string, Seen> seen_;
    // Directory (capability text, "" for the collective) -> its long polls.
    std::map<std::string, async::Task<void>> watches_;
    // What the last poll saw, for a later look at whether long polls can begin.
    Observed observed_;
    std::optional<async::Task<void>> recheck_;
    // The poll_once requests the running (or next) poll answers, by request number.
    Waiters waiters_;
    std::uint64_t next_waiter_ = 0;
};

}  // namespace cedar::engine
