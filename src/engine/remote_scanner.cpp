#include "engine/remote_scanner.h"

#include "async/cancelled.h"
#include "async/free_heap.h"
#include "config/errors.h"
#include "engine/cedar_file.h"
#include "engine/cedar_file_factory.h"
#include "engine/cedarpath.h"
#include "engine/folder_ignores.h"
#include "engine/folder_root.h"
#include "engine/remote_snapshot_cache.h"
#include "fs/path_state.h"
#include "log/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cedar::engine {

namespace {

// Names from other participants are cut in reports: a line, not a page.
constexpr std::size_t shown_name_limit = 200;

std::string shown(std::string_view text) { return displayable_name(text, shown_name_limit); }

// A snapshot that this folder will not take, whatever happens later: its path, or the name it
// is listed under.
class SnapshotRefused : public config::APIError {
public:
    explicit SnapshotRefused(std::string reason) : config::APIError(406, std::move(reason)) {}
};

std::string candidate_key(const std::string& relpath, const grid::Capability& snapshot_cap) {
    return relpath + "\n" + snapshot_cap.danger_real_capability_string();
}

bool will_fail_again(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SnapshotRefused&) {
        return true;
    } catch (...) {
        return is_permanent_read_failure(failure);
    }
}

}  // namespace

RemoteScannerService::RemoteScannerService(async::Executor ex, async::Clock& clock, std::string folder_name,
                                           config::CedarFolderConfig& folder_config, IParticipants& participants,
                                           CedarFileFactory& file_factory, RemoteSnapshotCacheService& cache,
                                           status::IStatus& status_service, std::optional<double> poll_interval,
                                           FolderRootWatch* root, FolderIgnores* ignores)
    : Service(ex, [](std::exception_ptr error) { log::failure(error, {{"action", "downloader:poll-file"}}); },
              "remote-scanner"),
      ex_(ex), clock_(clock), folder_name_(std::move(folder_name)), config_(folder_config), root_(root),
      own_ignores_(ignores != nullptr ? nullptr
                                      : std::make_unique<FolderIgnores>(
                                            folder_config.cedar_path(),
                                            status::FolderStatus(folder_name_, status_service))),
      ignores_(ignores != nullptr ? ignores : own_ignores_.get()), participants_(participants),
      factory_(file_factory), cache_(cache), status_(status_service),
      poller_(std::make_shared<async::PeriodicService>(
          ex, clock, poll_interval, [this] { return poll_job(); },
          [](std::exception_ptr error) { log::failure(error, {{"action", "downloader:poll-collective"}}); })),
      reading_slots_(ex, candidates_read_at_once),
      long_polls_(poll_interval.has_value()) {}

RemoteScannerService::~RemoteScannerService() = default;

std::shared_ptr<RemoteScannerService> RemoteScannerService::from_config(
    async::Executor ex, async::Clock& clock, std::string name, config::CedarFolderConfig& config,
    IParticipants& participants, CedarFileFactory& file_factory, RemoteSnapshotCacheService& cache,
    status::IStatus& status_service, FolderRootWatch* root, FolderIgnores* ignores) {
    const auto interval = static_cast<double>(config.poll_interval());
    return std::make_shared<RemoteScannerService>(ex, clock, std::move(name), config, participants, file_factory,
                                                  cache, status_service, interval, root, ignores);
}

async::Completion<void> RemoteScannerService::poll_once() {
    async::Completion<void> result(ex_);
    if (tasks().closed()) {
        // A stopped service polls no more.
        result.cancel();
        return result;
    }
    const auto number = next_waiter_++;
    waiters_.emplace_back(number, result);
    // The poll that answers this request takes it from the waiters and settles it, perhaps
    // after the call has ended (its downloads are waited for outside it); a call that ends
    // without running the job at all (the poller is being stopped) leaves it to be cancelled
    // here.
    tasks().spawn([](RemoteScannerService* self, async::Completion<void> called, std::uint64_t number,
                     async::Completion<void> result) -> asio::awaitable<void> {
        co_await called.wait();
        auto& waiters = self->waiters_;
        auto found = std::find_if(waiters.begin(), waiters.end(), [&](const auto& w) { return w.first == number; });
        if (found == waiters.end()) co_return;
        waiters.erase(found);
        if (!result.done()) result.cancel();
    }(this, poller_->call_soon(), number, result));
    return result;
}

