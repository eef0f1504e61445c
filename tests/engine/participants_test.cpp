// The participants of a folder against a real cedar-grove node: a folder laid out on the grid
// as folder creation makes it, listed from the admin's and from a read-only member's side; files
// written through the writer and read back demangled; bad entry names; adding participants with
// each refusal in its order; the capability kind checks.
#include "engine/participants.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "snapshot/author.h"
#include "support/loop.h"
#include "support/node_suite.h"

namespace cedar::engine {
namespace {

using grid::Capability;
using testing::GroveProcess;
using testing::run;

// Callers name Error and let Body be deduced. Only an exception of type Error, or derived from it,
// is turned into its text; another kind passes through and fails the test by itself.
template <class Error, class Body>
std::string failure_text(Body body) {
    try {
        body();
    } catch (const Error& error) {
        return error.what();
    }
    // ADD_FAILURE does not leave the function, so an empty string still goes back to the caller
    // and a table-driven loop carries on with its next case.
    ADD_FAILURE() << "no failure of the expected kind";
    return {};
}

class ParticipantsTest : public cedar::testing::NodeSuite<> {
protected:
    // Some tests install faults and leave them in place, so each test begins with a reset. A reset
    // keeps the grid objects: the refusals test resets the node repeatedly and then still lists
    // its collective.
    void SetUp() override { node_->control(io_, "reset"); }

    template <class T>
    T go(asio::awaitable<T> work) {
        // An exception thrown inside the coroutine comes out of this call, which is what lets
        // tests wrap go() in EXPECT_THROW or a plain try block.
        return run(io_, std::move(work));
    }

    // The grid objects of a new folder, made the way folder creation makes them: the metadata
    // object, the collective and the creator's personal directory (each with "@metadata"), and
    // the creator linked in the collective by the read-only form of its personal directory.
    struct Folder {
        // The read-write form, as the admin holds it. Tests derive the read-only form from it to
        // play an ordinary member.
        Capability collective;
        // Also read-write, whereas the collective links its read-only form. Expectations about a
        // listed dircap therefore compare with personal.to_readonly().
        Capability personal;
        // An immutable file, not a directory. Tests reuse it where they need a capability of the
        // wrong kind to add, or merely something to pass as a snapshot.
        Capability metadata;
    };
    // The metadata object has to exist first because both directories link it. The result is a
    // collective with two entries, "@metadata" and the author, of which only the author counts as
    // a participant.
    Folder create_folder(const std::string& author_name) {
        auto metadata = go(client_.create_immutable(std::string(R"({"version": 1})")));
        auto collective = go(client_.create_mutable_directory());
        go(client_.add_entry_to_mutable_directory(collective, "@metadata", metadata, grid::Replace::no));
        auto personal = go(client_.create_mutable_directory());
        go(client_.add_entry_to_mutable_directory(personal, "@metadata", metadata, grid::Replace::no));
        go(client_.add_entry_to_mutable_directory(collective, author_name, personal.to_readonly(),
                                                  grid::Replace::no));
        return {collective, personal, metadata};
    }
    // Another member's personal directory, linked in the collective under `name`.
    Capability join(const Folder& folder, const std::string& name) {
        // Unlike the creator's, this directory gets no "@metadata" entry. The caller receives the
        // read-write capability, which it can pass as the upload directory to see the folder as
        // this member does.
        auto personal = go(client_.create_mutable_directory());
        go(client_.add_entry_to_mutable_directory(folder.collective, name, personal.to_readonly(),
                                                  grid::Replace::no));
        return personal;
    }

    struct Seen {
        std::string name;
        bool is_self;
        Capability dircap;
    };
    std::vector<Seen> listed(IParticipants& participants) {
        std::vector<Seen> seen;
        for (const auto& participant : go(participants.list())) {
            seen.push_back({participant->name(), participant->is_self(), participant->dircap()});
        }
        return seen;
    }
    // Counts what the node has recorded since the last reset. The control calls themselves are not
    // included, or the tests that expect zero right after a reset could not pass.
    std::size_t requests() { return node_->requests(io_).size(); }

