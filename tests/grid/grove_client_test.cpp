// GroveClient against a real cedar-grove node: every operation, the error kinds and their
// texts, the mutable-operation gate, requests in flight and per-entry order, percent-encoded entry names, keep-alive
// and reconnection, and a large streamed round trip with flat memory.
#include "grid/grove_client.h"
#include "grid/netstring.h"
#include "net/http_server.h"
#include "net/router.h"
#include "support/expect_failure.h"
#include "support/loop.h"
#include "support/node_suite.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <fstream>
#include <set>
#include <unistd.h>

namespace cedar::grid {
namespace {

using testing::GroveProcess;
using testing::expect_failure;
using testing::run;

namespace stdfs = std::filesystem;

// A file holding `content`, for uploads streamed from disk.
stdfs::path temp_file_holding(const std::string& content) {
    // The process id in the name keeps test processes running side by side apart. Within one
    // process a second call overwrites the first file, so a test can hold only one at a time and
    // removes it itself.
    auto path = stdfs::temp_directory_path() / ("grove-client-test-" + std::to_string(::getpid()));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Runs against the node of the suite, which must be up before the fixture is built, since the
// client's initializer reads the node's directory. The loop and the client are new for each test,
// so what one client learned from a welcome does not reach the next test.
class GroveClientTest : public cedar::testing::NodeSuite<> {
protected:
    // Clears the node's request log, so that the checks on seen() count only what the running test
    // sent.
    void SetUp() override { node_->control(io_, "reset"); }

    template <class T>
    T go(asio::awaitable<T> work) {
        // Drives the loop until the work is done and returns its value or rethrows its error,
        // which lets tests written as plain functions call coroutines.
        return run(io_, std::move(work));
    }
    // The requests the node saw, as "METHOD target" lines.
    std::vector<std::string> seen() {
        // Reading the log does not add to it: the closed-gate test calls seen() twice and still
        // counts exactly its own three requests the second time.
        std::vector<std::string> lines;
        for (const auto& entry : node_->requests(io_)) {
            lines.push_back(entry["method"].get<std::string>() + " " + entry["target"].get<std::string>());
        }
        return lines;
    }
    Capability upload(std::string data) { return go(client_.create_immutable(std::move(data))); }

    // Declared before the client, which takes its executor: members are destroyed in reverse
    // order, so the loop outlives the client.
    asio::io_context io_;
    GroveClient client_{io_.get_executor(), read_node_url(node_->node_dir())};
};

TEST_F(GroveClientTest, every_operation_round_trips_through_the_node) {
    // Four bytes come back as a literal capability and 100000 bytes as a chk one, so the steps
    // below cover both kinds.
    auto small = upload("tiny");
    EXPECT_EQ(small.kind(), CapabilityKind::lit);
    std::string data(100000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Because 13 is odd, the products run through all 256 byte values before repeating: index
        // 20 gives 260, stored as 4. Text handling or a cut at a zero byte would show up in the
        // comparison.
        data[i] = static_cast<char>(i * 13);
    }
    auto file = upload(data);
    EXPECT_EQ(file.kind(), CapabilityKind::chk);
    // The node answers 200 for bytes it already holds; that is accepted like 201.
    EXPECT_EQ(upload(data), file);
    EXPECT_EQ(go(client_.download_file(file)), data);
    EXPECT_EQ(go(client_.download_file(small)), "tiny");

    // The content may arrive in several chunks, so they are appended; only the joined string is
    // compared.
    std::string streamed;
    go(client_.stream_capability(file, [&](std::string_view chunk) { streamed.append(chunk); }));
    EXPECT_EQ(streamed, data);

    // Braces decide the JSON shape: a list made up of string-led pairs becomes an object, while
    // {"filenode", {...}} stays a two-element array because its first element is a bare string.
    // Each child is thus a name mapped to [kind, attributes].
    nlohmann::ordered_json children{{"one", {"filenode", {{"ro_uri", file.danger_real_capability_string()}}}},
                                    {"two", {"filenode", {{"ro_uri", small.danger_real_capability_string()},
                                                          {"metadata", {{"k", "v"}}}}}}};
    auto immutable = go(client_.create_immutable_directory(children));
    EXPECT_TRUE(immutable.is_immutable_directory());
    auto info = go(client_.directory_data(immutable));
    EXPECT_EQ(info["children"].size(), 2u);
    // Index 1 is the attributes half of the [kind, attributes] pair; index 0 would be the string
    // "filenode".
    EXPECT_EQ(info["children"]["two"][1]["metadata"]["k"], "v");

    auto dir = go(client_.create_mutable_directory());
    EXPECT_TRUE(dir.is_mutable_directory());
    // A space, a slash, a two-byte UTF-8 letter and a question mark: unescaped, the slash would
    // split the path and the question mark would start the query.
    const std::string odd_name = "a b/\xc3\xbc?";
    go(client_.add_entry_to_mutable_directory(dir, odd_name, file, Replace::no));
    go(client_.add_entry_to_mutable_directory(dir, "sub", immutable, Replace::yes));

    auto listing = go(client_.list_directory(dir));
    ASSERT_EQ(listing.size(), 2u);
    // The listing is keyed by the decoded name and holds a pair, the capability first and the
    // metadata second.
    EXPECT_EQ(listing.at(odd_name).first, file);
    EXPECT_TRUE(listing.at(odd_name).second.contains("linkmotime"));
    EXPECT_EQ(listing.at("sub").first, immutable);
    // Listing through the read-only form derived here shows the same entries.
    EXPECT_EQ(go(client_.list_directory(dir.to_readonly())).size(), 2u);

    // The plain link: no welcome has offered this client any extension yet.
    auto lines = seen();
    // Uploads go to "PUT /uri" without a further slash, so the first match is the link of the odd
    // name, which was made before the one of "sub".
    auto link = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("PUT /uri/"); });
    ASSERT_NE(link, lines.end());
    // Each special byte is escaped on its own: space to %20, slash to %2F, the two bytes of the
    // letter to %C3%BC, and the question mark to %3F. The one bare question mark left starts the
    // query, where Replace::no shows as replace=false.
    EXPECT_NE(link->find("/a%20b%2F%C3%BC%3F?t=uri&replace=false"), std::string::npos) << *link;
    // Everything went over one kept-alive connection.
    EXPECT_EQ(client_.http_client().connections_opened(), 1u);

