/*
 * Reads a folder's collective directory into participant objects, reads each participant's
 * personal directory into a map from relpath to snapshot entry, and writes this device's own
 * entries. A factory checks the kinds of the capabilities and returns one object, which picks its
 * writer once, when it is built. Listings flow from the grove client through a filter that drops
 * the metadata entry and, for files, demangles the names. The participant list is kept with the
 * generation it was read at, so an unmoved collective costs no rebuild. All the classes that talk
 * to the grid share one client by reference.
 */
#include "engine/participants.h"

#include <fmt/format.h>

#include <utility>

namespace cedar::engine {

namespace {

class Participant final : public IParticipant {
public:
    Participant(std::string name, grid::Capability dircap, bool is_self, grid::GroveClient& grove_client)
        : name_(std::move(name)),
          dircap_(std::move(dircap)),
          is_self_(is_self),
          grove_client_(grove_client) {}

    const std::string& name() const override { return name_; }
    const grid::Capability& dircap() const override { return dircap_; }
    bool is_self() const override { return is_self_; }

    asio::awaitable<ParticipantFiles> files() override {
        auto readable = co_await readable_files();
        // The strict form of the same read: a single refused name discards the files that did
        // demangle. Callers that must get past a bad entry use readable_files.
        if (!readable.refused.empty()) {
            throw readable.refused.front();
        }
        // A member of a local is not moved implicitly on return, so without std::move the whole
        // map would be copied.
        co_return std::move(readable.files);
    }

    asio::awaitable<ReadableFiles> readable_files() override {
        co_return demangled(co_await grove_client_.list_directory(dircap_));
    }

    // Permits the node to answer with the changed entries alone, so a caller must look at
    // changes_only before treating files as the full directory. When there is no listing, files
    // stays null, which differs from a present but empty listing.
    asio::awaitable<FilesSince> readable_files_since(const std::optional<std::string>& known) override {
        auto since = co_await grove_client_.list_directory_since(dircap_, known,
                                                                 grid::GroveClient::Changes::allowed);
        FilesSince result;
        result.generation = std::move(since.generation);
        result.changes_only = since.changes_only;
        if (since.listing) result.files = demangled(std::move(*since.listing));
        co_return result;
    }

private:
    static ReadableFiles demangled(grid::DirectoryListing listing) {
        ReadableFiles readable;
        for (auto& [name, entry] : listing) {
            if (name == metadata_entry_name) {
                continue;
            }
            // The try sits inside the loop so that a bad name costs only its own entry and the
            // rest of the listing is still read.
            try {
                auto relpath = cedar2path(name);
                // Two names can demangle to one relpath ("a@" and "a@@"); the one this system
                // writes wins over one it never would.
                if (readable.files.contains(relpath) && name != path2cedar(relpath)) {
                    continue;
                }
                // Works in either order of arrival: if "a@" came first, "a@@" passes the check
                // above and overwrites it; if "a@@" came first, "a@" is skipped. Between two names
                // that are both not in path2cedar's form, the first stays.
                readable.files.insert_or_assign(
                    std::move(relpath), SnapshotEntry{std::move(entry.first), std::move(entry.second)});
            } catch (const InvalidMangledPath& error) {
                readable.refused.push_back(error);
            }
        }
        return readable;
    }

    std::string name_;
    grid::Capability dircap_;
    bool is_self_;
    grid::GroveClient& grove_client_;
};

class WriteableParticipant final : public IWriteableParticipant {
public:
    WriteableParticipant(grid::Capability upload_dircap, grid::GroveClient& grove_client)
        : upload_dircap_(std::move(upload_dircap)), grove_client_(grove_client) {}

    asio::awaitable<void> update_snapshot(const std::string& relpath,
                                          const grid::Capability& capability) override {
        // Replace::yes lets a newer snapshot take over the file's existing entry. The name comes
        // from path2cedar, the same form that demangled prefers when two names collide.
        co_await grove_client_.add_entry_to_mutable_directory(upload_dircap_, path2cedar(relpath), capability,
                                                              grid::Replace::yes);
    }

private:
    grid::Capability upload_dircap_;
    grid::GroveClient& grove_client_;
};

// A read-only member has no personal directory: publishing to it is a successful no-op, so the
// file state machine runs the same steps on every member.
class UnwriteableParticipant final : public IWriteableParticipant {
public:
    asio::awaitable<void> update_snapshot(const std::string&, const grid::Capability&) override { co_return; }
};

class CollectiveParticipants final : public IParticipants {
public:
    CollectiveParticipants(grid::Capability collective_dircap, std::optional<grid::Capability> upload_dircap,
                           grid::GroveClient& grove_client)
        : collective_dircap_(std::move(collective_dircap)),
          upload_dircap_(std::move(upload_dircap)),
          grove_client_(grove_client) {
        if (upload_dircap_) {
            writer_ = std::make_unique<WriteableParticipant>(*upload_dircap_, grove_client_);
        } else {
            writer_ = std::make_unique<UnwriteableParticipant>();
        }
    }

    // Returns a copy of the vector, so participants a caller holds stay alive after a later
    // listing replaces them. A failed request throws before anything kept here is touched.
    asio::awaitable<std::vector<std::shared_ptr<IParticipant>>> list() override {
        // Every poll lists the participants: while the node says the collective did not move,
        // the participants made from its last listing stand.
        auto since = co_await grove_client_.list_directory_since(collective_dircap_, listed_generation_);
        if (!since.listing) co_return listed_;
        // Cleared before the rebuild and set again only after it: if participants_of throws, the
        // next call lists afresh instead of being told that nothing moved and returning the old
        // list. Nothing is awaited between these steps, so no other coroutine on the loop sees
        // them half done.
        listed_generation_.reset();
        listed_ = participants_of(*since.listing);
        listed_generation_ = std::move(since.generation);
        co_return listed_;
    }

