/*
 * Turns the daemon's JSON into the text of the status command. Stream messages go through
 * apply_message to apply, which changes the per-folder state in folders_ and the connection
 * fields; render then reads that state without changing it and writes all of it out again. Ages
 * are worked out at render time from the caller's `now`, so the same state reads differently as
 * time passes. recent_changes_text stands apart from that state and formats one answer directly.
 * Both paths share the duration helpers, which check a number's range before converting it to an
 * integer.
 */
#include "cli/status_view.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <unordered_map>
#include <utility>

namespace cedar::cli {

namespace {

using nlohmann::json;

// Shared by natural_duration and local_time_text, so both name an unusable value in the same
// words.
const std::string unknown_time = "an unknown time";

// The longest span, in seconds, that the view treats as a time: whole microseconds of it still
// fit a long long (about 292,000 years). Times come from the daemon as JSON numbers of any size,
// and converting one beyond this to an integer would be undefined.
constexpr double max_seconds = 9.2e12;

// Has to be asked before a value is cast or rounded to an integer. NaN and the infinities fail the
// first test, and fabs applies the limit to negative values as well.
bool is_showable(double seconds) { return std::isfinite(seconds) && std::fabs(seconds) <= max_seconds; }

// `amount` is at most `max_seconds`, so its floor fits.
std::string count_of(double amount, const char* one, const char* unit) {
    // Rounds down, so a unit is named only once it is complete: 119 seconds arrive here as 1.98
    // minutes and give "a minute", while 120 seconds give "2 minutes".
    auto n = static_cast<long long>(std::floor(amount));
    return n == 1 ? std::string(one) : fmt::format("{} {}s", n, unit);
}

// A `then` later than `now` gives a negative difference, which natural_duration reads by its size.
std::string ago(double now, double then) { return natural_duration(now - then); }

// Null becomes an empty optional, for which render_folder leaves the line out. Any other value
// that is not a number makes get throw.
std::optional<double> optional_seconds(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    return value.get<double>();
}

// Shows "?" for a count that is not known, whether none has arrived yet or count_value turned it
// down.
std::string optional_count(const std::optional<long long>& value) {
    return value ? std::to_string(*value) : std::string("?");
}

// A count as the daemon sent it: a whole number that fits, else unknown. nlohmann's own
// conversion of a float out of range would be undefined, so floats are checked first.
std::optional<long long> count_value(const json& value) {
    // nlohmann's is_number_integer is also true for unsigned values, so the second test leaves
    // only signed ones, which always fit. Non-negative integers parsed from text are stored as
    // unsigned and take the next branch.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<long long>();
    }
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        // The comparison is made in unsigned arithmetic, before the cast: 2^63 - 1 passes and 2^63
        // becomes unknown.
        return n <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
                   ? std::optional<long long>(static_cast<long long>(n))
                   : std::nullopt;
    }
    // A float counts only if it is whole: 3.0 gives 3, while 2.5 gives an empty optional.
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 2^63 is exactly representable; every double below it converts.
        if (std::isfinite(d) && d == std::floor(d) && d >= -9.223372036854775808e18 && d < 9.223372036854775808e18) {
            return static_cast<long long>(d);
        }
        return std::nullopt;
    }
    // Not a number at all: the stream broke its own format.
    return value.get<long long>();
}

}  // namespace

// Picks the largest unit that fits at least once. Months are a flat 30 days and years 365, so 364
// days read as "12 months" and 365 days as "a year".
std::string natural_duration(double seconds) {
    constexpr double minute = 60;
    constexpr double hour = 60 * minute;
    constexpr double day = 24 * hour;
    constexpr double month = 30 * day;
    constexpr double year = 365 * day;
    // Comes first because count_of casts to an integer without a check of its own.
    if (!is_showable(seconds)) {
        return unknown_time;
    }
    double s = std::fabs(seconds);
    if (s < 1) {
        return "a moment";
    }
    if (s < minute) {
        return count_of(s, "a second", "second");
    }
    if (s < hour) {
        return count_of(s / minute, "a minute", "minute");
    }
    if (s < day) {
        return count_of(s / hour, "an hour", "hour");
    }
    if (s < month) {
        return count_of(s / day, "a day", "day");
    }
    if (s < year) {
        return count_of(s / month, "a month", "month");
    }
    return count_of(s / year, "a year", "year");
}

