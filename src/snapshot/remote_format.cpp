#include "snapshot/remote_format.h"

#include "log/log.h"
#include "snapshot/base64.h"
#include "snapshot/signature.h"
#include "text/json_text.h"
#include "text/utf8.h"

#include "async/cancelled.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>

namespace cedar::snapshot {

namespace {

using ojson = nlohmann::ordered_json;

// The relpath goes into the metadata text, which must be valid UTF-8; checking every
// snapshot of the tree first means a bad one uploads nothing, not a content object or a
// published parent that no snapshot will ever name.
void check_relpaths(const LocalSnapshot& snapshot) {
    if (!text::is_valid_utf8(snapshot.relpath)) {
        throw std::invalid_argument("Cannot publish a snapshot: its relpath is not valid UTF-8");
    }
    for (const auto& parent : snapshot.parents_local) {
        check_relpaths(*parent);
    }
}

}  // namespace

ojson format_filenode(const std::optional<grid::Capability>& capability, const std::optional<ojson>& metadata) {
    // Both arms are wrapped in ojson to give the conditional one type; a missing capability
    // becomes an explicit null, not an absent member.
    ojson object{{"ro_uri", capability ? ojson(capability->danger_real_capability_string()) : ojson(nullptr)}};
    if (metadata) {
        object["metadata"] = *metadata;
    }
    return ojson::array({"filenode", std::move(object)});
}

std::string snapshot_metadata_text(const ojson& value) {
    return text::json_text_spaced(value, {text::NonAscii::escaped, text::InvalidUtf8::refuse});
}

namespace {

// An upload whose result may be absent, as parallel operations need for a failure's result.
asio::awaitable<std::optional<grid::Capability>> upload(grid::GroveClient& grove_client, grid::ImmutableData data) {
    co_return co_await grove_client.create_immutable(std::move(data));
}

asio::awaitable<RemoteSnapshot> publish_snapshot(std::shared_ptr<LocalSnapshot> snapshot,
                                                 const LocalAuthor& local_author, grid::GroveClient& grove_client,
                                                 const InPlaceCheck& check_in_place,
                                                 const StoredContentReader& read_content) {
    std::vector<std::string> parents;
    for (const auto& parent : snapshot->parents_remote) {
        parents.push_back(parent.danger_real_capability_string());
    }
    // The oldest unpublished ancestor reaches the grid first; each parent leaves
    // parents_local as soon as it is published, so a failure later keeps that progress.
    auto local_parents = snapshot->parents_local;
    for (const auto& parent : local_parents) {
        auto published = co_await publish_snapshot(parent, local_author, grove_client, check_in_place, read_content);
        parents.push_back(published.capability.danger_real_capability_string());
        // Another publish of the same live snapshot, running at the same time, may have
        // removed this parent already.
        auto& remaining = snapshot->parents_local;
        auto found = std::find(remaining.begin(), remaining.end(), parent);
        if (found != remaining.end()) {
            remaining.erase(found);
        }
    }

    ojson metadata{
        {"snapshot_version", SNAPSHOT_VERSION},
        {"relpath", snapshot->relpath},
        {"author", snapshot->author.to_remote_author().to_json()},
        {"modification_time", snapshot->metadata.at("mtime")},
        {"parents", parents},
    };
    grid::ImmutableData metadata_text = snapshot_metadata_text(metadata);
    // The content and the metadata object do not depend on each other: they go to the node
    // together (in one request, when the node takes many objects at once).
    auto ex = co_await asio::this_coro::executor;
    std::optional<grid::Capability> content_cap;
    std::optional<grid::Capability> metadata_cap;
    if (snapshot->in_place && !check_in_place) {
        throw std::logic_error("an in-place snapshot is published without checking its file");
    }
    if (snapshot->in_place) check_in_place(*snapshot);
    std::optional<grid::ImmutableData> content;
    if (snapshot->content_path) {
        content = net::FileBody{*snapshot->content_path};
    } else if (snapshot->content_in_database) {
        if (auto bytes = snapshot->content_bytes) {
            content = *bytes;
        } else if (read_content) {
            content = read_content(*snapshot);
        } else {
            throw std::logic_error("a snapshot's content kept in the database is published without a reader");
        }
    }
    if (content) {
        auto [order, content_error, content_result, metadata_error, metadata_result] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, upload(grove_client, std::move(*content)), asio::deferred),
                asio::co_spawn(ex, upload(grove_client, std::move(metadata_text)), asio::deferred))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        // Both run to their end, so that the failure reported is the node's answer, not the
        // cancellation of the other upload it would have caused.
        for (const auto& error : {content_error, metadata_error}) {
            if (error && !async::is_cancellation(error)) std::rethrow_exception(error);
        }
        if (content_error) std::rethrow_exception(content_error);
        if (metadata_error) std::rethrow_exception(metadata_error);
        content_cap = std::move(content_result);
        metadata_cap = std::move(metadata_result);
        // The node now holds what was read from the file; a change since the first check may
        // have mixed two versions, so nothing is published that names it.
        if (snapshot->in_place) check_in_place(*snapshot);
    } else {
        metadata_cap = co_await grove_client.create_immutable(std::move(metadata_text));
    }

