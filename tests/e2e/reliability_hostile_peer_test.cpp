// A hostile participant. Alice's folder lists "mallory", who runs no daemon: the test holds the
// write capability of mallory's personal directory and publishes there through the node's web
// API directly, crafting snapshot objects that no honest daemon would write (a forged signature,
// relpaths that leave the folder or pass through a symbolic link in it, a name that does not
// demangle, histories built to make an ancestry walk explode, parents that do not exist,
// content that the node cannot deliver, metadata large enough to exhaust memory once parsed).
//
// Alice's daemon must write nothing outside its folder, keep running and answering its API,
// keep its memory bounded, and still take bob's honest changes. Bob is a second real daemon.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sodium.h>

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/folder_config.h"
#include "config/global_config.h"
#include "common.h"
#include "daemon_process.h"
#include "engine/cedarpath.h"
#include "grid/capability.h"
#include "grid/grove_client.h"
#include "net/http_client.h"
#include "process.h"
#include "snapshot/author.h"
#include "snapshot/base64.h"
#include "snapshot/remote_format.h"
#include "snapshot/signature.h"
#include "support/loop.h"
#include "support/node_suite.h"
#include "two_daemons.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using grid::Capability;

// Far above what the daemon needs (tens of MB) and far below what parsing the bloated metadata
// below would take if it were read.
constexpr long peak_memory_limit_kb = 300 * 1024;

std::string random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    ::randombytes_buf(bytes.data(), n);
    return bytes;
}

// A well-formed capability of an immutable object that no node holds.
Capability phantom_capability(std::uint64_t size, grid::Directory directory) {
    return grid::make_chk_capability(random_bytes(16), random_bytes(32), 1, 1, size, directory);
}

