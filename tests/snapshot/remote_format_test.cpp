// The on-grid snapshot format against a real cedar-grove node: publishing files, deletions and
// chains of unpublished ancestors, reading them back with every check, and the metadata text
// byte for byte.
#include "snapshot/remote_format.h"

#include "snapshot/base64.h"
#include "snapshot/signature.h"
#include "support/loop.h"
#include "support/node_suite.h"

#include <gtest/gtest.h>

#include <fstream>

namespace cedar::snapshot {
namespace {

using grid::Capability;
using testing::GroveProcess;
using testing::run;
using ojson = nlohmann::ordered_json;

TEST(SnapshotMetadataText, uses_spaced_separators_and_ascii_escapes) {
    struct Case {
        ojson value;
        std::string text;
    };
    // Keys keep their insertion order, hence "b" before "a". Characters beyond U+FFFF become a
    // surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D give d83d and
    // lower ten bits 0x200 give de00. The delete character 0x7f is escaped too, although JSON
    // would allow it as it is.
    std::vector<Case> cases{
        {ojson{{"b", 1}, {"a", {1, 2}}, {"c", ojson::object()}, {"d", ojson::array()}, {"e", nullptr}},
         R"({"b": 1, "a": [1, 2], "c": {}, "d": [], "e": null})"},
        {ojson("Zo\xc3\xab \xe6\x97\xa5"), R"("Zo\u00eb \u65e5")"},
        {ojson("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
        {ojson("q\"b\\n\n\t\x01\x7f"), R"("q\"b\\n\n\t\u0001\u007f")"},
        {ojson{{"t", true}, {"f", false}, {"n", -5}}, R"({"t": true, "f": false, "n": -5})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(snapshot_metadata_text(c.value), c.text);
    }
    EXPECT_THROW(snapshot_metadata_text(ojson::parse("{}").emplace_back("x")), std::exception);
}

// Byte sequences that look like UTF-8 but are not: no JSON reader turns their escapes back into
// the same text.
const std::vector<std::string>& not_utf8() {
    // The first literal is split because a hex escape takes in every hex digit that follows:
    // written in one piece, \xaf and b would be read as a single escape.
    static const std::vector<std::string> texts{
        "a\xc0\xaf" "b",  // "/" in two bytes
        "\xe0\x80\xaf",     // "/" in three bytes
        "\xf0\x82\x82\xac",  // U+20AC in four bytes
        "\xed\xa0\x80",     // a surrogate
        "\xed\xbf\xbf",     // the last surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xf7\xbf\xbf\xbf",
        "x\xc3",           // cut short
        "\x80",            // a lone continuation byte
    };
    return texts;
}

TEST(SnapshotMetadataText, refuses_text_that_is_not_utf8) {
    for (const auto& text : not_utf8()) {
        EXPECT_THROW(snapshot_metadata_text(ojson(text)), std::invalid_argument) << ::testing::PrintToString(text);
    }
    // The edges of the valid ranges stay valid.
    EXPECT_EQ(snapshot_metadata_text(ojson("\xc2\x80\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf")),
              R"("\u0080\ud7ff\ue000\udbff\udfff")");
}

TEST(FormatFilenode, adds_metadata_only_when_given) {
    auto cap = grid::make_lit_capability("data");
    // A literal capability carries its data inside its own text, here in base32, so the expected
    // string is fixed and no node is needed.
    EXPECT_EQ(format_filenode(cap).dump(), R"(["filenode",{"ro_uri":"URI:LIT:mrqxiyi"}])");
    // A missing capability is written as an explicit null instead of being left out; the entry for
    // a deletion's content relies on this.
    EXPECT_EQ(format_filenode(std::nullopt, ojson{{"mtime", 1}}).dump(),
              R"(["filenode",{"ro_uri":null,"metadata":{"mtime":1}}])");
}

// Gives each test a freshly reset node plus a client and an author. Snapshots are built by local()
// straight from files in the scratch directory, without create_snapshot, so that a test controls
// their parents exactly. The context is declared before the client, which takes its executor.
class RemoteFormatTest : public cedar::testing::NodeSuite<> {
protected:
    void SetUp() override { node_->control(io_, "reset"); }

    template <class T>
    T go(asio::awaitable<T> work) {
        return run(io_, std::move(work));
    }

    // No content leaves the path unset, which makes the snapshot a deletion; an empty string would
    // still create a file. Local parents are shared pointers, so a test can watch a publish change
    // them.
    std::shared_ptr<LocalSnapshot> local(const std::string& relpath, std::optional<std::string> content,
                                         std::vector<std::shared_ptr<LocalSnapshot>> parents = {},
                                         std::vector<Capability> remote_parents = {}) {
        std::optional<std::filesystem::path> path;
        if (content) {
            // The counter gives each snapshot its own file, so ancestors built in one test don't
            // overwrite each other's content.
            path = node_->scratch_dir() / fmt::format("stash-{}", stash_count_++);
            // The stream is a temporary that closes at the end of this statement, so the bytes are
            // in the file before anything is published.
            std::ofstream(*path, std::ios::binary) << *content;
        }
        return std::make_shared<LocalSnapshot>(relpath, author_, ojson{{"mtime", 1700000000}, {"ctime", 1700000100}},
                                               path, std::move(parents), std::move(remote_parents));
    }

    // The write requests the node saw, in order.
    std::vector<std::string> writes() {
        std::vector<std::string> lines;
        for (const auto& entry : node_->requests(io_)) {
            // Reads are left out so that exact comparisons cover uploads alone.
            if (entry["method"] != "GET") {
                lines.push_back(entry["method"].get<std::string>() + " " + entry["target"].get<std::string>());
            }
        }
        return lines;
    }

    asio::io_context io_;
    grid::GroveClient client_{io_.get_executor(), grid::read_node_url(node_->node_dir())};
    // The non-ASCII letter makes the author's name pass through the escaping of the metadata text.
    LocalAuthor author_ = create_local_author("Zo\xc3\xab");
    int stash_count_ = 0;
};

TEST_F(RemoteFormatTest, a_published_file_reads_back_with_its_exact_metadata_text) {
    std::string content(5000, 'c');
    auto snapshot = local("docs/f\xc3\xbc.txt", content);
    auto published = go(write_snapshot_to_grove(snapshot, author_, client_));
    EXPECT_TRUE(published.capability.is_immutable_directory());
    EXPECT_EQ(published.author, author_.to_remote_author());
    EXPECT_TRUE(published.parents_raw.empty());

    auto text = go(client_.download_file(published.metadata_cap));
    // The raw pieces join into a single line, and the doubled braces are fmt's escape for literal
    // ones. Key order, spacing and escapes all count here, because the metadata capability names
    // exactly these bytes.
    EXPECT_EQ(text, fmt::format(R"({{"snapshot_version": 1, "relpath": "docs/f\u00fc.txt", "author": {{"name": )"
                                R"("Zo\u00eb", "verify_key": "{}"}}, "modification_time": 1700000000, "parents": []}})",
                                base64_encode(author_.verify_key().bytes())));

    auto info = go(client_.directory_data(published.capability));
    const auto& children = info["children"];
    EXPECT_EQ(children.size(), 2u);
    // Both times travel on the directory entry, while the metadata text carries just the mtime, as
    // modification_time.
    EXPECT_EQ(children["content"][1]["metadata"], (ojson{{"mtime", 1700000000}, {"ctime", 1700000100}}));
    auto signature = children["metadata"][1]["metadata"]["cedar_folder"]["author_signature"].get<std::string>();
    // Padded base64 of a 64-byte signature: 22 groups of 4 characters.
    EXPECT_EQ(signature.size(), 88u);

    // The reader starts from the capability alone, so each field compared below has made the trip
    // through the node.
    auto read = go(create_snapshot_from_capability(published.capability, client_));
    EXPECT_EQ(read.relpath, "docs/f\xc3\xbc.txt");
    EXPECT_EQ(read.author, author_.to_remote_author());
    EXPECT_EQ(read.capability, published.capability);
    EXPECT_EQ(read.content_cap, published.content_cap);
    EXPECT_EQ(read.metadata_cap, published.metadata_cap);
    EXPECT_EQ(read.metadata, published.metadata);
    EXPECT_EQ(read.metadata["modification_time"], 1700000000);
    std::string fetched;
    run(io_, fetch_content(read, client_, [&](std::string_view chunk) { fetched.append(chunk); }));
    EXPECT_EQ(fetched, content);
}

TEST_F(RemoteFormatTest, a_deletion_writes_two_objects_and_reads_back_without_content) {
    auto published = go(write_snapshot_to_grove(local("gone.txt", std::nullopt), author_, client_));
    // The two writes are the metadata and the directory; with no content there is no upload for
    // it.
    EXPECT_EQ(writes(), (std::vector<std::string>{"PUT /uri", "POST /uri?t=mkdir-immutable"}));
    EXPECT_FALSE(published.content_cap.has_value());
    auto info = go(client_.directory_data(published.capability));
    // The content entry stays in the directory with a null capability, so a deletion is stated
    // openly and is not the mere absence of an entry.
    EXPECT_TRUE(info["children"]["content"][1]["ro_uri"].is_null());

    auto read = go(create_snapshot_from_capability(published.capability, client_));
    EXPECT_TRUE(read.is_delete());
    auto signature =
        base64_decode(info["children"]["metadata"][1]["metadata"]["cedar_folder"]["author_signature"].get<std::string>());
    // The signature of a deletion covers the absence of content: it verifies with nullopt in place
    // of a content capability.
    EXPECT_NO_THROW(verify_snapshot_signature(author_.to_remote_author(), signature, std::nullopt,
                                              read.metadata_cap, "gone.txt"));
}

TEST_F(RemoteFormatTest, unpublished_ancestors_reach_the_grid_first_and_remote_parents_come_first) {
    auto remote_parent = go(write_snapshot_to_grove(local("f", std::string("zero")), author_, client_)).capability;
    // Clears the request log, so that writes() shows only what the next publish sends.
    node_->control(io_, "reset");
    auto a = local("f", std::string(100, 'a'));
    auto b = local("f", std::string(100, 'b'), {a});
    // The chain is a, then b, then c, and c also has a parent that is already on the grid.
    auto c = local("f", std::string(100, 'c'), {b}, {remote_parent});

    auto published = go(write_snapshot_to_grove(c, author_, client_));
    // Each snapshot takes three writes: content, metadata, directory. A snapshot's metadata names
    // the capabilities of its parents, so a must be complete before b, and b before c.
    std::vector<std::string> three_times;
    for (int i = 0; i < 3; ++i) {
        three_times.insert(three_times.end(), {"PUT /uri", "PUT /uri", "POST /uri?t=mkdir-immutable"});
    }
    EXPECT_EQ(writes(), three_times);
    // Once published, local parents are taken off the list of the snapshot that held them, at
    // every level of the chain.
    EXPECT_TRUE(c->parents_local.empty());
    EXPECT_TRUE(b->parents_local.empty());

    ASSERT_EQ(published.parents_raw.size(), 2u);
    EXPECT_EQ(published.parents_raw[0], remote_parent.danger_real_capability_string());
    // Index 1 is the capability b received during this publish. Following it to b and then to a
    // shows that the links match the order of the chain, which the list of writes alone can't
    // tell.
    auto read_b = go(create_snapshot_from_capability(Capability::from_string(published.parents_raw[1]), client_));
    ASSERT_EQ(read_b.parents_raw.size(), 1u);
    auto read_a = go(create_snapshot_from_capability(Capability::from_string(read_b.parents_raw[0]), client_));
    EXPECT_TRUE(read_a.parents_raw.empty());
    std::string content;
    run(io_, fetch_content(read_a, client_, [&](std::string_view chunk) { content.append(chunk); }));
    EXPECT_EQ(content, std::string(100, 'a'));
}

TEST_F(RemoteFormatTest, a_tampered_snapshot_fails_verification) {
    auto published = go(write_snapshot_to_grove(local("honest.txt", std::string(64, 'h')), author_, client_));
    auto info = go(client_.directory_data(published.capability));

    // Same content and signature, metadata naming another relpath, under a new directory.
    auto metadata = published.metadata;
    // The signature covers the relpath and the metadata capability, and this change alters both.
    metadata["relpath"] = "evil.txt";
    auto forged_metadata = go(client_.create_immutable(snapshot_metadata_text(metadata)));
    // Reusing the entry's own metadata carries the honest author_signature over to the forged
    // directory.
    ojson children{{"content", info["children"]["content"]},
                   {"metadata", format_filenode(forged_metadata, info["children"]["metadata"][1]["metadata"])}};
    auto forged = go(client_.create_immutable_directory(children));
    EXPECT_THROW(go(create_snapshot_from_capability(forged, client_)), BadSignatureError);

    // Content swapped for other bytes under the honest metadata.
    auto other = go(client_.create_immutable(std::string(64, 'x')));
    // The metadata entry is untouched here, so the content capability is the one signed part that
    // differs.
    ojson swapped{{"content", format_filenode(other, info["children"]["content"][1]["metadata"])},
                  {"metadata", info["children"]["metadata"]}};
    EXPECT_THROW(go(create_snapshot_from_capability(go(client_.create_immutable_directory(swapped)), client_)),
                 BadSignatureError);
}

TEST_F(RemoteFormatTest, metadata_with_a_missing_or_unknown_version_is_refused) {
    auto published = go(write_snapshot_to_grove(local("v.txt", std::string(64, 'v')), author_, client_));
    auto info = go(client_.directory_data(published.capability));
    struct Case {
        std::function<void(ojson&)> change;
        std::string message;
    };
    std::vector<Case> cases{
        {[](ojson& m) { m.erase("snapshot_version"); }, "No 'snapshot_version' in snapshot metadata"},
        {[](ojson& m) { m["snapshot_version"] = 2; }, "Unknown snapshot_version '2' (not '1')"},
    };
    for (const auto& c : cases) {
        // Each case edits a fresh copy, so one change doesn't leak into the next.
        auto metadata = published.metadata;
        c.change(metadata);
        auto metadata_cap = go(client_.create_immutable(snapshot_metadata_text(metadata)));
        ojson children{{"content", info["children"]["content"]},
                       {"metadata", format_filenode(metadata_cap, info["children"]["metadata"][1]["metadata"])}};
        auto dir = go(client_.create_immutable_directory(children));
        try {
            go(create_snapshot_from_capability(dir, client_));
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& error) {
            // The signature in the reused entry was made for the old metadata capability and no
            // longer matches. Getting the version message shows that the version is checked before
            // the signature.
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST_F(RemoteFormatTest, a_relpath_that_is_not_utf8_is_refused_before_anything_is_uploaded) {
    for (const auto& relpath : not_utf8()) {
        node_->control(io_, "reset");
        // Printed with escapes, since the raw bytes would garble a failure message.
        auto name = ::testing::PrintToString(relpath);
        try {
            go(write_snapshot_to_grove(local(relpath, std::string(100, 'x')), author_, client_));
            ADD_FAILURE() << "published " << name;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Cannot publish a snapshot: its relpath is not valid UTF-8") << name;
        }
        // Content could be uploaded without looking at the relpath, so an empty log shows that the
        // check comes before the first write.
        EXPECT_TRUE(writes().empty()) << name;
    }

    // A bad relpath anywhere among the unpublished ancestors stops the whole publish too.
    node_->control(io_, "reset");
    auto bad_parent = local("\xed\xa0\x80", std::string(100, 'p'));
    auto good_grandparent = local("g", std::string(100, 'g'));
    // Both are direct parents of child, with the valid one listed first. Checking each parent only
    // when its turn comes would already have uploaded that one before meeting the bad relpath.
    auto child = local("g", std::string(100, 'c'), {good_grandparent, bad_parent});
    EXPECT_THROW(go(write_snapshot_to_grove(child, author_, client_)), std::invalid_argument);
    EXPECT_TRUE(writes().empty());
    // A refused publish leaves the local parents in place, so the snapshot still knows its full
    // history.
    EXPECT_EQ(child->parents_local.size(), 2u);
}

TEST_F(RemoteFormatTest, overlapping_publishes_of_one_snapshot_both_remove_its_parent_once) {
    auto parent = local("f", std::string(100, 'p'));
    auto child = local("f", std::string(100, 'c'), {parent});

    // Both publishes share the same child object, so each can find its parent list changed by the
    // other whenever it resumes.
    auto first = testing::start(io_, write_snapshot_to_grove(child, author_, client_));
    auto second = testing::start(io_, write_snapshot_to_grove(child, author_, client_));
    // A context that has run out of work stays stopped, and SetUp has already run this one;
    // without the restart run_one could return 0 at once.
    io_.restart();
    // Handlers run one at a time until both publishes finish. A return of 0 means nothing is left
    // to run, so a stuck publish ends the loop and fails the assertion below instead of hanging
    // the test.
    while (!(first.done() && second.done()) && io_.run_one() > 0) {
    }
    ASSERT_TRUE(first.done() && second.done());

    EXPECT_TRUE(child->parents_local.empty());
    auto one = first.result().get();
    auto two = second.result().get();
    // One entry each: neither publish lost the parent because the other had removed it, and
    // neither listed it twice.
    ASSERT_EQ(one.parents_raw.size(), 1u);
    EXPECT_EQ(one.parents_raw, two.parents_raw);
    auto read = go(create_snapshot_from_capability(two.capability, client_));
    EXPECT_EQ(read.parents_raw, one.parents_raw);
}

TEST_F(RemoteFormatTest, errors_about_hostile_metadata_do_not_quote_it) {
    auto published = go(write_snapshot_to_grove(local("h.txt", std::string(64, 'h')), author_, client_));
    auto info = go(client_.directory_data(published.capability));
    // A capability string grants access to whoever holds it, so it plays the part of the text that
    // must not turn up in an error.
    auto secret = published.capability.danger_real_capability_string();
    struct Case {
        std::string metadata_text;
        std::string message;
    };
    // The first two texts break the JSON just after the capability string, with a control byte and
    // with a missing comma, where a parser's own message might quote the input nearby. The last
    // two are valid JSON whose version has the wrong type, and the message names that type instead
    // of the value.
    std::vector<Case> cases{
        {R"({"snapshot_version": 1, "relpath": "h.txt", "parents": [")" + secret + "\"\x01]}",
         "Snapshot metadata is not valid JSON"},
        {R"({"snapshot_version": 1, "parents": [")" + secret + R"(" "h.txt"]})", "Snapshot metadata is not valid JSON"},
        {R"({"snapshot_version": ")" + secret + R"("})", "Unknown snapshot_version '<string>' (not '1')"},
        {R"({"snapshot_version": [")" + secret + R"("]})", "Unknown snapshot_version '<array>' (not '1')"},
    };
    for (const auto& c : cases) {
        // The text is uploaded as it stands, because snapshot_metadata_text takes a parsed value
        // and could not produce the broken JSON.
        auto metadata_cap = go(client_.create_immutable(c.metadata_text));
        ojson children{{"content", info["children"]["content"]},
                       {"metadata", format_filenode(metadata_cap, info["children"]["metadata"][1]["metadata"])}};
        auto dir = go(client_.create_immutable_directory(children));
        try {
            go(create_snapshot_from_capability(dir, client_));
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), c.message);
            // Looks for the prefix shared by capability strings, so this holds even if the
            // expected wording above is changed.
            EXPECT_EQ(std::string(error.what()).find("URI:"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace cedar::snapshot
