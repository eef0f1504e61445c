// The view of `cedar-folder status`, fed stream messages as the daemon sends them and printed
// at a fixed time, in UTC.
#include "cli/status_view.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace cedar::cli {
namespace {

using nlohmann::json;

constexpr double now = 1'700'000'000.0;  // 2023-11-14 22:13:20 UTC

// Local times are printed in the zone of the TZ variable, which belongs to the whole process. The
// fixture sets it to UTC for each test and puts the former state back afterwards.
class StatusViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied, because the pointer from getenv may become invalid once setenv changes the
        // variable. The optional keeps "not set" apart from "set to an empty value", so that
        // TearDown can restore either.
        saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // An unset variable is unset again rather than set to something. tzset makes the C library
    // take up the change, so later tests in the process see their former zone.
    void TearDown() override {
        if (saved_tz_) {
            ::setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    std::optional<std::string> saved_tz_;
};

json transfer(const std::string& kind, const std::string& relpath, double timestamp, const std::string& folder = "a") {
    // nlohmann::json turns a braced list into an object when each element is a pair that starts
    // with a string, so this is an object with four members, not an array.
    return {{"kind", kind}, {"folder", folder}, {"relpath", relpath}, {"timestamp", timestamp}};
}

// `folder` is JSON rather than a string so that a test can pass null, for an error that belongs to
// no folder.
json error(double timestamp, const std::string& summary, const json& folder = "a") {
    return {{"timestamp", timestamp}, {"summary", summary}, {"folder", folder}, {"kind", "error-occurred"}};
}

json grove(bool happy, int connected, int desired) {
    return {{"happy", happy}, {"connected", connected}, {"desired", desired}, {"kind", "grove-connection-changed"}};
}

// Wraps the events in the envelope that `apply_message` expects; several events in one message are
// applied in their order.
json message(std::vector<json> events) { return {{"events", events}}; }

TEST_F(StatusViewTest, prints_the_whole_view_after_the_messages) {
    struct Case {
        std::string name;
        std::vector<json> messages;
        std::string expected;
    };
    // A start keeps the queue time: dir/y was queued 600 seconds ago (10 minutes) and started 5
    // seconds ago. Errors with the same text merge into one line with the youngest and oldest age:
    // 61, 120 and 300 seconds give "between a minute and 5 minutes". A download that started
    // without being queued, such as q, is still listed, while finishing an unknown upload does no
    // harm. A scan with a null time creates the view of folder b but prints no "Last scan" line.
    const std::vector<Case> cases = {
        {"the full state of a fresh daemon",
         {message({grove(false, 0, 0)})},
         "Grove is UNHAPPY: connected to 0 servers (want 0)\n"},
        {"a full state with one queued and one started upload, a scan and a poll",
         {message({{{"kind", "folder-added"}, {"folder", "a"}},
                   transfer("upload-queued", "x", now - 3),
                   transfer("upload-queued", "dir/y", now - 600),
                   transfer("upload-started", "dir/y", now - 5),
                   {{"timestamp", now + 0.5}, {"folder", "a"}, {"kind", "scan-completed"}},
                   {{"timestamp", now - 7200}, {"folder", "a"}, {"kind", "poll-completed"}},
                   grove(true, 3, 2)})},
         "Folder \"a\":\n"
         "  downloads: 0\n"
         "  uploads: 2\n"
         "    x: queued 3 seconds ago\n"
         "    dir/y: queued 10 minutes ago (started 5 seconds ago)\n"
         "Last scan for uploads at 2023-11-14 22:13:20.500000\n"
         "Last poll for downloads at 2023-11-14 20:13:20\n"
         "Grove is happy: connected to 3 servers (want 2)\n"},
        {"errors grouped by summary in order of first appearance",
         {message({error(now - 300, "Upload failed")}), message({error(now - 7200, "Disk full")}),
          message({error(now - 120, "Upload failed")}), message({error(now - 61, "Upload failed")}),
          message({grove(false, 1, 2)})},
         "Folder \"a\":\n"
         "  downloads: 0\n"
         "  uploads: 0\n"
         "Errors:\n"
         "  Upload failed (3 times between a minute and 5 minutes ago)\n"
         "  Disk full (2 hours ago)\n"
         "Grove is UNHAPPY: connected to 1 servers (want 2)\n"},
        {"a download queued and finished is gone; transfers that remain are listed",
         {message({transfer("download-queued", "gone", now - 1), transfer("download-queued", "p", now - 2),
                   transfer("download-started", "q", now - 1)}),
          message({transfer("download-finished", "gone", now)}), message({transfer("upload-queued", "u", now - 1)}),
          message({transfer("upload-finished", "u", now)}),
          message({transfer("upload-finished", "never-queued", now)}), message({grove(true, 1, 1)})},
         "Folder \"a\":\n"
         "  downloads: 2\n"
         "    p, q\n"
         "  uploads: 0\n"
         "Grove is happy: connected to 1 servers (want 1)\n"},
        {"folders in the order first named; errors of no folder under a label of their own; "
         "folder-added and folder-left make no view",
         {message({{{"kind", "folder-added"}, {"folder", "quiet"}},
                   {{"timestamp", nullptr}, {"folder", "b"}, {"kind", "scan-completed"}},
                   error(now - 90000, "Failed to send status: gone", nullptr),
                   transfer("upload-queued", "x", now - 400000, "a"),
                   {{"kind", "folder-left"}, {"folder", "b"}},
                   {{"kind", "invite-created"}, {"id", "i"}, {"participant-name", "bob"}, {"mode", "read-only"},
                    {"folder", "a"}},
                   grove(false, 0, 1)})},
         "Folder \"b\":\n"
         "  downloads: 0\n"
         "  uploads: 0\n"
         "All folders:\n"
         "  downloads: 0\n"
         "  uploads: 0\n"
         "Errors:\n"
         "  Failed to send status: gone (a day ago)\n"
         "Folder \"a\":\n"
         "  downloads: 0\n"
         "  uploads: 1\n"
         "    x: queued 4 days ago\n"
         "Grove is UNHAPPY: connected to 0 servers (want 1)\n"},
    };
    for (const auto& c : cases) {
        // A fresh view for each row, since messages add to its state. Rows that spread their
        // events over several messages check that this state is carried from one to the next.
        StatusView view;
        for (const auto& m : c.messages) {
            view.apply_message(m);
        }
        // The time is passed in, so the ages depend only on the timestamps in the row and not on
        // when the test runs.
        EXPECT_EQ(view.render(now), c.expected) << c.name;
    }
}

TEST_F(StatusViewTest, a_folder_left_event_changes_nothing) {
    StatusView view;
    view.apply_message(message({transfer("upload-queued", "x", now - 3), grove(true, 1, 1)}));
    auto before = view.render(now);
    view.apply_message(message({{{"kind", "folder-left"}, {"folder", "a"}}}));
    // The queued upload has to stay in the view after its folder is left, so the text before and
    // after is the same.
    EXPECT_EQ(view.render(now), before);
}

TEST_F(StatusViewTest, a_message_without_events_is_refused) {
    StatusView view;
    // The first message has no `events` member at all. The second has an event without the path
    // and time that a queued upload needs, and this is refused too rather than shown with gaps.
    EXPECT_THROW(view.apply_message(json::object()), json::exception);
    EXPECT_THROW(view.apply_message(message({{{"kind", "upload-queued"}, {"folder", "a"}}})), json::exception);
}

TEST(NaturalDuration, names_the_rough_amount_of_time) {
    // Amounts are cut down, not rounded: 59.9 seconds are 59, 150 seconds are 2 minutes and 4.5
    // days are 4 days. One of a unit is written with "a" or "an". The sign is dropped, so a time 5
    // seconds ahead, as from a clock that runs slightly fast, reads as "5 seconds".
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "a moment"},        {0.7, "a moment"},          {1, "a second"},         {59.9, "59 seconds"},
        {60, "a minute"},       {150, "2 minutes"},          {3599, "59 minutes"},    {3600, "an hour"},
        {7300, "2 hours"},      {86400, "a day"},            {4.5 * 86400, "4 days"}, {45 * 86400, "a month"},
        {100 * 86400, "3 months"}, {400 * 86400, "a year"}, {800 * 86400, "2 years"}, {-5, "5 seconds"},
    };
    for (const auto& [seconds, expected] : cases) {
        EXPECT_EQ(natural_duration(seconds), expected) << seconds;
    }
}

