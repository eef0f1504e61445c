// libFuzzer target for the JSON the daemon's API and the status command read: the request
// bodies of the /v1 and /experimental routes (daemon/api/api_requests.h) and the status stream's
// messages and the recent-changes answer that `cedar-folder status` shows (cli/status_view.h).
//
// Properties:
//   request bodies  either read into a record that holds what the body said, or refused with a
//                   400 APIError (never any other failure), whose reason never shows a
//                   capability the body held; text that is not JSON is refused with a reason
//                   that begins "Could not load JSON: ";
//   status view     a message either applies or throws nlohmann::json's own errors; the view
//                   then renders, whatever the times and counts it was given.
//
// Input: a selector byte (which reader), then the JSON text.
//
// Build and run with fuzz/run.sh api (see there for longer runs).
#include "cli/status_view.h"
#include "config/errors.h"
#include "daemon/api/api_requests.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace cedar;
using Json = nlohmann::ordered_json;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "api fuzz: %s\n", what);
        std::abort();
    }
}

// A text that the body holds as a string value and that is a valid capability: no refusal may
// quote it.
void check_no_capability_quoted(const Json& body, const std::string& reason) {
    if (!body.is_object()) return;
    for (const auto& [key, value] : body.items()) {
        if (!value.is_string()) continue;
        const auto& text = value.get_ref<const std::string&>();
        try {
            grid::Capability::from_string(text);
        } catch (const std::invalid_argument&) {
            continue;
        }
        check(reason.find(text) == std::string::npos, "a refusal quotes a capability of the body");
    }
}

void read_request(std::uint8_t selector, std::string_view text) {
    Json body;
    try {
        body = daemon::parse_json_body(text);
    } catch (const config::APIError& error) {
        check(error.code() == 400, "a body that is not JSON is not refused with 400");
        check(error.reason().starts_with("Could not load JSON: "), "the refusal of a broken body has its prefix");
        return;
    }
    try {
        switch (selector % 6) {
            case 0: {
                auto request = daemon::parse_add_folder_request(body);
                check(body["name"] == request.name && body["author_name"] == request.author_name &&
                          body["local_path"] == request.local_path && body["poll_interval"] == request.poll_interval,
                      "an added folder is not what the body said");
                check(request.scan_interval ? body["scan_interval"] == *request.scan_interval
                                            : body["scan_interval"].is_null(),
                      "a scan interval is not what the body said");
                break;
            }
            case 1: {
                auto request = daemon::parse_leave_folder_request(body);
                check(request.really_delete_write_capability ==
                          body.value("really-delete-write-capability", false),
                      "leaving is not what the body said");
                break;
            }
            case 2: {
                auto request = daemon::parse_add_participant_request(body);
                check(request.personal_dmd.is_readonly_directory(), "a participant's directory is writable");
                check(body["personal_dmd"] == request.personal_dmd.danger_real_capability_string(),
                      "a participant's directory is not what the body said");
                break;
            }
            case 3: {
                auto request = daemon::parse_invite_request(body);
                check(body.size() == 2 && body["participant-name"] == request.participant_name &&
                          body["mode"] == request.mode,
                      "an invite is not what the body said");
                break;
            }
            case 4: {
                auto id = daemon::parse_invite_id_request(body);
                check(body.size() == 1 && body["id"] == id, "an invite id is not what the body said");
                break;
            }
            case 5: {
                auto join = daemon::parse_join_request(body);
                check(join.local_dir.is_absolute(), "a join names a relative directory");
                check(body["invite-code"] == join.code && body["author"] == join.author_name,
                      "a join is not what the body said");
                check(join.scan_interval.has_value() != body["scan-interval"].is_null(),
                      "a join's scan interval is not what the body said");
                break;
            }
        }
    } catch (const config::APIError& error) {
        check(error.code() == 400, "a body is refused with another status than 400");
        check_no_capability_quoted(body, error.reason());
        if (body.is_object() && body.contains("author") && body["author"].is_object()) {
            check_no_capability_quoted(body["author"], error.reason());
        }
    }
}

void read_status(std::uint8_t selector, std::string_view text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return;
    constexpr double now = 1'700'000'000.5;
    try {
        if (selector % 2 == 0) {
            cli::StatusView view;
            try {
                view.apply_message(value);
            } catch (const nlohmann::json::exception&) {
                // A message the view cannot read; what it applied before stays.
            }
            auto shown = view.render(now);
            check(shown.ends_with("\n"), "the view does not end its last line");
        } else {
            cli::recent_changes_text(value, now);
        }
    } catch (const nlohmann::json::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::uint8_t selector = data[0];
    if (selector < 0x80) {
        read_request(selector, text);
    } else {
        read_status(selector, text);
    }
    return 0;
}
