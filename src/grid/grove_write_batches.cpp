// GroveClient's immutable writes sent together: small objects in one "upload-many" request,
// immutable directories in one "mkdir-immutable-many" request, when the node offers them.
//
// One request of each kind is on its way at a time; the calls made meanwhile wait and go in the
// next, so the more the node has to do, the more each request carries. A call that finds
// nothing else waiting goes out as the plain request, exactly as without the extension.
#include "grid/grove_client.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string_view>
#include <utility>

namespace cedar::grid {

namespace {

std::string base64(std::string_view data) {
    std::string text(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

// What one call adds to a batch request's body.
std::size_t encoded_size(std::string_view body, bool objects) { return objects ? body.size() / 3 * 4 + 8 : body.size() + 1; }

}  // namespace

asio::awaitable<Capability> GroveClient::create_batched(BatchKind kind, std::string body) {
    async::Completion<Capability> done(ex_);
    auto& batch = write_batch(kind);
    batch.calls.emplace_back(std::move(body), done);
    if (!batch.sending) {
        batch.sending = true;
        tasks_.spawn(send_write_batches(kind));
    }
    co_return co_await done.wait();
}

asio::awaitable<void> GroveClient::send_write_batches(BatchKind kind) {
    auto& batch = write_batch(kind);
    // The calls made on this turn join the first request.
    co_await asio::post(ex_, asio::use_awaitable);
    const bool objects = kind == BatchKind::objects;
    while (!batch.calls.empty()) {
        std::vector<BatchedCall> calls;
        std::size_t bytes = 0;
        while (!batch.calls.empty() && calls.size() < max_calls_per_batch) {
            auto size = encoded_size(batch.calls.front().first, objects);
            if (!calls.empty() && bytes + size > max_batch_bytes) break;
            bytes += size;
            calls.push_back(std::move(batch.calls.front()));
            batch.calls.pop_front();
        }
        co_await send_write_batch(kind, calls);
    }
    batch.sending = false;
}

asio::awaitable<Capability> GroveClient::create_alone(BatchKind kind, std::string body) {
    auto request = kind == BatchKind::objects
                       ? net::ClientRequest{"PUT", uri_path(), {}, std::move(body)}
                       : net::ClientRequest{"POST", uri_path() + "?t=mkdir-immutable", {}, std::move(body)};
    auto answer = co_await send_checked(std::move(request), Success::ok_or_created);
    co_return Capability::from_string(answer);
}

asio::awaitable<void> GroveClient::send_write_batch(BatchKind kind, std::vector<BatchedCall>& calls) {
    const bool objects = kind == BatchKind::objects;
    std::vector<std::exception_ptr> failures(calls.size());
    std::vector<std::optional<Capability>> caps(calls.size());
    bool one_at_a_time = calls.size() == 1;
    try {
        if (!one_at_a_time) {
            // The items are written into the body as they are: base64 needs no escaping, and a
            // directory's children are JSON text already.
            std::string body = objects ? R"({"objects": [)" : R"({"directories": [)";
            for (std::size_t i = 0; i < calls.size(); ++i) {
                if (i > 0) body += ", ";
                if (objects) {
                    body += '"';
                    body += base64(calls[i].first);
                    body += '"';
                } else {
                    body += calls[i].first;
                }
            }
            body += "]}";
            auto target = uri_path() + (objects ? "?t=upload-many" : "?t=mkdir-immutable-many");
            net::ClientRequest request{"POST", std::move(target), {}, std::move(body)};
            auto response = co_await send(std::move(request));
            if (response.status == 400) {
                // One call the node refuses (a directory it cannot take) refuses them all:
                // each goes again alone, to succeed or fail as it would have alone.
                one_at_a_time = true;
            } else if (response.status != 200) {
                auto error = std::make_exception_ptr(GroveAPIError(response.status, std::move(response.body)));
                std::fill(failures.begin(), failures.end(), error);
            } else {
                auto answer = nlohmann::json::parse(response.body);
                const auto& listed = answer.at("caps");
                if (!listed.is_array() || listed.size() != calls.size()) {
                    throw std::invalid_argument("Unexpected answer to a batch of uploads from the node");
                }
                for (std::size_t i = 0; i < calls.size(); ++i) {
                    try {
                        caps[i] = Capability::from_string(listed[i].get<std::string>());
                    } catch (...) {
                        failures[i] = std::current_exception();
                    }
                }
            }
        }
        if (one_at_a_time) {
            for (std::size_t i = 0; i < calls.size(); ++i) {
                try {
                    caps[i] = co_await create_alone(kind, std::move(calls[i].first));
                } catch (...) {
                    failures[i] = std::current_exception();
                }
            }
        }
    } catch (...) {
        std::fill(failures.begin(), failures.end(), std::current_exception());
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        auto& done = calls[i].second;
        if (failures[i]) {
            done.set_exception(failures[i]);
        } else if (caps[i]) {
            done.set_value(std::move(*caps[i]));
        } else {
            done.set_exception(std::make_exception_ptr(std::logic_error("a batched upload without an outcome")));
        }
    }
}

}  // namespace cedar::grid
