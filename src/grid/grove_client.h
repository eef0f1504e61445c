// GroveClient: the only component that talks to the grove node, through the node's HTTP web
// API.
//
// Nine operations: the welcome document, immutable uploads, immutable and mutable directory
// creation, linking an entry into a mutable directory, listing a directory or reading its
// information object, downloading a small file whole and streaming a file's content.
//
// Many requests go out at once, over connections kept alive: at most `max_in_flight` at a
// time, the others waiting their turn first come first served. Writes that must keep their
// order do: two links of the same entry name in the same directory reach the node in the order
// they were called, whatever else runs beside them. Nothing else is ordered, since nothing else
// depends on another write's outcome (immutable objects are named by their content, and a
// caller that needs one object before another awaits the first). Mutable-directory writes also
// pass a gate that the node-connection watcher closes (with the error to raise) while too few
// storage servers are connected; the gate is consulted when a write actually starts, once it
// has its turn. Reads pass no gate.
//
// The node may offer extensions to its web API, named in its welcome document; the client
// remembers the names each welcome lists and uses an extension only while the latest welcome
// lists it (`has_extension`), else the plain requests. With "link-many", links to one directory
// go out one request at a time: those asked for while one is on its way wait and go together
// in the next (at most `max_links_per_request` in one), each link still completing or failing
// as a link of its own would. With "upload-many" and "mkdir-immutable-many", small immutable
// objects (at most `max_batched_object` bytes) and immutable directories asked for while an
// earlier request of their kind is on its way likewise go together in the next, each call
// completing or failing as alone: a refusal of the whole request (400) is retried one call at
// a time, so that one bad call fails only itself. With "read-many" and "list-many", reads go
// the same way: small immutable files (at most `max_batched_read` bytes, whether downloaded
// whole or streamed) and listings of immutable directories asked for while a read request of
// their kind is on its way go together in the next, each call getting the answer or the
// failure its plain GET would have had; an item the node will not read with others is read
// alone, and a batch the node refuses (400, 404) goes again one plain GET at a time.
//
// Failures are exceptions. Error texts never contain capability text: capabilities in
// messages appear as "[REDACTED]". Transport failures (refused, lost connection) propagate
// unchanged; nothing retries and nothing sets a time limit of its own. Runs on the loop thread.
#pragma once

#include "async/completion.h"
#include "async/semaphore.h"
#include "async/task_group.h"
#include "grid/capability.h"
#include "grid/node_access.h"
#include "net/http_client.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace cedar::grid {

// An answer with a status the operation does not accept. Its text shows the status, and for a
// node that cannot store (503, 507) the short line of text it gave as the reason.
class GroveAPIError : public std::runtime_error {
public:
    GroveAPIError(unsigned code, std::optional<std::string> body);

    unsigned code;
    std::optional<std::string> body;  // null for streamed answers, whose body is not read (files
                                      // larger than max_batched_read, or no "read-many")

    // The debugging form, which also shows the body.
    std::string debug_string() const;

protected:
    GroveAPIError(unsigned code, std::optional<std::string> body, const std::string& text);
};

// A node reached through TLS answered 401: it does not take the token this client sends.
class AccessTokenRefused : public GroveAPIError {
public:
    AccessTokenRefused();
};

// Put into the gate by the node-connection watcher; never raised by the client itself.
class InsufficientStorageServers : public std::runtime_error {
public:
    InsufficientStorageServers(int connected, int desired);

    int connected;
    int desired;
};

class CannotCreateDirectoryError : public std::runtime_error {
public:
    explicit CannotCreateDirectoryError(GroveAPIError grove_error);

    GroveAPIError grove_error;
};

class CannotAddDirectoryEntryError : public std::runtime_error {
public:
    CannotAddDirectoryEntryError(std::string entry_name, GroveAPIError grove_error);

    std::string entry_name;
    GroveAPIError grove_error;
};

