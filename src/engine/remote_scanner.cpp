#include "engine/remote_scanner.h"

#include "config/errors.h"
#include "engine/cedar_file.h"
#include "engine/cedar_file_factory.h"
#include "engine/cedarpath.h"
#include "engine/folder_root.h"
#include "engine/remote_snapshot_cache.h"
#include "fs/beneath.h"
#include "fs/path_state.h"
#include "log/log.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace cedar::engine {

namespace {

// Names from other participants are cut in reports: a line, not a page.
constexpr std::size_t shown_name_limit = 200;

std::string shown(std::string_view text) { return displayable_name(text, shown_name_limit); }

}  // namespace

RemoteScannerService::RemoteScannerService(async::Executor ex, async::Clock& clock, std::string folder_name,
                                           config::CedarFolderConfig& folder_config, IParticipants& participants,
                                           CedarFileFactory& file_factory, RemoteSnapshotCacheService& cache,
                                           status::IStatus& status_service, std::optional<double> poll_interval,
                                           FolderRootWatch* root)
    : ex_(ex), clock_(clock), folder_name_(std::move(folder_name)), config_(folder_config), root_(root),
      participants_(participants), factory_(file_factory), cache_(cache), status_(status_service),
      poller_(std::make_shared<async::PeriodicService>(
          ex, clock, poll_interval, [this] { return poll_job(); },
          [](std::exception_ptr error) { log::failure(error, {{"action", "downloader:poll-collective"}}); })),
      tasks_(ex, [](std::exception_ptr error) { log::failure(error, {{"action", "downloader:poll-file"}}); },
             "remote-scanner") {}

RemoteScannerService::~RemoteScannerService() = default;

std::shared_ptr<RemoteScannerService> RemoteScannerService::from_config(
    async::Executor ex, async::Clock& clock, std::string name, config::CedarFolderConfig& config,
    IParticipants& participants, CedarFileFactory& file_factory, RemoteSnapshotCacheService& cache,
    status::IStatus& status_service, FolderRootWatch* root) {
    const auto interval = static_cast<double>(config.poll_interval());
    return std::make_shared<RemoteScannerService>(ex, clock, std::move(name), config, participants, file_factory,
                                                  cache, status_service, interval, root);
}

async::Completion<void> RemoteScannerService::poll_once() { return poller_->call_soon(); }

asio::awaitable<void> RemoteScannerService::on_start() { co_await poller_->start(); }

asio::awaitable<void> RemoteScannerService::on_stop() {
    co_await poller_->stop();
    // Candidates that a failed poll left running are waiting on their machines, which the
    // folder service has already let become idle; whatever still waits is ended here.
    co_await tasks_.stop();
}

asio::awaitable<void> RemoteScannerService::poll_job() {
    // Nothing is downloaded into a folder whose directory is gone or replaced.
    if (root_ != nullptr && !root_->available()) {
        co_return;
    }
    co_await poll();
    status_.poll_status(folder_name_, status::PollerStatus{fs::seconds_to_ns(clock_.now())});
}

void RemoteScannerService::report_once(const std::string& key, const std::string& message) {
    if (reported_.insert(key).second) {
        status_.error_occurred(folder_name_, message);
    }
}

asio::awaitable<void> RemoteScannerService::poll() {
    log::Action action("downloader:poll-collective", {{"folder", folder_name_}});
    std::vector<Candidate> candidates;
    std::exception_ptr participant_failure;
    for (const auto& participant : co_await participants_.list()) {
        log::Action reading(action, "downloader:poll-participant",
                            {{"participant", participant->name()}, {"is_self", participant->is_self()}});
        if (participant->is_self()) continue;
        std::optional<ReadableFiles> files;
        try {
            files = co_await participant->readable_files();
        } catch (const async::Cancelled&) {
            throw;
        } catch (...) {
            // One participant's directory that cannot be read must not keep the others' changes
            // from arriving.
            participant_failure = std::current_exception();
            reading.fail(participant_failure);
            continue;
        }
        for (const auto& refused : files->refused) {
            log::message("downloader:invalid-entry-name", {{"participant", participant->name()}});
            report_once(participant->name() + "\n" + refused.path(),
                        fmt::format("Ignoring the entry '{}' of participant '{}': it does not name a file",
                                    shown(refused.path()), shown(participant->name())));
        }
        for (auto& [relpath, entry] : files->files) {
            try {
                if (config_.get_remotesnapshot(relpath) == entry.snapshot_cap) continue;
            } catch (const config::NotFound&) {
            }
            candidates.push_back({relpath, entry.snapshot_cap, participant});
        }
    }

    // Every candidate at once; the poll fails as soon as one of them fails (the others go on in
    // the scanner's task group) and otherwise ends when all are done.
    if (!candidates.empty()) {
        async::Completion<void> all_done(ex_);
        auto remaining = std::make_shared<std::size_t>(candidates.size());
        for (auto& candidate : candidates) {
            tasks_.spawn([](RemoteScannerService* self, Candidate candidate, async::Completion<void> all_done,
                            std::shared_ptr<std::size_t> remaining) -> asio::awaitable<void> {
                std::exception_ptr error;
                try {
                    co_await self->process(std::move(candidate));
                } catch (...) {
                    error = std::current_exception();
                }
                if (error) {
                    log::failure(error, {{"action", "downloader:poll-file"}});
                    if (!all_done.done()) all_done.set_exception(error);
                } else if (--*remaining == 0 && !all_done.done()) {
                    all_done.set_value();
                }
            }(this, std::move(candidate), all_done, remaining));
        }
        co_await all_done.wait();
    }
    if (participant_failure) std::rethrow_exception(participant_failure);
}

asio::awaitable<void> RemoteScannerService::process(Candidate candidate) {
    log::Action action("downloader:poll-file", {{"relpath", candidate.relpath}});
    auto snapshot = co_await cache_.get_snapshot_from_capability(candidate.snapshot_cap);

    std::optional<grid::Capability> ours;
    try {
        ours = config_.get_remotesnapshot(candidate.relpath);
    } catch (const config::NotFound&) {
    }
    if (ours && *ours == candidate.snapshot_cap) {
        throw std::logic_error(fmt::format("Internal inconsistency: the snapshot of '{}' became ours during the poll",
                                           candidate.relpath));
    }
    if (ours) {
        co_await cache_.get_snapshot_from_capability(*ours);
    }

    // The relpath comes from the other participant's signed metadata: a name that is not a
    // plain relative path (absolute, "..", empty components) is refused before any download.
    try {
        fs::split_relpath(snapshot.relpath);
    } catch (const fs::UnsafePathError&) {
        throw config::APIError(406, fmt::format("Refusing a snapshot from participant '{}': its path '{}' is not "
                                                "inside the folder",
                                                shown(candidate.participant->name()), shown(snapshot.relpath)));
    }
    auto file = factory_.cedar_file_for(config_.cedar_path() / snapshot.relpath);

    if (ours && co_await cache_.is_ancestor_of(candidate.snapshot_cap, *ours)) {
        action.message("downloader:redundant-update", {{"relpath", candidate.relpath}});
        co_return;
    }
    co_await file->found_new_remote(std::move(snapshot), candidate.participant).wait();
}

}  // namespace cedar::engine
