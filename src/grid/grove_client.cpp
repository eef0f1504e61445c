/*
 * Builds the HTTP requests for a grove node, sends them, and turns the answers into capabilities,
 * listings or typed exceptions. Ordinary requests take a turn from `slots_` and then go through
 * `request_node`; writes to mutable directories also check the gate once they have their turn.
 * Which form a request takes depends on `extensions_`, which `get_welcome` fills, so plain
 * requests are used until a welcome has been read. Links pass a lock per entry and may then be
 * collected per directory for one background sender. The shared maps and lists have no mutex, so
 * all of this must stay on the loop thread.
 */
#include "grid/grove_client.h"

#include "log/log.h"

#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string_view>

namespace cedar::grid {

// ---------------------------------------------------------------------------------------------
// Errors

namespace {

// A node that cannot store (its storage unreachable, full or refusing it: 503 and 507) says why
// in a short line of text, which is worth showing beside the code. Only such a line is shown:
// printable ASCII, not long, and never one that holds a capability.
std::string api_error_text(unsigned code, const std::optional<std::string>& body) {
    auto text = fmt::format("Grove API error {}", code);
    // Other codes show the number alone, whatever the body holds; the body itself stays available
    // in the exception's `body` member.
    if ((code != 503 && code != 507) || !body) {
        return text;
    }
    std::string_view reason = *body;
    // Trailing line ends must go before the check below: a reason such as "disk full\n" would
    // otherwise fail the printable test because of its newline, and be dropped.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
        reason.remove_suffix(1);
    }
    constexpr std::size_t longest = 200;
    // The reason is shown whole or not at all, never cut. A tab, a newline inside the text or a
    // byte from 0x80 up rejects it; where `char` is signed such bytes are negative and fail the
    // first comparison.
    bool shown = !reason.empty() && reason.size() <= longest && reason.find("URI:") == std::string_view::npos &&
                 std::all_of(reason.begin(), reason.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    return shown ? fmt::format("{}: {}", text, reason) : text;
}

}  // namespace

// `body` is copied into the delegated call, not moved, because `api_error_text` reads it in the
// same argument list and the order in which arguments are evaluated is not fixed.
GroveAPIError::GroveAPIError(unsigned code, std::optional<std::string> body)
    : GroveAPIError(code, body, api_error_text(code, body)) {}

GroveAPIError::GroveAPIError(unsigned code, std::optional<std::string> body, const std::string& text)
    : std::runtime_error(text), code(code), body(std::move(body)) {}

AccessTokenRefused::AccessTokenRefused()
    : GroveAPIError(401, std::nullopt, "the node refused the access token (401)") {}

std::string GroveAPIError::debug_string() const {
    // The body is written as a JSON string, so control characters are escaped and a body that
    // reads null stays distinct from an absent one. The `replace` handler matters: by default
    // `dump` throws on bytes that are not UTF-8, and a node's error body may be anything.
    return fmt::format("GroveAPIError(code={}, body={})", code, body ? nlohmann::json(*body).dump(-1, ' ', false,
                                                                                                   nlohmann::json::error_handler_t::replace)
                                                                     : "null");
}

// The message names the desired count first, the reverse of the parameter order: (1, 3) gives
// "Wanted 3 storage-servers but have 1".
InsufficientStorageServers::InsufficientStorageServers(int connected, int desired)
    : std::runtime_error(fmt::format("Wanted {} storage-servers but have {}", desired, connected)),
      connected(connected),
      desired(desired) {}

// The base class is initialised before the members, so the code is read from `grove_error` before
// the move empties it. The entry error below relies on the same order for its name.
CannotCreateDirectoryError::CannotCreateDirectoryError(GroveAPIError grove_error)
    : std::runtime_error(fmt::format("Could not create directory. Error code {}", grove_error.code)),
      grove_error(std::move(grove_error)) {}

CannotAddDirectoryEntryError::CannotAddDirectoryEntryError(std::string entry_name, GroveAPIError grove_error)
    : std::runtime_error(fmt::format("Couldn't add {} to directory. Error code {}", entry_name, grove_error.code)),
      entry_name(std::move(entry_name)),
      grove_error(std::move(grove_error)) {}

namespace {

// The node's status in a failure, when the failure is the node's answer.
std::optional<unsigned> node_status(const std::exception_ptr& error) {
    try {
        // An `exception_ptr` can only be inspected by throwing it again. It must not be null:
        // rethrowing a null pointer is undefined behaviour.
        std::rethrow_exception(error);
    } catch (const GroveAPIError& failure) {
        // Also catches `AccessTokenRefused`, which derives from `GroveAPIError` and so yields 401.
        return failure.code;
    } catch (const CannotAddDirectoryEntryError& failure) {
        // `LinkedObjectNotStored` lands here through its base class and yields its 409; callers
        // that must tell it apart ask `is_not_stored_on_node`.
        return failure.grove_error.code;
    } catch (const CannotCreateDirectoryError& failure) {
        return failure.grove_error.code;
    } catch (...) {
        // Transport errors, parse errors and the gate's error carry no status, so the questions
        // built on this function answer false for them.
        return std::nullopt;
    }
}

}  // namespace

std::string describe_node_failure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& failure) {
        // This handler must stand before the one for `std::exception`, from which `system_error`
        // derives. The message of the code alone is used because `what()` may add context in front
        // of it.
        return fmt::format("unreachable: {}", failure.code().message());
    } catch (const std::exception& failure) {
        // The certificate and token failures say it in their own words.
        return failure.what();
    } catch (...) {
        return "failed";
    }
}