// The node refused to link an object it does not store (409 to a replacing link, which never
// meets a name it must keep). The node answers an upload before the object is durable, so a
// power loss of the node can take an object whose upload was answered; uploading the same
// content again gives the same capability, and then the link succeeds.
class LinkedObjectNotStored : public CannotAddDirectoryEntryError {
public:
    using CannotAddDirectoryEntryError::CannotAddDirectoryEntryError;
};

// What a failure says about asking the node again. Each looks through the directory error
// kinds at the node's answer inside.
//
// The node holds no object of that capability (404).
bool is_missing_on_node(const std::exception_ptr& error);
// The node lost an uploaded object that a link names (LinkedObjectNotStored).
bool is_not_stored_on_node(const std::exception_ptr& error);
// The node refused the request itself (any 4xx but the "not stored" 409, which a new upload
// cures): the same request will be refused again, however long one waits.
bool is_refused_by_node(const std::exception_ptr& error);

// Entry name -> (child capability: the write one when listed, else the read one; the child's
// metadata object, empty when the listing has none).
using DirectoryListing = std::map<std::string, std::pair<Capability, nlohmann::ordered_json>>;

// Receives a streamed body chunk by chunk, in order.
using WritableFile = std::function<void(std::string_view chunk)>;

// The pieces a streamed file is handed over in: large enough that writing a large download
// into a file costs few system calls.
inline constexpr std::size_t stream_file_chunk_size = 1024 * 1024;

// Data for an immutable upload: bytes in memory, or a file streamed from disk (a stashed
// snapshot's content).
using ImmutableData = std::variant<std::string, net::FileBody>;

// Reads the node's base URL from "node.url" in the node directory, surrounding white space
// removed. A missing file throws std::filesystem::filesystem_error.
std::string read_node_url(const std::filesystem::path& node_directory);

// Whether adding a directory entry may replace one of the same name.
enum class Replace : bool { no, yes };

// A listing of a mutable directory with the node's generation of it ("generation" extension).
// `listing` is null when the node answered that nothing changed since `generation`. With
// `changes_only` ("changes-since" extension) it holds only the entries linked after the known
// generation; the others are as they were then.
struct GenerationListing {
    std::optional<DirectoryListing> listing;
    std::optional<std::string> generation;  // the node's tag for this state, when it sent one
    bool changes_only = false;
};

class GroveClient {
public:
    // `url` is the node's base URL ("http://127.0.0.1:PORT/"), reached in clear.
    // Throws std::invalid_argument for a URL that cannot be used.
    GroveClient(async::Executor ex, std::string_view url, std::shared_ptr<net::HttpClient> http_client = nullptr);
    // A node as `access` describes it: an https URL goes through TLS to the pinned certificate
    // (failing with net::CertificateMismatch for another one), and every request carries the
    // access token (AccessTokenRefused when the node answers 401). `http_client`, when given,
    // must already have been made for TLS.
    GroveClient(async::Executor ex, NodeAccess access, std::shared_ptr<net::HttpClient> http_client = nullptr);

    const std::string& url() const { return url_; }
    net::HttpClient& http_client() { return *http_; }

    // The welcome page: {"servers": [{"connection_status": ...}, ...], ...}.
    asio::awaitable<nlohmann::json> get_welcome();

    asio::awaitable<Capability> create_immutable(ImmutableData data);
    // `children` maps each entry name to a pair ["filenode", {"ro_uri": ..., "metadata": ...}].
    asio::awaitable<Capability> create_immutable_directory(const nlohmann::ordered_json& children);
    asio::awaitable<Capability> create_mutable_directory();
    // With Replace::no, an existing entry of that name makes the node refuse (409).
    // The arguments are copied into the coroutine, so it may be started and awaited later.
    asio::awaitable<void> add_entry_to_mutable_directory(Capability mutable_cap, std::string path_name,
                                                         Capability entry_cap, Replace replace);