    auto signature = sign_snapshot(local_author, snapshot->relpath, content_cap, *metadata_cap);
    ojson children{
        {"content", format_filenode(content_cap, snapshot->metadata)},
        {"metadata", format_filenode(*metadata_cap, ojson{{"cedar_folder", {{"author_signature", base64_encode(signature)}}}})},
    };
    auto capability = co_await grove_client.create_immutable_directory(children);
    co_return RemoteSnapshot{snapshot->relpath, snapshot->author.to_remote_author(), std::move(metadata),
                             std::move(capability), std::move(parents), std::move(content_cap),
                             std::move(*metadata_cap)};
}

}  // namespace

asio::awaitable<RemoteSnapshot> write_snapshot_to_grove(std::shared_ptr<LocalSnapshot> snapshot,
                                                        const LocalAuthor& local_author,
                                                        grid::GroveClient& grove_client,
                                                        InPlaceCheck check_in_place,
                                                        StoredContentReader read_content) {
    check_relpaths(*snapshot);
    co_return co_await publish_snapshot(std::move(snapshot), local_author, grove_client, check_in_place,
                                        read_content);
}

void check_snapshot_directory(const grid::Capability& snapshot_cap) {
    // Both objects come from another participant and are read whole and parsed, so their
    // declared sizes are checked before anything is fetched: an honest snapshot directory and
    // its metadata take a few hundred bytes, and a forged size would be refused by the node.
    if (!snapshot_cap.is_immutable_directory()) {
        throw std::invalid_argument("A snapshot must be an immutable directory");
    }
    // Exactly 1048576 bytes still passes; only a larger declared size is refused.
    if (snapshot_cap.size() > max_metadata_size) {
        throw std::invalid_argument("The snapshot's directory is too large");
    }
}

void check_metadata_size(const grid::Capability& metadata_cap) {
    // A capability that is not a file passes here; create_snapshot_from_capability also gives the
    // same limit to download_file.
    if (metadata_cap.is_file() && metadata_cap.size() > max_metadata_size) {
        throw std::invalid_argument("The snapshot's metadata is too large");
    }
}

asio::awaitable<RemoteSnapshot> create_snapshot_from_capability(grid::Capability snapshot_cap,
                                                                grid::GroveClient& grove_client) {
    // The values are passed as parameters, not captured: the lambda object is gone once this
    // function returns, while a coroutine's parameters live in its frame. grove_client stays a
    // reference and must outlive the awaitable.
    return log::log_coroutine(
        "cedar_folder:grove_snapshot:create_snapshot_from_capability", log::Fields::object(),
        [](grid::Capability snapshot_cap, grid::GroveClient& grove_client) -> asio::awaitable<RemoteSnapshot> {
            check_snapshot_directory(snapshot_cap);
            std::optional<ojson> read_info;
            try {
                read_info = co_await grove_client.directory_data(snapshot_cap);
            } catch (const ojson::parse_error&) {
                throw std::invalid_argument("The node's description of the snapshot is not valid JSON");
            }
            auto directory = read_snapshot_directory(*read_info);
            // The metadata capability is known only once the directory is read, so its size check
            // sits between the two fetches.
            check_metadata_size(directory.metadata_cap);
            auto metadata_text = co_await grove_client.download_file(directory.metadata_cap, max_metadata_size);
            co_return read_remote_snapshot(std::move(snapshot_cap), directory, metadata_text);
        }(std::move(snapshot_cap), grove_client));
}

// As a coroutine, this throws when awaited, not when called. `snapshot` and `grove_client` are
// references and must stay alive until it completes.
asio::awaitable<void> fetch_content(const RemoteSnapshot& snapshot, grid::GroveClient& grove_client,
                                    grid::WritableFile writable_file) {
    if (!snapshot.content_cap) {
        throw std::logic_error("a deletion has no content to fetch");
    }
    co_await grove_client.stream_capability(*snapshot.content_cap, std::move(writable_file));
}

}  // namespace cedar::snapshot