// Times and counts come from the daemon as JSON numbers of any size; those no clock or
// counter could hold read as unknown rather than as a wrapped-around number.
TEST_F(StatusViewTest, times_and_counts_beyond_any_clock_read_as_unknown) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        std::string duration;    // natural_duration(seconds)
        std::string local_time;  // local_time_text(seconds)
    };
    // 9.3e18 lies just above 2^63 (about 9.22e18), so it doesn't fit a signed 64-bit count of
    // seconds, and converting it unchecked would be undefined. NaN needs a check of its own kind,
    // because every ordered comparison with it is false. The last three rows are ordinary values:
    // `-now` is a date before 1970, and its duration equals that of `now` because only the size
    // counts.
    const std::vector<Case> cases = {
        {1.7e28, "an unknown time", "an unknown time"},
        {-1e30, "an unknown time", "an unknown time"},
        {nan, "an unknown time", "an unknown time"},
        {infinity, "an unknown time", "an unknown time"},
        {-infinity, "an unknown time", "an unknown time"},
        {9.3e18, "an unknown time", "an unknown time"},
        {now, "53 years", "2023-11-14 22:13:20"},
        {-now, "53 years", "1916-02-18 01:46:40"},
        {90, "a minute", "1970-01-01 00:01:30"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(natural_duration(c.seconds), c.duration) << c.seconds;
        EXPECT_EQ(local_time_text(c.seconds), c.local_time) << c.seconds;
    }

    // The out-of-range times stand in the first entry, so the second also shows that they don't
    // disturb the entries after them.
    json changes = json::array({
        {{"relpath", "far"}, {"modified", -1e30}, {"last-updated", 1.7e28}, {"conflicted", false}},
        {{"relpath", "near"}, {"modified", now - 5}, {"last-updated", now - 60}, {"conflicted", false}},
    });
    EXPECT_EQ(recent_changes_text(changes, now),
              "    far: modified an unknown time ago (updated an unknown time ago)\n"
              "    near: modified 5 seconds ago (updated a minute ago)\n");

    StatusView view;
    // The two counts fail for different reasons: 1e30 is too large for a counter and 2.5 isn't a
    // whole number. Each becomes "?" by itself, while the rest of the line and the queued upload
    // are still shown.
    view.apply_message(message({{{"timestamp", 1.7e28}, {"folder", "a"}, {"kind", "scan-completed"}},
                                transfer("upload-queued", "x", -1e30),
                                {{"happy", true}, {"connected", 1e30}, {"desired", 2.5},
                                 {"kind", "grove-connection-changed"}}}));
    EXPECT_EQ(view.render(now),
              "Folder \"a\":\n"
              "  downloads: 0\n"
              "  uploads: 1\n"
              "    x: queued an unknown time ago\n"
              "Last scan for uploads at an unknown time\n"
              "Grove is happy: connected to ? servers (want ?)\n");
}