asio::awaitable<void> RemoteScannerService::on_start() { co_await poller_->start(); }

asio::awaitable<void> RemoteScannerService::on_stop() {
    // The stop has already ended what still waited on the machines (handovers a poll stopped
    // waiting for), which the folder service had let become idle.
    co_await poller_->stop();
    // The long polls ran in the group the stop has already cancelled and joined.
    watches_.clear();
    recheck_.reset();
    settle_waiters(std::make_exception_ptr(async::Cancelled()));
}

void RemoteScannerService::settle_waiters(const std::exception_ptr& failure) {
    auto waiters = std::exchange(waiters_, {});
    settle(waiters, failure);
}

void RemoteScannerService::settle(Waiters& waiters, const std::exception_ptr& failure) {
    for (auto& [number, waiter] : std::exchange(waiters, {})) {
        if (waiter.done()) continue;
        if (failure) {
            waiter.set_exception(failure);
        } else {
            waiter.set_value();
        }
    }
}

asio::awaitable<void> RemoteScannerService::poll_job() {
    // Nothing is downloaded into a folder whose directory is gone or replaced.
    if (root_ != nullptr && !root_->available()) {
        settle_waiters(nullptr);
        co_return;
    }
    std::exception_ptr failure;
    PollOutcome outcome;
    try {
        outcome = co_await poll();
    } catch (...) {
        failure = std::current_exception();
    }
    // A poll that listed a large directory is a burst of its own, whether or not it found
    // work; one that only heard "unchanged" allocated next to nothing, and the walk over the
    // free lists would be most of its cost.
    if (outcome.listed) async::return_free_heap();
    if (failure) {
        if (async::is_cancellation(failure)) {
            settle_waiters(failure);
            std::rethrow_exception(failure);
        }
        // Error texts of the engine carry no capability, so the reason can be shown as it is.
        const auto reason = fmt::format("Poll failed: {}", log::error_text(failure));
        status_.error_occurred(folder_name_, reason);
        settle_waiters(std::make_exception_ptr(config::APIError(500, reason)));
        std::rethrow_exception(failure);
    }
    // The requests made until now are this poll's to answer; those made from now on begin the
    // next poll, which may list while this one's downloads are still being written.
    auto answered = std::exchange(waiters_, {});
    bool waiting = false;
    for (const auto& batch : outcome.batches) waiting = waiting || !batch->settled.done();
    if (!waiting) {
        finish(outcome, std::move(answered));
        co_return;
    }
    if (tasks().closed()) {
        settle(answered, std::make_exception_ptr(async::Cancelled()));
        throw async::Cancelled();
    }
    tasks().spawn([](RemoteScannerService* self, PollOutcome outcome, Waiters answered) -> asio::awaitable<void> {
        std::exception_ptr cancelled;
        try {
            for (const auto& batch : outcome.batches) co_await batch->settled.wait();
        } catch (...) {
            cancelled = std::current_exception();
        }
        if (cancelled) {
            settle(answered, cancelled);
            std::rethrow_exception(cancelled);
        }
        self->finish(outcome, std::move(answered));
    }(this, std::move(outcome), std::move(answered)));
}

void RemoteScannerService::finish(const PollOutcome& outcome, Waiters answered) {
    // When this poll wrote a new ignore file (it came with the files it ignores), what it
    // passed over is decided again by the poll that follows, which reports what stays ignored.
    ignores_->refresh();
    if (ignores_->generation() == outcome.ignore_generation) {
        for (const auto& [participant, explained] : outcome.newly_ignored) report_ignored(participant, explained);
    }
    if (outcome.failure) {
        log::failure(outcome.failure, {{"action", "downloader:poll-collective"}});
        const auto reason = fmt::format("Poll failed: {}", log::error_text(outcome.failure));
        status_.error_occurred(folder_name_, reason);
        settle(answered, std::make_exception_ptr(config::APIError(500, reason)));
        return;
    }
    status_.poll_status(folder_name_, status::PollerStatus{fs::seconds_to_ns(clock_.now())});
    settle(answered, nullptr);
    // An ignore file this poll wrote (or one changed meanwhile) may want what the poll passed
    // over: one more poll, now rather than an interval later.
    if (ignores_->generation() != outcome.ignore_generation) poller_->call_soon();
}