    std::vector<std::shared_ptr<IParticipant>> participants_of(grid::DirectoryListing& listing) {
        // The upload capability is read-write while the collective normally holds read-only ones,
        // so both sides are reduced to read-only before comparing. Without an upload capability
        // this stays null and no participant is self.
        std::optional<grid::Capability> self_readonly;
        if (upload_dircap_) {
            self_readonly = upload_dircap_->to_readonly();
        }
        std::vector<std::shared_ptr<IParticipant>> participants;
        for (auto& [name, entry] : listing) {
            if (name == metadata_entry_name) {
                continue;
            }
            bool is_self = self_readonly && entry.first.to_readonly() == *self_readonly;
            // Moves the capability out of the listing, so is_self has to be computed first, and
            // the listing is spent afterwards.
            participants.push_back(
                std::make_shared<Participant>(name, std::move(entry.first), is_self, grove_client_));
        }
        return participants;
    }

    // Does not touch the kept list: the next list() learns of the new entry from the node. Both
    // arguments are references used after a suspension, so they must live until the call
    // completes.
    asio::awaitable<void> add(const snapshot::RemoteAuthor& author,
                              const grid::Capability& personal_dmd_cap) override {
        if (!personal_dmd_cap.is_readonly_directory()) {
            throw std::invalid_argument("New participant Personal DMD must be read-only dircap");
        }
        for (const auto& participant : co_await list()) {
            if (participant->dircap() == personal_dmd_cap) {
                throw std::invalid_argument(
                    fmt::format("Already have a participant with Personal DMD '{}'", personal_dmd_cap));
            }
        }
        if (collective_dircap_.is_readonly()) {
            throw std::invalid_argument("Collective DMD is read-only");
        }
        // Only the node's "that name exists" answer means a duplicate name; any other refusal
        // (a failing node) reaches the caller as it is rather than as a wrong explanation.
        std::optional<grid::CannotAddDirectoryEntryError> refused;
        try {
            // Replace::no leaves the test for a taken name to the node, in the same request as the
            // write, so a name added since the listing above is still refused and not overwritten.
            co_await grove_client_.add_entry_to_mutable_directory(collective_dircap_, author.name(),
                                                                  personal_dmd_cap, grid::Replace::no);
        } catch (const grid::CannotAddDirectoryEntryError& error) {
            if (error.grove_error.code != 409) {
                throw;
            }
            refused = error;
        }
        if (refused) {
            throw std::invalid_argument(fmt::format("Already have a participant called '{}'", author.name()));
        }
    }

    IWriteableParticipant& writer() override { return *writer_; }

    bool can_wait_for_changes() const override { return grove_client_.has_extension("long-poll"); }

    // Leaves the kept list and its generation alone, so a list() after a reported change still
    // fetches it. The arguments are references read after the wait and must outlive it.
    asio::awaitable<ChangeWait> wait_for_change(const std::optional<grid::Capability>& dircap,
                                                const std::optional<std::string>& known, int seconds) override {
        const auto& directory = dircap ? *dircap : collective_dircap_;
        ChangeWait result;
        // With nothing to compare against there is no wait: the caller gets a starting generation
        // to pass as known next time.
        if (!known) {
            result.generation = (co_await grove_client_.list_directory_since(directory, std::nullopt)).generation;
            co_return result;
        }
        auto since = co_await grove_client_.wait_for_directory_change(directory, *known, seconds);
        result.changed = since.listing.has_value();
        // Falls back to known when the node names no generation, so the caller can wait again from
        // the same point: a wait on "7" that ends with neither listing nor generation returns "7"
        // with changed false.
        result.generation = since.generation ? std::move(since.generation) : known;
        co_return result;
    }

private:
    grid::Capability collective_dircap_;
    std::optional<grid::Capability> upload_dircap_;
    grid::GroveClient& grove_client_;
    std::unique_ptr<IWriteableParticipant> writer_;
    // The participants of the latest listing, and the node's generation of the collective then
    // (null: list again).
    std::vector<std::shared_ptr<IParticipant>> listed_;
    std::optional<std::string> listed_generation_;
};

}  // namespace

std::shared_ptr<IParticipants> participants_from_collective(
    const grid::Capability& collective_dircap, const std::optional<grid::Capability>& upload_dircap,
    grid::GroveClient& grove_client) {
    // Verify-only directory capabilities name a directory but cannot list it.
    if (!collective_dircap.is_directory() || collective_dircap.is_verifier()) {
        throw CapabilityTypeError(
            fmt::format("Collective dirnode was {}, must be a directory Capability.", collective_dircap));
    }
    // A null upload capability is accepted and makes a read-only member; only one that is present
    // must be writable.
    if (upload_dircap && !upload_dircap->is_mutable_directory()) {
        throw CapabilityTypeError(
            fmt::format("Upload dirnode was {}, must be a read-write directory Capability.", *upload_dircap));
    }
    return std::make_shared<CollectiveParticipants>(collective_dircap, upload_dircap, grove_client);
}

}  // namespace cedar::engine