    // Must be declared before client_, which takes its executor from it; members are built in this
    // order and destroyed in reverse.
    asio::io_context io_;
    grid::GroveClient client_{io_.get_executor(), grid::read_node_url(node_->node_dir())};
};

// The same collective is listed from three sides. What differs is the second argument, the
// personal directory, and is_self follows from it: desk for the admin, laptop for the member,
// nobody for the reader.
TEST_F(ParticipantsTest, list_skips_metadata_keeps_listing_order_and_marks_only_this_device) {
    auto folder = create_folder("desk");
    auto laptop = join(folder, "laptop");

    auto admin = participants_from_collective(folder.collective, folder.personal, client_);
    auto seen = listed(*admin);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "desk");
    EXPECT_TRUE(seen[0].is_self);
    EXPECT_EQ(seen[0].dircap, folder.personal.to_readonly());
    EXPECT_EQ(seen[1].name, "laptop");
    EXPECT_FALSE(seen[1].is_self);
    EXPECT_EQ(seen[1].dircap, laptop.to_readonly());

    // The laptop, which holds only the collective's read-only capability, is itself.
    auto member = participants_from_collective(folder.collective.to_readonly(), laptop, client_);
    seen = listed(*member);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].is_self);
    EXPECT_TRUE(seen[1].is_self);

    // A read-only member has no personal directory and is none of them.
    auto reader = participants_from_collective(folder.collective.to_readonly(), std::nullopt, client_);
    for (const auto& participant : listed(*reader)) {
        EXPECT_FALSE(participant.is_self) << participant.name;
    }
}

TEST_F(ParticipantsTest, a_failed_listing_fails_list) {
    auto folder = create_folder("desk");
    auto participants = participants_from_collective(folder.collective, folder.personal, client_);
    // Installed only after the folder is laid out, so that the failure strikes the listing and not
    // the setup.
    node_->control(io_, "faults", R"({"status": 500, "method": "GET"})");
    EXPECT_THROW(go(participants->list()), grid::GroveAPIError);
}

TEST_F(ParticipantsTest, files_written_through_the_writer_read_back_under_their_relpaths) {
    auto folder = create_folder("desk");
    auto participants = participants_from_collective(folder.collective, folder.personal, client_);
    // The contents differ so that the capabilities do too; otherwise the check for `second` below
    // could not tell the replacement from the first version.
    auto first =
        go(client_.create_immutable(std::string("first version, long enough to be a CHK file......")));
    auto second =
        go(client_.create_immutable(std::string("second version, long enough to be a CHK file.....")));
    auto other =
        go(client_.create_immutable(std::string("another file, long enough to be a CHK file........")));

    // Three writes but two relpaths: the last one replaces the entry made by the first, so two
    // files remain.
    go(participants->writer().update_snapshot("docs/a@b.txt", first));
    go(participants->writer().update_snapshot("top", other));
    go(participants->writer().update_snapshot("docs/a@b.txt", second));

    auto listing = go(client_.list_directory(folder.personal));
    EXPECT_EQ(listing.count("docs@_a@@b.txt"), 1u);

    auto self = go(participants->list()).at(0);
    // The personal directory holds three entries, counting "@metadata", which is not reported as a
    // file.
    auto files = go(self->files());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at("docs/a@b.txt").snapshot_cap, second);
    EXPECT_EQ(files.at("top").snapshot_cap, other);
    EXPECT_TRUE(files.at("top").metadata.is_object());
}