void RemoteScannerService::report_once(const std::string& key, const std::string& message) {
    if (reported_.insert(key).second) {
        status_.error_occurred(folder_name_, message);
    }
}

void RemoteScannerService::report_ignored(const std::string& participant, const std::vector<std::string>& explained) {
    // A few names say what kind of files they are; a build directory's thousand would not.
    constexpr std::size_t shown_paths = 3;
    std::string list;
    for (std::size_t i = 0; i < explained.size() && i < shown_paths; ++i) {
        list += (i == 0 ? "" : "; ") + explained[i];
    }
    if (explained.size() > shown_paths) list += fmt::format("; and {} more", explained.size() - shown_paths);
    const bool one = explained.size() == 1;
    status_.error_occurred(folder_name_,
                           fmt::format("Not taking {} file{} of participant '{}' that {} ignored here: {}",
                                       explained.size(), one ? "" : "s", shown(participant), one ? "is" : "are",
                                       list));
}

void RemoteScannerService::remember_refusal(const std::string& key) {
    if (!refused_.insert(key).second) return;
    refused_order_.push_back(key);
    if (refused_order_.size() > max_remembered_refusals) {
        refused_.erase(refused_order_.front());
        refused_order_.pop_front();
    }
}

asio::awaitable<RemoteScannerService::PollOutcome> RemoteScannerService::poll() {
    log::Action action("downloader:poll-collective", {{"folder", folder_name_}});
    // Rules that changed may want what was passed over: every directory is listed again, and
    // what is still ignored is reported again.
    ignores_->refresh();
    if (ignores_->generation() != ignore_generation_) {
        ignore_generation_ = ignores_->generation();
        seen_.clear();
        ignored_reported_.clear();
    }
    const auto rules = ignores_->rules();
    PollOutcome outcome;
    outcome.ignore_generation = ignore_generation_;
    auto& newly_ignored = outcome.newly_ignored;
    // The earlier hand-overs met in flight, each once.
    std::set<const Batch*> met;
    std::vector<Candidate> candidates;
    std::exception_ptr participant_failure;
    // What we record for every path, read in one query the first time a whole listing needs it;
    // the entries of a listing of changes are looked up together.
    std::optional<std::unordered_map<std::string, std::optional<grid::Capability>>> recorded;
    // What this poll leaves known of each participant whose directory it read (by name).
    std::map<std::string, std::pair<std::string, Seen>> looked;  // name -> (dircap, what is known)
    bool read_any = false;
    Observed observed;
    const auto listed = co_await participants_.list();
    for (const auto& participant : listed) {
        if (!participant->is_self()) {
            observed.emplace(participant->dircap().danger_real_capability_string(),
                             std::make_pair(participant->dircap(), std::nullopt));
        }
    }
    for (const auto& participant : listed) {
        log::Action reading(action, "downloader:poll-participant",
                            {{"participant", participant->name()}, {"is_self", participant->is_self()}});
        if (participant->is_self()) continue;
        const auto dircap = participant->dircap().danger_real_capability_string();
        const auto known = seen_.find(dircap);
        // Named before it is awaited: g++ 12 may destroy a temporary inside a co_await
        // expression twice.
        std::optional<std::string> known_generation;
        if (known != seen_.end()) known_generation = known->second.generation;
        IParticipant::FilesSince since;
        try {
            since = co_await participant->readable_files_since(known_generation);
            observed.at(dircap).second = since.files ? since.generation : known_generation;
        } catch (const async::Cancelled&) {
            throw;
        } catch (...) {
            // One participant's directory that cannot be read must not keep the others' changes
            // from arriving.
            participant_failure = std::current_exception();
            reading.fail(participant_failure);
            continue;
        }
        // The entries to look at: every one of a whole listing; else the changes and those that
        // still asked something of us when last looked at.
        const bool whole = since.files && !since.changes_only;
        std::map<std::string, grid::Capability> entries;
        if (!whole && known != seen_.end()) entries = known->second.pending;
        if (!since.files) {
            reading.add_success_fields({{"unchanged", true}});
        } else {
            read_any = true;
            for (const auto& refused : since.files->refused) {
                log::message("downloader:invalid-entry-name", {{"participant", participant->name()}});
                report_once(participant->name() + "\n" + refused.path(),
                            fmt::format("Ignoring the entry '{}' of participant '{}': it does not name a file",
                                        shown(refused.path()), shown(participant->name())));
            }
            for (auto& [relpath, entry] : since.files->files) {
                entries.insert_or_assign(relpath, std::move(entry.snapshot_cap));
            }
        }
        if (whole && !recorded) {
            recorded.emplace();
            for (auto& [relpath, cap] : config_.get_all_snapshot_paths_and_caps()) {
                recorded->emplace(std::move(relpath), std::move(cap));
            }
        }
        std::unordered_map<std::string, std::optional<grid::Capability>> looked_up;
        if (!whole && !entries.empty()) {
            std::vector<std::string> relpaths;
            relpaths.reserve(entries.size());
            for (const auto& [relpath, cap] : entries) relpaths.push_back(relpath);
            auto found = config_.find_remotesnapshots(relpaths);
            for (std::size_t i = 0; i < relpaths.size(); ++i) looked_up.emplace(std::move(relpaths[i]), std::move(found[i]));
        }
        auto ours = [&](const std::string& relpath) -> std::optional<grid::Capability> {
            const auto& known_here = whole ? *recorded : looked_up;
            auto found = known_here.find(relpath);
            return found == known_here.end() ? std::nullopt : found->second;
        };
        Seen seen;
        // Without a generation from the node the next poll lists everything again anyway.
        if (since.generation) {
            seen.generation = *since.generation;
        } else if (!since.files && known != seen_.end()) {
            seen.generation = known->second.generation;
        }
        std::vector<std::string> ignored_here;
        for (auto& [relpath, cap] : entries) {
            if (ours(relpath) == cap) continue;
            // What another participant published is tracked there: a conflict file it lists
            // is one a resolution kept.
            if (auto decision = rules->decide(relpath, false, Tracked::yes); decision.ignored) {
                if (ignored_reported_.insert(participant->name() + "\n" + relpath).second) {
                    reading.message("downloader:ignored-entry", {{"relpath", relpath}, {"why", explain(decision)}});
                    ignored_here.push_back(fmt::format("'{}' ({})", shown(relpath), explain(decision)));
                }
                continue;
            }
            const auto key = candidate_key(relpath, cap);
            if (refused_.contains(key)) continue;
            // Still being taken in: the next poll must look at it again. Any other candidate is
            // looked at again only if its machine gets work or it fails (below).
            if (auto flying = in_flight_.find(key); flying != in_flight_.end()) {
                seen.pending.emplace(relpath, cap);
                if (met.insert(flying->second.get()).second) outcome.batches.push_back(flying->second);
                continue;
            }
            candidates.push_back({relpath, cap, participant});
        }
        if (!ignored_here.empty()) newly_ignored.emplace_back(participant->name(), std::move(ignored_here));
        if (!seen.generation.empty()) looked.insert_or_assign(participant->name(), std::pair{dircap, std::move(seen)});
        else seen_.erase(dircap);
    }
    keep_watching(observed);

    // Every candidate at once, and all of them to their end: a failure of one fails the poll
    // only once the others are handed over, so that nothing of a failed poll runs on unseen.
    // Shared with the candidates' coroutines, which a stop may leave behind the poll's frame.
    struct Processing {
        explicit Processing(async::Executor ex, std::size_t count)
            : all_processed(ex), remaining(count), asks_again(count, false) {}
        async::Completion<void> all_processed;
        std::size_t remaining;
        std::exception_ptr failure;
        std::vector<Handover> handovers;
        // By candidate: it went to its machine or failed, so the next poll looks at it again.
        std::vector<bool> asks_again;
    };
    // A stopped service's group would refuse the work, and nothing would count it as done.
    if (tasks().closed()) throw async::Cancelled();
    auto processing = std::make_shared<Processing>(ex_, candidates.size());
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        tasks().spawn([](RemoteScannerService* self, Candidate candidate, std::size_t index,
                        std::shared_ptr<Processing> processing) -> asio::awaitable<void> {
            const auto key = candidate_key(candidate.relpath, candidate.snapshot_cap);
            std::exception_ptr error;
            try {
                auto slot = co_await self->reading_slots_.acquire();
                if (auto handover = co_await self->process(std::move(candidate))) {
                    processing->handovers.push_back(std::move(*handover));
                    processing->asks_again[index] = true;
                }
            } catch (...) {
                error = std::current_exception();
                processing->asks_again[index] = true;
            }
            const bool cancelled = error && async::is_cancellation(error);
            if (error && !cancelled) {
                log::failure(error, {{"action", "downloader:poll-file"}});
                if (will_fail_again(error)) self->remember_refusal(key);
                if (!processing->failure) processing->failure = error;
            }
            if (--processing->remaining == 0) processing->all_processed.set_value();
            if (cancelled) std::rethrow_exception(error);
        }(this, candidates[index], index, processing));
    }
    if (!candidates.empty()) co_await processing->all_processed.wait();
    // Next time each directory read is asked only for what changed since this generation, and
    // what still asks something of us is looked at again.
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        auto found = looked.find(candidates[index].participant->name());
        if (processing->asks_again[index] && found != looked.end()) {
            found->second.second.pending.emplace(candidates[index].relpath, candidates[index].snapshot_cap);
        }
    }
    for (auto& [name, state] : looked) {
        seen_.insert_or_assign(state.first, std::move(state.second));
    }
    if (!processing->handovers.empty()) outcome.batches.push_back(track(std::move(processing->handovers)));
    outcome.failure = processing->failure ? processing->failure : participant_failure;
    outcome.listed = read_any;
    co_return outcome;
}

