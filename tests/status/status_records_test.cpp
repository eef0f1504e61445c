#include "status/status.h"

#include "text/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cedar::status {
namespace {

using json = nlohmann::ordered_json;

// Expected texts are the shortest forms of the correctly rounded quotients. The ones marked
// land one step off when the nanoseconds are converted to double before dividing.
TEST(StatusRecords, nanoseconds_read_back_as_the_nearest_seconds) {
    struct Case {
        std::int64_t ns;
        std::string seconds;
        std::int64_t whole;
    };
    std::vector<Case> cases = {
        {1700000000123456789, "1700000000.1234567", 1700000000},
        {1700000000250000000, "1700000000.25", 1700000000},
        {1702440000999999999, "1702440001.0", 1702440000},
        {1618189305743064004, "1618189305.743064", 1618189305},    // marked
        {1736115422575581347, "1736115422.5755813", 1736115422},  // marked
        {-1700000000123456789, "-1700000000.1234567", -1700000001},
        {9007199254740993, "9007199.254740993", 9007199},
        {123, "1.23e-07", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json(ns_to_seconds_float(c.ns)).dump(), c.seconds) << c.ns;
        EXPECT_EQ(ns_to_whole_seconds(c.ns), c.whole) << c.ns;
    }
}

TEST(StatusRecords, json_forms) {
    EXPECT_EQ(text::json_text_spaced(to_json(GroveStatus{2, 2, true})), R"({"happy": true, "connected": 2, "desired": 2})");
    // Connected to enough servers counts for nothing while the node itself does not answer.
    EXPECT_EQ(text::json_text_spaced(to_json(GroveStatus{2, 2, false})), R"({"happy": false, "connected": 2, "desired": 2})");
    EXPECT_EQ(text::json_text_spaced(to_json(GroveStatus{1, 2, true})), R"({"happy": false, "connected": 1, "desired": 2})");
    EXPECT_EQ(text::json_text_spaced(to_json(ScannerStatus{1700000000500000000})), R"({"timestamp": 1700000000.5})");
    EXPECT_EQ(text::json_text_spaced(to_json(PollerStatus{})), R"({"timestamp": null})");
    EXPECT_EQ(text::json_text_spaced(to_json(PublicError{1700000000999999999, "Disk full"})),
              R"({"timestamp": 1700000000, "summary": "Disk full"})");
}

TEST(StatusRecords, spaced_json_text) {
    json value = json::object();
    value["b"] = json::array({1, 2.0, json::object(), json::array()});
    value["a"] = "caf\u00e9 \U0001F600 \"q\"";
    value["c"] = nullptr;
    EXPECT_EQ(text::json_text_spaced(value),
              R"({"b": [1, 2.0, {}, []], "a": "caf\u00e9 \ud83d\ude00 \"q\"", "c": null})");
}

}  // namespace
}  // namespace cedar::status
