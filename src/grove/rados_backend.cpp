/*
 * Keeps immutable objects and directories as sealed objects in a RADOS pool, through librados'
 * asynchronous calls. A method builds its operations as Start closures and passes them to run(),
 * which submits them as one batch and resumes the method when the last has completed. An immutable
 * object is a head, chunk 0, that carries small content itself or names how many chunks hold it. A
 * directory is one object: attributes for the enabler, the fingerprint tag and the generation, and
 * one omap value per entry. Links compare the generation they read, so that several gateways can
 * share a pool.
 */
#include "grove/rados_backend.h"

#include "fs/files.h"
#include "grid/base32.h"
#include "grid/hashutil.h"
#include "grove/sealed.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <rados/librados.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <tuple>
#include <unistd.h>

namespace cedar::grove {

namespace {

using json = nlohmann::json;

// Plaintext bytes per chunk of an immutable object.
constexpr std::size_t chunk_size = 4 * 1024 * 1024;
// What sealing adds to a chunk (nonce and tag), and room for the head's header.
constexpr std::size_t sealing_overhead = 24 + 16;
// Leaves space in chunk 0 for the length prefix and the JSON header, so store_large() puts content
// of up to 4,190,208 bytes (4 MiB less 4096) in the head itself.
constexpr std::size_t header_room = 4096;
// How many chunks of one object are written or read at once.
constexpr std::size_t chunks_in_flight = 4;
// A head object read in one go when it is no larger than this (most are: small objects).
constexpr std::size_t first_read = 128 * 1024;
// Entries listed per request.
constexpr std::uint64_t listing_page = 1024;
// A change that keeps losing races to other gateways gives up after this many tries.
constexpr int max_attempts = 64;
// Writes are sent even when the cluster marks the pool full, so that they fail at once
// (ENOSPC, EDQUOT) rather than wait for space.
constexpr int write_flags = LIBRADOS_OPERATION_FULL_TRY;
// How long a report of the cluster's servers is reused.
constexpr auto servers_reuse = std::chrono::seconds(2);

// Attribute names as they stand in the pool: with other names, parse_state() would not find the
// three on existing directories and would report them as missing.
constexpr const char* enabler_xattr = "cedar.we";
constexpr const char* fingerprint_xattr = "cedar.fp";
constexpr const char* generation_xattr = "cedar.g";

std::string immutable_oid(const std::string& storage_index) {
    return "i." + grid::base32_encode(storage_index);
}
std::string chunk_oid(const std::string& storage_index, std::uint64_t chunk) {
    return fmt::format("i.{}.{}", grid::base32_encode(storage_index), chunk);
}
std::string directory_oid(const std::string& storage_index) {
    return "d." + grid::base32_encode(storage_index);
}

// Takes a negative librados result and sorts it into the kinds of BackendError: -ENOSPC becomes
// full, -ETIMEDOUT unavailable. Results with a meaning of their own, such as -ENOENT or
// -ECANCELED, have to be handled by the caller first, since here they would end up as failed.
BackendError storage_error(int result, const RadosSettings& settings) {
    int error = -result;
    switch (error) {
        case ETIMEDOUT:
        case ENOTCONN:
        case ECONNREFUSED:
        case ESHUTDOWN:
        case EHOSTUNREACH:
            return BackendError(
                BackendError::Kind::unavailable,
                fmt::format("The storage cluster cannot be reached ({})", std::strerror(error)));
        case ENOSPC:
        case EDQUOT:
            return BackendError(BackendError::Kind::full,
                                fmt::format("The storage pool '{}' is full", settings.pool));
        case EACCES:
        case EPERM:
            return BackendError(
                BackendError::Kind::permission_denied,
                fmt::format(
                    "The storage cluster denied client.{} access to the pool '{}' (permission denied)",
                    settings.user.empty() ? "admin" : settings.user, settings.pool));
        default:
            return BackendError(BackendError::Kind::failed,
                                fmt::format("The storage cluster failed: {}", std::strerror(error)));
    }
}

BackendError integrity_error() {
    return BackendError(BackendError::Kind::failed,
                        "An object in the storage pool failed its integrity check (altered or damaged)");
}

// The handles of one operation and what librados writes back into, released with it.
struct WriteOp {
    // The handle must be released exactly once, so the struct must not be copied; it is created in
    // place inside shared objects.
    rados_write_op_t op = rados_create_write_op();
    ~WriteOp() { rados_release_write_op(op); }
};
struct ReadOp {
    rados_read_op_t op = rados_create_read_op();
    ~ReadOp() { rados_release_read_op(op); }
};
struct OmapIter {
    // librados fills this in when the read completes; it stays null if the operation never got
    // that far, which is why the destructor and take() test it.
    rados_omap_iter_t it = nullptr;
    ~OmapIter() {
        if (it) {
            rados_omap_get_end(it);
        }
    }
    std::map<std::string, std::string> take() {
        std::map<std::string, std::string> values;
        char* key = nullptr;
        char* value = nullptr;
        std::size_t key_length = 0;
        std::size_t value_length = 0;
        // A null key marks the end. Keys and values are copied with their lengths, since sealed
        // bytes may contain zeros. The iterator is used up by this, so a second take() gives an
        // empty map.
        while (it && rados_omap_get_next2(it, &key, &value, &key_length, &value_length) == 0 && key) {
            values.emplace(std::string(key, key_length), std::string(value ? value : "", value_length));
        }
        return values;
    }
};
struct XattrIter {
    rados_xattrs_iter_t it = nullptr;
    ~XattrIter() {
        if (it) {
            rados_getxattrs_end(it);
        }
    }
    std::map<std::string, std::string> take() {
        std::map<std::string, std::string> values;
        const char* name = nullptr;
        const char* value = nullptr;
        std::size_t length = 0;
        while (it && rados_getxattrs_next(it, &name, &value, &length) == 0 && name) {
            values.emplace(name, std::string(value ? value : "", length));
        }
        return values;
    }
};

// An immutable object's head: its capability fields, its size in chunks, and its content when
// that fits one chunk.
std::string head_plaintext(const ImmutableFields& fields, std::uint64_t chunks, std::string_view content) {
    auto header = json{
        {"ueh", grid::to_hex(fields.uri_extension_hash)},
        {"needed", fields.needed_shares},
        {"total", fields.total_shares},
        {"size", fields.size},
        {"directory", fields.directory},
        {"chunks",
         chunks}}.dump();
    std::string out;
    out.reserve(4 + header.size() + content.size());
    // The header's length comes first as four bytes, highest first: 300 is 0x012c and gives 00 00
    // 01 2c. parse_head() needs it to tell where the JSON ends and the content begins, as content
    // may be arbitrary bytes.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((header.size() >> shift) & 0xff));
    }
    out += header;
    out += content;
    return out;
}

// What parse_head() gets out of a head. With chunks at 0, content is the whole object; otherwise
// the object is in the chunks numbered from 1 up to that count, and store_large() leaves content
// empty.
struct Head {
    ImmutableFields fields;
    std::uint64_t chunks = 0;
    std::string content;
};

// Undoes head_plaintext(). A length beyond the end, text that is not a JSON object, and a field
// that is missing or of the wrong type give nullopt instead of an exception, and read_immutable()
// turns that into an integrity error.
std::optional<Head> parse_head(std::string plaintext) {
    if (plaintext.size() < 4) {
        return std::nullopt;
    }
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) {
        length = (length << 8) | static_cast<unsigned char>(plaintext[i]);
    }
    if (plaintext.size() < 4 + length) {
        return std::nullopt;
    }
    auto header = json::parse(plaintext.substr(4, length), nullptr, false);
    if (!header.is_object()) {
        return std::nullopt;
    }
    try {
        Head head;
        auto hex = header.at("ueh").get<std::string>();
        std::string ueh(hex.size() / 2, '\0');
        for (std::size_t i = 0; i < ueh.size(); ++i) {
            ueh[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        }
        head.fields = {std::move(ueh), header.at("needed").get<std::uint64_t>(),
                       header.at("total").get<std::uint64_t>(), header.at("size").get<std::uint64_t>(),
                       header.at("directory").get<bool>()};
        head.chunks = header.at("chunks").get<std::uint64_t>();
        head.content = plaintext.substr(4 + length);
        return head;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Starts an immutable object's exclusive creation with `sealed` as its content.
RadosBackend::Start create_exclusive(rados_ioctx_t io, std::string oid, std::string sealed, int flags) {
    // Operation and data are shared with the returned closure, so they live until the batch drops
    // its operations. Exclusive creation makes the cluster answer -EEXIST when the object is there
    // already, and nothing is overwritten.
    auto op = std::make_shared<WriteOp>();
    auto data = std::make_shared<std::string>(std::move(sealed));
    rados_write_op_create(op->op, LIBRADOS_CREATE_EXCLUSIVE, nullptr);
    rados_write_op_write_full(op->op, data->data(), data->size());
    return [io, op, data, oid = std::move(oid), flags](void* completion) {
        return rados_aio_write_op_operate(op->op, io, completion, oid.c_str(), nullptr, flags);
    };
}

// What a read of an object gives back: its size and first bytes, or its xattrs and the omap
// values asked for.
struct ReadResult {
    // Addresses of these members are handed to librados, which writes into them up to completion,
    // so a ReadResult must stay where it was made; hence it is passed around as a shared_ptr. The
    // op is declared first and so destroyed last, after both iterators.
    ReadOp op;
    std::uint64_t size = 0;
    int stat_result = 0;
    std::string buffer;
    std::size_t bytes_read = 0;
    int read_result = 0;
    XattrIter xattrs;
    int xattrs_result = 0;
    OmapIter omap;
    int omap_result = 0;
    unsigned char more = 0;
    std::vector<std::string> keys;
    std::vector<const char*> key_pointers;
    std::vector<std::size_t> key_lengths;
    std::string start_after;
};

RadosBackend::Start start_read(rados_ioctx_t io, std::string oid, std::shared_ptr<ReadResult> result) {
    return [io, result, oid = std::move(oid)](void* completion) {
        return rados_aio_read_op_operate(result->op.op, io, completion, oid.c_str(), 0);
    };
}

// Reads `length` bytes at `offset`; the bytes land in result->buffer.
std::shared_ptr<ReadResult> read_bytes(std::uint64_t offset, std::size_t length, bool stat) {
    auto result = std::make_shared<ReadResult>();
    if (stat) {
        rados_read_op_stat(result->op.op, &result->size, nullptr, &result->stat_result);
    }
    // The buffer keeps its full size; an object that ends sooner leaves the rest as zeros, so
    // callers cut it to bytes_read.
    result->buffer.resize(length);
    rados_read_op_read(result->op.op, offset, length, result->buffer.data(), &result->bytes_read,
                       &result->read_result);
    return result;
}

// Reads a directory's xattrs and the omap values of `keys`.
std::shared_ptr<ReadResult> read_directory_state(std::vector<std::string> keys) {
    auto result = std::make_shared<ReadResult>();
    rados_read_op_getxattrs(result->op.op, &result->xattrs.it, &result->xattrs_result);
    if (!keys.empty()) {
        // Pointers are taken after the keys have reached their final place, since they point into
        // these strings.
        result->keys = std::move(keys);
        for (const auto& key : result->keys) {
            result->key_pointers.push_back(key.c_str());
            result->key_lengths.push_back(key.size());
        }
        rados_read_op_omap_get_vals_by_keys2(result->op.op, result->key_pointers.data(), result->keys.size(),
                                             result->key_lengths.data(), &result->omap.it,
                                             &result->omap_result);
    }
    return result;
}

// A large object waiting in a temporary file of its own.
class RadosLargeObject final : public LargeObject {
public:
    explicit RadosLargeObject(const std::filesystem::path& tmp) {
        // mkostemp() replaces the six X in pattern with the name it chose, so path_ is set from it
        // afterwards. O_CLOEXEC keeps the descriptor from programs that this process starts.
        std::string pattern = (tmp / "upload-XXXXXX").string();
        int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            fs::throw_errno("cannot create temporary file", tmp);
        }
        fd_ = fs::UniqueFd(fd);
        path_ = pattern;
        buffer_.reserve(1024 * 1024);
    }
    ~RadosLargeObject() override {
        // An object that was not renamed by keep_as() takes its file with it, also when an
        // exception ends a half-done upload or read.
        if (!kept_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    // Writes out what is buffered and renames the file to `path`, which then stays.
    void keep_as(const std::filesystem::path& path) {
        drain();
        // kept_ is set after the rename, so that a failed one still removes the temporary file.
        // With path in the same directory the rename is one step: a reader finds the whole file
        // there or none.
        std::filesystem::rename(path_, path);
        kept_ = true;
    }
    // size_ counts what was passed in, whether written out or still buffered; read() sees the file
    // alone, so drain() has to come first.
    void write(std::string_view data) override {
        buffer_.append(data);
        size_ += data.size();
        if (buffer_.size() >= 1024 * 1024) {
            drain();
        }
    }
    void drain() {
        std::string_view rest = buffer_;
        while (!rest.empty()) {
            auto n = ::write(fd_.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                fs::throw_errno("cannot write", path_);
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        buffer_.clear();
    }
    std::string read(std::uint64_t offset, std::size_t length) {
        std::string out(length, '\0');
        std::size_t done = 0;
        while (done < length) {
            auto n = ::pread(fd_.get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                fs::throw_errno("cannot read", path_);
            }
            done += static_cast<std::size_t>(n);
        }
        return out;
    }
    std::uint64_t size() const { return size_; }

private:
    fs::UniqueFd fd_;
    std::filesystem::path path_;
    std::string buffer_;
    std::uint64_t size_ = 0;
    bool kept_ = false;
};

// Large objects read from the pool wait, decrypted, in files named by storage index (the node
// serves a file by its path, after the read has answered), reused by later reads of the same
// object and removed once no read has asked for them this long. A file that a read has just
// handed out is never that old, so it is not removed before the node opens it.
constexpr auto read_file_lifetime = std::chrono::minutes(10);
constexpr std::string_view read_file_prefix = "read-";

void remove_old_read_files(const std::filesystem::path& tmp) {
    auto oldest = std::filesystem::file_time_type::clock::now() - read_file_lifetime;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(tmp, ignored)) {
        if (entry.path().filename().string().starts_with(read_file_prefix) &&
            entry.last_write_time(ignored) < oldest) {
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Operations in flight

// Operations submitted together. Owns them (and so their buffers) until the last has
// completed; librados' threads count down, the loop thread finishes.
struct RadosBatch {
    // The sizes come from this->operations, as the parameter of the same name has been moved from
    // by then. Members are initialised in the order of their declaration, so operations has to
    // stay ahead of the vectors.
    RadosBatch(RadosBackend& backend, std::vector<RadosBackend::Start> operations)
        : backend(backend),
          operations(std::move(operations)),
          completions(this->operations.size(), nullptr),
          results(this->operations.size(), 0),
          slots(this->operations.size()),
          remaining(this->operations.size()),
          done(backend.ex_),
          loop(asio::prefer(backend.ex_, asio::execution::outstanding_work.tracked)) {}

    // librados passes back one pointer per operation; a slot tells on_complete() both the batch
    // and the position of the result. slots is sized once, so these pointers stay valid.
    struct Slot {
        RadosBatch* batch = nullptr;
        std::size_t index = 0;
    };

    // Runs on a librados thread. Each operation writes its own element of results, so no lock is
    // needed, and the countdown makes the values visible to the loop thread.
    static void on_complete(rados_completion_t completion, void* arg) {
        auto* slot = static_cast<Slot*>(arg);
        slot->batch->results[slot->index] = rados_aio_get_return_value(completion);
        slot->batch->count_down();
    }

    void count_down() {
        // Copied first: once the last operation is counted, the loop may finish and free the
        // batch before post() has returned here.
        auto ex = loop;
        // fetch_sub() returns the count before the subtraction: with three operations the calls
        // see 3, 2 and 1, and the one that sees 1 posts finish(). Operations not yet submitted are
        // counted too, so early completions cannot end the batch while run() is still submitting.
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            asio::post(ex, [this] { finish(); });
        }
    }

    void finish() {
        // Takes over the batch's reference to itself, so the batch lives to the end of this
        // function and is freed afterwards unless run() still holds it.
        auto keep = std::move(self);
        for (auto completion : completions) {
            if (completion) {
                rados_aio_release(completion);
            }
        }
        operations.clear();
        // in_flight_ counts batches, not operations; the last one to end wakes stop(), if it is
        // waiting.
        if (--backend.in_flight_ == 0 && backend.drained_) {
            backend.drained_->set_value();
        }
        done.set_value();
    }

    RadosBackend& backend;
    std::vector<RadosBackend::Start> operations;
    std::vector<rados_completion_t> completions;
    std::vector<int> results;
    std::vector<Slot> slots;
    std::atomic<std::size_t> remaining;
    async::Completion<void> done;
    // Asks the executor to count the batch as outstanding work, so that the loop does not run dry
    // while librados has operations that it cannot see.
    async::Executor loop;
    // Set by run() and cleared by finish(): keeps the batch, and the memory librados writes to,
    // alive if the waiting coroutine is destroyed early.
    std::shared_ptr<RadosBatch> self;
};

asio::awaitable<std::vector<int>> RadosBackend::run(std::vector<Start> operations) {
    check_running();
    // An empty batch would have no operation to count down and would be waited for without end.
    if (operations.empty()) {
        co_return std::vector<int>{};
    }
    auto batch = std::make_shared<RadosBatch>(*this, std::move(operations));
    batch->self = batch;
    ++in_flight_;
    for (std::size_t i = 0; i < batch->operations.size(); ++i) {
        batch->slots[i] = {batch.get(), i};
        rados_completion_t completion = nullptr;
        rados_aio_create_completion2(&batch->slots[i], &RadosBatch::on_complete, &completion);
        batch->completions[i] = completion;
        // The callback may run on another thread before this returns, so slot and completion are
        // stored first.
        int started = batch->operations[i](completion);
        // A submission that fails gets no callback, so its error is recorded and counted here, and
        // the other operations still run their course.
        if (started < 0) {
            batch->results[i] = started;
            batch->count_down();
        }
    }
    co_await batch->done.wait();
    // Results stand in the order of the operations, which callers use to match them to their own
    // lists.
    co_return batch->results;
}

asio::awaitable<int> RadosBackend::run_one(Start operation) {
    std::vector<Start> operations;
    operations.push_back(std::move(operation));
    auto results = co_await run(std::move(operations));
    co_return results.at(0);
}

void RadosBackend::check_running() const {
    // run() and servers() come through here first, so once stop() has begun, new work is cancelled
    // instead of started.
    if (stopped_) {
        throw async::Cancelled();
    }
}

// ---------------------------------------------------------------------------------------------
// Connecting and stopping

RadosBackend::RadosBackend(async::Executor ex, RadosSettings settings)
    : ex_(std::move(ex)), settings_(std::move(settings)), blocking_(ex_, 1) {
    // The directory must belong to this backend alone: whatever an earlier run left there, uploads
    // and decrypted files alike, is deleted before anything else.
    std::filesystem::create_directories(settings_.tmp);
    for (const auto& leftover : std::filesystem::directory_iterator(settings_.tmp)) {
        std::filesystem::remove(leftover.path());
    }
    auto name = "client." + (settings_.user.empty() ? std::string("admin") : settings_.user);
    rados_t cluster = nullptr;
    if (int r = rados_create2(&cluster, "ceph", name.c_str(), 0); r < 0) {
        throw storage_error(r, settings_);
    }
    cluster_ = cluster;
    try {
        if (int r = rados_conf_read_file(cluster, settings_.conf.c_str()); r < 0) {
            throw BackendError(BackendError::Kind::failed,
                               fmt::format("Cannot read the Ceph configuration file '{}': {}",
                                           settings_.conf.string(), std::strerror(-r)));
        }
        // Where the file leaves librados' own defaults (wait for ever, or five minutes), a
        // cluster that cannot be reached is reported as such in good time instead. A value set
        // here would override the file's, so only those still at the default are set.
        for (auto [option, library_default, ours] :
             {std::tuple{"rados_osd_op_timeout", "0", "30"}, std::tuple{"rados_mon_op_timeout", "0", "5"},
              std::tuple{"client_mount_timeout", "300", "10"}}) {
            char value[64] = {};
            // Must come after the file is read and before rados_connect(). The test is on the
            // value, so a file that spells out the default gets ours too.
            if (rados_conf_get(cluster, option, value, sizeof value) == 0 &&
                std::string_view(value) == library_default) {
                rados_conf_set(cluster, option, ours);
            }
        }
        // One gateway's admin socket would collide with the next one's on the same machine.
        rados_conf_set(cluster, "admin_socket", "");
        if (int r = rados_connect(cluster); r < 0) {
            // No key for the client in the keyring, or a key the monitors do not know.
            if (r == -ENOENT || r == -EACCES || r == -EPERM) {
                throw BackendError(
                    BackendError::Kind::permission_denied,
                    fmt::format("The storage cluster refused {} (permission denied): check its key in "
                                "the keyring that '{}' names",
                                name, settings_.conf.string()));
            }
            throw storage_error(r, settings_);
        }
        rados_ioctx_t io = nullptr;
        if (int r = rados_ioctx_create(cluster, settings_.pool.c_str(), &io); r < 0) {
            if (r == -ENOENT) {
                throw BackendError(BackendError::Kind::pool_missing,
                                   fmt::format("The storage pool '{}' does not exist", settings_.pool));
            }
            throw storage_error(r, settings_);
        }
        io_ = io;
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the handle has to be shut
        // down here.
        rados_shutdown(cluster);
        cluster_ = nullptr;
        throw;
    }
}

RadosBackend::~RadosBackend() {
    // A monitor command may still be using the cluster handle, so the worker is joined first; then
    // the pool's context goes before the connection it belongs to. Operations in flight are not
    // waited for here: that is the work of stop(), which has to be done by then.
    blocking_.join();
    if (io_) {
        rados_ioctx_destroy(io_);
    }
    if (cluster_) {
        rados_shutdown(cluster_);
    }
}

asio::awaitable<void> RadosBackend::stop() {
    // The flag goes first: no new batch can start after it, so in_flight_ can only fall while this
    // waits.
    stopped_ = true;
    if (in_flight_ > 0) {
        drained_.emplace(ex_);
        co_await drained_->wait();
    }
    blocking_.join();
}

asio::awaitable<std::optional<Backend::Servers>> RadosBackend::servers() {
    check_running();
    auto now = std::chrono::steady_clock::now();
    // A failed check is reused for two seconds just like a good one, since servers_checked_ is set
    // after both.
    if (servers_ && now - servers_checked_ < servers_reuse) {
        co_return servers_;
    }
    auto found = std::make_shared<Servers>();
    // rados_mon_command() blocks, so it runs on the worker and not on the loop. found is shared
    // with the job, which may outlast this coroutine.
    std::function<void()> job = [cluster = cluster_, pool = settings_.pool, found] {
        auto command = [&](const std::string& text) {
            const char* commands[] = {text.c_str()};
            char* out = nullptr;
            std::size_t out_length = 0;
            char* status = nullptr;
            std::size_t status_length = 0;
            int r = rados_mon_command(cluster, commands, 1, nullptr, 0, &out, &out_length, &status,
                                      &status_length);
            // Copied and freed before the result is looked at, so the throw below leaks neither
            // buffer.
            std::string body(out ? out : "", out_length);
            rados_buffer_free(out);
            rados_buffer_free(status);
            if (r < 0) {
                throw std::runtime_error("monitor command failed");
            }
            return json::parse(body);
        };
        auto stat = command(R"({"prefix": "osd stat", "format": "json"})");
        found->up = stat.at("num_up_osds").get<std::uint32_t>();
        auto size = command(
            json{{"prefix", "osd pool get"}, {"pool", pool}, {"var", "size"}, {"format", "json"}}.dump());
        found->wanted = size.at("size").get<std::uint32_t>();
    };
    try {
        co_await blocking_.run(std::move(job));
        servers_ = *found;
    } catch (const async::Cancelled&) {
        // Stopping is not a sign of an unreachable cluster, so it passes through and servers_
        // stays as it was.
        throw;
    } catch (const std::exception&) {
        // Unreachable monitors (or a pool gone): no server counts as connected.
        servers_ = Servers{0, servers_ ? servers_->wanted : 1};
    }
    servers_checked_ = std::chrono::steady_clock::now();
    co_return servers_;
}

// ---------------------------------------------------------------------------------------------
// Immutable objects

// No temporary inside a co_await expression in this file: g++ 12 destroys some of them twice.
asio::awaitable<bool> RadosBackend::has_immutable(const std::string& storage_index) {
    auto result = std::make_shared<ReadResult>();
    rados_read_op_stat(result->op.op, &result->size, nullptr, &result->stat_result);
    auto operation = start_read(io_, immutable_oid(storage_index), result);
    int r = co_await run_one(std::move(operation));
    if (r == -ENOENT) {
        co_return false;
    }
    if (r < 0) {
        throw storage_error(r, settings_);
    }
    co_return true;
}

asio::awaitable<std::set<std::string>> RadosBackend::stored_immutables(
    std::vector<std::string> storage_indexes) {
    std::vector<Start> stats;
    stats.reserve(storage_indexes.size());
    for (const auto& storage_index : storage_indexes) {
        auto result = std::make_shared<ReadResult>();
        rados_read_op_stat(result->op.op, &result->size, nullptr, &result->stat_result);
        stats.push_back(start_read(io_, immutable_oid(storage_index), result));
    }
    // One batch for the whole list. An error other than a missing object fails the entire call, so
    // the caller does not get a partial answer; an index given twice ends up once in the set.
    auto results = co_await run(std::move(stats));
    std::set<std::string> stored;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i] == 0) {
            stored.insert(std::move(storage_indexes[i]));
        } else if (results[i] != -ENOENT) {
            throw storage_error(results[i], settings_);
        }
    }
    co_return stored;
}

asio::awaitable<std::optional<Backend::Stored>> RadosBackend::read_immutable(const ImmutableRef& ref) {
    auto oid = immutable_oid(ref.storage_index);
    auto first = read_bytes(0, first_read, true);
    auto operation = start_read(io_, oid, first);
    int r = co_await run_one(std::move(operation));
    if (r == -ENOENT) {
        co_return std::nullopt;
    }
    if (r < 0) {
        throw storage_error(r, settings_);
    }
    std::string sealed = first->buffer.substr(0, first->bytes_read);
    // A larger head takes a second read for the remainder: of 200,000 bytes the first brings
    // 131,072 and the second 68,928. Heads are created once and not rewritten here, so the two
    // parts fit together.
    if (first->size > sealed.size()) {
        auto rest = read_bytes(sealed.size(), first->size - sealed.size(), false);
        auto more = start_read(io_, oid, rest);
        r = co_await run_one(std::move(more));
        if (r < 0) {
            throw storage_error(r, settings_);
        }
        sealed += rest->buffer.substr(0, rest->bytes_read);
    }
    auto key = content_key(ref.key);
    auto plaintext = open_chunk(key, ref.storage_index, 0, sealed);
    if (!plaintext) {
        throw integrity_error();
    }
    auto head = parse_head(std::move(*plaintext));
    if (!head) {
        throw integrity_error();
    }
    if (head->chunks == 0) {
        if (head->content.size() != head->fields.size) {
            throw integrity_error();
        }
        co_return Stored{std::move(head->fields), std::move(head->content)};
    }
    remove_old_read_files(settings_.tmp);
    auto kept = settings_.tmp / (std::string(read_file_prefix) + grid::base32_encode(ref.storage_index));
    std::error_code missing;
    // Touching the file does two jobs: failure shows that there is no copy yet, and success renews
    // its age so that remove_old_read_files() leaves it. The head has been opened with the
    // caller's key by now, also when the copy is reused.
    std::filesystem::last_write_time(kept, std::filesystem::file_time_type::clock::now(), missing);
    if (!missing) {
        co_return Stored{std::move(head->fields), kept};
    }
    // Filled under a temporary name of its own; an exception from here on removes it, and readers
    // of the final name do not meet a half-written file.
    RadosLargeObject content(settings_.tmp);
    // Rounds of four keep at most about 16 MiB of sealed chunks in memory per read: ten chunks are
    // fetched as 1 to 4, 5 to 8 and 9 to 10.
    for (std::uint64_t next = 1; next <= head->chunks; next += chunks_in_flight) {
        std::vector<Start> reads;
        std::vector<std::shared_ptr<ReadResult>> results;
        for (auto chunk = next; chunk < next + chunks_in_flight && chunk <= head->chunks; ++chunk) {
            // A sealed chunk is 40 bytes longer than its plaintext, so a full one is 4,194,344
            // bytes; the last may be shorter.
            results.push_back(read_bytes(0, chunk_size + sealing_overhead, false));
            reads.push_back(start_read(io_, chunk_oid(ref.storage_index, chunk), results.back()));
        }
        auto outcomes = co_await run(std::move(reads));
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            // The head promised this chunk, so its absence is damage and not a missing object.
            if (outcomes[i] == -ENOENT) {
                throw integrity_error();
            }
            if (outcomes[i] < 0) {
                throw storage_error(outcomes[i], settings_);
            }
            // Outcome i belongs to chunk next + i, so the parts are written to the file in order.
            auto part = open_chunk(key, ref.storage_index, next + i,
                                   std::string_view(results[i]->buffer).substr(0, results[i]->bytes_read));
            if (!part) {
                throw integrity_error();
            }
            content.write(*part);
        }
    }
    // Each chunk opened correctly, yet their total must still be what the header says before the
    // file gets its lasting name.
    if (content.size() != head->fields.size) {
        throw integrity_error();
    }
    content.keep_as(kept);
    co_return Stored{std::move(head->fields), kept};
}

asio::awaitable<bool> RadosBackend::store_small(SmallObject object) {
    auto sealed = seal_chunk(content_key(object.ref.key), object.ref.storage_index, 0,
                             head_plaintext(object.fields, 0, object.content));
    auto operation =
        create_exclusive(io_, immutable_oid(object.ref.storage_index), std::move(sealed), write_flags);
    int r = co_await run_one(std::move(operation));
    if (r == -EEXIST) {
        co_return false;
    }
    if (r < 0) {
        throw storage_error(r, settings_);
    }
    co_return true;
}

asio::awaitable<void> RadosBackend::store_small_many(std::vector<SmallObject> objects) {
    std::vector<Start> writes;
    writes.reserve(objects.size());
    for (auto& object : objects) {
        auto sealed = seal_chunk(content_key(object.ref.key), object.ref.storage_index, 0,
                                 head_plaintext(object.fields, 0, object.content));
        writes.push_back(
            create_exclusive(io_, immutable_oid(object.ref.storage_index), std::move(sealed), write_flags));
    }
    auto results = co_await run(std::move(writes));
    for (int r : results) {
        // An object that is there already is as good as stored. Other errors are reported after
        // the whole batch has ended, so some of the objects may have been written by then.
        if (r < 0 && r != -EEXIST) {
            throw storage_error(r, settings_);
        }
    }
}

std::unique_ptr<LargeObject> RadosBackend::new_large_object() {
    return std::make_unique<RadosLargeObject>(settings_.tmp);
}

asio::awaitable<bool> RadosBackend::store_large(ImmutableRef ref, ImmutableFields fields,
                                                std::unique_ptr<LargeObject> object) {
    // Only objects made by new_large_object() come back here.
    auto& file = static_cast<RadosLargeObject&>(*object);
    file.drain();
    // Saves sealing and sending the chunks of an object that is already there. It settles nothing:
    // another gateway may still win, which the exclusive creation at the end detects.
    bool stored = co_await has_immutable(ref.storage_index);
    if (stored) {
        co_return false;
    }
    auto key = content_key(ref.key);
    auto size = file.size();
    // Up to 4,190,208 bytes go into the head (0 chunks); above that the division rounds up:
    // 4,190,209 bytes make 1 chunk, 4,194,305 make 2.
    std::uint64_t chunks = size <= chunk_size - header_room ? 0 : (size + chunk_size - 1) / chunk_size;
    // Chunks first, the head last: a head names only chunks that are there. Chunks of the same
    // bytes are the same ciphertext, so two uploads of one object may write them both.
    for (std::uint64_t next = 1; next <= chunks; next += chunks_in_flight) {
        std::vector<Start> writes;
        for (auto chunk = next; chunk < next + chunks_in_flight && chunk <= chunks; ++chunk) {
            // Chunks count from 1, as 0 is the head. For 10,000,000 bytes, chunk 3 starts at
            // 8,388,608 and takes the remaining 1,611,392.
            auto offset = (chunk - 1) * chunk_size;
            auto plaintext = file.read(
                offset, static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, size - offset)));
            auto op = std::make_shared<WriteOp>();
            auto data = std::make_shared<std::string>(seal_chunk(key, ref.storage_index, chunk, plaintext));
            // A full write, not an exclusive one, so chunks left by an upload that broke off are
            // simply replaced.
            rados_write_op_write_full(op->op, data->data(), data->size());
            writes.push_back([io = io_, op, data,
                              oid = chunk_oid(ref.storage_index, chunk)](void* completion) {
                return rados_aio_write_op_operate(op->op, io, completion, oid.c_str(), nullptr, write_flags);
            });
        }
        auto results = co_await run(std::move(writes));
        for (int r : results) {
            if (r < 0) {
                throw storage_error(r, settings_);
            }
        }
    }
    auto content = chunks == 0 ? file.read(0, static_cast<std::size_t>(size)) : std::string();
    auto sealed = seal_chunk(key, ref.storage_index, 0, head_plaintext(fields, chunks, content));
    // This creation makes the object exist: reads start at the head, so until now the chunks were
    // out of reach. Of two uploads that get here, one creates the head and the other gets false.
    auto operation = create_exclusive(io_, immutable_oid(ref.storage_index), std::move(sealed), write_flags);
    int r = co_await run_one(std::move(operation));
    if (r == -EEXIST) {
        co_return false;
    }
    if (r < 0) {
        throw storage_error(r, settings_);
    }
    co_return true;
}

// ---------------------------------------------------------------------------------------------
// Mutable directories

namespace {

struct DirectoryState {
    std::string enabler;
    std::string fingerprint_tag;
    std::int64_t generation = 0;
    // The number exactly as stored: link() compares this text with the attribute, where a number
    // printed afresh might differ.
    std::string generation_text;
    std::map<std::string, std::string> values;
};

// Works once per result, since take() uses up the iterators. An object that lacks one of the
// attributes, or whose generation is no number, gives nullopt, which callers treat as a missing
// directory.
std::optional<DirectoryState> parse_state(ReadResult& result) {
    auto xattrs = result.xattrs.take();
    DirectoryState state;
    auto get = [&](const char* name) -> std::optional<std::string> {
        auto found = xattrs.find(name);
        return found == xattrs.end() ? std::nullopt : std::optional(found->second);
    };
    auto enabler = get(enabler_xattr);
    auto tag = get(fingerprint_xattr);
    auto generation = get(generation_xattr);
    if (!enabler || !tag || !generation) {
        return std::nullopt;
    }
    state.enabler = std::move(*enabler);
    state.fingerprint_tag = std::move(*tag);
    state.generation_text = std::move(*generation);
    try {
        state.generation = std::stoll(state.generation_text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    state.values = result.omap.take();
    return state;
}

}  // namespace

asio::awaitable<void> RadosBackend::create_directory(DirectoryRef directory, std::string enabler) {
    DirectoryKeys keys(directory.read_key);
    auto op = std::make_shared<WriteOp>();
    // Shared with the closure so that the attribute values last until the operation completes. A
    // new directory starts at generation 0.
    auto values = std::make_shared<std::vector<std::string>>(
        std::vector<std::string>{std::move(enabler), keys.fingerprint_tag(directory.fingerprint), "0"});
    // Creation and attributes are one operation, so a directory does not appear with some of them
    // missing. One that exists already is an error here, unlike an immutable object.
    rados_write_op_create(op->op, LIBRADOS_CREATE_EXCLUSIVE, nullptr);
    rados_write_op_setxattr(op->op, enabler_xattr, (*values)[0].data(), (*values)[0].size());
    rados_write_op_setxattr(op->op, fingerprint_xattr, (*values)[1].data(), (*values)[1].size());
    rados_write_op_setxattr(op->op, generation_xattr, (*values)[2].data(), (*values)[2].size());
    Start operation = [io = io_, op, values, oid = directory_oid(directory.storage_index)](void* completion) {
        return rados_aio_write_op_operate(op->op, io, completion, oid.c_str(), nullptr, write_flags);
    };
    int r = co_await run_one(std::move(operation));
    if (r < 0) {
        throw storage_error(r, settings_);
    }
}

asio::awaitable<std::optional<std::int64_t>> RadosBackend::find_directory(const DirectoryRef& directory) {
    auto result = read_directory_state({});
    auto operation = start_read(io_, directory_oid(directory.storage_index), result);
    int r = co_await run_one(std::move(operation));
    if (r == -ENOENT) {
        co_return std::nullopt;
    }
    if (r < 0) {
        throw storage_error(r, settings_);
    }
    auto state = parse_state(*result);
    if (!state ||
        state->fingerprint_tag != DirectoryKeys(directory.read_key).fingerprint_tag(directory.fingerprint)) {
        co_return std::nullopt;
    }
    co_return state->generation;
}

asio::awaitable<std::vector<Backend::LinkResult>> RadosBackend::link(DirectoryRef directory,
                                                                     std::string enabler,
                                                                     std::vector<Link> links, double now) {
    DirectoryKeys keys(directory.read_key);
    auto oid = directory_oid(directory.storage_index);
    auto tag = keys.fingerprint_tag(directory.fingerprint);
    std::vector<std::string> entry_keys;
    entry_keys.reserve(links.size());
    for (const auto& link : links) {
        entry_keys.push_back(keys.entry_key(link.name));
    }
    // Each attempt reads the state, decides about each link, and writes under the condition that
    // the state has not changed meanwhile. Nothing is moved out of links, as a later attempt needs
    // them again, and results are worked out afresh because a link that was new before may meet an
    // existing entry now.
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        auto read = read_directory_state(entry_keys);
        auto reading = start_read(io_, oid, read);
        int r = co_await run_one(std::move(reading));
        if (r == -ENOENT) {
            throw NoSuchDirectory();
        }
        if (r < 0) {
            throw storage_error(r, settings_);
        }
        auto state = parse_state(*read);
        if (!state || state->fingerprint_tag != tag) {
            throw NoSuchDirectory();
        }
        // Checked here for a clear error and again by the cluster within the write. An empty
        // enabler is refused even if the stored one were empty too.
        if (enabler.empty() || state->enabler != enabler) {
            throw WriteRefused();
        }

        // What this attempt writes, owned by the operation until it completes.
        struct Change {
            WriteOp op;
            std::vector<std::string> keys;
            std::vector<std::string> values;
            std::vector<const char*> key_pointers;
            std::vector<const char*> value_pointers;
            std::vector<std::size_t> key_lengths;
            std::vector<std::size_t> value_lengths;
            std::vector<std::string> created;
            std::vector<int> compared;
            std::string enabler;
            std::string generation;
            std::string next_generation;
        };
        auto change = std::make_shared<Change>();
        std::vector<LinkResult> results;
        for (std::size_t i = 0; i < links.size(); ++i) {
            const auto& link = links[i];
            auto existing = state->values.find(entry_keys[i]);
            bool exists = existing != state->values.end();
            if (exists && link.on_existing == OnExisting::refuse) {
                results.push_back(LinkResult::refused_existing);
                continue;
            }
            // A replaced entry keeps the time it was first linked: created at 100 and replaced at
            // 250, it gets linkcrtime 100 and linkmotime 250. If the old metadata cannot be read,
            // now is used for both.
            auto created = now;
            if (exists) {
                auto record = keys.open_entry(existing->first, existing->second);
                if (!record) {
                    throw integrity_error();
                }
                auto old = json::parse(*record, nullptr, false);
                if (old.is_object() && old.contains("metadata") && old["metadata"].is_string()) {
                    auto metadata = json::parse(old["metadata"].get<std::string>(), nullptr, false);
                    if (metadata.is_object() && metadata.contains("linkcrtime") &&
                        metadata["linkcrtime"].is_number()) {
                        created = metadata["linkcrtime"].get<double>();
                    }
                }
            } else {
                change->created.push_back(entry_keys[i]);
            }
            nlohmann::ordered_json metadata{{"linkcrtime", created}, {"linkmotime", now}};
            auto record =
                json{{"name", link.name}, {"child", link.child}, {"metadata", metadata.dump()}}.dump();
            change->keys.push_back(entry_keys[i]);
            change->values.push_back(keys.seal_entry(entry_keys[i], record));
            results.push_back(exists ? LinkResult::replaced : LinkResult::created);
        }
        // Nothing to write, because the links were all refused or none was given: the generation
        // stays and changed() is not called.
        if (change->keys.empty()) {
            co_return results;
        }
        auto* op = change->op.op;
        change->enabler = enabler;
        // With generation 7 read, the write requires 7 and sets 8. If another gateway got to 8
        // first, the comparison fails, the operation ends with -ECANCELED and the next attempt
        // starts from 8.
        change->generation = state->generation_text;
        change->next_generation = std::to_string(state->generation + 1);
        // Sized before the addresses of its elements are handed out below, since growing later
        // would move them.
        change->compared.resize(change->created.size());
        // Without this, a write to a directory that has gone could create the object anew.
        rados_write_op_assert_exists(op);
        rados_write_op_cmpxattr(op, enabler_xattr, LIBRADOS_CMPXATTR_OP_EQ, change->enabler.data(),
                                change->enabler.size());
        rados_write_op_cmpxattr(op, generation_xattr, LIBRADOS_CMPXATTR_OP_EQ, change->generation.data(),
                                change->generation.size());
        // "Create only if absent": a missing key compares equal to the empty value, which no
        // entry ever has.
        for (std::size_t i = 0; i < change->created.size(); ++i) {
            rados_write_op_omap_cmp2(op, change->created[i].data(), LIBRADOS_CMPXATTR_OP_EQ, "",
                                     change->created[i].size(), 0, &change->compared[i]);
        }
        // Collected only now that keys and values have stopped growing: growth could move the
        // strings and leave pointers to the old places.
        for (std::size_t i = 0; i < change->keys.size(); ++i) {
            change->key_pointers.push_back(change->keys[i].data());
            change->value_pointers.push_back(change->values[i].data());
            change->key_lengths.push_back(change->keys[i].size());
            change->value_lengths.push_back(change->values[i].size());
        }
        // Entries and generation are set in the same operation as the comparisons, so either all
        // of it takes effect or none.
        rados_write_op_omap_set2(op, change->key_pointers.data(), change->value_pointers.data(),
                                 change->key_lengths.data(), change->value_lengths.data(),
                                 change->keys.size());
        rados_write_op_setxattr(op, generation_xattr, change->next_generation.data(),
                                change->next_generation.size());
        Start writing = [io = io_, change, oid](void* completion) {
            return rados_aio_write_op_operate(change->op.op, io, completion, oid.c_str(), nullptr,
                                              write_flags);
        };
        r = co_await run_one(std::move(writing));
        if (r == 0) {
            changed(directory.storage_index, state->generation + 1);
            co_return results;
        }
        if (r == -ENOENT) {
            throw NoSuchDirectory();
        }
        // Cancelled: another gateway changed the directory since it was read. Read it again.
        if (r != -ECANCELED) {
            throw storage_error(r, settings_);
        }
    }
    throw BackendError(BackendError::Kind::failed,
                       "The directory is being changed by too many gateways at once; try again");
}

asio::awaitable<std::vector<Backend::Entry>> RadosBackend::entries(const DirectoryRef& directory) {
    DirectoryKeys keys(directory.read_key);
    auto oid = directory_oid(directory.storage_index);
    std::vector<Entry> entries;
    std::string start_after;
    bool first = true;
    while (true) {
        // The first page comes in one operation with the attributes, so that the fingerprint is
        // checked before an entry is opened. Later pages need values alone.
        auto result = first ? read_directory_state({}) : std::make_shared<ReadResult>();
        result->start_after = start_after;
        // Returns keys after start_after, at most 1024 of them: 2,500 entries in full pages come
        // as 1,024, 1,024 and 452.
        rados_read_op_omap_get_vals2(result->op.op, result->start_after.c_str(), "", listing_page,
                                     &result->omap.it, &result->more, &result->omap_result);
        auto reading = start_read(io_, oid, result);
        int r = co_await run_one(std::move(reading));
        if (r == -ENOENT) {
            throw NoSuchDirectory();
        }
        if (r < 0) {
            throw storage_error(r, settings_);
        }
        std::map<std::string, std::string> values;
        if (first) {
            auto state = parse_state(*result);
            if (!state || state->fingerprint_tag != keys.fingerprint_tag(directory.fingerprint)) {
                throw NoSuchDirectory();
            }
            values = std::move(state->values);
            first = false;
        } else {
            values = result->omap.take();
        }
        for (auto& [key, sealed] : values) {
            auto record = keys.open_entry(key, sealed);
            if (!record) {
                throw integrity_error();
            }
            auto parsed = json::parse(*record, nullptr, false);
            // operator[] on this non-const object gives null for a missing field, so the type
            // tests cover that as well. Deriving the key again from the name catches a record that
            // is stored under another entry's key.
            if (!parsed.is_object() || !parsed["name"].is_string() || !parsed["child"].is_string() ||
                !parsed["metadata"].is_string() || keys.entry_key(parsed["name"].get<std::string>()) != key) {
                throw integrity_error();
            }
            entries.push_back(Entry{parsed["name"].get<std::string>(), parsed["child"].get<std::string>(),
                                    parsed["metadata"].get<std::string>()});
            // The map is sorted, so after the loop this is the last key of the page, where the
            // next one continues.
            start_after = key;
        }
        // An empty page would leave start_after where it was, so it ends the loop even if more is
        // set.
        if (!result->more || values.empty()) {
            break;
        }
    }
    // Pages arrive in the order of the derived keys; callers get the entries by name.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    co_return entries;
}

}  // namespace cedar::grove