void RemoteScannerService::keep_watching(const Observed& observed) {
    observed_ = observed;
    for (auto it = watches_.begin(); it != watches_.end();) {
        const bool gone = !it->first.empty() && !observed.contains(it->first);
        if (gone) it->second.cancel();
        it = gone || it->second.done() ? watches_.erase(it) : std::next(it);
    }
    if (tasks().closed() || !long_polls_) return;
    if (!participants_.can_wait_for_changes()) {
        // The node's welcome, which names its extensions, may not have been read yet.
        if (!recheck_ || recheck_->done()) {
            recheck_ = tasks().spawn([](RemoteScannerService* self) -> asio::awaitable<void> {
                co_await self->clock_.sleep(long_poll_retry_delay);
                self->keep_watching(self->observed_);
            }(this));
        }
        return;
    }
    if (!watches_.contains("")) {
        watches_.emplace("", tasks().spawn(watch(std::nullopt, std::nullopt)));
    }
    for (const auto& [text, seen] : observed) {
        // A directory that could not be read has no generation yet: its long poll learns one.
        if (!watches_.contains(text)) watches_.emplace(text, tasks().spawn(watch(seen.first, seen.second)));
    }
}

asio::awaitable<void> RemoteScannerService::watch(std::optional<grid::Capability> dircap,
                                                  std::optional<std::string> generation) {
    while (participants_.can_wait_for_changes()) {
        const double began = clock_.now();
        bool retry_later = false;
        try {
            auto waited = co_await participants_.wait_for_change(dircap, generation, long_poll_seconds);
            if (waited.changed) poller_->call_soon();
            // A node that answers at once without a change has no room for us now.
            retry_later = !waited.changed && generation && clock_.now() - began < 1.0;
            generation = std::move(waited.generation);
        } catch (const async::Cancelled&) {
            throw;
        } catch (...) {
            auto error = std::current_exception();
            if (async::is_cancellation(error)) throw;
            log::failure(error, {{"action", "downloader:long-poll"}});
            retry_later = true;
        }
        if (retry_later || !generation) co_await clock_.sleep(long_poll_retry_delay);
    }
}