TEST_F(ParticipantsTest, a_name_that_does_not_demangle_fails_files_but_readable_files_sets_it_aside) {
    auto folder = create_folder("desk");
    auto good =
        go(client_.create_immutable(std::string("good content, long enough to be a CHK file........")));
    // Entries are made directly with the client because the writer would escape the at signs and
    // no bad name would reach the directory. "a@_good" is valid and stands for "a/good"; "@x" and
    // "@?" are not escapes.
    go(client_.add_entry_to_mutable_directory(folder.personal, "a@_good", good, grid::Replace::no));
    go(client_.add_entry_to_mutable_directory(folder.personal, "b@xad", good, grid::Replace::no));
    go(client_.add_entry_to_mutable_directory(folder.personal, "c@?", good, grid::Replace::no));

    // Reading needs no personal directory of one's own: the read-only capability linked in the
    // collective is enough.
    auto participants = participants_from_collective(folder.collective.to_readonly(), std::nullopt, client_);
    auto desk = go(participants->list()).at(0);
    try {
        go(desk->files());
        ADD_FAILURE() << "files() accepted a bad name";
    } catch (const InvalidMangledPath& error) {
        // There are two bad names, and files() stops at the first in listing order. The error
        // carries the entry name as stored, not a partly demangled one.
        EXPECT_EQ(error.path(), "b@xad");
        EXPECT_STREQ(error.what(), "Invalid escape sequence \"'@x'\" in 'b@xad'.");
    }

    // The same directory now yields both halves: the good file under its demangled relpath, and
    // one error for each bad name, in listing order.
    auto readable = go(desk->readable_files());
    ASSERT_EQ(readable.files.size(), 1u);
    EXPECT_EQ(readable.files.at("a/good").snapshot_cap, good);
    ASSERT_EQ(readable.refused.size(), 2u);
    EXPECT_EQ(readable.refused[0].path(), "b@xad");
    EXPECT_EQ(readable.refused[1].path(), "c@?");
    EXPECT_EQ(readable.refused[1].sequence(), "'@?'");
}

TEST_F(ParticipantsTest, add_writes_the_entry_to_the_collective) {
    auto folder = create_folder("desk");
    auto participants = participants_from_collective(folder.collective, folder.personal, client_);
    auto laptop = go(client_.create_mutable_directory());
    // The name is UTF-8 with a two-byte letter, to show that it survives the trip to the node and
    // back. The hex escape ends at "p" only because that is not a hex digit; a letter from a to f
    // there would be swallowed by it.
    auto author = snapshot::create_local_author("lapt\xc3\xb6p").to_remote_author();

    go(participants->add(author, laptop.to_readonly()));

    auto listing = go(client_.list_directory(folder.collective));
    ASSERT_EQ(listing.count("lapt\xc3\xb6p"), 1u);
    EXPECT_EQ(listing.at("lapt\xc3\xb6p").first, laptop.to_readonly());
    auto seen = listed(*participants);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].name, "lapt\xc3\xb6p");
    EXPECT_FALSE(seen[1].is_self);
}

TEST_F(ParticipantsTest, add_refuses_in_order_and_leaves_the_collective_unchanged) {
    auto folder = create_folder("desk");
    auto admin = participants_from_collective(folder.collective, folder.personal, client_);
    auto member = participants_from_collective(folder.collective.to_readonly(), std::nullopt, client_);
    // A directory that nobody in the folder uses, so it passes the kind check and the duplicate
    // directory check and lets the later refusals be reached.
    auto fresh = go(client_.create_mutable_directory()).to_readonly();
    auto desk_author = snapshot::create_local_author("desk").to_remote_author();
    auto new_author = snapshot::create_local_author("laptop").to_remote_author();
    auto before = go(client_.list_directory(folder.collective));

    // Holds the participants by reference, so admin and member must outlive the table.
    struct Case {
        std::string what;
        IParticipants& participants;
        snapshot::RemoteAuthor author;
        Capability cap;
        std::string message;
    };
    // Rows also break a later rule where possible, which pins the order: kind, directory already
    // present, read-only collective, name taken. For example, "same directory" goes through the
    // read-only member yet reports the duplicate, and "read-only collective" uses the taken name
    // "desk" yet reports the collective.
    std::vector<Case> cases{
        // A read-write capability is refused first, even where every other check also fails.
        {"read-write", *member, desk_author, folder.personal,
         "New participant Personal DMD must be read-only dircap"},
        {"immutable", *admin, new_author, folder.metadata,
         "New participant Personal DMD must be read-only dircap"},
        {"same directory", *member, new_author, folder.personal.to_readonly(),
         "Already have a participant with Personal DMD '[REDACTED]'"},
        {"read-only collective", *member, desk_author, fresh, "Collective DMD is read-only"},
        {"same name", *admin, desk_author, fresh, "Already have a participant called 'desk'"},
    };
    for (const auto& c : cases) {
        // Reset for each case, so that the count below covers this one call to add.
        node_->control(io_, "reset");
        auto text = failure_text<std::invalid_argument>([&] { go(c.participants.add(c.author, c.cap)); });
        EXPECT_EQ(text, c.message) << c.what;
        // The kind can be judged from the capability alone, so these refusals must come before any
        // traffic. The others are not held to that.
        if (c.message.starts_with("New participant")) {
            EXPECT_EQ(requests(), 0u) << c.what;
        }
    }
    // Compares whole listings, so a replaced capability would show as well as an added entry.
    EXPECT_EQ(go(client_.list_directory(folder.collective)), before);
}

