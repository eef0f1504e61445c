/*
 * Answers one GET route with a folder's ignore rules as JSON. For each request the handler finds
 * the folder's service by name, asks it for a report on the optional `path` query, and passes that
 * to `report_json`, which only reads it and keeps no state.
 */
#include "daemon/api/ignore_routes.h"

#include "daemon/api/web_api.h"
#include "daemon/cedar_folder_service.h"
#include "engine/cedar_folder.h"

namespace cedar::daemon {

namespace {

using Json = nlohmann::ordered_json;

// `file` leaves the switch and shares the final return, which also covers a value outside the
// enumerators.
std::string_view source_name(engine::IgnoreRule::Source source) {
    switch (source) {
    case engine::IgnoreRule::Source::engine:
        return "engine";
    case engine::IgnoreRule::Source::builtin:
        return "built-in";
    case engine::IgnoreRule::Source::file:
        break;
    }
    return "file";
}

template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json report_json(const engine::IgnoreReport& report) {
    const auto& rules = report.rules->rules();
    // Starting from an explicit array makes an empty list come out as [] and not null.
    Json errors = Json::array();
    for (const auto& error : report.rules->errors()) {
        errors.push_back({{"line", error.line}, {"text", error.text}, {"reason", error.reason}});
    }
    Json listed = Json::array();
    for (const auto& rule : rules) {
        listed.push_back({{"pattern", rule.pattern},
                          {"source", source_name(rule.source)},
                          {"line", rule.line == 0 ? Json(nullptr) : Json(rule.line)},
                          {"note", rule.note.empty() ? Json(nullptr) : Json(rule.note)}});
    }
    Json answer{{"file",
                 {{"name", engine::ignore_file_name},
                  {"read", report.file_read},
                  {"problem", or_null(report.file_problem)},
                  {"errors", std::move(errors)}}},
                {"rules", std::move(listed)}};
    if (report.decision) {
        // `decision.rule` points into the same vector that was listed above, so subtracting its
        // start gives the index in "rules": a pointer to the third rule yields 2. The listing must
        // therefore keep every rule, in order. `relpath` has to be set whenever `decision` is.
        const auto& decision = *report.decision;
        answer["path"] = {
            {"relpath", *report.relpath},
            {"directory", report.is_dir},
            {"ignored", decision.ignored},
            {"rule", decision.rule ? Json(static_cast<std::size_t>(decision.rule - rules.data())) : Json(nullptr)},
            {"below", or_null(decision.below)},
            {"why", engine::explain(decision)},
        };
    }
    return answer;
}

}  // namespace

void add_ignore_routes(net::Router& router, CedarFolderService& service) {
    router.add("GET", "/v1/cedar-folder/{folder}/ignored",
               [&service](net::ServerRequest& request) -> asio::awaitable<net::ServerResponse> {
                   auto folder = service.get_folder_service(request.param("folder"));
                   co_return json_response(200, report_json(folder->ignore_report(request.query("path"))));
               });
}

}  // namespace cedar::daemon