std::shared_ptr<RemoteScannerService::Batch> RemoteScannerService::track(std::vector<Handover> handovers) {
    if (tasks().closed()) throw async::Cancelled();
    auto batch = std::make_shared<Batch>(ex_);
    batch->remaining = handovers.size();
    for (auto& handover : handovers) {
        in_flight_.insert_or_assign(handover.key, batch);
        // Outlives the wait when the limit ends it: it keeps the key in flight until the
        // machine is idle.
        tasks().spawn([](RemoteScannerService* self, Handover handover,
                         std::shared_ptr<Batch> batch) -> asio::awaitable<void> {
            std::exception_ptr error;
            try {
                co_await handover.done.wait();
            } catch (...) {
                error = std::current_exception();
            }
            if (auto found = self->in_flight_.find(handover.key);
                found != self->in_flight_.end() && found->second == batch) {
                self->in_flight_.erase(found);
            }
            if (--batch->remaining == 0) {
                if (batch->limit) batch->limit->cancel();
                if (!batch->settled.done()) batch->settled.set_value();
            }
            if (error) std::rethrow_exception(error);
        }(this, std::move(handover), batch));
    }
    if (batch->remaining > 0) {
        // Weak: the batch, which holds this task, is kept by the trackers until the last ends.
        batch->limit = tasks().spawn([](async::Clock& clock, std::weak_ptr<Batch> weak) -> asio::awaitable<void> {
            co_await clock.sleep(handover_wait_limit);
            auto batch = weak.lock();
            if (!batch || batch->settled.done()) co_return;
            log::message("downloader:handover-still-working", {{"files", batch->remaining}});
            batch->settled.set_value();
        }(clock_, batch));
    }
    return batch;
}