    // The welcome is read last on purpose: it can switch the client to the extended requests, and
    // the check on the plain link above needs a client that has not seen one.
    auto welcome = go(client_.get_welcome());
    ASSERT_EQ(welcome["servers"].size(), 1u);
    EXPECT_TRUE(welcome["servers"][0]["connection_status"].get<std::string>().starts_with("Connected"));
}

TEST_F(GroveClientTest, linking_refusals_become_cannot_add_directory_entry) {
    auto dir = go(client_.create_mutable_directory());
    // The two uploads differ in content and so in capability, which lets the listing below tell
    // which of them the entry holds.
    auto first = upload(std::string(70, '1'));
    auto second = upload(std::string(70, '2'));
    go(client_.add_entry_to_mutable_directory(dir, "name", first, Replace::no));

    // The name is in use and Replace::no forbids taking it over, so the node answers 409 and the
    // client wraps that answer together with the entry's name.
    auto taken = expect_failure<CannotAddDirectoryEntryError>(
        [&] { go(client_.add_entry_to_mutable_directory(dir, "name", second, Replace::no)); });
    EXPECT_STREQ(taken.what(), "Couldn't add name to directory. Error code 409");
    EXPECT_EQ(taken.entry_name, "name");
    EXPECT_EQ(taken.grove_error.code, 409u);
    EXPECT_TRUE(taken.grove_error.body.has_value());
    // The short text carries the code alone, although a body was received; the request's details,
    // such as its query, are found only in debug_string().
    EXPECT_STREQ(taken.grove_error.what(), "Grove API error 409");
    EXPECT_NE(taken.grove_error.debug_string().find("replace=false"), std::string::npos);

    go(client_.add_entry_to_mutable_directory(dir, "name", second, Replace::yes));
    EXPECT_EQ(go(client_.list_directory(dir)).at("name").first, second);

    // Replace::yes rules out a name conflict, so the 403 can only come from linking through the
    // read-only form.
    auto readonly = expect_failure<CannotAddDirectoryEntryError>(
        [&] { go(client_.add_entry_to_mutable_directory(dir.to_readonly(), "x", first, Replace::yes)); });
    EXPECT_EQ(readonly.grove_error.code, 403u);

    // An object the node does not store (as after a power loss that took it) cannot be linked
    // until it is uploaded again.
    auto lost = make_chk_capability(std::string(16, 'l'), std::string(32, 'o'), 1, 1, 4096);
    // The code is 409 as for a taken name, yet the error has its own type: here a new upload cures
    // the refusal, whereas a taken name needs another name or Replace::yes.
    auto not_stored = expect_failure<LinkedObjectNotStored>(
        [&] { go(client_.add_entry_to_mutable_directory(dir, "lost", lost, Replace::yes)); });
    EXPECT_EQ(not_stored.grove_error.code, 409u);
}

TEST_F(GroveClientTest, failures_say_whether_asking_the_node_again_can_help) {
    // One error and the expected answer of each of the three classifiers; the name only labels a
    // failed check.
    struct Case {
        std::string name;
        std::exception_ptr error;
        bool missing, not_stored, refused;
    };
    // Builds the node's answer by itself; the cases below use it bare or wrapped in the errors of
    // linking and directory creation.
    auto answer = [](unsigned code) { return GroveAPIError(code, "body"); };
    // A 404 is both missing and refused. A 500 and a transport failure are neither, since the same
    // request may succeed later. The two 409 cases part by type: a taken name is refused, while an
    // object not stored is not, because uploading it changes the answer.
    const std::vector<Case> cases = {
        {"400", std::make_exception_ptr(answer(400)), false, false, true},
        {"404", std::make_exception_ptr(answer(404)), true, false, true},
        {"500", std::make_exception_ptr(answer(500)), false, false, false},
        {"a name taken", std::make_exception_ptr(CannotAddDirectoryEntryError("x", answer(409))), false, false, true},
        {"not stored", std::make_exception_ptr(LinkedObjectNotStored("x", answer(409))), false, true, false},
        {"directory 403", std::make_exception_ptr(CannotCreateDirectoryError(answer(403))), false, false, true},
        {"transport", std::make_exception_ptr(std::runtime_error("connection refused")), false, false, false},
    };
    // The classifiers take an exception_ptr, so one call handles bare, wrapped and foreign errors
    // such as runtime_error without the caller sorting them first.
    for (const auto& c : cases) {
        EXPECT_EQ(is_missing_on_node(c.error), c.missing) << c.name;
        EXPECT_EQ(is_not_stored_on_node(c.error), c.not_stored) << c.name;
        EXPECT_EQ(is_refused_by_node(c.error), c.refused) << c.name;
    }
}

// A node that cannot store says why; only a short clean line of its answer reaches the text.
TEST(GroveAPIErrorText, shows_the_reason_a_node_gives_for_not_storing_and_nothing_else) {
    // The body is optional because no body and an empty body are different inputs, though both
    // must give the text with the code alone.
    struct Case {
        unsigned code;
        std::optional<std::string> body;
        const char* text;
    };
    // The reason is shown for 503 and 507 with a final newline trimmed off, and left out for 500
    // and 404. Even for 503 it is dropped when it is empty, contains capability text, has a
    // newline inside, or runs to 201 characters.
    const Case cases[] = {
        {503, "The storage cluster cannot be reached (Connection timed out)\n",
         "Grove API error 503: The storage cluster cannot be reached (Connection timed out)"},
        {507, "The storage pool 'cedar' is full", "Grove API error 507: The storage pool 'cedar' is full"},
        {500, "Internal trouble", "Grove API error 500"},
        {404, "No such directory", "Grove API error 404"},
        {503, std::nullopt, "Grove API error 503"},
        {503, "", "Grove API error 503"},
        {503, "held URI:DIR2:abc:def", "Grove API error 503"},
        {503, "line one\nline two", "Grove API error 503"},
        {503, std::string(201, 'x'), "Grove API error 503"},
    };
    for (const auto& c : cases) {
        // The fallback "null" tells the case without a body from the one with an empty body in a
        // failure message.
        EXPECT_STREQ(grid::GroveAPIError(c.code, c.body).what(), c.text) << c.code << " " << c.body.value_or("null");
    }
}

TEST_F(GroveClientTest, kind_checks_fail_before_any_request_without_capability_text) {
    auto file = upload(std::string(100, 'k'));
    auto dir = go(client_.create_mutable_directory());
    // The upload and the new directory above are logged requests; clearing them lets the empty log
    // below prove that the refused calls sent nothing.
    node_->control(io_, "reset");

    // Error texts can end up in logs, so the capability is replaced by a fixed marker in the
    // message.
    auto not_dir = expect_failure<std::invalid_argument>([&] { go(client_.directory_data(file)); });
    EXPECT_STREQ(not_dir.what(), "[REDACTED] is not a directory-capability");
    auto not_file = expect_failure<std::invalid_argument>([&] { go(client_.download_file(dir)); });
    EXPECT_STREQ(not_file.what(), "[REDACTED] is not a file capability");
    EXPECT_TRUE(seen().empty());

    // Placed after the check of the log, so nothing is claimed here about whether this call asks
    // the node before it fails.
    auto filenode = expect_failure<std::invalid_argument>([&] { go(client_.list_directory(file)); });
    EXPECT_STREQ(filenode.what(), "Capability is a 'filenode' not a 'dirnode'");
}

TEST_F(GroveClientTest, streaming_a_missing_file_fails_with_a_null_body_and_writes_nothing) {
    auto missing = make_chk_capability(std::string(16, 'm'), std::string(32, 'u'), 1, 1, 4096);
    std::string written;
    // The sink must stay untouched on an error answer; otherwise the text of the 404 would be
    // written out as if it were the file's content.
    auto error = expect_failure<GroveAPIError>(
        [&] { go(client_.stream_capability(missing, [&](std::string_view chunk) { written.append(chunk); })); });
    EXPECT_EQ(error.code, 404u);
    EXPECT_FALSE(error.body.has_value());
    EXPECT_TRUE(written.empty());
    // The same 404 through the call that reads the whole answer keeps the body, so a null body
    // marks the streaming path and not the status.
    auto whole = expect_failure<GroveAPIError>([&] { go(client_.download_file(missing)); });
    EXPECT_EQ(whole.code, 404u);
    EXPECT_TRUE(whole.body.has_value());
    // The connection stays usable after a refused stream.
    EXPECT_EQ(go(client_.download_file(make_lit_capability("ok"))), "ok");
}

TEST_F(GroveClientTest, a_closed_gate_refuses_mutable_writes_without_contacting_the_node) {
    auto dir = go(client_.create_mutable_directory());
    auto file = upload(std::string(60, 'g'));
    node_->control(io_, "reset");
    // Closes the gate with the very error that later calls are to throw. The arguments are the
    // servers at hand and then those wanted, as the text checked below shows.
    client_.mutables_bad(std::make_exception_ptr(InsufficientStorageServers(1, 3)));

    auto mkdir = expect_failure<InsufficientStorageServers>([&] { go(client_.create_mutable_directory()); });
    EXPECT_STREQ(mkdir.what(), "Wanted 3 storage-servers but have 1");
    expect_failure<InsufficientStorageServers>(
        [&] { go(client_.add_entry_to_mutable_directory(dir, "x", file, Replace::yes)); });
    // Both refusals came from the client itself: creating a directory and linking into one are
    // stopped before a request is made.
    EXPECT_TRUE(seen().empty());

    // Immutable writes and reads still reach the node.
    auto other = upload(std::string(61, 'g'));
    go(client_.create_immutable_directory({{"f", {"filenode", {{"ro_uri", other.danger_real_capability_string()}}}}}));
    go(client_.list_directory(dir));
    // One upload, one immutable directory and one listing make three. Listing a mutable directory
    // is a read, so the gate does not concern it.
    EXPECT_EQ(seen().size(), 3u);

    client_.mutables_okay();
    // The link refused above now goes through, so the refusal left nothing behind that would block
    // the same entry later.
    go(client_.add_entry_to_mutable_directory(dir, "x", file, Replace::yes));
    EXPECT_EQ(go(client_.list_directory(dir)).size(), 1u);
}

TEST_F(GroveClientTest, writes_go_out_together_links_of_one_entry_keep_call_order_and_the_gate_is_read_at_the_turn) {
    auto dir = go(client_.create_mutable_directory());
    auto one = upload(std::string(100, '1'));
    auto two = upload(std::string(100, '2'));
    node_->control(io_, "reset");
    // Holding each answer back for 0.2 seconds keeps the requests open long enough to overlap;
    // with instant answers the counts below would depend on timing.
    node_->control(io_, "latency", R"({"seconds": 0.2})");

    auto first_a = testing::start(io_, client_.add_entry_to_mutable_directory(dir, "a", one, Replace::yes));
    auto second_a = testing::start(io_, client_.add_entry_to_mutable_directory(dir, "a", two, Replace::yes));
    auto third_a = testing::start(io_, client_.add_entry_to_mutable_directory(dir, "a", one, Replace::yes));
    auto b = testing::start(io_, client_.add_entry_to_mutable_directory(dir, "b", one, Replace::no));
    auto other = testing::start(io_, client_.create_immutable(std::string(100, 'c')));
    // Different entries and the upload go out at once; the later links of "a" wait for the first.
    EXPECT_EQ(client_.in_flight(), 3u);
    ASSERT_TRUE(testing::until(io_, [&] { return first_a.done(); }));
    // The gate closes while the third link of "a" still waits: it is consulted at its turn.
    client_.mutables_bad(std::make_exception_ptr(InsufficientStorageServers(0, 1)));
    ASSERT_TRUE(testing::until(io_, [&] { return second_a.done() || third_a.done(); }));
    ASSERT_TRUE(testing::until(io_, [&] { return second_a.done() && third_a.done() && b.done() && other.done(); }));
    // Opened again before the results are checked, so that the client ends the test able to write.
    client_.mutables_okay();
    // The first link, "b" and the upload passed the gate while it was open; closing it later does
    // not touch requests already sent.
    EXPECT_FALSE(first_a.result().failed());
    EXPECT_TRUE(second_a.result().failed());
    EXPECT_THROW(third_a.result().get(), InsufficientStorageServers);
    EXPECT_FALSE(b.result().failed());
    EXPECT_FALSE(other.result().failed());

    std::vector<std::string> links_of_a;
    for (const auto& line : seen()) {
        // The name and the start of the query are matched together, so the link of "b" and the
        // uploads to "/uri" do not count.
        if (line.starts_with("PUT") && line.find("/a?t=uri") != std::string::npos) links_of_a.push_back(line);
    }
    // Refused at their turn, neither later link of "a" reached the node.
    EXPECT_EQ(links_of_a.size(), 1u);
    // The refused third link would also have set this entry to the first upload, so the listing
    // excludes only the second one; the count above excludes the third.
    EXPECT_EQ(go(client_.list_directory(dir)).at("a").first, one);
}

TEST_F(GroveClientTest, links_of_one_entry_reach_the_node_in_call_order_and_requests_beyond_the_limit_wait) {
    auto dir = go(client_.create_mutable_directory());
    auto one = upload(std::string(100, '1'));
    auto two = upload(std::string(100, '2'));
    node_->control(io_, "reset");
    // The delay keeps the first requests open while the loops below add the rest, so the limit is
    // really reached.
    node_->control(io_, "latency", R"({"seconds": 0.05})");

    std::vector<async::Task<void>> links;
    // Odd turns link the second upload and even turns the first, so the sixth call, with i at 5,
    // links the second. Any swap that moved another call to the end could leave the first one in
    // place.
    for (int i = 0; i < 6; ++i) {
        links.push_back(
            testing::start(io_, client_.add_entry_to_mutable_directory(dir, "a", i % 2 ? two : one, Replace::yes)));
    }
    std::vector<async::Task<Capability>> uploads;
    // One more than the limit: the first link of "a" already holds a slot, so all but two of these
    // uploads get one.
    for (std::size_t i = 0; i < GroveClient::max_in_flight + 1; ++i) {
        uploads.push_back(testing::start(io_, client_.create_immutable(std::string(60, static_cast<char>('A' + i)))));
    }
    EXPECT_EQ(client_.in_flight(), GroveClient::max_in_flight);
    // Only the two uploads left without a slot are counted. The five later links of "a" wait for
    // their entry's turn, which is a separate queue and not part of this number.
    EXPECT_EQ(client_.waiting(), 2u);
    ASSERT_TRUE(testing::until(io_, [&] {
        return std::all_of(links.begin(), links.end(), [](auto& t) { return t.done(); }) &&
               std::all_of(uploads.begin(), uploads.end(), [](auto& t) { return t.done(); });
    }));
    // Rethrows the failure of a link, since done() is also true for a task that ended with an
    // error.
    for (auto& link : links) EXPECT_NO_THROW(link.result().get());
    // The last call wins: it was the last to reach the node.
    EXPECT_EQ(go(client_.list_directory(dir)).at("a").first, two);
    // Finished requests must give their slots back; one that leaked would lower the limit for the
    // rest of the client's life.
    EXPECT_EQ(client_.in_flight(), 0u);
}

TEST_F(GroveClientTest, a_listing_since_the_current_generation_is_skipped_once_the_welcome_offers_generations) {
    if (!node_->extensions()) GTEST_SKIP() << "the node serves only the plain requests";
    auto dir = go(client_.create_mutable_directory());
    auto file = upload(std::string(70, 'f'));
    go(client_.add_entry_to_mutable_directory(dir, "a", file, Replace::no));
    // With no known generation there is nothing to compare against, so the answer holds the full
    // listing and the generation to ask with next time.
    auto first = go(client_.list_directory_since(dir, std::nullopt));
    ASSERT_TRUE(first.listing && first.generation);
    // Not asked before a welcome has offered the extension: the node lists again.
    EXPECT_TRUE(go(client_.list_directory_since(dir, first.generation)).listing);

    go(client_.get_welcome());
    ASSERT_TRUE(client_.has_extension("generation"));
    // An empty listing member means "not changed"; a directory without entries would instead give
    // a listing of size zero.
    auto unchanged = go(client_.list_directory_since(dir, first.generation));
    EXPECT_FALSE(unchanged.listing);
    go(client_.add_entry_to_mutable_directory(dir, "b", file, Replace::no));
    // The caller must state that it can take a partial answer. Without Changes::allowed the same
    // question gives the whole listing, as the last call here shows.
    auto moved = go(client_.list_directory_since(dir, first.generation, GroveClient::Changes::allowed));
    ASSERT_TRUE(moved.listing);
    // Only what changed since the known generation, and said so.
    EXPECT_TRUE(moved.changes_only);
    // The entry "a" was there at the known generation and is left out; a caller has to merge this
    // into what it already holds instead of replacing it.
    ASSERT_EQ(moved.listing->size(), 1u);
    EXPECT_EQ(moved.listing->begin()->first, "b");
    EXPECT_NE(moved.generation, first.generation);
    // Asked with the same old generation as before, so the only difference from the partial answer
    // is the missing permission.
    auto whole = go(client_.list_directory_since(dir, first.generation));
    EXPECT_FALSE(whole.changes_only);
    EXPECT_EQ(whole.listing->size(), 2u);
}

TEST_F(GroveClientTest, links_asked_for_together_go_out_in_one_request_each_with_its_own_outcome) {
    if (!node_->extensions()) GTEST_SKIP() << "the node serves only the plain requests";
    auto dir = go(client_.create_mutable_directory());
    auto one = upload(std::string(70, '1'));
    auto two = upload(std::string(70, '2'));
    // Occupies "x" before the welcome is read, so this link goes out as a plain request and the
    // later one with Replace::no meets a taken name.
    go(client_.add_entry_to_mutable_directory(dir, "x", one, Replace::no));
    go(client_.get_welcome());
    ASSERT_TRUE(client_.has_extension("link-many"));
    node_->control(io_, "reset");

    auto a = testing::start(io_, client_.add_entry_to_mutable_directory(dir, "a", one, Replace::yes));
    auto b = testing::start(io_, client_.add_entry_to_mutable_directory(dir, "b", one, Replace::no));
    // Bound to fail, and sharing a request with the link of "b": the 409 must reach this call
    // alone.
    auto x = testing::start(io_, client_.add_entry_to_mutable_directory(dir, "x", two, Replace::no));
    // The same entry again: it waits for the first link of "a" and goes in the next request.
    auto a_again = testing::start(io_, client_.add_entry_to_mutable_directory(dir, "a", two, Replace::yes));
    ASSERT_TRUE(testing::until(io_, [&] { return a.done() && b.done() && x.done() && a_again.done(); }));
    EXPECT_NO_THROW(a.result().get());
    EXPECT_NO_THROW(b.result().get());
    EXPECT_NO_THROW(a_again.result().get());
    auto refused = expect_failure<CannotAddDirectoryEntryError>([&] { x.result().get(); });
    EXPECT_EQ(refused.grove_error.code, 409u);
    EXPECT_EQ(refused.entry_name, "x");

    std::vector<std::string> writes;
    for (const auto& line : seen()) {
        // Keeps the method and the query and drops the path between them, which names the
        // directory, so a target ending in "?t=link-many" becomes "POST ?t=link-many". A write
        // without a query would make substr throw.
        if (!line.starts_with("GET")) writes.push_back(line.substr(0, line.find(' ')) + " " +
                                                       line.substr(line.find('?')));
    }
    // "a" alone (nothing else was asked yet), then "b" and "x", asked while it was on its way,
    // then "a" again, which waited for its first link.
    EXPECT_EQ(writes, (std::vector<std::string>{"POST ?t=link-many", "POST ?t=link-many", "POST ?t=link-many"}));
    auto listing = go(client_.list_directory(dir));
    EXPECT_EQ(listing.at("a").first, two);
    EXPECT_EQ(listing.at("b").first, one);
    // The refused link did not change the entry, although the request that carried it succeeded
    // for "b".
    EXPECT_EQ(listing.at("x").first, one);
}

TEST_F(GroveClientTest, immutable_writes_asked_for_together_go_out_in_batch_requests_each_with_its_own_outcome) {
    if (!node_->extensions()) GTEST_SKIP() << "the node serves only the plain requests";
    // What the plain requests give, from a client that has read no welcome: capabilities are
    // derived from content, so the batched ones must be the very same.
    const std::vector<std::string> objects{"tiny", std::string(1000, 'a'), std::string(65536, 'b'),
                                           std::string(100000, 'c')};
    std::vector<Capability> plain;
    for (const auto& data : objects) plain.push_back(upload(data));
    auto stashed = temp_file_holding(std::string(3000, 's'));
    auto plain_stashed = go(client_.create_immutable(net::FileBody{stashed}));
    using ojson = nlohmann::ordered_json;
    std::vector<ojson> directories;
    // Uses the second and third objects as "content" and the first one as "metadata". Here
    // "metadata" is the name of an entry, not the attribute of a child.
    for (std::size_t i = 0; i < 2; ++i) {
        directories.push_back({{"content", {"filenode", {{"ro_uri", plain[i + 1].danger_real_capability_string()}}}},
                               {"metadata", {"filenode", {{"ro_uri", plain[0].danger_real_capability_string()}}}}});
    }
    std::vector<Capability> plain_directories;
    for (const auto& children : directories) plain_directories.push_back(go(client_.create_immutable_directory(children)));
    // The node refuses this one: it must fail alone, as it would have without the others.
    directories.insert(directories.begin() + 1, ojson{{"bad", "not a pair"}});

    go(client_.get_welcome());
    ASSERT_TRUE(client_.has_extension("upload-many") && client_.has_extension("mkdir-immutable-many"));
    node_->control(io_, "reset");
    // All asked for on one turn of the loop.
    auto& tasks = testing::tasks(io_);
    std::vector<async::Task<Capability>> uploads;
    for (const auto& data : objects) uploads.push_back(tasks.spawn(client_.create_immutable(data)));
    // An upload from disk may join a batch just like one from memory; its 3000 bytes are well
    // under the limit.
    uploads.push_back(tasks.spawn(client_.create_immutable(net::FileBody{stashed})));
    std::vector<async::Task<Capability>> made;
    for (const auto& children : directories) made.push_back(tasks.spawn(client_.create_immutable_directory(children)));
    ASSERT_TRUE(testing::until(io_, [&] {
        return std::all_of(uploads.begin(), uploads.end(), [](auto& t) { return t.done(); }) &&
               std::all_of(made.begin(), made.end(), [](auto& t) { return t.done(); });
    }));
    // The same capability as from the plain request shows that the batch neither changed the
    // content nor mixed up the order of the answers.
    for (std::size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(uploads[i].result().get(), plain[i]) << i;
    EXPECT_EQ(uploads.back().result().get(), plain_stashed);
    EXPECT_EQ(made[0].result().get(), plain_directories[0]);
    // The bad directory was inserted at index 1 after the expected values were collected, so from
    // there on the indices differ by one: the third task matches the second plain directory.
    EXPECT_EQ(made[2].result().get(), plain_directories[1]);
    auto refused = expect_failure<GroveAPIError>([&] { made[1].result().get(); });
    EXPECT_EQ(refused.code, 400u);

    // A multiset, because uploads and directory requests run side by side and may reach the node
    // in either order, while the number of each kind is fixed.
    std::multiset<std::string> writes;
    for (const auto& line : seen()) writes.insert(line);
    // The objects of up to 64 KiB (the file's content too) in one request, the larger one
    // alone; the directories together, then each alone once the node refused the batch.
    EXPECT_EQ(writes, (std::multiset<std::string>{"POST /uri?t=upload-many", "PUT /uri",
                                                  "POST /uri?t=mkdir-immutable-many", "POST /uri?t=mkdir-immutable",
                                                  "POST /uri?t=mkdir-immutable", "POST /uri?t=mkdir-immutable"}));
    // Reads the object back through the batch's capability, which checks that the bytes were
    // stored and not merely that a capability was returned.
    EXPECT_EQ(go(client_.download_file(uploads[2].result().get())), objects[2]);
    // The upload reads the file while the loop runs, so it may be removed only after the tasks are
    // done.
    stdfs::remove(stashed);
}

TEST_F(GroveClientTest, reads_asked_for_together_go_out_in_one_request_each_with_its_own_outcome) {
    // Every byte value (the answer's framing characters among them) in the largest object read
    // with others; the last object is larger and streams alone.
    std::string binary(65536, '\0');
    // Since 7 is odd, the 65536 bytes hold each of the 256 values 256 times, digits, colons and
    // commas included. A reader that searched for a delimiter instead of counting bytes would cut
    // the object short.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
    const std::vector<std::string> objects{"tiny", std::string(1000, 'a'), binary, std::string(100000, 'c')};
    std::vector<Capability> files;
    for (const auto& data : objects) files.push_back(upload(data));
    const auto missing = make_chk_capability(std::string(16, 'm'), std::string(32, 'u'), 1, 1, 4096);
    using ojson = nlohmann::ordered_json;
    auto dir = go(client_.create_immutable_directory(
        ojson{{"content", {"filenode", {{"ro_uri", files[1].danger_real_capability_string()}}}}}));
    auto empty_dir = go(client_.create_immutable_directory(ojson::object()));
    const auto missing_dir = make_chk_capability(std::string(16, 'd'), std::string(32, 'u'), 1, 1, 300, Directory::yes);
    // Taken before the welcome and so through plain requests; these are the reference for the
    // listings fetched together below.
    const auto plain_dir = go(client_.directory_data(dir));
    const auto plain_empty = go(client_.directory_data(empty_dir));

    go(client_.get_welcome());
    // The test runs against both kinds of node: the results must be the same, and only the
    // requests in the log may differ.
    const bool batched = node_->extensions();
    ASSERT_EQ(client_.has_extension("read-many") && client_.has_extension("list-many"), batched);
    node_->control(io_, "reset");
    // All asked for on one turn of the loop.
    auto& tasks = testing::tasks(io_);
    std::vector<async::Task<std::string>> downloads;
    for (const auto& file : files) downloads.push_back(tasks.spawn(client_.download_file(file)));
    auto lost = tasks.spawn(client_.download_file(missing));
    // Sized in full before the streams start, because each callback refers to this vector by
    // reference and picks its own string by an index copied into the lambda.
    std::vector<std::string> streamed(files.size());
    std::vector<async::Task<void>> streams;
    for (std::size_t i = 0; i < files.size(); ++i) {
        streams.push_back(tasks.spawn(
            client_.stream_capability(files[i], [&streamed, i](std::string_view chunk) { streamed[i].append(chunk); })));
    }
    auto listed = tasks.spawn(client_.directory_data(dir));
    auto listed_empty = tasks.spawn(client_.directory_data(empty_dir));
    auto listed_missing = tasks.spawn(client_.directory_data(missing_dir));
    ASSERT_TRUE(testing::until(io_, [&] {
        return std::all_of(downloads.begin(), downloads.end(), [](auto& t) { return t.done(); }) &&
               std::all_of(streams.begin(), streams.end(), [](auto& t) { return t.done(); }) && lost.done() &&
               listed.done() && listed_empty.done() && listed_missing.done();
    }));
    for (std::size_t i = 0; i < objects.size(); ++i) {
        EXPECT_EQ(downloads[i].result().get(), objects[i]) << i;
        // Rethrows a failed stream first, so that a node error is reported as such and not as a
        // difference in content.
        streams[i].result().get();
        EXPECT_EQ(streamed[i], objects[i]) << i;
    }
    EXPECT_EQ(expect_failure<GroveAPIError>([&] { lost.result().get(); }).code, 404u);
    EXPECT_EQ(listed.result().get(), plain_dir);
    EXPECT_EQ(listed_empty.result().get(), plain_empty);
    EXPECT_EQ(expect_failure<GroveAPIError>([&] { listed_missing.result().get(); }).code, 404u);

    const auto lines = seen();
    std::multiset<std::string> kinds;
    // Cuts off the query, which holds the capability in plain reads, and leaves the method and
    // path to be counted.
    for (const auto& line : lines) kinds.insert(line.substr(0, line.find('?')));
    if (batched) {
        // The small files' reads in one request, the large file's two alone, the listings in
        // another.
        EXPECT_EQ(kinds, (std::multiset<std::string>{"POST /uri", "POST /uri", "GET /uri", "GET /uri"}));
        // The other POST carries the listings, so file reads and directory reads are gathered
        // separately even when asked for on the same turn.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /uri?t=read-many"), 1);
    } else {
        // Without batches each read is its own request: four downloads, four streams, the missing
        // file and three listings make 12, which is 2 * 4 + 4.
        EXPECT_EQ(kinds.size(), 2 * files.size() + 4);
        EXPECT_EQ(kinds.count("POST /uri"), 0u);
    }
}

TEST_F(GroveClientTest, reads_asked_for_together_carry_at_most_a_mebibyte_of_objects_in_one_request) {
    if (!node_->extensions()) GTEST_SKIP() << "the node serves only the plain requests";
    std::vector<std::string> objects;
    std::vector<Capability> files;
    // Twenty objects of 64 KiB come to 1.25 MiB, just over the limit of one request. Each has its
    // own letter, so an answer given to the wrong caller would be noticed.
    for (int i = 0; i < 20; ++i) {
        objects.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
        files.push_back(upload(objects.back()));
    }
    go(client_.get_welcome());
    node_->control(io_, "reset");
    auto& tasks = testing::tasks(io_);
    std::vector<async::Task<std::string>> downloads;
    for (const auto& file : files) downloads.push_back(tasks.spawn(client_.download_file(file)));
    ASSERT_TRUE(testing::until(io_, [&] {
        return std::all_of(downloads.begin(), downloads.end(), [](auto& t) { return t.done(); });
    }));
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(downloads[i].result().get(), objects[i]) << i;
    // Sixteen objects of 64 KiB fill the first request; the other four go in the next.
    EXPECT_EQ(seen(), (std::vector<std::string>{"POST /uri?t=read-many", "POST /uri?t=read-many"}));
}

// A stand-in for a node that offers reads together but does not serve them as offered: it
// refuses the batch (400 or 404), or answers one item with "read it alone" (413).
class GroveClientReadFallbackTest : public ::testing::Test {
protected:
    // Sets up the routes, then the server, then the client, which needs the address that listening
    // yields. The handlers read the fixture's members at the time of a request, so a test can
    // change the node's behaviour between calls.
    GroveClientReadFallbackTest() {
        // Offers both extensions, without which the client would not try to read together. The
        // request is not recorded, so asked_ holds reads only.
        router_.add("GET", "/", [](net::ServerRequest&) -> asio::awaitable<net::ServerResponse> {
            co_return net::ServerResponse::json(
                200, nlohmann::json{{"servers", nlohmann::json::array()}, {"extensions", {"read-many", "list-many"}}}
                         .dump());
        });
        router_.add("POST", "/uri", [this](net::ServerRequest& request) -> asio::awaitable<net::ServerResponse> {
            asked_.push_back("batch");
            auto body = co_await request.read_body(1 << 20);
            if (batch_status_ != 200) co_return net::ServerResponse::text(batch_status_, "no");
            // The results below are given in the order of this list, which is how the client
            // matches them to its callers.
            auto caps = nlohmann::json::parse(body).at("caps");
            const auto first = "bytes of " + caps.at(0).get<std::string>();
            // One result for each way an item can end: the first is served with its size, the
            // second is to be read by itself, and the third is missing.
            nlohmann::json header{{"results",
                                   {{{"status", 200}, {"size", first.size()}},
                                    {{"status", 413}, {"reason", "alone"}},
                                    {{"status", 404}, {"reason", "No such file"}}}}};
            // The header goes first as a netstring, whose length prefix tells where the content
            // begins. Only the first item has content after it; the other two contribute no bytes.
            co_return net::ServerResponse::text(200, grid::netstring(header.dump()) + first);
        });
        router_.add("GET", "/uri", [this](net::ServerRequest& request) -> asio::awaitable<net::ServerResponse> {
            asked_.push_back("alone");
            // Repeats the capability that was asked for, so a test can tell from the content
            // whether each caller got its own object.
            co_return net::ServerResponse::text(200, "bytes of " + *request.query("uri"));
        });
        server_ = std::make_unique<net::HttpServer>(io_.get_executor(), router_.handler());
        // Port 0 lets the system choose a free port, so the address is known only after this call.
        // That is why the client is an optional filled in afterwards.
        auto endpoint = server_->listen(net::Endpoint::tcp("127.0.0.1", 0));
        client_.emplace(io_.get_executor(), "http://" + endpoint.describe() + "/");
    }
    // Stopping is a coroutine and needs the loop, so it runs here, while the loop and the router
    // are still alive.
    ~GroveClientReadFallbackTest() override { run(io_, server_->stop()); }

    asio::io_context io_;
    net::Router router_;
    std::unique_ptr<net::HttpServer> server_;
    std::optional<GroveClient> client_;
    unsigned batch_status_ = 200;
    std::vector<std::string> asked_;
};

TEST_F(GroveClientReadFallbackTest, reads_the_node_refuses_together_are_read_alone_each_with_its_own_outcome) {
    std::vector<Capability> caps;
    for (char key : {'a', 'b', 'c'}) caps.push_back(make_chk_capability(std::string(16, key), std::string(32, 'u'), 1, 1, 100));
    auto text = [&](std::size_t i) { return "bytes of " + caps[i].danger_real_capability_string(); };
    // The client batches only after a welcome has offered it; without this call the three reads
    // would go out alone from the start.
    run(io_, client_->get_welcome());
    struct Case {
        unsigned batch_status;
        std::vector<std::string> asked;
        bool third_missing;
    };
    // A refused batch, whether 400 or 404, is no verdict on its items, so all three are read again
    // one by one. In a batch that is served, only the 413 item is read again; the 404 is final for
    // the third.
    const std::vector<Case> cases{
        {400, {"batch", "alone", "alone", "alone"}, false},
        {404, {"batch", "alone", "alone", "alone"}, false},
        {200, {"batch", "alone"}, true},
    };
    // The client is the same in all three cases, and each begins with a batch again, so an earlier
    // refusal does not make it give up on reading together.
    for (const auto& c : cases) {
        batch_status_ = c.batch_status;
        asked_.clear();
        auto& tasks = testing::tasks(io_);
        std::vector<async::Task<std::string>> reads;
        for (const auto& cap : caps) reads.push_back(tasks.spawn(client_->download_file(cap)));
        ASSERT_TRUE(testing::until(io_, [&] {
            return std::all_of(reads.begin(), reads.end(), [](auto& t) { return t.done(); });
        }));
        EXPECT_EQ(asked_, c.asked) << c.batch_status;
        EXPECT_EQ(reads[0].result().get(), text(0)) << c.batch_status;
        EXPECT_EQ(reads[1].result().get(), text(1)) << c.batch_status;
        if (c.third_missing) {
            EXPECT_EQ(expect_failure<GroveAPIError>([&] { reads[2].result().get(); }).code, 404u);
        } else {
            EXPECT_EQ(reads[2].result().get(), text(2)) << c.batch_status;
        }
    }
}

TEST_F(GroveClientTest, transport_failures_propagate_and_a_dropped_connection_is_replaced) {
    // The node is told to drop one connection; the count of 1 leaves the request after it
    // unharmed.
    node_->control(io_, "faults", R"({"drop": true, "count": 1})");
    auto dir = make_lit_capability("", Directory::yes);
    // The failure reaches the caller instead of being hidden by a silent retry, which would have
    // used up the single fault and returned an empty listing.
    EXPECT_THROW(go(client_.list_directory(dir)), boost::system::system_error);
    // Succeeds on the same client, so the broken connection was discarded and a new one opened.
    EXPECT_TRUE(go(client_.list_directory(dir)).empty());

    // Nothing is expected to listen on port 1 of the local machine, so connecting itself fails, a
    // different point from the dropped request above.
    GroveClient nowhere(io_.get_executor(), "http://127.0.0.1:1/");
    EXPECT_THROW(go(nowhere.get_welcome()), boost::system::system_error);
}

// A stand-in for a node that keeps directory generations: a welcome that lists the extensions
// it is told to, and one directory at generation 7 whose listing carries its tag.
class GroveClientGenerationTest : public ::testing::Test {
protected:
    GroveClientGenerationTest() {
        router_.add("GET", "/", [this](net::ServerRequest&) -> asio::awaitable<net::ServerResponse> {
            co_return net::ServerResponse::json(200, nlohmann::json{{"servers", nlohmann::json::array()},
                                                                    {"extensions", extensions_}}
                                                         .dump());
        });
        router_.add("GET", "/uri/{cap}", [this](net::ServerRequest& request) -> asio::awaitable<net::ServerResponse> {
            // Notes each conditional header, with "-" for a request that had none, so the tests
            // see exactly what the client sent.
            asked_.push_back(request.header("If-None-Match").value_or("-"));
            // The quotes are part of the tag. Only the current generation gets 304 without a body;
            // "g6" or no tag falls through to the full listing.
            if (request.header("If-None-Match") == "\"g7\"") co_return net::ServerResponse::text(304, "");
            auto child = make_lit_capability("x").danger_real_capability_string();
            auto response = net::ServerResponse::json(
                200, nlohmann::json::array({"dirnode", {{"children", {{"x", {"filenode", {{"ro_uri", child}}}}}}}})
                         .dump());
            // The tag comes with the listing it describes, and the client passes it on unchanged
            // as the generation.
            response.headers.emplace_back("ETag", "\"g7\"");
            co_return response;
        });
        server_ = std::make_unique<net::HttpServer>(io_.get_executor(), router_.handler());
        auto endpoint = server_->listen(net::Endpoint::tcp("127.0.0.1", 0));
        client_.emplace(io_.get_executor(), "http://" + endpoint.describe() + "/");
    }
    ~GroveClientGenerationTest() override { run(io_, server_->stop()); }

    asio::io_context io_;
    net::Router router_;
    std::unique_ptr<net::HttpServer> server_;
    std::optional<GroveClient> client_;
    // Read anew for every welcome, so assigning to it changes what the next welcome offers.
    nlohmann::json extensions_ = nlohmann::json::array();
    std::vector<std::string> asked_;
};

TEST_F(GroveClientGenerationTest, asks_whether_a_directory_moved_only_while_the_latest_welcome_offers_it) {
    const auto dir = make_lit_capability("", Directory::yes);
    struct Case {
        std::vector<std::string> offered;
        std::optional<std::string> known;
        std::string sent;  // the If-None-Match the node saw, "-" for none
        bool listed;
    };
    // The order matters, since one client goes through all of the cases: the last one follows
    // welcomes that did offer "generation" and shows that the latest welcome counts, not the
    // earlier ones.
    const std::vector<Case> cases{
        {{}, "\"g7\"", "-", true},                        // a plain node: always a listing
        {{"generation"}, std::nullopt, "-", true},         // nothing known yet
        {{"generation"}, "\"g6\"", "\"g6\"", true},       // moved on since
        {{"generation"}, "\"g7\"", "\"g7\"", false},      // unchanged: no listing
        {{"link-many"}, "\"g7\"", "-", true},              // a later welcome without it
    };
    for (const auto& c : cases) {
        extensions_ = c.offered;
        // The client takes over the new offer only by reading a welcome, so it must come before
        // the question and not merely after the assignment.
        run(io_, client_->get_welcome());
        asked_.clear();
        auto answer = run(io_, client_->list_directory_since(dir, c.known));
        ASSERT_EQ(asked_, std::vector<std::string>{c.sent}) << c.sent;
        EXPECT_EQ(answer.listing.has_value(), c.listed) << c.sent;
        // The generation is compared only where a listing came back; the unchanged case is fully
        // described by the missing listing.
        if (c.listed) {
            EXPECT_EQ(answer.generation, "\"g7\"");
            EXPECT_EQ(answer.listing->size(), 1u);
        }
    }
}

// Hashes the file in blocks of 1 MiB, so comparing two large files does not need either of them in
// memory. The result is the raw digest, not hex text.
std::string file_digest(const std::filesystem::path& path) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    // The last block is usually short, which makes read() fail although bytes arrived; the check
    // of gcount() still lets it be hashed. The following read on the failed stream yields zero
    // bytes and ends the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        crypto_hash_sha256_update(&state, reinterpret_cast<unsigned char*>(buffer.data()),
                                  static_cast<unsigned long long>(in.gcount()));
    }
    std::string digest(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256_final(&state, reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

// Gives the highest resident size the process has reached so far, as Linux reports it. The value
// does not fall when memory is freed, so a short peak between two calls is still caught.
long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            // The six characters of "VmHWM:" are skipped; stol then passes over the white space,
            // reads the digits and stops at the unit.
            return std::stol(line.substr(6));
        }
    }
    // Returned where the status cannot be read or has no such line.
    return -1;
}

