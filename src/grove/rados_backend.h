// RadosBackend: a node's storage in a pool of a Ceph cluster, shared by the gateways of many
// devices, which sees only ciphertext.
//
// Layout in the pool (names are storage indexes in base32, which the cluster learns anyway):
//   "i.<si>"          an immutable object: its sealed header (the capability fields, the size,
//                     the number of chunks) followed by its content when that fits one chunk.
//   "i.<si>.<n>"      chunk n (from 1) of a larger object, 4 MiB each, written before the head
//                     object: a head that exists names chunks that exist.
//   "d.<si>"          a mutable directory. Xattrs: "cedar.we" the write enabler, "cedar.fp" the
//                     keyed tag of the fingerprint, "cedar.g" the generation (decimal). Omap:
//                     one key per entry, the keyed hash of its name, valued with the sealed
//                     record of name, child capability and metadata (never empty).
// Objects are sealed as grove/sealed.h says.
//
// Atomicity. Every change of a directory is ONE write operation on its object: it asserts the
// object exists, compares the write enabler and the generation it read, compares each created
// entry's key with the empty value (a missing key compares equal, so this is "create only if
// absent"), sets the entries and the next generation. A change that loses a race with another
// gateway is cancelled as a whole by the cluster (ECANCELED) and retried against what is now
// there, so concurrent links into one directory all succeed or are refused by name; none is
// lost and the generation moves once per change. An immutable object is created exclusively:
// the same bytes stored twice at once are one object.
//
// Durability. The cluster answers a write once every replica the pool asks for has it; only
// then does this backend answer.
//
// Asynchrony. Operations are librados aio: many in flight at once (a batch submits all its
// objects together), completed on librados' threads and handed back to the loop thread,
// which never blocks on the cluster once the backend is constructed (connecting blocks, at the
// node's start). The monitor commands of servers() are blocking calls and run on a worker
// thread. An operation's buffers belong to it until it completes, even when the coroutine
// that started it is cancelled; stop() waits for them.
//
// A large object read is decrypted into a file below `tmp` (a few chunks in memory at a time),
// which later reads of it reuse and which goes once unread for ten minutes.
//
// Failures. Cluster errors become BackendError: unreachable (timeouts set by
// rados_osd_op_timeout and client_mount_timeout, 30 s and 10 s unless the configuration file
// says otherwise), pool full (writes are sent even when the cluster marks the pool full, so
// that they fail at once with ENOSPC or EDQUOT instead of waiting), permission denied, pool
// missing.
//
// Threat model.
//  - The cluster's operator (or anyone who reads the pool) sees object names (storage
//    indexes), sizes, the number of entries of each directory, access times and which gateway
//    wrote what. They never see content, entry names, child capabilities or metadata, nor a key
//    that would decrypt them. They can delete or roll back objects (a denial of service, which
//    reads report as missing or failed), but not make a gateway accept altered data: every
//    object and entry is authenticated.
//  - A read-only participant (holding read capabilities) decrypts what those capabilities
//    reach. Their gateway cannot change a directory: changes need the write enabler, derived
//    from the write capability. With pool credentials of their own they could write to the
//    pool directly (forge entries sealed with the read key, or destroy objects): give each
//    participant's gateway cephx capabilities on the pool only to those trusted to write.
//  - A network observer between gateway and cluster sees the same as the operator, unless the
//    cluster's messenger runs in secure mode (ms_*_mode = secure), which also hides those.
//
// Runs on the loop thread. Owners `co_await stop()` before destroying it.
#pragma once

#include "grove/backend.h"
#include "grove/flush_worker.h"

#include "async/completion.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace cedar::grove {

struct RadosSettings {
    std::filesystem::path conf;  // the cluster's configuration file (monitors, keyring)
    std::string pool;
    std::string user;           // the client name without "client."; empty for "admin"
    std::filesystem::path tmp;  // where large objects wait until their storage index is known
};

class RadosBackend final : public Backend {
public:
    // Connects to the cluster and opens the pool (blocking); BackendError when it cannot.
    RadosBackend(async::Executor ex, RadosSettings settings);
    RadosBackend(const RadosBackend&) = delete;
    RadosBackend& operator=(const RadosBackend&) = delete;
    ~RadosBackend() override;

    asio::awaitable<void> stop() override;
    asio::awaitable<std::optional<Servers>> servers() override;

    asio::awaitable<bool> has_immutable(const std::string& storage_index) override;
    asio::awaitable<std::set<std::string>> stored_immutables(
        std::vector<std::string> storage_indexes) override;
    asio::awaitable<std::optional<Stored>> read_immutable(const ImmutableRef& ref) override;
    asio::awaitable<bool> store_small(SmallObject object) override;
    asio::awaitable<void> store_small_many(std::vector<SmallObject> objects) override;
    std::unique_ptr<LargeObject> new_large_object() override;
    asio::awaitable<bool> store_large(ImmutableRef ref, ImmutableFields fields,
                                      std::unique_ptr<LargeObject> object) override;

    asio::awaitable<void> create_directory(DirectoryRef directory, std::string enabler) override;
    asio::awaitable<std::optional<std::int64_t>> find_directory(const DirectoryRef& directory) override;
    asio::awaitable<std::vector<LinkResult>> link(DirectoryRef directory, std::string enabler,
                                                  std::vector<Link> links, double now) override;
    asio::awaitable<std::vector<Entry>> entries(const DirectoryRef& directory) override;

    // One asynchronous librados operation: starts it with the completion given (returning
    // librados' result of starting), and owns what the operation reads and writes.
    using Start = std::function<int(void* completion)>;

private:
    // Runs the operations together; their results in order, once all have completed.
    asio::awaitable<std::vector<int>> run(std::vector<Start> operations);
    asio::awaitable<int> run_one(Start operation);
    void check_running() const;
    asio::awaitable<void> write_object(const std::string& oid, std::string sealed, int* result);

    async::Executor ex_;
    RadosSettings settings_;
    void* cluster_ = nullptr;  // rados_t
    void* io_ = nullptr;       // rados_ioctx_t
    FlushWorker blocking_;
    bool stopped_ = false;
    std::size_t in_flight_ = 0;
    std::optional<async::Completion<void>> drained_;

    std::optional<Servers> servers_;
    std::chrono::steady_clock::time_point servers_checked_;

    friend struct RadosBatch;
};

}  // namespace cedar::grove
