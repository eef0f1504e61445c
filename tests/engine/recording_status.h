// A status service that records the folder reports engine tests look at: transfers as
// "kind relpath", errors as "error: message", and the scan and poll times.
#pragma once

#include "status/status.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cedar::testing {

// Turns status callbacks into one ordered list of strings, so that a test can compare transfers
// and errors, and their order, with plain literals. The overrides drop the folder argument, so
// devices that share one recorder mix their events in a single list. take() empties that list,
// while events() and errors() leave it as it is; the two times are kept outside it, so take() does
// not reset them.
class RecordingStatus final : public status::DiscardingStatus {
public:
    void scan_status(const std::string&, const status::ScannerStatus& s) override { last_scan = s.last_completed; }
    void poll_status(const std::string&, const status::PollerStatus& s) override { last_poll = s.last_completed; }
    void upload_queued(const std::string&, const std::string& r) override { add("upload_queued " + r); }
    void upload_started(const std::string&, const std::string& r) override { add("upload_started " + r); }
    void upload_finished(const std::string&, const std::string& r) override { add("upload_finished " + r); }
    void download_queued(const std::string&, const std::string& r) override { add("download_queued " + r); }
    void download_started(const std::string&, const std::string& r) override { add("download_started " + r); }
    void download_finished(const std::string&, const std::string& r) override { add("download_finished " + r); }
    void error_occurred(const status::OptionalFolder&, const std::string& m) override { add("error: " + m); }

    std::vector<std::string> take() { return std::exchange(events_, {}); }
    const std::vector<std::string>& events() const { return events_; }
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& e : events_) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The 7 is the length of the prefix: "error: Cancelled: a.txt" gives "Cancelled:
            // a.txt".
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
