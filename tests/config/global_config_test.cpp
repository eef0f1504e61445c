/*
 * Covers the daemon's global configuration: a directory holding a README, an API token file and a
 * SQLite database, made by `create_global_configuration` and reopened by
 * `load_global_configuration`. Tests change a value through one object and check it in the files,
 * in the database or through a second load, so that what was stored counts and not what was
 * remembered. Invalid input has to fail before anything is written, and a failed creation has to
 * take its directory with it. The end of the file checks the helpers this rests on: API errors,
 * folder names, state directory names and `atomic_makedirs`.
 */
#include "config/errors.h"
#include "config/global_config.h"
#include "config/helpers.h"
#include "fs/files.h"
#include "support/expect_failure.h"
#include "support/files.h"

#include "lock_holder.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <fmt/format.h>

namespace cedar::config {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& path) { return cedar::fs::read_file(path); }

using testing::mode_of;

class GlobalConfigTest : public ::testing::Test {
protected:
    // Not created by the fixture, because creation insists on making this directory itself.
    stdfs::path basedir() const { return dir_ / "config"; }

    std::unique_ptr<GlobalConfigDatabase> create(std::string_view listen = "tcp:4321",
                                                 std::optional<std::string> client = "tcp:127.0.0.1:4321") {
        // The node directory does not exist at this point. Creation only records its path, and it
        // is first needed when the client URL is read.
        return create_global_configuration(basedir(), listen, dir_ / "node", client);
    }

    TempDir dir_;
};

TEST_F(GlobalConfigTest, creation_writes_the_directory) {
    auto config = create();
    EXPECT_EQ(slurp(basedir() / "README"),
              fmt::format("This is a Cedar Folder daemon configuration\n\nTo find out more you can run a command "
                          "like:\n\n    cedar-folder --config {} --help\n\n",
                          basedir().string()));
    auto token = slurp(basedir() / "api_token");
    // 32 random bytes in base64 take 11 groups of 4 characters, 44 in all. The last group carries
    // only 2 bytes, hence the single "=" at the end.
    EXPECT_EQ(token.size(), 44u);
    EXPECT_EQ(token.back(), '=');
    EXPECT_EQ(urlsafe_b64decode(token).size(), 32u);
    EXPECT_EQ(mode_of(basedir() / "api_token"), stdfs::perms::owner_read | stdfs::perms::owner_write);
    // The file holds the bare token without a newline, so the two compare equal directly.
    EXPECT_EQ(config->api_token(), token);

    EXPECT_EQ(config->api_endpoint(), "tcp:4321");
    EXPECT_EQ(config->api_client_endpoint(), "tcp:127.0.0.1:4321");
    EXPECT_EQ(config->grove_node_directory(), dir_ / "node");
    // No mailbox was given to `create`, so the default is used; the second configuration below
    // passes its own.
    EXPECT_EQ(config->wormhole_uri(), DEFAULT_MAILBOX_URL);
    EXPECT_EQ(Schema::get_version(config->database()), 3);
    EXPECT_TRUE(config->list_cedar_folders().empty());

    auto other = create_global_configuration(dir_ / "other", "tcp:0", dir_ / "node", std::nullopt, "ws://mb/v1");
    EXPECT_EQ(other->api_client_endpoint(), std::nullopt);
    EXPECT_EQ(other->wormhole_uri(), "ws://mb/v1");
}

TEST_F(GlobalConfigTest, creation_refuses_an_existing_directory_and_writes_nothing) {
    // Even an empty directory is refused, so creation never mixes its files with somebody else's.
    stdfs::create_directories(basedir());
    try {
        create();
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), fmt::format("'{}' already exists: File exists", basedir().string()));
    }
    EXPECT_TRUE(stdfs::is_empty(basedir()));
}

TEST_F(GlobalConfigTest, invalid_endpoints_fail_before_anything_is_written) {
    EXPECT_THROW(create("bogus:1"), std::invalid_argument);
    // The same text is a valid endpoint to listen on, as the default of `create` shows, but a
    // client endpoint also needs a host.
    EXPECT_THROW(create("tcp:4321", "tcp:4321"), std::invalid_argument);
    EXPECT_FALSE(stdfs::exists(basedir()));
}

TEST_F(GlobalConfigTest, failed_creation_removes_the_new_directory) {
    // SQLite refuses paths longer than 512 bytes, so the directory and its README can be made
    // but the database cannot.
    auto parent = dir_ / std::string(200, 'a') / std::string(200, 'b');
    // Each part stays under the usual limit of 255 bytes for a file name, so only the length of
    // the whole path causes trouble, and only for SQLite.
    auto base = parent / std::string(200, 'c');
    EXPECT_THROW(create_global_configuration(base, "tcp:0", dir_ / "node", std::nullopt), SqliteError);
    EXPECT_FALSE(stdfs::exists(base));
    // Only the last directory is rolled back; the parents made on the way stay, as with
    // `atomic_makedirs`.
    EXPECT_TRUE(stdfs::exists(parent));
}