TEST_F(ParticipantsTest, a_node_failure_while_adding_is_not_taken_for_a_duplicate_name) {
    auto folder = create_folder("desk");
    auto admin = participants_from_collective(folder.collective, folder.personal, client_);
    auto fresh = go(client_.create_mutable_directory()).to_readonly();
    // Only PUT fails, so reads made by add still work and the error comes from writing the entry.
    // A taken name would surface as std::invalid_argument instead.
    node_->control(io_, "faults", R"({"status": 500, "method": "PUT"})");
    EXPECT_THROW(go(admin->add(snapshot::create_local_author("laptop").to_remote_author(), fresh)),
                 grid::CannotAddDirectoryEntryError);
}

TEST_F(ParticipantsTest, the_unwritable_participant_succeeds_without_a_request) {
    auto folder = create_folder("desk");
    auto reader = participants_from_collective(folder.collective.to_readonly(), std::nullopt, client_);
    // Clears the requests that laying out the folder has made, so that zero below speaks for the
    // update alone.
    node_->control(io_, "reset");
    go(reader->writer().update_snapshot("a/b", folder.metadata));
    EXPECT_EQ(requests(), 0u);
}

TEST_F(ParticipantsTest, the_writer_reports_the_nodes_refusal) {
    auto folder = create_folder("desk");
    auto admin = participants_from_collective(folder.collective, folder.personal, client_);
    node_->control(io_, "faults", R"({"status": 500, "method": "PUT"})");
    EXPECT_THROW(go(admin->writer().update_snapshot("a", folder.metadata)),
                 grid::CannotAddDirectoryEntryError);
}

// Needs no node: the capabilities are built locally, the io_context is never run, and the checks
// happen in the plain call, before anything is awaited.
TEST(ParticipantsFromCollective, refuses_capabilities_of_the_wrong_kind_without_showing_them) {
    asio::io_context io;
    grid::GroveClient client(io.get_executor(), "http://127.0.0.1:1/");
    auto file = grid::make_lit_capability("a file");
    // A directory that can be read but not written: accepted as a collective at the end of this
    // test, refused as an upload directory in the table.
    auto immutable_dir = grid::make_lit_capability("", grid::Directory::yes);
    auto writekey = std::string(16, 'k');
    auto fingerprint = std::string(32, 'f');
    auto dir =
        grid::make_mutable_capability(grid::MutableFormat::sdmf, writekey, fingerprint, grid::Directory::yes);

    struct Case {
        Capability collective;
        std::optional<Capability> upload;
        std::string message;
    };
    // The first two rows fail on the collective: a file, then a verifier, which does not pass as a
    // directory here. The other three have a good collective and fail on the upload side:
    // read-only, immutable, and not a directory.
    std::vector<Case> cases{
        {file, std::nullopt, "Collective dirnode was [REDACTED], must be a directory Capability."},
        {dir.to_verifier(), std::nullopt,
         "Collective dirnode was [REDACTED], must be a directory Capability."},
        {dir, dir.to_readonly(), "Upload dirnode was [REDACTED], must be a read-write directory Capability."},
        {dir, immutable_dir, "Upload dirnode was [REDACTED], must be a read-write directory Capability."},
        {dir, file, "Upload dirnode was [REDACTED], must be a read-write directory Capability."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_text<CapabilityTypeError>(
                      [&] { participants_from_collective(c.collective, c.upload, client); }),
                  c.message);
    }
    // The accepted counterparts: a collective may be read-only or immutable, and the upload
    // directory may be absent, but when given it must be read-write.
    EXPECT_NO_THROW(participants_from_collective(dir.to_readonly(), dir, client));
    EXPECT_NO_THROW(participants_from_collective(immutable_dir, std::nullopt, client));
}

}  // namespace
}  // namespace cedar::engine