    asio::awaitable<DirectoryListing> list_directory(const Capability& dir_cap);
    // The listing, unless the directory is still at generation `known` (null: always list);
    // with Changes::allowed, only the entries changed since `known` when the node offers that.
    // A node without the "generation" extension answers every request with a whole listing.
    enum class Changes : bool { whole_listing, allowed };
    asio::awaitable<GenerationListing> list_directory_since(const Capability& dir_cap,
                                                            const std::optional<std::string>& known,
                                                            Changes changes = Changes::whole_listing);
    // "long-poll": waits at the node until the directory is no longer at generation `known`,
    // then lists it (only what changed since `known`, when the node offers that); a null listing when `seconds` (at most 60) passed first, or when the node
    // had no room for another waiting request. Takes none of the `max_in_flight` turns: it
    // holds a connection of its own while it waits, and the requests that do work go on beside
    // it. Only when the node advertises "long-poll".
    asio::awaitable<GenerationListing> wait_for_directory_change(const Capability& dir_cap, const std::string& known,
                                                                 int seconds);
    asio::awaitable<nlohmann::ordered_json> directory_data(const Capability& dir_cap);
    // The whole file; net::ResponseTooLarge when the node sends more than `limit` bytes.
    asio::awaitable<std::string> download_file(const Capability& cap,
                                               std::size_t limit = net::default_read_all_limit);
    // Passes the file to `writable_file` in pieces of stream_file_chunk_size (the last shorter).
    asio::awaitable<void> stream_capability(const Capability& cap, WritableFile writable_file);

    void mutables_okay() { gate_ = nullptr; }
    void mutables_bad(std::exception_ptr error) { gate_ = std::move(error); }
    bool mutables_allowed() const { return gate_ == nullptr; }

    // Names listed by the latest welcome document this client read.
    bool has_extension(std::string_view name) const;

