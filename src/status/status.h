// What the daemon reports about its own work, and the records those reports carry.
//
// Every part of the daemon that does something a user may want to watch (the folder services,
// the invite manager, the node-connection watcher, the folder operations) reports it through
// `IStatus`. The one implementation, `EventsWebSocketStatusService` (status/status_service.h),
// keeps an in-memory picture of those reports and streams its changes to connected clients.
// Per-folder services get a `FolderStatus`, which is `IStatus` with the folder already named.
//
// Reports never fail and never wait: a report about something the picture does not hold (an
// upload that was never queued, an invite that has already ended) changes nothing. Callers may
// therefore report freely, including more than once. Everything runs on the loop thread.
//
// Nothing reported here may carry a secret: error summaries are shown to users as they are, so
// callers of `error_occurred` keep capability strings out of them. The invite code is the one
// secret that travels, in `invite_code_created`, to the API client that asked for the invite.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace cedar::status {

// The grove node's connection to its storage servers.
struct GroveStatus {
    std::int64_t connected = 0;  // storage servers the node is connected to
    std::int64_t desired = 0;    // servers wanted (the node's "shares.happy")
    bool is_connected = false;   // whether the node's web API answered at all

    bool is_happy() const { return is_connected && connected >= desired; }

    friend bool operator==(const GroveStatus&, const GroveStatus&) = default;
};

// When a folder's last local scan completed: nanoseconds since the Unix epoch, or null when
// none has.
struct ScannerStatus {
    std::optional<std::int64_t> last_completed;

    friend bool operator==(const ScannerStatus&, const ScannerStatus&) = default;
};

// When a folder's last remote poll completed, as `ScannerStatus`.
struct PollerStatus {
    std::optional<std::int64_t> last_completed;

    friend bool operator==(const PollerStatus&, const PollerStatus&) = default;
};

// An error that may be shown to a user. Its text form is the summary.
struct PublicError {
    std::int64_t timestamp = 0;  // nanoseconds since the Unix epoch
    std::string summary;

    const std::string& text() const { return summary; }

    friend bool operator==(const PublicError&, const PublicError&) = default;
};

// What the status picture shows of an invite. The invite layer sits above this one, so its
// reports describe the invite by value; each report refreshes the description held (an
// invite's mode can drop from "read-write" to "read-only" during its exchange).
struct InviteSummary {
    std::string id;                // the invite's uuid
    std::string participant_name;
    std::string participant_mode;  // "read-only" or "read-write"

    friend bool operator==(const InviteSummary&, const InviteSummary&) = default;
};

// The name of a folder, or null for reports about no folder in particular (only errors).
using OptionalFolder = std::optional<std::string>;

// The reporting interface. "relpath" is relative to the folder, with "/" separators.
class IStatus {
public:
    virtual ~IStatus() = default;

    // The node watcher's latest finding; only a change is passed on.
    virtual void grove_status(const GroveStatus& status) = 0;

    virtual void scan_status(const std::string& folder, const ScannerStatus& status) = 0;
    virtual void poll_status(const std::string& folder, const PollerStatus& status) = 0;

    // Uploads live from queued to finished. Queuing a relpath that is queued already keeps the
    // first queued time; starting or finishing one that is not queued changes nothing.
    virtual void upload_queued(const std::string& folder, const std::string& relpath) = 0;
    virtual void upload_started(const std::string& folder, const std::string& relpath) = 0;
    virtual void upload_finished(const std::string& folder, const std::string& relpath) = 0;

    // As the uploads, except that starting a download queues it first when it is not queued.
    virtual void download_queued(const std::string& folder, const std::string& relpath) = 0;
    virtual void download_started(const std::string& folder, const std::string& relpath) = 0;
    virtual void download_finished(const std::string& folder, const std::string& relpath) = 0;

    // `message` is shown to users as it stands: it must not contain a secret. A null folder
    // files the error under no folder.
    virtual void error_occurred(const OptionalFolder& folder, const std::string& message) = 0;

    virtual void folder_added(const std::string& folder) = 0;
    // Forgets everything held about the folder.
    virtual void folder_gone(const std::string& folder) = 0;

    // An invite lives from created to its first final report (succeeded, failed, rejected or
    // cancelled); reports about an invite that is not held change nothing. `welcome` and
    // `versions` are the peer's JSON objects as received; `code` is the invite code.
    virtual void invite_created(const std::string& folder, const InviteSummary& invite) = 0;
    virtual void invite_welcomed(const std::string& folder, const InviteSummary& invite,
                                 const nlohmann::ordered_json& welcome) = 0;
    virtual void invite_code_created(const std::string& folder, const InviteSummary& invite,
                                     const std::string& code) = 0;
    virtual void invite_versions(const std::string& folder, const InviteSummary& invite,
                                 const nlohmann::ordered_json& versions) = 0;
    virtual void invite_succeeded(const std::string& folder, const InviteSummary& invite) = 0;
    virtual void invite_failed(const std::string& folder, const InviteSummary& invite,
                               const std::string& reason) = 0;
    virtual void invite_rejected(const std::string& folder, const InviteSummary& invite,
                                 const std::string& reason) = 0;
    virtual void invite_cancelled(const std::string& folder, const InviteSummary& invite) = 0;
};