TEST_F(GroveClientTest, a_200_mib_file_round_trips_with_flat_memory) {
    constexpr std::size_t size = 200u << 20;
    auto source = node_->scratch_dir() / "big";
    auto copy = node_->scratch_dir() / "big.copy";
    {
        std::ofstream out(source, std::ios::binary);
        std::vector<char> block(1 << 20);
        // The file is made block by block, because building it whole in memory would raise the
        // peak that the test is about to measure.
        for (std::size_t written = 0; written < size; written += block.size()) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                // Each word comes from its own offset in the file, and multiplying by an odd
                // constant modulo 2^64 keeps different offsets different. A block that is lost,
                // repeated or moved therefore changes the digest.
                std::uint64_t word = (written + i) * 0x9E3779B97F4A7C15ull;
                std::memcpy(block.data() + i, &word, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // Taken after the source is written, so the memory used for making it is already part of the
    // starting value.
    auto before = peak_resident_kib();

    auto cap = go(client_.create_immutable(net::FileBody{source}));
    // The size is read from the capability itself, so the whole body was counted before any of it
    // is downloaded.
    EXPECT_EQ(cap.size(), size);
    {
        // The inner scope closes the copy, and so flushes it, before its size and digest are
        // checked.
        std::ofstream out(copy, std::ios::binary);
        go(client_.stream_capability(cap, [&](std::string_view chunk) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }));
    }
    // Measured before the digests are computed, so their buffers are not counted as the client's.
    auto growth_kib = peak_resident_kib() - before;
    // A body held whole would add 200 MiB. Under AddressSanitizer freed blocks stay in its
    // quarantine for a while, so the streamed buffers themselves add more than they do in a
    // normal build; the bound still tells streaming from holding.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long growth_limit_kib = 96 * 1024;
#else
    // 32 MiB leaves room for buffers in both directions, yet is far below the 200 MiB that holding
    // either body whole would add.
    constexpr long growth_limit_kib = 32 * 1024;
#endif
    EXPECT_LT(growth_kib, growth_limit_kib) << "peak memory grew by " << growth_kib << " KiB";
    EXPECT_EQ(std::filesystem::file_size(copy), size);
    EXPECT_EQ(file_digest(copy), file_digest(source));
    std::filesystem::remove(source);
    std::filesystem::remove(copy);
}

// The file has spaces before and after the address and a newline at the end; the slash that ends
// the address belongs to it and stays.
TEST(ReadNodeUrl, strips_surrounding_white_space) {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("cedar-node-url-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "node.url") << "  http://127.0.0.1:4567/ \n";
    EXPECT_EQ(read_node_url(dir), "http://127.0.0.1:4567/");
    std::filesystem::remove_all(dir);
    // With the directory gone, a missing file must raise an error and not give an empty address.
    EXPECT_THROW(read_node_url(dir), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace cedar::grid
