// GroveClient's reads sent together: small immutable files in one "read-many" request, listings
// of immutable directories in one "list-many" request, when the node offers them.
//
// One request of each kind is on its way at a time; the reads asked for meanwhile wait and go
// in the next, so the more reads run side by side, the more each request carries. A read that
// finds nothing else waiting goes out as the plain GET, exactly as without the extension.
//
// The node answers the netstring of a JSON header, {"results": [{"status", "size"} or
// {"status", "reason"}, ...]} in request order, followed by the bodies of the items answered
// 200, concatenated: the bytes travel as they are, with no encoding.
#include "grid/grove_client.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace cedar::grid {

namespace {

// The node would not read the item with others (too large, or the answer full): it goes alone.
constexpr unsigned read_alone_status = 413;

std::invalid_argument unexpected_answer() {
    return std::invalid_argument("Unexpected answer to a batch of reads from the node");
}

// Splits an answer into its header (parsed) and the bodies that follow it.
std::pair<nlohmann::json, std::string_view> split_answer(std::string_view answer) {
    auto colon = answer.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 10) throw unexpected_answer();
    std::size_t length = 0;
    auto [end, error] = std::from_chars(answer.data(), answer.data() + colon, length);
    if (error != std::errc() || end != answer.data() + colon || answer.size() - colon - 1 < length + 1 ||
        answer[colon + 1 + length] != ',') {
        throw unexpected_answer();
    }
    auto header = nlohmann::json::parse(answer.substr(colon + 1, length), nullptr, false);
    if (header.is_discarded()) throw unexpected_answer();
    return {std::move(header), answer.substr(colon + 2 + length)};
}

}  // namespace

bool GroveClient::reads_batched(ReadKind kind, const Capability& cap) const {
    if (kind == ReadKind::files) {
        return (cap.kind() == CapabilityKind::chk || cap.kind() == CapabilityKind::lit) &&
               cap.size() <= max_batched_read && has_extension("read-many");
    }
    return (cap.kind() == CapabilityKind::dir2_lit ||
            (cap.kind() == CapabilityKind::dir2_chk && cap.size() <= max_batched_read)) &&
           has_extension("list-many");
}

asio::awaitable<std::string> GroveClient::read_batched(ReadKind kind, const Capability& cap) {
    async::Completion<std::string> done(ex_);
    auto& batch = read_batch(kind);
    batch.calls.push_back({cap.danger_real_capability_string(), cap.size(), done});
    if (!batch.sending) {
        batch.sending = true;
        tasks_.spawn(send_read_batches(kind));
    }
    co_return co_await done.wait();
}

asio::awaitable<void> GroveClient::send_read_batches(ReadKind kind) {
    auto& batch = read_batch(kind);
    // The reads asked for on this turn join the first request.
    co_await asio::post(ex_, asio::use_awaitable);
    while (!batch.calls.empty()) {
        std::vector<BatchedRead> calls;
        std::uint64_t bytes = 0;
        while (!batch.calls.empty() && calls.size() < max_reads_per_batch) {
            auto size = batch.calls.front().size;
            if (!calls.empty() && bytes + size > max_read_batch_bytes) break;
            bytes += size;
            calls.push_back(std::move(batch.calls.front()));
            batch.calls.pop_front();
        }
        co_await send_read_batch(kind, calls);
    }
    batch.sending = false;
}

asio::awaitable<std::string> GroveClient::read_alone(ReadKind kind, const std::string& cap_text) {
    auto target = kind == ReadKind::files ? uri_path() + "?uri=" + net::percent_encode(cap_text)
                                          : uri_path() + "/" + net::percent_encode(cap_text) + "?t=json";
    net::ClientRequest request{"GET", std::move(target), {}, {}};
    co_return co_await send_checked(std::move(request), Success::ok);
}

asio::awaitable<void> GroveClient::read_one_alone(ReadKind kind, BatchedRead call) {
    std::exception_ptr failure;
    try {
        auto body = co_await read_alone(kind, call.cap);
        call.done.set_value(std::move(body));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) call.done.set_exception(failure);
}

asio::awaitable<void> GroveClient::send_read_batch(ReadKind kind, std::vector<BatchedRead>& calls) {
    if (calls.size() == 1) {
        // Awaited here, as a batch would be: the reads asked for meanwhile gather for the next.
        co_await read_one_alone(kind, std::move(calls.front()));
        co_return;
    }
    std::vector<std::exception_ptr> failures(calls.size());
    std::vector<std::optional<std::string>> bodies(calls.size());
    std::vector<bool> alone(calls.size(), false);
    try {
        nlohmann::json caps = nlohmann::json::array();
        for (const auto& call : calls) caps.push_back(call.cap);
        auto target = uri_path() + (kind == ReadKind::files ? "?t=read-many" : "?t=list-many");
        net::ClientRequest request{"POST", std::move(target), {}, nlohmann::json{{"caps", std::move(caps)}}.dump()};
        auto response = co_await send(std::move(request));
        if (response.status == 400 || response.status == 404) {
            // A node that does not take this request after all: each read goes as the plain
            // GET, to succeed or fail as it would have alone.
            std::fill(alone.begin(), alone.end(), true);
        } else if (response.status != 200) {
            auto error = std::make_exception_ptr(GroveAPIError(response.status, std::move(response.body)));
            std::fill(failures.begin(), failures.end(), error);
        } else {
            auto [header, rest] = split_answer(response.body);
            const auto results = header.find("results");
            if (results == header.end() || !results->is_array() || results->size() != calls.size()) {
                throw unexpected_answer();
            }
            for (std::size_t i = 0; i < calls.size(); ++i) {
                const auto& result = (*results)[i];
                auto status = result.at("status").get<unsigned>();
                if (status == 200) {
                    auto size = result.at("size").get<std::size_t>();
                    if (size > rest.size()) throw unexpected_answer();
                    bodies[i] = std::string(rest.substr(0, size));
                    rest.remove_prefix(size);
                } else if (status == read_alone_status) {
                    alone[i] = true;
                } else {
                    failures[i] = std::make_exception_ptr(
                        GroveAPIError(status, result.value("reason", std::string())));
                }
            }
            if (!rest.empty()) throw unexpected_answer();
        }
    } catch (...) {
        auto error = std::current_exception();
        std::fill(failures.begin(), failures.end(), error);
        std::fill(alone.begin(), alone.end(), false);
    }
    // The reads the node would not take with others go side by side, each taking its turn
    // among the requests.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (alone[i]) tasks_.spawn(read_one_alone(kind, std::move(calls[i])));
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (alone[i]) continue;
        auto& done = calls[i].done;
        if (failures[i]) {
            done.set_exception(failures[i]);
        } else if (bodies[i]) {
            done.set_value(std::move(*bodies[i]));
        } else {
            done.set_exception(std::make_exception_ptr(std::logic_error("a batched read without an outcome")));
        }
    }
}

}  // namespace cedar::grid
