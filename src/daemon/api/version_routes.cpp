#include "daemon/api/version_routes.h"

#include "config/errors.h"
#include "daemon/api/web_api.h"
#include "daemon/cedar_folder_service.h"
#include "engine/cedar_folder.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace cedar::daemon {

namespace versions {
namespace {

using Json = nlohmann::ordered_json;
using net::ServerRequest;
using net::ServerResponse;

std::string required_query(const ServerRequest& request, std::string_view key) {
    auto value = request.query(key);
    if (!value) throw config::APIError(400, fmt::format("Missing query parameter: {}", key));
    return std::move(*value);
}

std::size_t count_query(const ServerRequest& request, std::string_view key, std::size_t fallback) {
    auto text = request.query(key);
    if (!text) return fallback;
    std::size_t value = 0;
    auto* end = text->data() + text->size();
    auto [at, error] = std::from_chars(text->data(), end, value);
    if (text->empty() || error != std::errc() || at != end) {
        throw config::APIError(400, fmt::format("{} must be a non-negative integer", key));
    }
    return value;
}

template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

asio::awaitable<ServerResponse> resolve(CedarFolderService& service, ServerRequest& request) {
    auto folder = service.get_folder_service(request.param("folder"));
    auto path = required_query(request, "path");
    auto keep_text = required_query(request, "keep");
    engine::KeepVersion keep;
    if (keep_text == "mine") {
        keep = engine::KeepVersion::mine;
    } else if (keep_text == "theirs") {
        keep = engine::KeepVersion::theirs;
    } else if (keep_text == "both") {
        keep = engine::KeepVersion::both;
    } else {
        throw config::APIError(400, "keep must be one of mine, theirs, both");
    }
    co_await folder->resolve_conflict(std::move(path), keep, request.query("from"));
    co_return json_response(200, Json::object());
}

asio::awaitable<ServerResponse> history(CedarFolderService& service, ServerRequest& request) {
    auto folder = service.get_folder_service(request.param("folder"));
    auto path = required_query(request, "path");
    auto page = co_await folder->history(std::move(path), count_query(request, "limit", engine::history_page_default),
                                         request.query("after"));
    Json versions = Json::array();
    for (const auto& version : page.versions) {
        versions.push_back({{"id", version.id},
                            {"author", or_null(version.author)},
                            {"modified", or_null(version.modified)},
                            {"size", or_null(version.size)},
                            {"deleted", version.deleted},
                            {"current", version.current},
                            {"listed-by", version.listed_by},
                            {"unreadable", or_null(version.unreadable)}});
    }
    co_return json_response(200, Json{{"versions", std::move(versions)}, {"more", page.more}});
}

asio::awaitable<ServerResponse> deleted(CedarFolderService& service, ServerRequest& request) {
    auto folder = service.get_folder_service(request.param("folder"));
    auto files = co_await folder->deleted_files(count_query(request, "limit", engine::history_page_default),
                                                count_query(request, "offset", 0));
    Json answer = Json::array();
    for (const auto& file : files) {
        answer.push_back({{"relpath", file.relpath},
                          {"id", file.id},
                          {"author", or_null(file.author)},
                          {"deleted-at", or_null(file.deleted_at)},
                          {"unreadable", or_null(file.unreadable)}});
    }
    co_return json_response(200, answer);
}

asio::awaitable<ServerResponse> restore(CedarFolderService& service, ServerRequest& request) {
    auto folder = service.get_folder_service(request.param("folder"));
    auto path = required_query(request, "path");
    auto version = required_query(request, "version");
    auto target = co_await folder->restore(std::move(path), std::move(version), request.query("to"));
    co_return json_response(201, Json{{"path", target}});
}

using Route = asio::awaitable<ServerResponse> (*)(CedarFolderService&, ServerRequest&);

net::Handler bind(CedarFolderService& service, Route route) {
    return [&service, route](ServerRequest& request) { return route(service, request); };
}

}  // namespace
}  // namespace versions

void add_version_routes(net::Router& router, CedarFolderService& service) {
    using namespace versions;
    router.add("POST", "/v1/cedar-folder/{folder}/resolve", bind(service, resolve));
    router.add("GET", "/v1/cedar-folder/{folder}/history", bind(service, history));
    router.add("GET", "/v1/cedar-folder/{folder}/deleted", bind(service, deleted));
    router.add("POST", "/v1/cedar-folder/{folder}/restore", bind(service, restore));
}

}  // namespace cedar::daemon