TEST_F(GlobalConfigTest, load_needs_the_database) {
    // The directory exists but has no database. SQLite creates a missing file by default, so
    // without a check loading would go on with an empty database instead of failing.
    stdfs::create_directories(basedir());
    try {
        load_global_configuration(basedir());
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), fmt::format("'{}' doesn't exist.", (basedir() / "global.sqlite").string()));
    }
}

TEST_F(GlobalConfigTest, version_2_database_is_upgraded_and_gets_the_default_mailbox) {
    stdfs::create_directories(basedir());
    {
        // A schema's version is the number of its upgrades, so taking the first two yields a
        // genuine version 2 database. The block closes it before it is loaded.
        Schema version_2({global_schema().upgrades()[0], global_schema().upgrades()[1]});
        auto db = open_upgraded(SQLite3DatabaseLocation{basedir() / "global.sqlite"}, version_2);
        db->execute("INSERT INTO config VALUES ('tcp:1', '/node', NULL)");
    }
    auto config = load_global_configuration(basedir());
    EXPECT_EQ(config->wormhole_uri(), DEFAULT_MAILBOX_URL);
    // The upgrade adds the mailbox and keeps what the old row held.
    EXPECT_EQ(config->api_endpoint(), "tcp:1");
    EXPECT_EQ(Schema::get_version(config->database()), 3);
}

TEST_F(GlobalConfigTest, missing_token_file_is_rewritten_on_read) {
    // The temporary configuration is destroyed at the end of this statement, so nothing in memory
    // can supply the old token later.
    auto original = create()->api_token();
    stdfs::remove(basedir() / "api_token");
    auto config = load_global_configuration(basedir());
    auto token = config->api_token();
    EXPECT_EQ(token.size(), 44u);
    // The lost token is not recovered from anywhere: a new one is made and written with owner-only
    // permissions, and clients that hold the old one have to read the file again.
    EXPECT_NE(token, original);
    EXPECT_EQ(slurp(basedir() / "api_token"), token);
    EXPECT_EQ(mode_of(basedir() / "api_token"), stdfs::perms::owner_read | stdfs::perms::owner_write);

    // Rotation takes effect at once in both places, the open object and the file.
    auto rotated = config->rotate_api_token();
    EXPECT_NE(rotated, token);
    EXPECT_EQ(config->api_token(), rotated);
    EXPECT_EQ(slurp(basedir() / "api_token"), rotated);
}

TEST_F(GlobalConfigTest, client_endpoint_is_stored_and_written_to_its_file) {
    auto config = create();
    config->set_api_client_endpoint("unix:/run/api.sock");
    // The file is for readers outside the process and ends in a newline. Without an endpoint it
    // says "not running" instead of being empty or removed.
    EXPECT_EQ(slurp(basedir() / "api_client_endpoint"), "unix:/run/api.sock\n");
    config->set_api_client_endpoint(std::nullopt);
    EXPECT_EQ(config->api_client_endpoint(), std::nullopt);
    EXPECT_EQ(slurp(basedir() / "api_client_endpoint"), "not running\n");

    EXPECT_THROW(config->set_api_client_endpoint("tcp:80"), std::invalid_argument);
    // The value is checked before it is stored, so a refused one leaves the earlier setting, here
    // none, as it was.
    EXPECT_EQ(config->api_client_endpoint(), std::nullopt);

    config->set_api_endpoint("unix:/run/listen.sock");
    // The opposite case to the client endpoint: the form with a host is refused for listening.
    EXPECT_THROW(config->set_api_endpoint("tcp:localhost:80"), std::invalid_argument);
    EXPECT_EQ(config->api_endpoint(), "unix:/run/listen.sock");

    config->set_wormhole_uri("ws://elsewhere/v1");
    // Loaded through a second object while the first is still open, so the value must already be
    // committed.
    EXPECT_EQ(load_global_configuration(basedir())->wormhole_uri(), "ws://elsewhere/v1");
}

TEST_F(GlobalConfigTest, grove_client_url_is_read_afresh) {
    auto config = create();
    // Creation succeeded without the node's file, and its absence only shows when the URL is asked
    // for.
    EXPECT_THROW(config->grove_client_url(), stdfs::filesystem_error);
    stdfs::create_directories(dir_ / "node");
    // The stream is a temporary, so the file is written and closed by the end of the statement.
    // The blanks and the newline around the URL must be stripped on reading.
    std::ofstream(dir_ / "node" / "node.url") << "  http://127.0.0.1:3456/\n";
    EXPECT_EQ(config->grove_client_url(), "http://127.0.0.1:3456/");
    std::ofstream(dir_ / "node" / "node.url") << "http://127.0.0.1:9999/";
    // The same object returns the new address, so nothing is cached and a node that restarts on
    // another port is found again.
    EXPECT_EQ(config->grove_client_url(), "http://127.0.0.1:9999/");
    std::ofstream(dir_ / "node" / "node.url") << "not a url";
    EXPECT_THROW(config->grove_client_url(), std::invalid_argument);
}