    // Requests sent at once, at most.
    static constexpr std::size_t max_in_flight = 24;
    static constexpr std::size_t max_links_per_request = 1024;
    // The largest object that goes in an upload-many request (the node's limit), and the most
    // calls and body bytes one batch request carries (the node takes bodies of up to 16 MiB).
    static constexpr std::size_t max_batched_object = 64 * 1024;
    static constexpr std::size_t max_calls_per_batch = 1024;
    static constexpr std::size_t max_batch_bytes = 4 * 1024 * 1024;
    // The largest object or directory read in a read-many or list-many request, and the most
    // reads one such request carries (the node's limits).
    static constexpr std::size_t max_batched_read = 64 * 1024;
    static constexpr std::size_t max_reads_per_batch = 256;
    // The most object bytes one read request asks for: the answer and its pieces are held in
    // memory at once.
    static constexpr std::size_t max_read_batch_bytes = 1024 * 1024;
    // Observability for callers and tests: requests under way and requests waiting their turn.
    std::size_t in_flight() const { return max_in_flight - slots_.available(); }
    std::size_t waiting() const { return slots_.waiting(); }

private:
    // A FIFO lock per (directory, entry name), kept while a link of it is under way or waiting.
    struct EntryOrder;
    // Links to one directory waiting to go out in one link-many request.
    struct LinkGroup;
    // Immutable uploads or immutable directories waiting to go out together.
    enum class BatchKind { objects, directories };
    // A call's request body: the object's bytes, or the directory's children as JSON text.
    using BatchedCall = std::pair<std::string, async::Completion<Capability>>;
    struct WriteBatch {
        std::deque<BatchedCall> calls;
        bool sending = false;
    };
    asio::awaitable<Capability> create_batched(BatchKind kind, std::string body);
    asio::awaitable<void> send_write_batches(BatchKind kind);
    asio::awaitable<void> send_write_batch(BatchKind kind, std::vector<BatchedCall>& calls);
    asio::awaitable<Capability> create_alone(BatchKind kind, std::string body);
    WriteBatch& write_batch(BatchKind kind) { return kind == BatchKind::objects ? object_batch_ : directory_batch_; }
    // Reads of small files or of immutable directories' listings waiting to go out together:
    // each the capability text, the object's size and the body its plain GET would answer.
    enum class ReadKind { files, listings };
    struct BatchedRead {
        std::string cap;
        std::uint64_t size;
        async::Completion<std::string> done;
    };
    struct ReadBatch {
        std::deque<BatchedRead> calls;
        bool sending = false;
    };
    // Whether a read of `cap` may go in a batch of its kind.
    bool reads_batched(ReadKind kind, const Capability& cap) const;
    asio::awaitable<std::string> read_batched(ReadKind kind, const Capability& cap);
    asio::awaitable<void> send_read_batches(ReadKind kind);
    asio::awaitable<void> send_read_batch(ReadKind kind, std::vector<BatchedRead>& calls);
    asio::awaitable<std::string> read_alone(ReadKind kind, const std::string& cap_text);
    asio::awaitable<void> read_one_alone(ReadKind kind, BatchedRead call);
    ReadBatch& read_batch(ReadKind kind) { return kind == ReadKind::files ? file_reads_ : listing_reads_; }
    asio::awaitable<void> link_one(const Capability& mutable_cap, const std::string& path_name,
                                   const Capability& entry_cap, Replace replace);
    asio::awaitable<void> link_in_group(const Capability& mutable_cap, const std::string& path_name,
                                        const Capability& entry_cap, Replace replace);
    asio::awaitable<void> send_link_groups(Capability mutable_cap);
    asio::awaitable<void> send_link_group(const Capability& mutable_cap, LinkGroup& group);
    std::string uri_path() const;
    std::string capability_path(const Capability& capability) const;
    asio::awaitable<net::FullResponse> send(net::ClientRequest request);
    // Every request to the node goes out through these two: they add the access token.
    asio::awaitable<net::FullResponse> request_node(net::ClientRequest request);
    asio::awaitable<net::ClientResponse> open_node(net::ClientRequest request);
    // The answers a request counts as success; any other status throws GroveAPIError.
    enum class Success { ok, ok_or_created };
    asio::awaitable<std::string> send_checked(net::ClientRequest request, Success success);
    void check_gate() const;

    std::string url_;
    std::optional<std::string> token_;
    std::string base_path_;  // always ends with "/"
    std::shared_ptr<net::HttpClient> http_;
    async::Executor ex_;
    async::Semaphore slots_;
    std::map<std::string, std::shared_ptr<EntryOrder>> entry_orders_;
    // Per directory (capability text) with links under way: the groups waiting to go out, the
    // last one still taking links.
    std::map<std::string, std::deque<std::shared_ptr<LinkGroup>>> link_groups_;
    WriteBatch object_batch_;
    WriteBatch directory_batch_;
    ReadBatch file_reads_;
    ReadBatch listing_reads_;
    async::TaskGroup tasks_;
    std::vector<std::string> extensions_;
    std::exception_ptr gate_;
};

// The client of the node a node directory names (grid/node_access.h), through TLS with the
// pin and token when node.url is https. Throws std::runtime_error when the files do not say.
std::shared_ptr<GroveClient> create_grove_client_for_directory(async::Executor ex,
                                                               const std::filesystem::path& node_directory);

std::shared_ptr<GroveClient> create_grove_client(async::Executor ex, std::string_view url,
                                                 std::shared_ptr<net::HttpClient> http_client = nullptr);

// What is wrong when a request to the node failed, in words for the status and the log (never
// a token or capability): the certificate does not match the pin, the node refused the access
// token, the node is unreachable and why, or the failure's own text.
std::string describe_node_failure(const std::exception_ptr& error);

// Whether a storage server's "connection_status" in the welcome page says it is connected: it
// begins with "connected", in any letter case.
bool says_connected(std::string_view connection_status);

}  // namespace cedar::grid
