// What `cedar-folder status` prints: the recent changes of a folder, and the live view that it
// rebuilds from the daemon's status stream and prints again, whole, after every message.
//
// The view follows the stream's events: per folder (in the order the stream first names it)
// the uploads and downloads in progress, the errors in arrival order, and the last scan and
// poll; for the daemon, the grove node's connection. "folder-added" and "folder-left" change
// nothing, nor do kinds the view does not show (invites); the stream goes on either way.
//
// Times are shown relative to `now` in words ("3 seconds", "an hour"), and scan and poll times
// as local date and time. Numbers the daemon sent that no clock or counter holds (1e30 seconds,
// a count of 2.5) show as unknown. Everything here is pure: the caller supplies the clock's
// reading.
#pragma once

#include "status/ordered_map.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace cedar::cli {

// A rough, natural-language length of time: "a moment", "a second", "12 seconds", "a minute",
// "5 minutes", "an hour", "2 hours", "a day", "4 days", "a month", "3 months", "a year",
// "2 years". Negative lengths (a clock that went back) read as their size. A length that is not
// finite or beyond about 292,000 years reads "an unknown time".
std::string natural_duration(double seconds);

// Seconds since the epoch as local "YYYY-MM-DD HH:MM:SS", followed by "." and six digits of
// microseconds when the fraction is not zero; "an unknown time" for a value that is not finite
// or lies beyond about 292,000 years either side of the epoch.
std::string local_time_text(double seconds);

// The lines, each ending in a line break, for the entries of an answer of the recent-changes
// route: "    {relpath}: [CONFLICT] modified {ago} ago (updated {ago} ago)", with "[deleted]"
// for an entry without a modification time.
std::string recent_changes_text(const nlohmann::json& changes, double now);

class StatusView {
public:
    StatusView() = default;
    StatusView(const StatusView&) = delete;
    StatusView& operator=(const StatusView&) = delete;

    // Applies every event of one stream message ({"events": [...]}), in order. A message
    // without an "events" list, or an event that lacks what its kind needs, throws
    // nlohmann::json's errors.
    void apply_message(const nlohmann::json& message);
    void apply(const nlohmann::json& event);

    // The whole view, one line break after each line.
    std::string render(double now) const;

private:
    struct Transfer {
        std::optional<double> queued_at;
        std::optional<double> started_at;
    };
    struct Error {
        double timestamp;
        std::string summary;
    };
    struct FolderView {
        std::optional<double> last_scan;
        std::optional<double> last_poll;
        status::OrderedMap<std::string, Transfer> uploads;
        status::OrderedMap<std::string, Transfer> downloads;
        std::vector<Error> errors;  // in arrival order
    };
    using FolderKey = std::optional<std::string>;  // null: errors of no folder

    FolderView& folder(const nlohmann::json& event);
    void render_folder(std::string& out, const FolderKey& name, const FolderView& view, double now) const;

    status::OrderedMap<FolderKey, FolderView> folders_;
    bool happy_ = false;
    std::optional<long long> connected_;
    std::optional<long long> desired_;
};

}  // namespace cedar::cli