// A status service that drops every report: for tools that run engine parts without anyone
// watching, and a base for recorders that keep only some reports.
class DiscardingStatus : public IStatus {
public:
    void grove_status(const GroveStatus&) override {}
    void scan_status(const std::string&, const ScannerStatus&) override {}
    void poll_status(const std::string&, const PollerStatus&) override {}
    void upload_queued(const std::string&, const std::string&) override {}
    void upload_started(const std::string&, const std::string&) override {}
    void upload_finished(const std::string&, const std::string&) override {}
    void download_queued(const std::string&, const std::string&) override {}
    void download_started(const std::string&, const std::string&) override {}
    void download_finished(const std::string&, const std::string&) override {}
    void error_occurred(const OptionalFolder&, const std::string&) override {}
    void folder_added(const std::string&) override {}
    void folder_gone(const std::string&) override {}
    void invite_created(const std::string&, const InviteSummary&) override {}
    void invite_welcomed(const std::string&, const InviteSummary&, const nlohmann::ordered_json&) override {}
    void invite_code_created(const std::string&, const InviteSummary&, const std::string&) override {}
    void invite_versions(const std::string&, const InviteSummary&, const nlohmann::ordered_json&) override {}
    void invite_succeeded(const std::string&, const InviteSummary&) override {}
    void invite_failed(const std::string&, const InviteSummary&, const std::string&) override {}
    void invite_rejected(const std::string&, const InviteSummary&, const std::string&) override {}
    void invite_cancelled(const std::string&, const InviteSummary&) override {}
};

// `IStatus` for one folder: every per-folder operation without its folder argument. A small
// value that refers to the status service, which must outlive it.
class FolderStatus {
public:
    FolderStatus(std::string folder, IStatus& status) : folder_(std::move(folder)), status_(&status) {}

    const std::string& folder() const { return folder_; }
    IStatus& status() const { return *status_; }

    void scan_status(const ScannerStatus& s) const { status_->scan_status(folder_, s); }
    void poll_status(const PollerStatus& s) const { status_->poll_status(folder_, s); }

    void upload_queued(const std::string& relpath) const { status_->upload_queued(folder_, relpath); }
    void upload_started(const std::string& relpath) const { status_->upload_started(folder_, relpath); }
    void upload_finished(const std::string& relpath) const { status_->upload_finished(folder_, relpath); }
    void download_queued(const std::string& relpath) const { status_->download_queued(folder_, relpath); }
    void download_started(const std::string& relpath) const { status_->download_started(folder_, relpath); }
    void download_finished(const std::string& relpath) const { status_->download_finished(folder_, relpath); }

    void error_occurred(const std::string& message) const { status_->error_occurred(folder_, message); }

    void folder_added() const { status_->folder_added(folder_); }
    void folder_gone() const { status_->folder_gone(folder_); }

    void invite_created(const InviteSummary& invite) const { status_->invite_created(folder_, invite); }
    void invite_welcomed(const InviteSummary& invite, const nlohmann::ordered_json& welcome) const {
        status_->invite_welcomed(folder_, invite, welcome);
    }
    void invite_code_created(const InviteSummary& invite, const std::string& code) const {
        status_->invite_code_created(folder_, invite, code);
    }
    void invite_versions(const InviteSummary& invite, const nlohmann::ordered_json& versions) const {
        status_->invite_versions(folder_, invite, versions);
    }
    void invite_succeeded(const InviteSummary& invite) const { status_->invite_succeeded(folder_, invite); }
    void invite_failed(const InviteSummary& invite, const std::string& reason) const {
        status_->invite_failed(folder_, invite, reason);
    }
    // The reason is the error's text.
    void invite_failed(const InviteSummary& invite, const std::exception& reason) const {
        status_->invite_failed(folder_, invite, reason.what());
    }
    void invite_rejected(const InviteSummary& invite, const std::string& reason) const {
        status_->invite_rejected(folder_, invite, reason);
    }
    void invite_rejected(const InviteSummary& invite, const std::exception& reason) const {
        status_->invite_rejected(folder_, invite, reason.what());
    }
    // As above, for a caught failure; its text is what the structured log records as "reason".
    void invite_failed(const InviteSummary& invite, const std::exception_ptr& reason) const;
    void invite_rejected(const InviteSummary& invite, const std::exception_ptr& reason) const;
    void invite_cancelled(const InviteSummary& invite) const { status_->invite_cancelled(folder_, invite); }

private:
    std::string folder_;
    IStatus* status_;
};

// JSON forms, members in this order:
//   GroveStatus:                  "happy", "connected", "desired"
//   ScannerStatus, PollerStatus:  "timestamp": seconds with their fraction, or null when
//                                 `last_completed` is null or zero
//   PublicError:                  "timestamp": whole seconds (rounded down), "summary"
nlohmann::ordered_json to_json(const GroveStatus& status);
nlohmann::ordered_json to_json(const ScannerStatus& status);
nlohmann::ordered_json to_json(const PollerStatus& status);
nlohmann::ordered_json to_json(const PublicError& error);

// Nanoseconds to seconds: the double nearest the exact quotient (so a time recorded from the
// clock reads back with its fraction), and whole seconds rounded toward negative infinity.
double ns_to_seconds_float(std::int64_t ns);
std::int64_t ns_to_whole_seconds(std::int64_t ns);

}  // namespace cedar::status