// An empty optional never equals 404, so a failure without a status counts as not missing.
bool is_missing_on_node(const std::exception_ptr& error) { return node_status(error) == 404u; }

bool is_not_stored_on_node(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const LinkedObjectNotStored&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool is_refused_by_node(const std::exception_ptr& error) {
    auto status = node_status(error);
    // A 409 for a name that already exists counts as refused, since it arrives as a plain
    // `CannotAddDirectoryEntryError`; a 409 for a lost object does not. A 503 or a lost connection
    // gives false, as asking again may succeed.
    return status && *status >= 400 && *status < 500 && !is_not_stored_on_node(error);
}

// ---------------------------------------------------------------------------------------------

std::string read_node_url(const std::filesystem::path& node_directory) {
    auto path = node_directory / "node.url";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::filesystem::filesystem_error("cannot read node.url", path,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto first = text.find_first_not_of(" \t\r\n\f\v");
    // An empty or blank file gives an empty string, not an exception; the client's constructor
    // then rejects it as not being a URL.
    if (first == std::string::npos) {
        return {};
    }
    auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

namespace {

net::Endpoint endpoint_of(const boost::urls::url_view& url, bool tls) {
    // The scheme has to agree with whether TLS settings were given, in both directions, so an
    // https URL without a pin fails here and is not quietly reached in clear.
    if (url.scheme() != (tls ? "https" : "http")) {
        throw std::invalid_argument(tls ? "a node reached through TLS has an https URL"
                                        : "the node URL must be an http URL (https needs the node's pin and token)");
    }
    std::uint16_t port = tls ? 443 : 80;
    if (url.has_port()) {
        port = url.port_number();
    }
    std::string host = url.host_address();
    // An IPv6 host may come in brackets, which belong to URL syntax and not to the address:
    // "[::1]" becomes "::1" for the endpoint.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        throw std::invalid_argument("the node URL has no host");
    }
    return net::Endpoint::tcp(host, port);
}

}  // namespace

// The lock puts links of one entry in a queue, and `users` counts the calls holding or awaiting
// it, so the last one to leave can remove the object from `entry_orders_`.
struct GroveClient::EntryOrder {
    explicit EntryOrder(async::Executor ex) : lock(std::move(ex)) {}
    async::AsyncLock lock;
    std::size_t users = 0;
};

// The position in `links` is the link's identity: the request lists them in this order and the
// answer's results are matched back by index. `done` wakes the call that waits for its link.
struct GroveClient::LinkGroup {
    struct Link {
        std::string name;
        std::string cap;
        Replace replace;
        async::Completion<void> done;
    };
    std::vector<Link> links;
};

GroveClient::GroveClient(async::Executor ex, std::string_view url, std::shared_ptr<net::HttpClient> http_client)
    : GroveClient(ex, NodeAccess{std::string(url), nullptr, std::nullopt}, std::move(http_client)) {}

GroveClient::GroveClient(async::Executor ex, NodeAccess access, std::shared_ptr<net::HttpClient> http_client)
    : url_(std::move(access.url)),
      token_(std::move(access.token)),
      http_(std::move(http_client)),
      ex_(ex),
      slots_(ex, max_in_flight),
      tasks_(ex, {}, "grove-client") {
    // The parsed result is a view into `url_`, not a copy, so it has to be made from the member
    // after `access.url` was moved there, and `url_` must not change while the view is in use.
    auto parsed = boost::urls::parse_uri(url_);
    if (!parsed) {
        throw std::invalid_argument("the node URL is not a URL");
    }
    if (access.tls && !token_) {
        throw std::invalid_argument("a node reached through TLS needs its access token");
    }
    // Worked out even when a ready `http_client` was passed, so a wrong scheme or a missing host
    // is reported in either case.
    auto endpoint = endpoint_of(*parsed, access.tls != nullptr);
    base_path_ = std::string(parsed->encoded_path());
    if (base_path_.empty() || base_path_.back() != '/') {
        base_path_ += '/';
    }
    // A client passed in is used as it is; the endpoint and `access.tls` only serve to make a new
    // one.
    if (!http_) {
        http_ = std::make_shared<net::HttpClient>(ex, endpoint, std::string(parsed->encoded_authority()),
                                                  net::ClientTimeouts{}, std::move(access.tls));
    }
}

std::shared_ptr<GroveClient> create_grove_client_for_directory(async::Executor ex,
                                                               const std::filesystem::path& node_directory) {
    return std::make_shared<GroveClient>(std::move(ex), read_node_access(node_directory));
}

std::shared_ptr<GroveClient> create_grove_client(async::Executor ex, std::string_view url,
                                                 std::shared_ptr<net::HttpClient> http_client) {
    return std::make_shared<GroveClient>(std::move(ex), url, std::move(http_client));
}

std::string GroveClient::uri_path() const { return base_path_ + "uri"; }

// The result holds the real capability text, so a request target built from it must not reach a
// log or an error message. Encoding keeps the text within one path segment.
std::string GroveClient::capability_path(const Capability& capability) const {
    return uri_path() + "/" + net::percent_encode(capability.danger_real_capability_string());
}

// Call it after the turn is held and just before sending. Asked earlier, it could pass and then
// see the gate close while the write was still waiting in the queue.
void GroveClient::check_gate() const {
    if (gate_) {
        std::rethrow_exception(gate_);
    }
}

bool GroveClient::has_extension(std::string_view name) const {
    return std::find(extensions_.begin(), extensions_.end(), name) != extensions_.end();
}

// Requests are built in named variables before they are awaited: g++ 12 may destroy a
// braced temporary inside a co_await expression twice.
asio::awaitable<net::FullResponse> GroveClient::request_node(net::ClientRequest request) {
    // Takes no turn of its own: the caller either holds one already or comes through `send`.
    if (token_) {
        request.headers.emplace_back("Authorization", "Bearer " + *token_);
    }
    auto response = co_await http_->request(std::move(request));
    // Only a client that sent a token reads a 401 as the token being refused; without one, the 401
    // goes back to the caller as an ordinary status.
    if (response.status == 401 && token_) {
        throw AccessTokenRefused();
    }
    co_return response;
}

asio::awaitable<net::ClientResponse> GroveClient::open_node(net::ClientRequest request) {
    if (token_) {
        request.headers.emplace_back("Authorization", "Bearer " + *token_);
    }
    auto response = co_await http_->open(std::move(request));
    if (response.status() == 401 && token_) {
        throw AccessTokenRefused();
    }
    co_return response;
}

asio::awaitable<net::FullResponse> GroveClient::send(net::ClientRequest request) {
    // The turn lives as long as this coroutine, so it covers the whole exchange including the
    // body. Code that already holds a turn must call `request_node` instead: asking for a second
    // while holding the first could leave all turns held by calls waiting for another.
    auto turn = co_await slots_.acquire();
    co_return co_await request_node(std::move(request));
}

asio::awaitable<std::string> GroveClient::send_checked(net::ClientRequest request, Success success) {
    auto response = co_await send(std::move(request));
    // 201 passes only for operations that create something; for a read it is as unexpected as any
    // other status.
    if (response.status != 200 && !(success == Success::ok_or_created && response.status == 201)) {
        throw GroveAPIError(response.status, std::move(response.body));
    }
    co_return std::move(response.body);
}

// ---------------------------------------------------------------------------------------------
// Operations

asio::awaitable<nlohmann::json> GroveClient::get_welcome() {
    net::ClientRequest request{"GET", base_path_ + "?t=json", {}, {}};
    auto response = co_await send(std::move(request));
    // An answer that is not JSON throws here, before `extensions_` is touched, so the names from
    // the previous welcome stay in force.
    auto welcome = nlohmann::json::parse(response.body);
    // A node that lists no extensions (an older one, or one run without them) gets plain
    // requests only.
    std::vector<std::string> extensions;
    if (auto listed = welcome.find("extensions"); listed != welcome.end() && listed->is_array()) {
        for (const auto& name : *listed) {
            if (name.is_string()) extensions.push_back(name.get<std::string>());
        }
    }
    // The list is replaced, not merged, so an extension the node no longer names goes out of use
    // with this welcome.
    extensions_ = std::move(extensions);
    co_return welcome;
}

namespace {

// A file's whole content when it has at most `limit` bytes, else nothing.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
    // Anything unexpected (the file gone, a read error, a size that changes) is left to the
    // plain upload, which streams the file and reports its failures.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    // The file was opened at its end, so the position is its size; a failed `tellg` gives -1,
    // which the next check turns away.
    auto size = static_cast<std::streamoff>(in.tellg());
    if (size < 0 || static_cast<std::size_t>(size) > limit) return std::nullopt;
    std::string content(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    in.read(content.data(), size);
    // Catches a file that shrank (fewer bytes read than measured) or grew (a byte still follows).
    // An empty file passes: zero bytes read, then end of file, which gives an empty string and not
    // nullopt.
    if (in.gcount() != size || in.peek() != std::ifstream::traits_type::eof()) return std::nullopt;
    return content;
}

}  // namespace

asio::awaitable<Capability> GroveClient::create_immutable(ImmutableData data) {
    if (has_extension("upload-many")) {
        std::optional<std::string> small;
        if (auto* bytes = std::get_if<std::string>(&data)) {
            // The bytes are moved out of `data` only when they will go in a batch, which returns
            // below. Larger ones stay in place for the plain upload; exactly 65536 bytes still
            // count as small.
            if (bytes->size() <= max_batched_object) small = std::move(*bytes);
        } else {
            small = read_small_file(std::get<net::FileBody>(data).path, max_batched_object);
        }
        if (small) {
            co_return co_await create_batched(BatchKind::objects, std::move(*small));
        }
    }
    net::ClientRequest request{"PUT", uri_path(), {}, {}};
    if (auto* bytes = std::get_if<std::string>(&data)) {
        request.body = std::move(*bytes);
    } else {
        request.body = std::get<net::FileBody>(std::move(data));
    }
    auto body = co_await send_checked(std::move(request), Success::ok_or_created);
    co_return Capability::from_string(body);
}

asio::awaitable<Capability> GroveClient::create_immutable_directory(const nlohmann::ordered_json& children) {
    if (has_extension("mkdir-immutable-many")) {
        co_return co_await create_batched(BatchKind::directories, children.dump());
    }
    net::ClientRequest request{"POST", uri_path() + "?t=mkdir-immutable", {}, children.dump()};
    auto body = co_await send_checked(std::move(request), Success::ok_or_created);
    co_return Capability::from_string(body);
}

asio::awaitable<Capability> GroveClient::create_mutable_directory() {
    // The turn is taken here rather than through `send`, because the gate has to be checked
    // between getting the turn and sending.
    auto turn = co_await slots_.acquire();
    check_gate();
    net::ClientRequest request{"POST", uri_path() + "?t=mkdir", {}, {}};
    auto response = co_await request_node(std::move(request));
    if (response.status != 200 && response.status != 201) {
        throw CannotCreateDirectoryError(GroveAPIError(response.status, std::move(response.body)));
    }
    co_return Capability::from_string(response.body);
}

asio::awaitable<void> GroveClient::add_entry_to_mutable_directory(Capability mutable_cap, std::string path_name,
                                                                  Capability entry_cap, Replace replace) {
    // Links of one entry keep their call order: the entry's lock is asked for before this
    // coroutine first suspends, so the order of the calls is the order of the queue.
    auto key = mutable_cap.danger_real_capability_string() + "\n" + path_name;
    // A new key gets an empty pointer, filled on the next line; a later call for the same entry
    // finds the existing object and so queues on the same lock.
    auto& slot = entry_orders_[key];
    if (!slot) slot = std::make_shared<EntryOrder>(ex_);
    // This copy keeps the lock alive to the end of the coroutine, even after the map entry has
    // been erased.
    auto order = slot;
    ++order->users;
    struct Leave {
        GroveClient& client;
        std::string key;
        EntryOrder& order;
        // Runs on return, failure and cancellation alike. With two calls for one name `users`
        // reaches 2; the first to leave brings it to 1 and the entry stays for the waiting call,
        // the second brings it to 0 and erases it. Erasing sooner would let a third call make a
        // fresh lock and overtake.
        ~Leave() {
            if (--order.users == 0) client.entry_orders_.erase(key);
        }
    } leave{*this, std::move(key), *order};
    // Declared after `leave`, so it is destroyed first: the lock is released before the count
    // drops and the map entry may go.
    auto entry_turn = co_await order->lock.acquire();
    // The entry's lock is held until the link is answered, grouped or not. Two links of one name
    // in a directory therefore never share a group; the second is only queued once the first has
    // its result.
    if (has_extension("link-many")) {
        co_await link_in_group(mutable_cap, path_name, entry_cap, replace);
    } else {
        co_await link_one(mutable_cap, path_name, entry_cap, replace);
    }
}

namespace {

// What a link's answer means for it: nothing (linked), or the failure a caller sees.
std::exception_ptr link_failure(const std::string& name, Replace replace, unsigned status, std::string body) {
    if (status == 200 || status == 201) return nullptr;
    // A replacing link cannot fail because the name is taken, so its 409 means the object is not
    // stored. With `Replace::no` the same 409 becomes the general entry error.
    if (status == 409 && replace == Replace::yes) {
        return std::make_exception_ptr(LinkedObjectNotStored(name, GroveAPIError(status, std::move(body))));
    }
    return std::make_exception_ptr(CannotAddDirectoryEntryError(name, GroveAPIError(status, std::move(body))));
}

}  // namespace

asio::awaitable<void> GroveClient::link_in_group(const Capability& mutable_cap, const std::string& path_name,
                                                 const Capability& entry_cap, Replace replace) {
    // A key in `link_groups_` means a sender is at work for that directory. `first` is true only
    // for the call that created the key, and that call has to start the sender.
    auto [found, first] = link_groups_.try_emplace(mutable_cap.danger_real_capability_string());
    auto& groups = found->second;
    // Only the last group takes links, so with 1024 already in it the next link opens a new group
    // behind it and the order of arrival is kept.
    if (groups.empty() || groups.back()->links.size() >= max_links_per_request) {
        groups.push_back(std::make_shared<LinkGroup>());
    }
    async::Completion<void> done(ex_);
    // Held by the group: the sender may take it out of the queue before this link is answered.
    auto group = groups.back();
    // `done` is copied into the link, and the copies share one result: the sender sets it there
    // and this coroutine waits for it below.
    group->links.push_back({path_name, entry_cap.danger_real_capability_string(), replace, done});
    if (first) {
        // Spawned as a task of its own because the sender goes on to serve later links after this
        // call has its answer. It takes the capability by value for the same reason.
        tasks_.spawn(send_link_groups(mutable_cap));
    }
    co_await done.wait();
}

asio::awaitable<void> GroveClient::send_link_groups(Capability mutable_cap) {
    const auto dir = mutable_cap.danger_real_capability_string();
    // The links asked for on this turn join the first group.
    co_await asio::post(ex_, asio::use_awaitable);
    while (true) {
        auto& groups = link_groups_.at(dir);
        // Nothing suspends between finding the queue empty and erasing the key below, so no link
        // can slip in between and be left without a sender. The next link creates the key anew and
        // starts another one.
        if (groups.empty()) break;
        auto group = groups.front();
        // Taken out before it is sent: links that arrive while the request is on its way must not
        // join a group whose body is already written, and so open the next one.
        groups.pop_front();
        co_await send_link_group(mutable_cap, *group);
    }
    link_groups_.erase(dir);
}

// Errors are handed to the waiting links, not thrown. One that escaped would end the sender with
// its key still in the map, and later links for the directory would wait for a sender that is
// gone.
asio::awaitable<void> GroveClient::send_link_group(const Capability& mutable_cap, LinkGroup& group) {
    std::exception_ptr failure;
    std::vector<std::exception_ptr> failures(group.links.size());
    try {
        // One turn covers the whole group, however many links it holds, and ends with the `try`
        // block, before the links are completed. A closed gate fails all of them with the gate's
        // own error.
        auto turn = co_await slots_.acquire();
        check_gate();
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& link : group.links) {
            entries.push_back({{"name", link.name}, {"cap", link.cap}, {"replace", link.replace == Replace::yes}});
        }
        net::ClientRequest request{"POST", capability_path(mutable_cap) + "?t=link-many", {},
                                   nlohmann::json{{"entries", std::move(entries)}}.dump()};
        auto response = co_await request_node(std::move(request));
        // A 200 says only that the group was processed; whether each link succeeded stands in its
        // own result.
        if (response.status != 200) {
            // The whole request was refused: each link fails as it would have alone.
            for (std::size_t i = 0; i < group.links.size(); ++i) {
                failures[i] = link_failure(group.links[i].name, group.links[i].replace, response.status,
                                           response.body);
            }
        } else {
            auto answer = nlohmann::json::parse(response.body);
            const auto& results = answer.at("results");
            // Results are matched to links by position alone, so with a different count none could
            // be assigned and the group fails as one.
            if (!results.is_array() || results.size() != group.links.size()) {
                throw std::invalid_argument("Unexpected answer to a group of links from the node");
            }
            for (std::size_t i = 0; i < results.size(); ++i) {
                // Each result is treated like the answer to a single link, its reason standing in
                // for the body. A missing or non-numeric status throws and so ends in `failure`.
                failures[i] = link_failure(group.links[i].name, group.links[i].replace,
                                           results[i].at("status").get<unsigned>(),
                                           results[i].value("reason", std::string()));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    for (std::size_t i = 0; i < group.links.size(); ++i) {
        // An error of the whole exchange takes precedence over single results. Each link is
        // completed exactly once in this loop, without which its caller would stay suspended.
        auto error = failure ? failure : failures[i];
        if (error) {
            group.links[i].done.set_exception(error);
        } else {
            group.links[i].done.set_value();
        }
    }
}

asio::awaitable<void> GroveClient::link_one(const Capability& mutable_cap, const std::string& path_name,
                                            const Capability& entry_cap, Replace replace) {
    auto turn = co_await slots_.acquire();
    check_gate();
    // The name is encoded because it may hold characters such as "/" or "?", which would otherwise
    // change the path or start the query.
    auto target = fmt::format("{}/{}?t=uri&replace={}", capability_path(mutable_cap), net::percent_encode(path_name),
                              replace == Replace::yes ? "true" : "false");
    net::ClientRequest request{"PUT", target, {}, entry_cap.danger_real_capability_string()};
    auto response = co_await request_node(std::move(request));
    if (response.status == 409 && replace == Replace::yes) {
        throw LinkedObjectNotStored(path_name, GroveAPIError(response.status, std::move(response.body)));
    }
    if (response.status != 200 && response.status != 201) {
        throw CannotAddDirectoryEntryError(path_name, GroveAPIError(response.status, std::move(response.body)));
    }
}

namespace {

DirectoryListing parse_listing(const std::string& body) {
    // Parsed into the sorted kind of JSON object: the ordered kind finds each member by a
    // linear search as it inserts it, quadratic in a listing of thousands of children, and a
    // listing's order carries no meaning (the children come back sorted by name).
    auto answer = nlohmann::json::parse(body);
    // Expected is a pair of kind and information object, such as ["dirnode", {"children": {...}}].
    if (!answer.is_array() || answer.size() != 2 || !answer[1].is_object()) {
        throw std::invalid_argument("Unexpected directory listing from the node");
    }
    if (answer[0] != "dirnode") {
        throw std::invalid_argument(fmt::format("Capability is a '{}' not a 'dirnode'",
                                                answer[0].is_string() ? answer[0].get<std::string>()
                                                                      : answer[0].dump()));
    }
    DirectoryListing listing;
    const auto children = answer[1].find("children");
    // An information object without "children" gives an empty listing, not an error.
    if (children != answer[1].end()) {
        for (const auto& [name, child] : children->items()) {
            const auto& object = child.at(1);
            // The write capability wins when both are listed. With neither, `at` throws, so a
            // child without a capability fails the whole listing rather than vanishing from it.
            const auto& text = object.contains("rw_uri") ? object.at("rw_uri") : object.at("ro_uri");
            if (!text.is_string()) {
                throw InvalidCapability();
            }
            nlohmann::ordered_json metadata(object.value("metadata", nlohmann::json::object()));
            listing.emplace(name, std::make_pair(Capability::from_string(text.get<std::string>()),
                                                 std::move(metadata)));
        }
    }
    return listing;
}

// The N of a generation tag "g<N>" (quoted, as in ETag), when it is one.
std::optional<std::string> generation_number(std::string_view tag) {
    // The shortest tag has four characters, quotes included, so at least one digit follows the g.
    // A weak tag, which starts with W/, does not match.
    if (tag.size() < 4 || tag.front() != '"' || tag.back() != '"' || tag[1] != 'g') return std::nullopt;
    // Skips the opening quote and the g, and leaves off the closing quote: "g12" in quotes has 5
    // characters, so 2 are taken from index 2, giving 12.
    auto digits = tag.substr(2, tag.size() - 3);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::string(digits);
}

void add_listed_names(log::Action& action, const DirectoryListing& listing) {
    // A listing of thousands of names is not gathered for a log that no one writes.
    if (!log::Logger::instance().enabled()) return;
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const auto& [name, entry] : listing) {
        names.push_back(name);
    }
    action.add_success_fields({{"children", names}});
}

}  // namespace

asio::awaitable<DirectoryListing> GroveClient::list_directory(const Capability& dir_cap) {
    // The capability is captured by value because this function returns before the coroutine runs;
    // `this` is captured as a pointer, so the client must outlive the awaitable.
    return log::log_coroutine_with(
        "cedar-folder:cli:list-dir", log::Fields::object(),
        [this, dir_cap](log::Action& action) -> asio::awaitable<DirectoryListing> {
            net::ClientRequest request{"GET", capability_path(dir_cap) + "?t=json", {}, {}};
            auto body = co_await send_checked(std::move(request), Success::ok);
            auto listing = parse_listing(body);
            add_listed_names(action, listing);
            co_return listing;
        });
}

asio::awaitable<GenerationListing> GroveClient::list_directory_since(const Capability& dir_cap,
                                                                      const std::optional<std::string>& known,
                                                                      Changes changes) {
    return log::log_coroutine_with(
        "cedar-folder:cli:list-dir", log::Fields::object(),
        [this, dir_cap, known, changes](log::Action& action) -> asio::awaitable<GenerationListing> {
            net::ClientRequest request{"GET", capability_path(dir_cap) + "?t=json", {}, {}};
            // Without a known generation, or without the extension, the request carries no
            // condition and a whole listing is expected.
            const bool ask = known && has_extension("generation");
            std::optional<std::string> since;
            if (ask) {
                request.headers.emplace_back("If-None-Match", *known);
                if (changes == Changes::allowed && has_extension("changes-since")) since = generation_number(*known);
                // A `known` that is not a "g<N>" tag leaves `since` empty; the request then still
                // carries If-None-Match but asks for the whole listing on a change.
                if (since) request.target += "&changes-since=" + *since;
            }
            auto response = co_await send(std::move(request));
            GenerationListing result;
            result.generation = net::find_header(response.headers, "ETag");
            // A 304 counts as unchanged only when the request was conditional; otherwise it falls
            // through to the error below. The listing stays null to mark it.
            if (response.status == 304 && ask) {
                action.add_success_fields({{"unchanged", true}});
                co_return result;
            }
            if (response.status != 200) {
                throw GroveAPIError(response.status, std::move(response.body));
            }
            result.listing = parse_listing(response.body);
            // The node may ignore the parameter and send everything, so its answer decides: after
            // asking for changes since 7, only a Changes-Since header of 7 marks the listing as
            // partial. Taking a partial listing for a whole one would make the other entries seem
            // removed.
            result.changes_only = since && net::find_header(response.headers, "Changes-Since") == since;
            add_listed_names(action, *result.listing);
            co_return result;
        });
}

asio::awaitable<GenerationListing> GroveClient::wait_for_directory_change(const Capability& dir_cap,
                                                                           const std::string& known, int seconds) {
    net::ClientRequest request{"GET", capability_path(dir_cap) + fmt::format("?t=json&wait={}", seconds), {}, {}};
    request.headers.emplace_back("If-None-Match", known);
    // What changed is all a waiter needs: a change of one entry in a large directory must not
    // send the whole of it.
    std::optional<std::string> since;
    if (has_extension("changes-since")) since = generation_number(known);
    if (since) request.target += "&changes-since=" + *since;
    // The node answers only when the time is up: each read may take that long, and some more.
    auto timeouts = http_->timeouts();
    // For a wait of 60 seconds the limit becomes at least 90000 ms; a longer one already
    // configured is kept. The change is made to a copy and travels with this request only.
    timeouts.io = std::max(timeouts.io, std::chrono::milliseconds(std::chrono::seconds(seconds + 30)));
    request.timeouts = timeouts;
    auto response = co_await http_->request(std::move(request));
    GenerationListing result;
    result.generation = net::find_header(response.headers, "ETag");
    if (response.status == 304) co_return result;
    if (response.status != 200) {
        throw GroveAPIError(response.status, std::move(response.body));
    }
    result.listing = parse_listing(response.body);
    // As in `list_directory_since`, the listing is partial only when the node echoes the number
    // that was asked for.
    result.changes_only = since && net::find_header(response.headers, "Changes-Since") == since;
    co_return result;
}

asio::awaitable<nlohmann::ordered_json> GroveClient::directory_data(const Capability& dir_cap) {
    if (!dir_cap.is_directory()) {
        throw std::invalid_argument(fmt::format("{} is not a directory-capability", dir_cap));
    }
    std::string body;
    // Both ways give the same body text, so the parsing below need not know which was taken.
    if (reads_batched(ReadKind::listings, dir_cap)) {
        body = co_await read_batched(ReadKind::listings, dir_cap);
    } else {
        net::ClientRequest request{"GET", capability_path(dir_cap) + "?t=json", {}, {}};
        body = co_await send_checked(std::move(request), Success::ok);
    }
    // Parsed into the ordered kind, unlike `parse_listing`, so the caller gets the members in the
    // order the node sent them.
    auto answer = nlohmann::ordered_json::parse(body);
    if (!answer.is_array() || answer.size() != 2) {
        throw std::invalid_argument("Unexpected directory information from the node");
    }
    co_return std::move(answer[1]);
}

asio::awaitable<std::string> GroveClient::download_file(const Capability& cap, std::size_t limit) {
    if (!cap.is_file()) {
        throw std::invalid_argument(fmt::format("{} is not a file capability", cap));
    }
    // A file whose capability already states more than `limit` goes the plain way, where the
    // response limit stops it: with a limit of 1000 and a size of 5000, the GET is cut off and the
    // batch is spared the bytes.
    if (reads_batched(ReadKind::files, cap) && cap.size() <= limit) {
        auto body = co_await read_batched(ReadKind::files, cap);
        // The size in the capability was only the expectation; the body received is measured too,
        // so the limit holds on both ways.
        if (body.size() > limit) throw net::ResponseTooLarge(limit);
        co_return body;
    }
    net::ClientRequest request{"GET", uri_path() + "?uri=" + net::percent_encode(cap.danger_real_capability_string()),
                               {}, {}};
    request.response_limit = limit;
    co_return co_await send_checked(std::move(request), Success::ok);
}

asio::awaitable<void> GroveClient::stream_capability(const Capability& cap, WritableFile writable_file) {
    if (reads_batched(ReadKind::files, cap)) {
        // A small file is not worth a request of its own: it comes in one piece.
        auto body = co_await read_batched(ReadKind::files, cap);
        // An empty file on this way ends without a call to `writable_file`, so a caller must not
        // rely on a first chunk to create its output.
        if (!body.empty()) writable_file(body);
        co_return;
    }
    net::ClientRequest request{"GET", uri_path() + "?uri=" + net::percent_encode(cap.danger_real_capability_string()),
                               {}, {}};
    auto response = co_await open_node(std::move(request));
    // The status is checked before any chunk is passed on, so the text of an error answer never
    // ends up in the caller's file.
    if (response.status() != 200) {
        throw GroveAPIError(response.status(), std::nullopt);
    }
    co_await response.read_chunks(writable_file, stream_file_chunk_size);
}

bool says_connected(std::string_view connection_status) {
    constexpr std::string_view connected = "connected";
    // The length check comes first because this form of `std::equal` reads as many characters as
    // "connected" has, 9, without looking for the end of the other text.
    return connection_status.size() >= connected.size() &&
           std::equal(connected.begin(), connected.end(), connection_status.begin(),
                      [](char expected, char c) { return std::tolower(static_cast<unsigned char>(c)) == expected; });
}

}  // namespace cedar::grid