std::string local_time_text(double seconds) {
    if (!is_showable(seconds)) {
        return unknown_time;
    }
    // Rounded to the microsecond first, so that 0.9999996 s shows as the next whole second
    // rather than as ".1000000".
    auto micros = static_cast<long long>(std::llround(seconds * 1e6));
    // Integer division truncates toward zero, so a time before the epoch leaves a negative
    // remainder that has to be borrowed from the seconds. For -0.25 s, micros is -250000, giving
    // whole 0 and fraction -250000; the correction turns these into -1 and 750000.
    auto whole = micros / 1'000'000;
    auto fraction = micros % 1'000'000;
    if (fraction < 0) {
        fraction += 1'000'000;
        whole -= 1;
    }
    std::time_t t = static_cast<std::time_t>(whole);
    std::tm local{};
    // localtime_r fills the caller's struct, whereas localtime would return a buffer shared by the
    // whole process.
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // The zero padding keeps the fraction's place value: 5000 microseconds print as ".005000".
    return fraction == 0 ? std::string(text) : fmt::format("{}.{:06}", text, fraction);
}

// An empty list gives an empty string. A missing key or a value of the wrong type throws, and the
// lines built so far are lost with it.
std::string recent_changes_text(const json& changes, double now) {
    std::string out;
    for (const auto& change : changes) {
        const auto& modified = change.at("modified");
        out += fmt::format("    {}: {}{} (updated {} ago)\n", change.at("relpath").get<std::string>(),
                           change.at("conflicted").get<bool>() ? "[CONFLICT] " : "",
                           modified.is_null() ? std::string("[deleted]")
                                              : fmt::format("modified {} ago", ago(now, modified.get<double>())),
                           ago(now, change.at("last-updated").get<double>()));
    }
    return out;
}

// Events take effect one by one, so if one throws, those before it in the message stay applied.
void StatusView::apply_message(const json& message) {
    for (const auto& event : message.at("events")) {
        apply(event);
    }
}

// Finds the view for the event's folder, adding an empty one at first mention. A null name is a
// key of its own, which render_folder heads "All folders:". Nothing removes a view again, so a
// folder stays listed once an event has named it here.
StatusView::FolderView& StatusView::folder(const json& event) {
    const auto& name = event.at("folder");
    FolderKey key = name.is_null() ? FolderKey() : FolderKey(name.get<std::string>());
    return *folders_.find_or_append(key, [] { return FolderView{}; }).first;
}

void StatusView::apply(const json& event) {
    const auto kind = event.at("kind").get<std::string>();
    // Creates the transfer at the first event that names its path. A "started" event without an
    // earlier "queued" one therefore leaves queued_at empty, and render_folder omits that part.
    auto entry = [&](status::OrderedMap<std::string, Transfer>& transfers) -> Transfer& {
        return *transfers.find_or_append(event.at("relpath").get<std::string>(), [] { return Transfer{}; }).first;
    };

    if (kind == "scan-completed") {
        folder(event).last_scan = optional_seconds(event.at("timestamp"));
    } else if (kind == "poll-completed") {
        folder(event).last_poll = optional_seconds(event.at("timestamp"));
    } else if (kind == "grove-connection-changed") {
        desired_ = count_value(event.at("desired"));
        connected_ = count_value(event.at("connected"));
        happy_ = event.at("happy").get<bool>();
    } else if (kind == "error-occurred") {
        // Errors accumulate for the life of the view; no event clears them, and render_folder
        // condenses the repeats.
        folder(event).errors.push_back(
            Error{event.at("timestamp").get<double>(), event.at("summary").get<std::string>()});
    } else if (kind == "upload-queued") {
        entry(folder(event).uploads).queued_at = event.at("timestamp").get<double>();
    } else if (kind == "upload-started") {
        entry(folder(event).uploads).started_at = event.at("timestamp").get<double>();
    } else if (kind == "upload-finished") {
        // Finished transfers are dropped, so the maps hold only what is queued or running.
        folder(event).uploads.erase(event.at("relpath").get<std::string>());
    } else if (kind == "download-queued") {
        entry(folder(event).downloads).queued_at = event.at("timestamp").get<double>();
    } else if (kind == "download-started") {
        entry(folder(event).downloads).started_at = event.at("timestamp").get<double>();
    } else if (kind == "download-finished") {
        folder(event).downloads.erase(event.at("relpath").get<std::string>());
    }
    // "folder-added", "folder-left" and the invite events show nothing here.
}