TEST_F(GlobalConfigTest, features_switch_once_each_way) {
    auto config = create();
    EXPECT_FALSE(config->feature_enabled("invites"));
    // Compares the whole message, since the type `std::invalid_argument` is the same for all three
    // refusals.
    auto expect_refusal = [](auto&& f, std::string_view text) {
        EXPECT_EQ(testing::expect_failure<std::invalid_argument>(f).what(), text);
    };
    expect_refusal([&] { config->disable_feature("invites"); }, "Feature 'invites' not enabled");
    config->enable_feature("invites");
    EXPECT_TRUE(config->feature_enabled("invites"));
    expect_refusal([&] { config->enable_feature("invites"); }, "Feature 'invites' already enabled");
    config->disable_feature("invites");
    EXPECT_FALSE(config->feature_enabled("invites"));
    expect_refusal([&] { config->disable_feature("invites"); }, "Feature 'invites' not enabled");
    config->enable_feature("invites");
    // An unknown name is reported as unknown in both directions, not as "not enabled".
    expect_refusal([&] { config->enable_feature("teleport"); }, "Unknown feature 'teleport'");
    expect_refusal([&] { config->disable_feature("teleport"); }, "Unknown feature 'teleport'");

    auto statement = config->database().prepare("SELECT COUNT(*) FROM features");
    statement.step();
    // "invites" was switched on, off and on again, and the refused calls for "teleport" added
    // nothing, so one row is left.
    EXPECT_EQ(statement.int64(0), 1) << "rows flip instead of piling up";
}

TEST(ExperimentalFeatures, description_is_wrapped) {
    EXPECT_TRUE(is_valid_experimental_feature("invites"));
    EXPECT_FALSE(is_valid_experimental_feature("nope"));
    auto text = describe_experimental_features();
    EXPECT_EQ(text.rfind("invites:\n    ", 0), 0u);
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("relay.magic-wormhole.io"), std::string::npos);
    std::istringstream lines(text);
    std::string line;
    // Drops the heading with the feature's name, so that the loop sees only description lines.
    std::getline(lines, line);
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // The limit of 70 includes the indent of four. The check on `line[4]` below makes sure
        // that wrapping leaves no extra space at the start of a line.
        EXPECT_LE(line.size(), 70u) << line;
        EXPECT_EQ(line.rfind("    ", 0), 0u) << line;
        EXPECT_NE(line[4], ' ') << line;
    }
    // At least two lines prove that the text was really wrapped; with no lines at all the checks
    // in the loop would pass without testing anything.
    EXPECT_GE(count, 2);
}

// A second process holds the write lock: a write waits for it (SQLite's 5-second busy wait)
// and then fails with SQLite's own text, leaving the stored value as it was.
TEST_F(GlobalConfigTest, second_process_holding_the_lock_delays_then_fails_a_write) {
    auto config = create();
    {
        // 60 seconds is far beyond the busy wait, so the write has to give up first. The holder
        // goes at the end of the block, which frees the lock for the next part.
        testing::LockHolder holder(basedir() / "global.sqlite", 60);
        auto started = std::chrono::steady_clock::now();
        try {
            config->set_wormhole_uri("ws://never/v1");
            FAIL() << "expected the write to fail";
        } catch (const SqliteError& e) {
            EXPECT_STREQ(e.what(), "database is locked");
        }
        // Set a little below the 5 seconds so that small differences in timing do not matter, yet
        // high enough to show that the write did wait.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
        // Readers are not blocked by a write transaction that has not committed yet.
        EXPECT_EQ(config->wormhole_uri(), DEFAULT_MAILBOX_URL);
    }
    {
        // A lock held for a moment is simply waited for.
        testing::LockHolder holder(basedir() / "global.sqlite", 0.5);
        // Half a second is well within the busy wait, so this write succeeds and the caller
        // notices only the delay.
        config->set_wormhole_uri("ws://later/v1");
    }
    EXPECT_EQ(config->wormhole_uri(), "ws://later/v1");
}