TEST_F(StatusViewTest, recent_changes_show_conflicts_and_deletions) {
    EXPECT_EQ(recent_changes_text(json::array(), now), "");
    // A null `modified` marks a deleted file: its entry shows "[deleted]" in place of the
    // modification age but keeps the update age. The conflict mark comes before the ages and
    // doesn't replace them.
    json changes = json::array({
        {{"relpath", "a.txt"}, {"modified", now - 120}, {"last-updated", now - 60}, {"conflicted", false}},
        {{"relpath", "dir/b"}, {"modified", now - 3}, {"last-updated", now - 2}, {"conflicted", true}},
        {{"relpath", "c"}, {"modified", nullptr}, {"last-updated", now - 7200}, {"conflicted", false}},
    });
    EXPECT_EQ(recent_changes_text(changes, now),
              "    a.txt: modified 2 minutes ago (updated a minute ago)\n"
              "    dir/b: [CONFLICT] modified 3 seconds ago (updated 2 seconds ago)\n"
              "    c: [deleted] (updated 2 hours ago)\n");
}

TEST_F(StatusViewTest, local_times_show_microseconds_only_when_there_are_some) {
    EXPECT_EQ(local_time_text(now), "2023-11-14 22:13:20");
    // The fraction is padded to six digits, so a quarter of a second is written as .250000.
    EXPECT_EQ(local_time_text(now + 0.25), "2023-11-14 22:13:20.250000");
    // Doubles of this size are about 0.24 microseconds apart, so the value passed is really some
    // 0.95 microseconds before `now`. It must still print as .999999 of the previous second and
    // not be rounded up to the full one.
    EXPECT_EQ(local_time_text(now - 0.000001), "2023-11-14 22:13:19.999999");
}

}  // namespace
}  // namespace cedar::cli
