// EventsWebSocketStatusService: the daemon's picture of its own work, and the stream of its
// changes to every connected status client.
//
// The root service makes one and hands it, as `IStatus`, to everything that reports. The
// picture holds, per folder: the uploads and downloads from queued to finished (in the order
// queued), the 30 newest errors (newest first), when the last scan and poll completed, and the
// invites in progress (in the order created); and, for the whole daemon, the grove node's
// connection. Folders are held in the order in which a report first gave them something to
// hold; errors of no folder are held under a null folder. Nothing is stored on disk.
//
// Each report updates the picture and then sends one event, {"events": [event]}, to every
// connected client; `folder_gone` is the exception, announcing the folder's departure before
// forgetting it. A client that connects gets the whole picture at once, as one message of
// events rebuilt from it (not a history: what happened and was undone is not in it). Events
// raised while no client is connected are sent to nobody; nothing is buffered.
//
// A client that fails to take a message is dropped and the failure becomes an error of no
// folder, "Failed to send status: " and the client's description, which is itself sent to the
// clients that remain. One client's failure never stops delivery to the others.
//
// Runs on the loop thread; nothing is locked. The clock must outlive the service.
#pragma once

#include "async/clock.h"
#include "status/ordered_map.h"
#include "status/status.h"
#include "status/status_client.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cedar::status {

class EventsWebSocketStatusService final : public IStatus {
public:
    // The number of errors kept per folder.
    static constexpr std::size_t max_errors = 30;

    explicit EventsWebSocketStatusService(const async::Clock& clock);
    EventsWebSocketStatusService(const EventsWebSocketStatusService&) = delete;
    EventsWebSocketStatusService& operator=(const EventsWebSocketStatusService&) = delete;

    void grove_status(const GroveStatus& status) override;
    void scan_status(const std::string& folder, const ScannerStatus& status) override;
    void poll_status(const std::string& folder, const PollerStatus& status) override;
    void upload_queued(const std::string& folder, const std::string& relpath) override;
    void upload_started(const std::string& folder, const std::string& relpath) override;
    void upload_finished(const std::string& folder, const std::string& relpath) override;
    void download_queued(const std::string& folder, const std::string& relpath) override;
    void download_started(const std::string& folder, const std::string& relpath) override;
    void download_finished(const std::string& folder, const std::string& relpath) override;
    void error_occurred(const OptionalFolder& folder, const std::string& message) override;
    void folder_added(const std::string& folder) override;
    void folder_gone(const std::string& folder) override;
    void invite_created(const std::string& folder, const InviteSummary& invite) override;
    void invite_welcomed(const std::string& folder, const InviteSummary& invite,
                         const nlohmann::ordered_json& welcome) override;
    void invite_code_created(const std::string& folder, const InviteSummary& invite,
                             const std::string& code) override;
    void invite_versions(const std::string& folder, const InviteSummary& invite,
                         const nlohmann::ordered_json& versions) override;
    void invite_succeeded(const std::string& folder, const InviteSummary& invite) override;
    void invite_failed(const std::string& folder, const InviteSummary& invite, const std::string& reason) override;
    void invite_rejected(const std::string& folder, const InviteSummary& invite,
                         const std::string& reason) override;
    void invite_cancelled(const std::string& folder, const InviteSummary& invite) override;

    // The connection side, called by the transport. `client_connected` adds the client and
    // sends it, alone, the full state; if that send fails the client is dropped as above.
    // `client_disconnected` removes it (nothing happens when it is not held).
    void client_connected(std::shared_ptr<IStatusClient> client);
    void client_disconnected(const IStatusClient* client);

    // For a transport whose sends complete later: a message that `send_text` took could not
    // be delivered. Drops the client and reports the failure as a failed `send_text` does;
    // nothing happens when the client is not held (it was dropped or disconnected already).
    void client_send_failed(const IStatusClient* client, std::string_view description);

    // The events of the full state, in the order a newly connected client receives them.
    nlohmann::ordered_json full_state() const;

    const GroveStatus& current_grove_status() const { return grove_; }
    std::size_t client_count() const { return clients_.size(); }

private:
    struct Transfer {
        double queued_at;
        std::optional<double> started_at;
    };
    struct InviteState {
        InviteSummary invite;
        std::optional<nlohmann::ordered_json> welcome;
        std::optional<std::string> code;
        std::optional<nlohmann::ordered_json> versions;
    };
    struct FolderState {
        OrderedMap<std::string, Transfer> uploads;
        OrderedMap<std::string, Transfer> downloads;
        std::vector<PublicError> errors;  // newest first
        ScannerStatus scanner;
        PollerStatus poller;
        OrderedMap<std::string, InviteState> invites;
    };

    // The folder's state, made empty when the folder has none yet.
    FolderState& folder_state(const OptionalFolder& folder);
    // The folder's state, or null when it has none (for reports that may change nothing).
    FolderState* existing_folder_state(const OptionalFolder& folder);
    // The invite's state after refreshing its description, or null when it is not held.
    InviteState* existing_invite(const std::string& folder, const InviteSummary& invite);
    Transfer& queue_download(const std::string& folder, const std::string& relpath);

    void broadcast(nlohmann::ordered_json event);
    bool holds(const IStatusClient* client) const;
    void drop_failed_client(const IStatusClient* client, std::string_view description);

    const async::Clock& clock_;
    OrderedMap<OptionalFolder, FolderState> folders_;
    GroveStatus grove_;
    std::vector<std::shared_ptr<IStatusClient>> clients_;
};

}  // namespace cedar::status