std::vector<std::string> entries_below(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What mallory puts into one snapshot. Anything not given is made the honest way.
struct Forgery {
    std::string relpath;                                  // the signed relpath in the metadata
    std::optional<std::string> content = std::string("mallory was here");
    std::optional<Capability> content_cap = std::nullopt;  // instead of uploading `content`
    std::vector<std::string> parents = {};
    bool forge_signature = false;                          // sign with a key that is not the author's
    std::optional<std::string> metadata_text = std::nullopt;  // published as it stands
    std::string content_kind = "filenode";                 // the kind the "content" entry claims
};

// Mallory: a participant whose personal directory the test writes through the node directly.
class Mallory {
public:
    Mallory(asio::io_context& io, grid::GroveClient& grove, Capability personal)
        : io_(io), grove_(grove), personal_(std::move(personal)), author_(snapshot::create_local_author("mallory")) {}

    const snapshot::LocalAuthor& author() const { return author_; }

    // Publishes the snapshot objects and returns the snapshot directory's capability.
    Capability publish(const Forgery& forgery) {
        std::optional<Capability> content_cap = forgery.content_cap;
        if (!content_cap && forgery.content) {
            content_cap = run(io_, grove_.create_immutable(*forgery.content));
        }
        std::string metadata_text = forgery.metadata_text.value_or(snapshot::snapshot_metadata_text(Json{
            {"snapshot_version", 1},
            {"relpath", forgery.relpath},
            {"author", author_.to_remote_author().to_json()},
            {"modification_time", 1'700'000'000},
            {"parents", forgery.parents},
        }));
        auto metadata_cap = run(io_, grove_.create_immutable(metadata_text));
        static const snapshot::LocalAuthor impostor = snapshot::create_local_author("mallory");
        const auto& signer = forgery.forge_signature ? impostor : author_;
        auto signature = snapshot::sign_snapshot(signer, forgery.relpath, content_cap, metadata_cap);
        Json children{
            {"content", snapshot::format_filenode(content_cap, Json{{"mtime", 1'700'000'000}, {"ctime", 1'700'000'000}})},
            {"metadata", snapshot::format_filenode(
                             metadata_cap, Json{{"cedar_folder", {{"author_signature", snapshot::base64_encode(signature)}}}})},
        };
        children["content"][0] = forgery.content_kind;
        return run(io_, grove_.create_immutable_directory(children));
    }

    // Lists `snapshot_cap` in mallory's personal directory under `entry_name`.
    void link(const std::string& entry_name, const Capability& snapshot_cap) {
        run(io_, grove_.add_entry_to_mutable_directory(personal_, entry_name, snapshot_cap, grid::Replace::yes));
    }
    void link_file(const Forgery& forgery) { link(engine::path2cedar(forgery.relpath), publish(forgery)); }

private:
    asio::io_context& io_;
    grid::GroveClient& grove_;
    Capability personal_;
    snapshot::LocalAuthor author_;
};

class HostilePeer : public cedar::testing::NodeSuite<> {
protected:
    HostilePeer() : alice_(temp_ / "alice-config"), bob_(temp_ / "bob-config") {}

    void SetUp() override {
        for (const auto* name : {"alice", "bob"}) {
            fs::create_directories(temp_ / name);
            auto init = cedar(temp_ / (std::string(name) + "-config"),
                              {"init", "-l", "tcp:0", "-n", node_->node_dir().string()});
            ASSERT_EQ(init.status, 0) << init.out << init.err;
        }
        // Outside alice's folder: a sentinel directory that relpaths aim at, and the target of
        // a link that the user put inside the folder.
        fs::create_directories(sentinel_dir());
        fs::create_directories(link_target_dir());
        fs::create_directory_symlink(link_target_dir(), alice_dir() / "link");

        alice_.start();
        auto added = cedar(alice_.config_dir(), {"add", "-n", folder_name, "-A", "alice", "--disable-scanning",
                                                 alice_dir().string()});
        ASSERT_EQ(added.status, 0) << added.out << added.err;
        auto secrets = call(alice_, [](cli::CedarFolderClient& c) { return c.list_folders(true); });
        auto collective = Capability::from_string(secrets[folder_name]["collective_dircap"].get<std::string>());

        grove_ = grid::create_grove_client(io_.get_executor(), node_->url());
        auto bob_personal = new_personal_directory(collective);
        {
            auto config = config::load_global_configuration(bob_.config_dir());
            config->create_cedar_folder(config::FolderSettings{folder_name, bob_dir(),
                                                               snapshot::create_local_author("bob"),
                                                               collective.to_readonly(), bob_personal, 60,
                                                               std::nullopt});
        }
        add_participant("bob", bob_personal);
        auto mallory_personal = new_personal_directory(collective);
        add_participant("mallory", mallory_personal);
        mallory_.emplace(io_, *grove_, mallory_personal);
        bob_.start();
    }

    void TearDown() override {
        for (auto* daemon : {&alice_, &bob_}) {
            if (daemon->running()) {
                EXPECT_EQ(daemon->stop(), 0) << daemon->log();
            }
        }
    }

    Capability new_personal_directory(const Capability& collective) {
        auto listing = run(io_, grove_->list_directory(collective));
        auto personal = run(io_, grove_->create_mutable_directory());
        const std::string metadata_name = "@metadata";
        run(io_, grove_->add_entry_to_mutable_directory(personal, metadata_name, listing.at(metadata_name).first,
                                                        grid::Replace::no));
        return personal;
    }

    void add_participant(const std::string& name, const Capability& personal) {
        auto text = personal.to_readonly().danger_real_capability_string();
        call(alice_, [&](cli::CedarFolderClient& c) { return c.add_participant(folder_name, name, text); });
    }

    static ProcessResult cedar(const fs::path& config_dir, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--config", config_dir.string()});
        return run_process(cedar_folder_program(), arguments);
    }

    Json call(DaemonProcess& daemon, const std::function<asio::awaitable<Json>(cli::CedarFolderClient&)>& work) {
        auto client = daemon.client(io_);
        return run(io_, work(client));
    }

    // One request to `daemon`'s API with its token. A daemon that stops answering fails the
    // request after a minute (a guard against a hang, not a measure of speed).
    net::FullResponse request(DaemonProcess& daemon, const std::string& method, const std::string& target) {
        auto endpoint = read_file_text(daemon.config_dir() / "api_client_endpoint");
        auto port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
        auto token = read_file_text(daemon.config_dir() / "api_token");
        net::HttpClient client(io_.get_executor(), net::Endpoint::tcp("127.0.0.1", port), {},
                               net::ClientTimeouts{std::chrono::seconds(10), std::chrono::seconds(60)});
        net::ClientRequest req{method, target, {{"Authorization", "Bearer " + token}}, {}};
        return run(io_, client.request(std::move(req)));
    }

    // Asks for a poll and waits for its answer. The poll may fail (mallory's snapshots are
    // refused), which is fine; one that never ends is not.
    void poll_alice() {
        request(alice_, "PUT", "/v1/cedar-folder/" + folder_name + "/poll-remote");
    }

    // Polls alice until `done` holds; false after two minutes.
    bool poll_alice_until(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < deadline) {
            poll_alice();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // Bob writes a file and publishes it; alice must end up with it.
    void expect_bobs_change_arrives(const std::string& relpath, const std::string& content) {
        write_file_text(bob_dir() / relpath, content);
        call(bob_, [](cli::CedarFolderClient& c) { return c.scan_folder_local(folder_name); });
        EXPECT_TRUE(poll_alice_until([&] {
            return fs::is_regular_file(alice_dir() / relpath) && read_file_text(alice_dir() / relpath) == content;
        })) << alice_.log();
    }

    // Whether alice's status shows an error whose text contains `text`.
    bool alice_reported(const std::string& text) {
        auto events = status_events(io_, alice_);
        return std::any_of(events.begin(), events.end(), [&](const nlohmann::json& event) {
            return event.at("kind") == "error-occurred" &&
                   event.at("summary").get<std::string>().find(text) != std::string::npos;
        });
    }

    void expect_alive_and_contained() {
        ASSERT_TRUE(alice_.running());
        auto listed = request(alice_, "GET", "/v1/cedar-folder");
        EXPECT_EQ(listed.status, 200) << listed.body;
        EXPECT_EQ(entries_below(sentinel_dir()), std::vector<std::string>{});
        EXPECT_EQ(entries_below(link_target_dir()), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_symlink(alice_dir() / "link"));
        auto peak = peak_memory_kb(alice_.pid());
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, peak_memory_limit_kb);
    }

    fs::path alice_dir() const { return temp_ / "alice"; }
    fs::path bob_dir() const { return temp_ / "bob"; }
    fs::path sentinel_dir() const { return temp_ / "sentinel"; }
    fs::path link_target_dir() const { return temp_ / "outside"; }

    TempDir temp_;
    asio::io_context io_;
    DaemonProcess alice_;
    DaemonProcess bob_;
    std::shared_ptr<grid::GroveClient> grove_;
    std::optional<Mallory> mallory_;
};

// A metadata object of `size` bytes that is valid JSON with a valid shape up to its parents,
// which are millions of one-letter strings: small on the wire, huge once parsed into a tree.
std::string bloated_metadata(const snapshot::LocalAuthor& author, std::size_t size) {
    auto head = snapshot::snapshot_metadata_text(Json{{"snapshot_version", 1},
                                                      {"relpath", "bloated.txt"},
                                                      {"author", author.to_remote_author().to_json()},
                                                      {"modification_time", 1'700'000'000}});
    head.pop_back();  // the closing brace
    std::string text = head + ", \"parents\": [\"x\"";
    text.reserve(size + 8);
    while (text.size() < size) text += ",\"x\"";
    return text + "]}";
}

TEST_F(HostilePeer, nothing_leaves_the_folder_and_honest_changes_still_arrive) {
    // A file of alice's own, so that mallory's versions of it need the ancestry walks.
    write_file_text(alice_dir() / "merged.txt", "alice's version");
    call(alice_, [](cli::CedarFolderClient& c) { return c.scan_folder_local(folder_name); });

    auto& mallory = *mallory_;
    // Each case with what alice shows once she has dealt with it (a refusal in her status,
    // or for the history the conflict it makes), so that the containment check follows the
    // daemon's attempt, whenever after the poll's answer it comes.
    struct Case {
        std::string what;
        std::function<void()> publish;
        std::function<bool()> dealt_with;
    };
    auto reported = [&](std::string text) { return [this, text] { return alice_reported(text); }; };
    std::vector<Case> cases{
        {"a forged signature",
         [&] { mallory.link_file({.relpath = "forged.txt", .forge_signature = true}); },
         reported("Signature was forged or corrupt")},
        {"an absolute relpath, signed",
         [&] { mallory.link_file({.relpath = (sentinel_dir() / "absolute.txt").string()}); },
         reported("absolute.txt' is not inside the folder")},
        {"a relpath with '..', signed",
         [&] { mallory.link_file({.relpath = "../sentinel/escape.txt"}); },
         reported("escape.txt' is not inside the folder")},
        {"a relpath through the folder's link to a directory outside it",
         [&] { mallory.link_file({.relpath = "link/through.txt"}); },
         reported("'link/through.txt'")},
        {"an entry name that does not demangle",
         [&] { mallory.link("bad@xname", mallory.publish({.relpath = "badname.txt"})); },
         reported("'bad@xname'")},
        {"a history whose branches meet again and again, naming parents many times over",
         [&] {
             // Each level's two snapshots both name both of the level below: 2^24 paths
             // through 48 snapshots for a walk that does not remember where it has been.
             std::vector<std::string> below;
             for (int level = 0; level < 24; ++level) {
                 std::vector<std::string> here;
                 for (const char* side : {"left", "right"}) {
                     here.push_back(mallory
                                        .publish({.relpath = "merged.txt",
                                                  .content = fmt::format("{} {}", side, level),
                                                  .parents = below})
                                        .danger_real_capability_string());
                 }
                 below = here;
             }
             std::vector<std::string> parents = below;
             for (int i = 0; i < 500; ++i) parents.push_back(below[i % 2]);
             mallory.link_file({.relpath = "merged.txt", .content = "mallory's version", .parents = parents});
         },
         [&] { return fs::exists(alice_dir() / "merged.txt.conflict-mallory"); }},
        {"thousands of parents that do not exist",
         [&] {
             std::vector<std::string> parents;
             for (int i = 0; i < 3000; ++i) {
                 parents.push_back(phantom_capability(1000, grid::Directory::yes).danger_real_capability_string());
             }
             mallory.link_file({.relpath = "orphan.txt", .parents = parents});
         },
         reported("'orphan.txt'")},
        {"content declared as 10 GiB",
         [&] {
             mallory.link_file({.relpath = "huge.bin",
                                .content_cap = phantom_capability(10ULL << 30, grid::Directory::no)});
         },
         reported("'huge.bin'")},
        {"metadata that explodes when parsed",
         [&] {
             mallory.link_file({.relpath = "bloated.txt",
                                .metadata_text = bloated_metadata(mallory.author(), 24 << 20)});
         },
         reported("metadata is too large")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.publish();
        poll_alice();
        EXPECT_TRUE(wait_for(c.dealt_with, std::chrono::seconds(60))) << status_events(io_, alice_).dump();
        expect_alive_and_contained();
    }

    expect_bobs_change_arrives("from-bob.txt", "bob's honest change");
    expect_alive_and_contained();
    // orphan.txt's history cannot be read: it is never taken, whichever poll meets it.
    for (const auto* refused : {"forged.txt", "badname.txt", "huge.bin", "bloated.txt", "orphan.txt"}) {
        EXPECT_FALSE(fs::exists(alice_dir() / refused)) << refused;
    }
    EXPECT_EQ(read_file_text(alice_dir() / "merged.txt"), "alice's version");
}

// Content the node cannot deliver, alone: the retries of its download must not keep every
// later poll from finishing, or bob's changes would never reach alice.
TEST_F(HostilePeer, a_hostile_history_shows_as_unreadable_and_never_breaks_the_listing) {
    write_file_text(alice_dir() / "notes.txt", "alice's version");
    call(alice_, [](cli::CedarFolderClient& c) { return c.scan_folder_local(folder_name); });
    // Uploaded: its snapshot, content and metadata are on the grid.
    ASSERT_TRUE(poll_alice_until([&] {
        return Json::parse(request(alice_, "GET", "/v1/cedar-folder/" + folder_name + "/grove-objects").body).size() == 3;
    }));
    auto& mallory = *mallory_;
    // Mallory's version of notes.txt names, as parents: a forged snapshot, one that no node
    // holds, a snapshot of another file, a text that is no capability, and an honest-looking
    // one that names the forged snapshot again (met twice, walked once).
    auto forged = mallory.publish({.relpath = "notes.txt", .forge_signature = true});
    auto other_file = mallory.publish({.relpath = "elsewhere.txt"});
    auto again = mallory.publish({.relpath = "notes.txt", .parents = {forged.danger_real_capability_string()}});
    auto head = mallory.publish({.relpath = "notes.txt",
                                 .content = std::string("mallory's version"),
                                 .parents = {forged.danger_real_capability_string(),
                                             phantom_capability(500, grid::Directory::yes).danger_real_capability_string(),
                                             other_file.danger_real_capability_string(), "garbage",
                                             again.danger_real_capability_string(),
                                             again.danger_real_capability_string()}});
    mallory.link(engine::path2cedar("notes.txt"), head);
    poll_alice();

    auto listed = request(alice_, "GET", "/v1/cedar-folder/" + folder_name + "/history?path=notes.txt&limit=50");
    ASSERT_EQ(listed.status, 200) << listed.body;
    auto versions = Json::parse(listed.body).at("versions");
    std::map<std::string, int> unreadable;
    int readable = 0;
    bool ours_current = false;
    for (const auto& version : versions) {
        if (version["unreadable"].is_null()) {
            ++readable;
            if (version["current"] == true) ours_current = version["author"] == "alice";
        } else {
            ++unreadable[version["unreadable"].get<std::string>().substr(0, 14)];
        }
    }
    EXPECT_TRUE(ours_current) << versions.dump(2);
    // Alice's own version, mallory's head and the honest-looking one.
    EXPECT_EQ(readable, 3) << versions.dump(2);
    // The forged one (signature), the phantom (missing), the other file's and the garbage.
    EXPECT_EQ(unreadable, (std::map<std::string, int>{{"a version of a", 1}, {"cannot be read", 2}, {"not a snapshot", 1}}))
        << versions.dump(2);
    EXPECT_EQ(versions.size(), 7u) << versions.dump(2);
    // Nothing secret in it.
    EXPECT_EQ(listed.body.find("URI:"), std::string::npos);
    EXPECT_EQ(read_file_text(alice_dir() / "notes.txt"), "alice's version");
    expect_alive_and_contained();
}

TEST_F(HostilePeer, undeliverable_content_does_not_stall_the_polls) {
    struct Case {
        std::string what;
        std::string relpath;
        Capability content_cap;
        std::string content_kind;
    };
    const std::vector<Case> cases{
        {"content declared as 10 GiB that no node holds", "huge.bin",
         phantom_capability(10ULL << 30, grid::Directory::no), "filenode"},
        {"content that is a directory, not a file", "directory.bin",
         grid::make_lit_capability("not a file", grid::Directory::yes), "dirnode"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mallory_->link_file({.relpath = c.relpath, .content_cap = c.content_cap, .content_kind = c.content_kind});
        poll_alice();
        expect_bobs_change_arrives(fmt::format("from-bob-{}.txt", n++), "bob's honest change");
        expect_alive_and_contained();
        EXPECT_FALSE(fs::exists(alice_dir() / c.relpath));
    }
}

// A poll that fails says so to whoever asked for it; a snapshot refused once is not read again,
// so the polls after it succeed.
TEST_F(HostilePeer, a_failed_poll_is_answered_with_an_error_and_its_refusal_is_remembered) {
    mallory_->link_file({.relpath = "orphan.txt",
                         .parents = {phantom_capability(1000, grid::Directory::yes).danger_real_capability_string()}});
    auto first = request(alice_, "PUT", "/v1/cedar-folder/" + folder_name + "/poll-remote");
    EXPECT_EQ(first.status, 500) << first.body;
    auto reason = Json::parse(first.body).value("reason", "");
    EXPECT_TRUE(reason.starts_with("Poll failed: ")) << reason;
    EXPECT_EQ(reason.find("URI:"), std::string::npos) << reason;

    auto second = request(alice_, "PUT", "/v1/cedar-folder/" + folder_name + "/poll-remote");
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_FALSE(fs::exists(alice_dir() / "orphan.txt"));
    expect_bobs_change_arrives("from-bob.txt", "bob's honest change");
}

}  // namespace
}  // namespace cedar::testing