// Appends one folder's block to `out`. Downloads share a single comma-separated line, while each
// upload gets its own line with its ages.
void StatusView::render_folder(std::string& out, const FolderKey& name, const FolderView& view, double now) const {
    out += name ? fmt::format("Folder \"{}\":\n", *name) : std::string("All folders:\n");

    out += fmt::format("  downloads: {}\n", view.downloads.size());
    if (!view.downloads.empty()) {
        std::string relpaths;
        for (const auto& [relpath, transfer] : view.downloads) {
            relpaths += relpaths.empty() ? relpath : ", " + relpath;
        }
        out += fmt::format("    {}\n", relpaths);
    }

    out += fmt::format("  uploads: {}\n", view.uploads.size());
    for (const auto& [relpath, transfer] : view.uploads) {
        // An upload is always queued before it starts; a stream that said otherwise still
        // shows what it said.
        std::string queued = transfer.queued_at ? fmt::format(" queued {} ago", ago(now, *transfer.queued_at)) : "";
        std::string started = transfer.started_at
                                  ? fmt::format(" (started {} ago)", ago(now, *transfer.started_at))
                                  : std::string();
        out += fmt::format("    {}:{}{}\n", relpath, queued, started);
    }

    if (!view.errors.empty()) {
        out += "Errors:\n";
        // Gathers errors with the same summary while keeping the order in which summaries first
        // appeared, which the unordered map alone would lose. With now = 40 and errors A at 10, B
        // at 20 and A at 30, the output is A "2 times between 10 seconds and 30 seconds ago", then
        // B "20 seconds ago".
        std::vector<std::pair<std::string, std::vector<double>>> groups;
        std::unordered_map<std::string, std::size_t> group_of;
        for (const auto& error : view.errors) {
            // groups.size() is the index the new group gets if the summary is new; for a known
            // summary try_emplace changes nothing and returns the stored index.
            auto [found, added] = group_of.try_emplace(error.summary, groups.size());
            if (added) {
                groups.emplace_back(error.summary, std::vector<double>{});
            }
            groups[found->second].second.push_back(error.timestamp);
        }
        for (const auto& [summary, times] : groups) {
            if (times.size() == 1) {
                out += fmt::format("  {} ({} ago)\n", summary, ago(now, times.front()));
            } else {
                // Times are in arrival order, so the last one is normally the most recent and
                // gives the smaller age, which is printed first.
                out += fmt::format("  {} ({} times between {} and {} ago)\n", summary, times.size(),
                                   ago(now, times.back()), ago(now, times.front()));
            }
        }
    }

    if (view.last_scan) {
        out += fmt::format("Last scan for uploads at {}\n", local_time_text(*view.last_scan));
    }
    if (view.last_poll) {
        out += fmt::format("Last poll for downloads at {}\n", local_time_text(*view.last_poll));
    }
}

std::string StatusView::render(double now) const {
    std::string out;
    for (const auto& [name, view] : folders_) {
        render_folder(out, name, view, now);
    }
    // Until the first connection event this reads "Grove is UNHAPPY: connected to ? servers (want
    // ?)", from the fields' initial values.
    out += fmt::format("Grove is {}: connected to {} servers (want {})\n", happy_ ? "happy" : "UNHAPPY",
                       optional_count(connected_), optional_count(desired_));
    return out;
}

}  // namespace cedar::cli
