// A status service that records the folder reports engine tests look at: transfers as
// "kind relpath", errors as "error: message", and the scan and poll times.
#pragma once

#include "status/status.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cedar::testing {

class RecordingStatus final : public status::IStatus {
public:
    void grove_status(const status::GroveStatus&) override {}
    void scan_status(const std::string&, const status::ScannerStatus& s) override { last_scan = s.last_completed; }
    void poll_status(const std::string&, const status::PollerStatus& s) override { last_poll = s.last_completed; }
    void upload_queued(const std::string&, const std::string& r) override { add("upload_queued " + r); }
    void upload_started(const std::string&, const std::string& r) override { add("upload_started " + r); }
    void upload_finished(const std::string&, const std::string& r) override { add("upload_finished " + r); }
    void download_queued(const std::string&, const std::string& r) override { add("download_queued " + r); }
    void download_started(const std::string&, const std::string& r) override { add("download_started " + r); }
    void download_finished(const std::string&, const std::string& r) override { add("download_finished " + r); }
    void error_occurred(const status::OptionalFolder&, const std::string& m) override { add("error: " + m); }
    void folder_added(const std::string&) override {}
    void folder_gone(const std::string&) override {}
    void invite_created(const std::string&, const status::InviteSummary&) override {}
    void invite_welcomed(const std::string&, const status::InviteSummary&, const nlohmann::ordered_json&) override {}
    void invite_code_created(const std::string&, const status::InviteSummary&, const std::string&) override {}
    void invite_versions(const std::string&, const status::InviteSummary&, const nlohmann::ordered_json&) override {}
    void invite_succeeded(const std::string&, const status::InviteSummary&) override {}
    void invite_failed(const std::string&, const status::InviteSummary&, const std::string&) override {}
    void invite_rejected(const std::string&, const status::InviteSummary&, const std::string&) override {}
    void invite_cancelled(const std::string&, const status::InviteSummary&) override {}

    std::vector<std::string> take() { return std::exchange(events_, {}); }
    const std::vector<std::string>& events() const { return events_; }
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& e : events_) {
            if (e.rfind("error: ", 0) == 0) out.push_back(e.substr(7));
        }
        return out;
    }

    std::optional<std::int64_t> last_scan;
    std::optional<std::int64_t> last_poll;

private:
    void add(std::string e) { events_.push_back(std::move(e)); }
    std::vector<std::string> events_;
};

}  // namespace cedar::testing
