#include "status/status.h"

#include "log/log.h"

#include <cmath>

namespace cedar::status {

namespace {

using Json = nlohmann::ordered_json;

Json completed_json(const std::optional<std::int64_t>& last_completed) {
    Json json = Json::object();
    // A zero time is no completed run, as null is.
    if (last_completed && *last_completed != 0) {
        json["timestamp"] = ns_to_seconds_float(*last_completed);
    } else {
        json["timestamp"] = nullptr;
    }
    return json;
}

}  // namespace

void FolderStatus::invite_failed(const InviteSummary& invite, const std::exception_ptr& reason) const {
    status_->invite_failed(folder_, invite, log::error_text(reason));
}

void FolderStatus::invite_rejected(const InviteSummary& invite, const std::exception_ptr& reason) const {
    status_->invite_rejected(folder_, invite, log::error_text(reason));
}

Json to_json(const GroveStatus& status) {
    Json json = Json::object();
    json["happy"] = status.is_happy();
    json["connected"] = status.connected;
    json["desired"] = status.desired;
    return json;
}

Json to_json(const ScannerStatus& status) { return completed_json(status.last_completed); }

Json to_json(const PollerStatus& status) { return completed_json(status.last_completed); }

Json to_json(const PublicError& error) {
    Json json = Json::object();
    json["timestamp"] = ns_to_whole_seconds(error.timestamp);
    json["summary"] = error.summary;
    return json;
}

double ns_to_seconds_float(std::int64_t ns) {
    constexpr std::int64_t exact_in_double = std::int64_t{1} << 53;
    if (ns > -exact_in_double && ns < exact_in_double) {
        return static_cast<double>(ns) / 1e9;  // both operands exact: one rounding
    }
    // A time from the clock is about 1.7e18 ns, beyond a double's exact integers, where
    // converting and then dividing would round twice and can land one step off the nearest
    // double. Divide in integers instead, scaled so that the quotient keeps far more bits than
    // a double, with the remainder folded into the lowest bit so that the one rounding to
    // double still sees whether anything was cut off.
    __extension__ using Wide = unsigned __int128;
    bool negative = ns < 0;
    Wide magnitude = negative ? Wide(0) - Wide(ns) : Wide(ns);
    constexpr int shift = 63;  // magnitude <= 2^63, so scaled < 2^127
    Wide scaled = magnitude << shift;
    Wide quotient = scaled / 1000000000u;
    if (scaled % 1000000000u != 0) {
        quotient |= 1;
    }
    double seconds = std::ldexp(static_cast<double>(quotient), -shift);
    return negative ? -seconds : seconds;
}

std::int64_t ns_to_whole_seconds(std::int64_t ns) {
    std::int64_t seconds = ns / 1000000000;
    if (ns % 1000000000 != 0 && ns < 0) {
        --seconds;
    }
    return seconds;
}

}  // namespace cedar::status