asio::awaitable<std::optional<RemoteScannerService::Handover>> RemoteScannerService::process(Candidate candidate) {
    log::Action action("downloader:poll-file", {{"relpath", candidate.relpath}});
    auto snapshot = co_await cache_.get_snapshot_from_capability(candidate.snapshot_cap);

    // The relpath comes from the other participant's signed metadata: a name that is not a
    // plain relative path (absolute, "..", empty components) or is nested absurdly deep is
    // refused before any download. It must also be the name the entry is listed under: the
    // machine works on the signed relpath, and what was recorded for it would never match the
    // listed name, so the entry would be taken again at every poll.
    if (auto why = refusal_of_peer_relpath(snapshot.relpath)) {
        throw SnapshotRefused(fmt::format("Refusing a snapshot from participant '{}': its path '{}' {}",
                                          shown(candidate.participant->name()), shown(snapshot.relpath), *why));
    }
    if (snapshot.relpath != candidate.relpath) {
        throw SnapshotRefused(fmt::format("Refusing a snapshot from participant '{}': it is listed as '{}' but is "
                                          "a version of '{}'",
                                          shown(candidate.participant->name()), shown(candidate.relpath),
                                          shown(snapshot.relpath)));
    }

    auto ours = config_.find_remotesnapshot(candidate.relpath);
    if (ours && *ours == candidate.snapshot_cap) {
        throw std::logic_error(fmt::format("Internal inconsistency: the snapshot of '{}' became ours during the poll",
                                           candidate.relpath));
    }

    // Only a history that can be read shows the snapshot to be an old one of ours; a gap in our
    // own history (a parent the node lost) makes it "not an ancestor", and the machine decides.
    // The walk reads what of our history is not known yet (our version itself included) and
    // stops at the snapshot: our version, long out of the few snapshots the cache keeps, is
    // not read again for nothing.
    bool redundant = false;
    if (ours) {
        std::exception_ptr unreadable;
        try {
            redundant = co_await cache_.is_ancestor_of(candidate.snapshot_cap, *ours);
        } catch (...) {
            unreadable = std::current_exception();
        }
        if (unreadable) {
            if (async::is_cancellation(unreadable)) std::rethrow_exception(unreadable);
            action.message("downloader:our-history-unreadable", {{"reason", log::error_text(unreadable)}});
        }
    }

    auto file = factory_.cedar_file_for(config_.cedar_path() / snapshot.relpath);
    if (redundant) {
        action.message("downloader:redundant-update", {{"relpath", candidate.relpath}});
        co_return std::nullopt;
    }
    auto key = candidate_key(candidate.relpath, candidate.snapshot_cap);
    // A machine between two steps of its work (checking for more work after an upload, say)
    // refuses a remote snapshot; once idle it takes it. Failing the whole poll for that would
    // only put the same snapshot off to the next one.
    constexpr int offers = 3;
    for (int offer = 1;; ++offer) {
        std::optional<async::Completion<void>> taken;
        try {
            taken = file->found_new_remote(snapshot, candidate.participant);
        } catch (const TransitionRefused&) {
            if (offer == offers) throw;
        }
        if (taken) co_return Handover{std::move(key), std::move(*taken)};
        action.message("downloader:machine-busy", {{"relpath", candidate.relpath}});
        co_await file->when_idle().wait();
    }
}

}  // namespace cedar::engine