TEST(APIError, json_and_texts) {
    APIError plain(400, "bad");
    EXPECT_STREQ(plain.what(), "bad");
    EXPECT_EQ(plain.to_json().dump(), R"({"reason":"bad"})");

    // The reason comes first and the extra fields follow at the same level in the order given,
    // which `ordered_json` preserves.
    APIError detailed(500, "Problems", nlohmann::ordered_json{{"details", {{"x", 1}}}, {"another", "y"}});
    EXPECT_EQ(detailed.to_json().dump(), R"({"reason":"Problems","details":{"x":1},"another":"y"})");

    try {
        // The extra fields share one object with "reason", so that key is refused at construction
        // instead of overwriting the message.
        APIError(400, "r", nlohmann::ordered_json{{"reason", "no"}});
        FAIL() << "expected a failure";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "'extra_fields' must not have ['reason'] keys.");
    }

    std::runtime_error failure("disk full");
    // The optional prefix says what was being done and is joined to the exception's text with a
    // colon.
    EXPECT_EQ(APIError::from_exception(500, failure, "Writing").reason(), "Writing: disk full");
    EXPECT_EQ(APIError::from_exception(std::nullopt, failure).reason(), "disk full");

    NoSuchCedarFolder missing("photos");
    EXPECT_EQ(missing.code(), 404);
    EXPECT_EQ(missing.reason(), "No such cedar-folder 'photos'");
    InvalidCedarFolderName invalid("a/b");
    EXPECT_EQ(invalid.code(), 400);
    EXPECT_EQ(invalid.reason(),
              "Cedar folder names cannot contain '/', '\\', control characters or unassigned characters.");
    // 400 is only the default; a caller can pass another code and keep the wording.
    EXPECT_EQ(InvalidCedarFolderName("a/b", 409).code(), 409);
}

TEST(FolderNames, validity) {
    // Refused are slashes, control characters, code points without an assigned character, and
    // bytes that are not valid UTF-8; the empty name is accepted. The literals are split because a
    // hex escape would swallow a following letter such as "c" or "d". The name with a NUL gives
    // its length, 8, since otherwise the string would end at "nul", which is valid.
    const std::pair<std::string, bool> cases[] = {
        {"photos", true},
        {"", true},
        {"\xc3\x9c" "n\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9 name", true},  // "Ünïcödé name"
        {"emoji \xf0\x9f\x98\x80", true},
        {"a/b", false},
        {"a\\b", false},
        {"tab\there", false},
        {std::string("nul\0here", 8), false},
        {"del\x7f", false},
        {"unassigned \xcd\xb8", false},                // U+0378
        {"noncharacter \xef\xbf\xbe", false},           // U+FFFE
        {"surrogate \xed\xa0\x80", false},              // U+D800 encoded
        {"broken \xc3", false},
    };
    for (const auto& [name, valid] : cases) {
        SCOPED_TRACE(name);
        if (valid) {
            EXPECT_NO_THROW(valid_cedar_folder_name(name));
        } else {
            EXPECT_THROW(valid_cedar_folder_name(name), InvalidCedarFolderName);
        }
    }
}

TEST(StateDirectory, name_is_the_hash_of_the_folder_name) {
    // Written as literals so that a change in the derivation is noticed; the first is also the
    // directory that the folder creation test expects on disk.
    EXPECT_EQ(state_directory_name("default"), "folder-N6juwc4ZaH0TL-KQUdymKdFk4sSVi6FB1fQTOjPwaI8=");
    EXPECT_EQ(state_directory_name("photos"), "folder-hKba5JzwSBIDqpeHLMMwG3PEBrisCZ7jbS-Ek2XOwGs=");
}

TEST(AtomicMakedirs, failure_removes_what_was_made) {
    TempDir dir;
    auto target = dir / "a" / "b";
    EXPECT_THROW(atomic_makedirs(target,
                                 [&] {
                                     // The callback runs when `target` already exists and can fill
                                     // it. The file shows that the cleanup removes a directory
                                     // with contents, after which the exception reaches the
                                     // caller.
                                     std::ofstream(target / "file") << "x";
                                     throw std::runtime_error("boom");
                                 }),
                 std::runtime_error);
    EXPECT_FALSE(stdfs::exists(target));
    EXPECT_TRUE(stdfs::exists(dir / "a")) << "parents stay";

    // The failed attempt left the name free, so it can be made again. The callback's result is
    // passed through, and the optional last argument sets the directory's mode.
    EXPECT_EQ(atomic_makedirs(target, [] { return 7; }, stdfs::perms::owner_all), 7);
    EXPECT_EQ(mode_of(target), stdfs::perms::owner_all);
    // This failure comes from the directory already being there, so the cleanup must not run: it
    // would delete something this call did not make.
    EXPECT_THROW(atomic_makedirs(target, [] {}), stdfs::filesystem_error);
    EXPECT_TRUE(stdfs::exists(target)) << "an existing directory is never removed";
}

}  // namespace
}  // namespace cedar::config
