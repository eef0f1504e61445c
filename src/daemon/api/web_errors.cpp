// The API's answer to a failure that left a route (declared in web_api.h).
#include "daemon/api/web_api.h"

#include "async/cancelled.h"
#include "config/errors.h"
#include "grid/grove_client.h"
#include "log/log.h"
#include "wormhole/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace cedar::daemon {

// Named so that, in a unity batch, these helpers never meet another file's of the same name.
namespace web_errors {
namespace {

nlohmann::ordered_json reason(std::string text) { return {{"reason", std::move(text)}}; }

bool is_length_or_type(const std::string& name) {
    auto lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "content-length" || lower == "content-type";
}

}  // namespace
}  // namespace web_errors

net::ServerResponse error_response(const std::exception_ptr& failure, log::PlainLog& log) {
    try {
        std::rethrow_exception(failure);
    } catch (const config::APIError& error) {
        return json_response(static_cast<unsigned>(error.code().value_or(500)), error.to_json());
    } catch (const wormhole::WormholeError& error) {
        auto text = fmt::format("Failed to establish Magic Wormhole: {}", error.what());
        return json_response(502, web_errors::reason(std::move(text)));
    } catch (const net::ClientError& error) {
        // A routing failure (404, 405 with its "Allow") or another fault of the request itself
        // (a body over the limit): its status, in our JSON form, with the router's headers.
        auto response = json_response(error.status, web_errors::reason(error.what()));
        for (const auto& field : error.headers) {
            if (!web_errors::is_length_or_type(field.first)) {
                response.headers.push_back(field);
            }
        }
        return response;
    } catch (const grid::InsufficientStorageServers& error) {
        log::failure(failure, {{"action", "web-api:request"}});
        return json_response(500, web_errors::reason(error.what()));
    } catch (...) {
        if (async::is_cancellation(failure)) {
            return json_response(410, web_errors::reason("cancelled"));
        }
        log::failure(failure, {{"action", "web-api:request"}});
        log.log_failure(log::LogLevel::error, "unexpected error processing request", failure);
        return json_response(500, web_errors::reason("unexpected error processing request"));
    }
}

}  // namespace cedar::daemon
