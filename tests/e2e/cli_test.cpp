// The cedar-folder command line, run as users run it: a temporary --config directory, captured
// standard output, standard error and exit status, compared byte for byte where the texts are
// fixed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/command.h"
#include "config/folder_config.h"
#include "config/global_config.h"
#include "grid/base32.h"
#include "process.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;

// The three capabilities share one shape: a prefix, 26 characters, a colon, 52 characters. For
// instance 25 'b' plus the closing "a" gives 26. The prefix decides the outcome in the migrate
// test: a folder whose collective_dircap is dircap ends up as an admin folder, one with readcap
// does not.
const std::string dircap = "URI:DIR2:" + std::string(26, 'a') + ":" + std::string(52, 'a');
const std::string readcap = "URI:DIR2-RO:" + std::string(25, 'b') + "a:" + std::string(52, 'q');
const std::string upload_cap = "URI:DIR2:" + std::string(25, 'c') + "e:" + std::string(52, 'q');

// Starts the program anew for each call, so nothing carries over from one call to the next except
// what is on disk. Tests therefore prepare or change the configuration between calls and the next
// run picks it up.
ProcessResult cedar(const std::vector<std::string>& arguments, const ProcessOptions& options = {}) {
    return run_process(cedar_folder_program(), arguments, options);
}

// Taken from the program itself, so a test that uses it checks that two outputs agree and needs no
// edit when the help wording changes.
std::string top_usage() { return cedar({"--help"}).out; }

// A port on which nothing listens: bound, then released.
int unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Value initialization leaves sin_port at zero, which makes bind pick a free port by itself.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname takes the buffer size in and writes the address size out through this variable,
    // and it fills in the port that bind chose.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port sits in the address in network byte order and must be converted before it goes into
    // text such as "tcp:PORT".
    return ntohs(address.sin_port);
}

// Sets up a private directory tree for a test: a node directory, a local folder and the path of a
// configuration directory. GoogleTest builds a new fixture for each test, so tests can't see one
// another's configuration. The configuration directory is deliberately left absent, because init
// and migrate refuse one that exists.
class Cli : public ::testing::Test {
protected:
    Cli() {
        fs::create_directories(node_dir());
        // migrate recognizes a node directory by this file and rejects a directory without it, so
        // the content matters less here than the file being there.
        write_file_text(node_dir() / "grove.cfg", "[node]\n");
        fs::create_directories(local_dir());
    }

    // A path and nothing more: init() or a migrate run creates the directory. A test that needs it
    // absent can check so before calling either.
    fs::path config_dir() const { return temp_ / "config"; }
    fs::path node_dir() const { return temp_ / "node"; }
    fs::path local_dir() const { return temp_ / "local"; }
    std::string config() const { return config_dir().string(); }

    ProcessResult init(const std::string& listen = "tcp:0") {
        auto result = cedar({"--config", config(), "init", "-l", listen, "-n", node_dir().string()});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        return result;
    }

    // Puts the YAML where migrate looks for it below the node directory. Creating directories that
    // exist is no error, so a test may call this again in a loop to replace the text.
    void write_legacy_folders(const std::string& yaml) {
        fs::create_directories(node_dir() / "private");
        write_file_text(node_dir() / "private" / "cedar_folders.yaml", yaml);
    }

    // The path helpers all derive from this member. It is initialized before the constructor body
    // runs, which is why the constructor can already call them.
    TempDir temp_;
};

// Usage errors print "Error: " and the message on standard output and end with status 1.
TEST_F(Cli, usage_errors_before_any_subcommand_runs) {
    // The configuration has to exist for the "already exists" case, and without one a command such
    // as invite would stop at the failed load. The invites feature stays off, so the invite and
    // join cases also show that their arguments are checked before the feature gate.
    init();
    auto c = config();
    auto local = local_dir().string();
    auto file = (temp_ / "a-file").string();
    // A path that exists but is a plain file, to tell "isn't a directory" apart from "doesn't
    // exist".
    write_file_text(file, "x");
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    // Where a command line holds two mistakes, the expected text fixes which check comes first.
    // For join, an interval of 0 is reported before the missing directory, and the missing
    // directory before the absent --name. For add, a scan interval of 0 is refused even together
    // with --disable-scanning.
    const std::vector<Case> cases = {
        {{"bogus"}, "Error: Unknown command: bogus\n"},
        {{"--bogus", "list"}, "Error: option --bogus not recognized\n"},
        {{"--debug"}, "Error: must specify a subcommand\n"},
        {{"--log-fd", "x", "list"}, "Error: --log-fd: 'x' is not a file descriptor number\n"},
        {{"--log-task-fields", "[1]", "list"}, "Error: --log-task-fields: not a JSON object\n"},
        {{"--config", c, "init", "-n", "x"}, "Error: --listen-endpoint / -l is required\n"},
        {{"--config", c, "init", "-l", "tcp:1"}, "Error: --node-directory / -n is required\n"},
        {{"--config", c, "init", "-l", "tcp:1", "-n", "x"}, "Error: Directory '" + c + "' already exists\n"},
        {{"--config", c, "add", "--name", "n"},
         "Error: Must specify a single argument: the local directory\n"},
        {{"--config", c, "add", "--name", "n", local + "/missing"},
         "Error: '" + local + "/missing' doesn't exist\n"},
        {{"--config", c, "add", "--name", "n", file}, "Error: '" + file + "' isn't a directory\n"},
        {{"--config", c, "add", local}, "Error: Must specify the --name option\n"},
        {{"--config", c, "add", "--name", "a/b", local},
         "Error: Cedar folder names cannot contain '/', '\\', control characters or unassigned "
         "characters.\n"},
        {{"--config", c, "add", "-n", "n", "-p", "0", local},
         "Error: --poll-interval must be a positive integer\n"},
        {{"--config", c, "add", "-n", "n", "-p", "x", local},
         "Error: --poll-interval must be a positive integer\n"},
        {{"--config", c, "add", "-n", "n", "--disable-scanning", "-s", "0", local},
         "Error: --scan-interval must be a positive integer\n"},
        {{"--config", c, "leave"}, "Error: Must specify the --name option\n"},
        {{"--config", c, "list", "extra"}, "Error: Wrong number of arguments: unexpected 'extra'\n"},
        {{"--config", c, "invite", "--folder", "f", "--mode", "admin", "bob"},
         "Error: Mode must be one of: read-write, read-only\n"},
        {{"--config", c, "invite", "bob"}, "Error: Must specify the --folder option\n"},
        {{"--config", c, "join", "-p", "0", "code", local + "/missing"},
         "Error: --poll-interval must be a positive integer\n"},
        {{"--config", c, "join", "-s", "-1", "code", local + "/missing"},
         "Error: --scan-interval must be a positive integer\n"},
        {{"--config", c, "join", "code", local + "/missing"},
         "Error: '" + local + "/missing' doesn't exist\n"},
        {{"--config", c, "join", "code", local}, "Error: Must specify the --name option\n"},
        {{"--config", c, "status", "--json"}, "Error: option --json not recognized\n"},
    };
    for (const auto& test : cases) {
        auto result = cedar(test.arguments);
        // The joined arguments label the failure, since the line number alone would not tell which
        // table entry it was.
        std::string shown;
        for (const auto& a : test.arguments) {
            shown += a + " ";
        }
        EXPECT_EQ(result.out, test.out) << shown;
        EXPECT_EQ(result.err, "") << shown;
        EXPECT_EQ(result.status, 1) << shown;
    }
}

// With no arguments the error is followed by the whole help text, whereas "--debug" without a
// subcommand gets the error line alone.
TEST_F(Cli, no_arguments_at_all_print_the_full_usage) {
    auto result = cedar({});
    EXPECT_EQ(result.out, "Error: must specify a subcommand\n" + top_usage());
    EXPECT_EQ(result.status, 1);
}

TEST_F(Cli, version_and_help_end_at_once) {
    // What follows the version option is not examined: "add" lacks its directory and "bogus" is no
    // subcommand, yet the status is 0. "-dV" checks that short options can be joined in one
    // argument.
    for (auto arguments :
         std::vector<std::vector<std::string>>{{"--version", "add"}, {"-V"}, {"-dV", "bogus"}}) {
        auto result = cedar(arguments);
        EXPECT_EQ(result.out, "Cedar Folder version 24.3.0\n");
        EXPECT_EQ(result.status, 0);
    }
    auto help = cedar({"--help", "bogus"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(
        help.out.starts_with("Usage: cedar-folder [global-options] <subcommand> [subcommand-options]\n"));
    EXPECT_TRUE(help.out.ends_with(
        "\nPlease run e.g. 'cedar-folder add --help' for more details on each subcommand.\n"));
    // The subcommands are listed in their order, each with its help text.
    std::size_t at = 0;
    // Each search starts at the previous match, so a subcommand listed too early is not found and
    // the test fails. The ASSERT inside keeps npos from becoming the next start position.
    for (std::string line :
         {"init          Initialize a Cedar Folder daemon.", "set-config    Change configuration options.",
          "migrate       Migrate a Cedar Folder from Grove 1.14.0 or earlier",
          "show-config   Dump configuration as JSON", "add           Add a new Cedar Folder.",
          "invite        Invite someone to a Cedar Folder. (Experimental)",
          "join          Join a Cedar Folder. (Experimental)", "leave         Leave a Cedar Folder.",
          "list          List Cedar Folders configured in this client.",
          "run           Run the Cedar Folders daemon process.",
          "status        Show the current status of a folder."}) {
        auto found = help.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found;
    }
    auto add_help = cedar({"add", "--help"});
    EXPECT_EQ(add_help.status, 0);
    EXPECT_TRUE(add_help.out.starts_with("Usage: cedar-folder [global-options] add [options] LOCAL_DIR\n"));
    EXPECT_NE(add_help.out.find("How often to ask for updates (default: 60)"), std::string::npos);
}

// Walks one gate through its three states: no configuration to look in, a configuration with the
// feature off, and the feature on. The first two errors go to standard output, the last one, about
// the daemon, to standard error.
TEST_F(Cli, experimental_subcommands_are_gated) {
    auto missing = cedar({"--config", config(), "invite", "--folder", "f", "bob"});
    EXPECT_EQ(missing.out,
              "Error: Unable to load configuration: '" + config() + "/global.sqlite' doesn't exist.\n");
    EXPECT_EQ(missing.status, 1);

    init();
    // Name and directory are both valid here, so the feature gate is the one thing left that can
    // stop the command.
    auto gated = cedar({"--config", config(), "join", "-n", "f", "code", local_dir().string()});
    EXPECT_EQ(gated.out,
              "Error: \"cedar-folder join\" depends on experimental feature \"invites\" which is not "
              "enabled.\nUse \"cedar-folder --config " +
                  config() + " set-config --enable invites\" to enable it.\n");
    EXPECT_EQ(gated.err, "");
    EXPECT_EQ(gated.status, 1);

    // The trailer repeats the --config value of this very call, so the suggested command can be
    // copied and acts on the same configuration.
    auto help = cedar({"--config", config(), "invite", "--help"});
    EXPECT_TRUE(
        help.out.ends_with("\nThis is an experimental feature. Turn it on with:\n    cedar-folder --config " +
                           config() + " set-config --enable invites\n"));

    // Once the feature is on, the subcommand runs (and finds no daemon) and the trailer offers
    // to turn it off.
    config::load_global_configuration(config_dir())->enable_feature("invites");
    // The feature was switched on straight in the stored configuration because set-config --enable
    // needs a daemon. init() used "tcp:0", so there is no endpoint to try and the message is
    // "Service not running" rather than "Can't reach".
    auto runs = cedar({"--config", config(), "invite", "--folder", "f", "bob"});
    EXPECT_EQ(runs.err, "Error: Service not running.\n");
    EXPECT_EQ(runs.status, 1);
    help = cedar({"--config", config(), "join", "--help"});
    EXPECT_TRUE(help.out.ends_with(
        "\nThis is an experimental feature. Turn it off with:\n    cedar-folder --config " + config() +
        " set-config --disable invites\n"));
}

// A new user reads the help before anything is set up: no configuration directory at all,
// neither the default one nor one named by --config.
TEST_F(Cli, every_subcommand_answers_help_without_a_configuration) {
    ProcessOptions no_home;
    // HOME points at a directory that was never created and XDG_CONFIG_HOME is given no value, so
    // the outcome can't depend on the configuration of the user who runs the tests.
    no_home.environment = {{"HOME", (temp_ / "home").string()}, {"XDG_CONFIG_HOME", std::nullopt}};
    // Walks the program's own table of subcommands, so a new entry is covered without a change
    // here.
    for (const auto& desc : cli::subcommands()) {
        for (std::vector<std::string> arguments :
             {std::vector<std::string>{desc.name, "--help"},
              std::vector<std::string>{"--config", (temp_ / "nothing").string(), desc.name, "--help"}}) {
            auto result = cedar(arguments, no_home);
            EXPECT_EQ(result.status, 0) << desc.name << ": " << result.out << result.err;
            // The space after the name makes the whole word match: a usage line for a longer name
            // with the same beginning would fail.
            EXPECT_TRUE(result.out.starts_with("Usage: cedar-folder [global-options] " + desc.name + " "))
                << result.out;
            EXPECT_EQ(result.err, "") << desc.name;
        }
    }
    // Asking for help must leave no trace, neither at the default place nor at the named one.
    EXPECT_FALSE(fs::exists(temp_ / "home" / ".config"));
    EXPECT_FALSE(fs::exists(temp_ / "nothing"));
    // With no configuration to read, the feature counts as off, so the trailer offers to turn it
    // on.
    auto invite = cedar({"--config", (temp_ / "nothing").string(), "invite", "--help"}, no_home);
    EXPECT_TRUE(invite.out.ends_with("Turn it on with:\n    cedar-folder --config " + (temp_ / "nothing").string() +
                                     " set-config --enable invites\n"))
        << invite.out;
}

TEST_F(Cli, init_creates_the_configuration_once) {
    auto result = init("tcp:4321");
    EXPECT_EQ(result.out, "Created Cedar Folder daemon configuration in:\n     " + config() + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::exists(config_dir() / "global.sqlite"));
    auto loaded = config::load_global_configuration(config_dir());
    EXPECT_EQ(loaded->api_client_endpoint(), "tcp:127.0.0.1:4321");
    EXPECT_EQ(loaded->wormhole_uri(), std::string(config::DEFAULT_MAILBOX_URL));

    // An invalid endpoint fails before anything is written.
    TempDir other;
    // A directory that does not exist yet is needed here, as the fixture's configuration was just
    // created and would stop init earlier. Unlike the usage errors, this failure is reported on
    // standard error.
    auto bad = cedar({"--config", (other / "c").string(), "init", "-l", "carrier-pigeon:1", "-n", "n"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.starts_with("Error: "));
    EXPECT_FALSE(fs::exists(other / "c"));
}

TEST_F(Cli, show_config_prints_the_configuration_as_json) {
    // The first name is written with YAML escapes and holds characters outside ASCII, one of them
    // beyond U+FFFF, to follow a name from YAML through the database to escaped JSON. The poll
    // intervals come once as a number and once as a quoted string, and both must be accepted.
    write_legacy_folders(
        "cedar-folders:\n"
        "  \"\\u00dcn\\u00efc\\u00f6d\\u00e9 \\U0001F600\":\n"
        "    directory: " +
        local_dir().string() +
        "\n"
        "    collective_dircap: " +
        dircap +
        "\n"
        "    upload_dircap: " +
        upload_cap +
        "\n"
        "    poll_interval: 5\n"
        "  second:\n"
        "    directory: " +
        local_dir().string() +
        "\n"
        "    collective_dircap: " +
        readcap +
        "\n"
        "    upload_dircap: " +
        upload_cap +
        "\n"
        "    poll_interval: \"60\"\n");
    auto migrated =
        cedar({"--config", config(), "migrate", "-l", "tcp:0", "-n", node_dir().string(), "-A", "alice"});
    ASSERT_EQ(migrated.status, 0) << migrated.out << migrated.err;

    auto loaded = config::load_global_configuration(config_dir());
    // The expected text relies on the folders coming back in the order of the YAML file. By bytes
    // "second" would sort ahead of the other name, whose first letter is outside ASCII.
    auto names = loaded->list_cedar_folders();
    ASSERT_EQ(names.size(), 2u);
    // The key and the stash path can't be written as fixed text, so they are read back from the
    // stored folder. The name is needed twice: raw for the lookup and escaped for the JSON.
    auto folder_json = [&](const std::string& name, const std::string& escaped) {
        auto folder = loaded->get_cedar_folder(name);
        return "        \"" + escaped + "\": {\n            \"name\": \"" + escaped +
               "\",\n            \"author_name\": \"alice\",\n            \"author_private_key\": \"" +
               grid::base32_encode_padded_upper(folder->author().verify_key().bytes()) +
               "\",\n            \"stash_path\": \"" + folder->stash_path().string() + "\"\n        }";
    };
    std::string token = read_file_text(config_dir() / "api_token");
    // Comparing the raw text also fixes key order, indentation and escaping, which a comparison of
    // parsed JSON would miss. U+1F600 must appear as a surrogate pair: less 0x10000 it is 0xF600,
    // whose upper bits 0x3D give d83d and lower bits 0x200 give de00.
    std::string expected = "{\n    \"grove_node_directory\": \"" + node_dir().string() +
                           "\",\n    \"api_endpoint\": \"tcp:0\",\n    \"api_client_endpoint\": null,\n"
                           "    \"api_token\": \"" +
                           token + "\",\n    \"wormhole_uri\": \"" +
                           std::string(config::DEFAULT_MAILBOX_URL) + "\",\n    \"cedar_folders\": {\n" +
                           folder_json(names[0], "\\u00dcn\\u00efc\\u00f6d\\u00e9 \\ud83d\\ude00") + ",\n" +
                           folder_json(names[1], "second") + "\n    }\n}\n";
    auto shown = cedar({"--config", config(), "show-config"});
    EXPECT_EQ(shown.out, expected);
    EXPECT_EQ(shown.status, 0);

    // A deleted token file is made again, with a new token, when the token is read.
    fs::remove(config_dir() / "api_token");
    // This run makes the new token file, so the file can be read back just after it and not
    // before.
    auto again = nlohmann::json::parse(cedar({"--config", config(), "show-config"}).out);
    std::string new_token = read_file_text(config_dir() / "api_token");
    EXPECT_EQ(new_token.size(), 44u);
    EXPECT_NE(new_token, token);
    EXPECT_EQ(again["api_token"], new_token);
}

// A relative node directory would name another directory as soon as the daemon runs from a
// different working directory: init stores it resolved where init ran.
TEST_F(Cli, init_stores_a_relative_node_directory_as_an_absolute_one) {
    auto relative = fs::relative(node_dir(), fs::current_path());
    // Guards the premise: with an absolute path the test would pass without showing anything.
    ASSERT_TRUE(relative.is_relative());
    auto result = cedar({"--config", config(), "init", "-l", "tcp:0", "-n", relative.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    auto shown = nlohmann::json::parse(cedar({"--config", config(), "show-config"}).out);
    // The expected path is made canonical as well, because the temporary directory may be reached
    // through a symbolic link.
    EXPECT_EQ(shown["grove_node_directory"], fs::weakly_canonical(node_dir()).string());
}

TEST_F(Cli, show_config_without_folders_and_without_configuration) {
    init("tcp:4321");
    auto shown = cedar({"--config", config(), "show-config"});
    EXPECT_NE(shown.out.find("\"api_client_endpoint\": \"tcp:127.0.0.1:4321\",\n"), std::string::npos);
    // Without folders the object closes on the same line as "{}", not as a pair of braces on
    // separate lines.
    EXPECT_TRUE(shown.out.ends_with("\"cedar_folders\": {}\n}\n"));

    auto missing = cedar({"--config", (temp_ / "nothing").string(), "show-config"});
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Error: Unable to load configuration: '" + (temp_ / "nothing").string() +
                               "/global.sqlite' doesn't exist.\n");
    EXPECT_EQ(missing.status, 1);
}

TEST_F(Cli, set_config_lists_features_or_its_usage) {
    init();
    auto features = cedar({"--config", config(), "set-config", "--features"});
    // The expected text comes from the library function, so the test checks that the command
    // prints it whole and doesn't fix the wording.
    EXPECT_EQ(features.out, config::describe_experimental_features() + "\n");
    EXPECT_EQ(features.status, 0);
    // A bare set-config counts as a request for its help and ends with status 0, unlike a command
    // line without any subcommand, which ends with 1.
    auto bare = cedar({"--config", config(), "set-config"});
    EXPECT_EQ(bare.out, cedar({"--config", config(), "set-config", "--help"}).out);
    EXPECT_TRUE(bare.out.starts_with("Usage: cedar-folder [global-options] set-config [options]\n"));
    EXPECT_EQ(bare.status, 0);
}

// Subcommands that talk to the daemon, when none is running.
TEST_F(Cli, commands_without_a_running_daemon) {
    // The same port goes into the configuration and into the expected message, so a match proves
    // that the address tried was the stored one.
    int port = unused_port();
    init("tcp:" + std::to_string(port));
    std::string unreachable =
        "Error: Can't reach the cedar folder daemon at all\n   Attempted access via tcp:127.0.0.1:" +
        std::to_string(port) + "\n";
    // Never ran: no api_client_endpoint file, so the database's endpoint is tried.
    for (auto arguments :
         std::vector<std::vector<std::string>>{{"set-config", "--enable", "invites"},
                                               {"set-config", "--disable", "invites", "--enable", "invites"},
                                               {"list"},
                                               {"leave", "-n", "x"},
                                               {"status"},
                                               {"add", "-n", "x", local_dir().string()}}) {
        // The global option must precede the subcommand. {"list"} becomes {"--config", DIR,
        // "list"}, which puts the subcommand at index 2 for the failure label below. The loop
        // variable is a copy, so it can be changed.
        arguments.insert(arguments.begin(), {"--config", config()});
        auto result = cedar(arguments);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, unreachable) << arguments[2];
        EXPECT_EQ(result.status, 1);
    }
    // A stopped daemon leaves "not running" in the file and null in the database.
    config::load_global_configuration(config_dir())->set_api_client_endpoint(std::nullopt);
    // Setting the endpoint in the configuration object writes this file too, not just the
    // database. The steps below depend on that.
    EXPECT_EQ(read_file_text(config_dir() / "api_client_endpoint"), "not running\n");
    // File and database now agree that there is no endpoint, so nothing is attempted and the
    // message differs from the unreachable one.
    auto stopped = cedar({"--config", config(), "set-config", "--enable", "invites"});
    EXPECT_EQ(stopped.err, "Error: Service not running.\n");
    EXPECT_EQ(stopped.status, 1);
    // The file is the fast path when it names an endpoint...
    write_file_text(config_dir() / "api_client_endpoint", "tcp:127.0.0.1:" + std::to_string(port) + "\n");
    // The database still holds null at this point, so the address in the message can have come
    // from nowhere but the file.
    EXPECT_EQ(cedar({"--config", config(), "list"}).err,
              "Error: Can't reach the cedar folder daemon at all\n"
              "   Attempted access via tcp:127.0.0.1:" +
                  std::to_string(port) + "\n");
    // ...and the database is used when the file says "not running".
    write_file_text(config_dir() / "api_client_endpoint", "not running\n");
    EXPECT_EQ(cedar({"--config", config(), "list"}).err, "Error: Service not running.\n");
    // Restores the database endpoint. As the setter also touches the file, "not running" has to be
    // written after it; in the other order the file could supply the address and the status check
    // would prove nothing about the database.
    config::load_global_configuration(config_dir())->set_api_client_endpoint("tcp:127.0.0.1:" + std::to_string(port));
    write_file_text(config_dir() / "api_client_endpoint", "not running\n");
    EXPECT_EQ(cedar({"--config", config(), "status"}).err, unreachable);
}

TEST_F(Cli, migrate_checks_in_order) {
    auto c = config();
    auto node = node_dir().string();
    auto missing_node = (temp_ / "no-node").string();
    auto bare_node = (temp_ / "bare-node").string();
    // An existing directory without grove.cfg, so that the check for the file is reached after the
    // check for existence has passed.
    fs::create_directories(bare_node);
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    // Each entry gets past the checks of those before it: first the listening endpoint, then the
    // node directory option, then the author, then whether the directory exists, and last whether
    // it holds grove.cfg.
    const std::vector<Case> cases = {
        {{"-n", node, "-A", "a"}, "Error: --listen-endpoint / -l is required\n"},
        {{"-l", "tcp:1", "-A", "a"}, "Error: --node-directory / -n is required\n"},
        {{"-l", "tcp:1", "-n", node}, "Error: --author / -a is required\n"},
        {{"-l", "tcp:1", "-n", missing_node, "-A", "a"},
         "Error: --node-directory '" + missing_node + "' doesn't exist\n"},
        {{"-l", "tcp:1", "-n", bare_node, "-A", "a"},
         "Error: '" + bare_node + "' doesn't look like a Grove node-directory (no grove.cfg)\n"},
    };
    for (const auto& test : cases) {
        std::vector<std::string> arguments{"--config", c, "migrate"};
        arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
        auto result = cedar(arguments);
        EXPECT_EQ(result.out, test.out);
        EXPECT_EQ(result.status, 1);
        // A refused migrate must leave nothing behind. If it did, the next entry would stop at
        // "already exists" and hide its own error.
        EXPECT_FALSE(fs::exists(config_dir()));
    }
    fs::create_directories(config_dir());
    // Two things are wrong here, an existing configuration and a missing node directory. The
    // message shows that the configuration is checked first.
    auto exists = cedar({"--config", c, "migrate", "-l", "tcp:1", "-n", missing_node, "-A", "a"});
    EXPECT_EQ(exists.out, "Error: Directory '" + c + "' already exists\n");
}

TEST_F(Cli, migrate_imports_every_folder_with_its_own_key) {
    // Covers what a legacy file may hold besides the plain case: an extra umask key, a quoted
    // number and a second YAML document, which is ignored. The folders differ in their
    // collective_dircap, one with the writable prefix and one with the read-only prefix.
    write_legacy_folders(
        "cedar-folders:\n"
        "  photos:\n"
        "    directory: " +
        local_dir().string() +
        "\n"
        "    collective_dircap: " +
        dircap +
        "\n"
        "    upload_dircap: " +
        upload_cap +
        "\n"
        "    poll_interval: 60\n"
        "    umask: 0077\n"
        "  docs:\n"
        "    directory: " +
        local_dir().string() +
        "\n"
        "    collective_dircap: " +
        readcap +
        "\n"
        "    upload_dircap: " +
        upload_cap +
        "\n"
        "    poll_interval: \"30\"\n"
        "---\n"
        "ignored: second document\n");
    auto result =
        cedar({"--config", config(), "migrate", "-l", "tcp:4321", "-n", node_dir().string(), "-A", "alice"});
    // The folders are listed in file order, photos before docs, not alphabetically.
    EXPECT_EQ(
        result.out,
        "Created Cedar Folder daemon configuration in:\n     " + config() +
            "\n\nIt contains the following cedar-folders:\n  photos: author=alice\n  docs: author=alice\n");
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.status, 0);

    auto loaded = config::load_global_configuration(config_dir());
    EXPECT_EQ(loaded->api_client_endpoint(), "tcp:127.0.0.1:4321");
    auto photos = loaded->get_cedar_folder("photos");
    auto docs = loaded->get_cedar_folder("docs");
    EXPECT_EQ(photos->poll_interval(), 60);
    EXPECT_EQ(photos->scan_interval(), 60);
    EXPECT_EQ(docs->poll_interval(), 30);
    // The legacy file has no scan interval, so migrate takes over the poll interval. The 60 of
    // photos alone could pass for a default; the 30 of docs shows that the value is really carried
    // across.
    EXPECT_EQ(docs->scan_interval(), 30);
    EXPECT_EQ(photos->author().name(), "alice");
    // Both folders have the author name "alice", but the name does not tie them to a common key:
    // each one gets its own.
    EXPECT_FALSE(photos->author().verify_key() == docs->author().verify_key());
    // Admin rights follow from the collective capability: photos was given the writable one, docs
    // the read-only one.
    EXPECT_TRUE(photos->is_admin());
    EXPECT_FALSE(docs->is_admin());
}

TEST_F(Cli, migrate_failures_after_creating_the_configuration) {
    // An empty err means that the wording is left open, and the loop then checks for the "Error: "
    // prefix alone.
    struct Case {
        std::string yaml;
        std::string err;
    };
    auto missing_dir = (temp_ / "gone").string();
    // The failures come from different depths: a directory that is gone, a value with a YAML tag
    // where a number belongs, missing capabilities, a malformed capability, and text that does not
    // parse as YAML at all.
    const std::vector<Case> cases = {
        {"cedar-folders:\n  f:\n    directory: " + missing_dir + "\n    collective_dircap: " + dircap +
             "\n    upload_dircap: " + upload_cap + "\n    poll_interval: 60\n",
         "Error: '" + missing_dir + "' does not exist\n"},
        {"cedar-folders:\n  f:\n    directory: /tmp\n    collective_dircap: " + dircap +
             "\n    upload_dircap: " + upload_cap + "\n    poll_interval: !!python/object:os.system x\n",
         ""},
        {"cedar-folders:\n  f:\n    directory: /tmp\n    poll_interval: 60\n", ""},
        {"cedar-folders:\n  f:\n    directory: /tmp\n    collective_dircap: URI:DIR2:nonsense\n    "
         "upload_dircap: " +
             upload_cap + "\n    poll_interval: 60\n",
         ""},
        {"cedar-folders: [\n", ""},
    };
    for (const auto& test : cases) {
        std::error_code ignored;
        // The previous round left its configuration directory behind, and migrate would stop at it
        // before reading the new YAML. The error_code overload reports a failure through its
        // argument instead of throwing.
        fs::remove_all(config_dir(), ignored);
        write_legacy_folders(test.yaml);
        auto result =
            cedar({"--config", config(), "migrate", "-l", "tcp:0", "-n", node_dir().string(), "-A", "a"});
        EXPECT_EQ(result.status, 1) << test.yaml;
        // These failures come after the option checks and are reported on standard error, while a
        // wrong option is reported on standard output.
        EXPECT_EQ(result.out, "") << test.yaml;
        if (test.err.empty()) {
            EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
        } else {
            EXPECT_EQ(result.err, test.err);
        }
        // The configuration directory stays, so a second run stops at its existence.
        EXPECT_TRUE(fs::exists(config_dir() / "global.sqlite"));
    }
    // The file of the last round has to go along with the configuration, so that this run fails
    // for want of the legacy file and not for its content.
    fs::remove(node_dir() / "private" / "cedar_folders.yaml");
    fs::remove_all(config_dir());
    auto no_file =
        cedar({"--config", config(), "migrate", "-l", "tcp:0", "-n", node_dir().string(), "-A", "a"});
    EXPECT_EQ(no_file.status, 1);
    EXPECT_TRUE(no_file.err.starts_with("Error: ")) << no_file.err;
}

// With --debug the message must still be found in the output, but as part of a longer report and
// not behind the short "Error: " prefix.
TEST_F(Cli, debug_shows_the_failure_whole) {
    auto result = cedar({"--debug", "--config", (temp_ / "nothing").string(), "show-config"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Unable to load configuration: "), std::string::npos) << result.err;
    EXPECT_FALSE(result.err.starts_with("Error: "));
}

TEST_F(Cli, structured_log_goes_to_the_given_descriptors) {
    init();
    // Repeated --log-task-fields are merged key by key and the last value wins: "a" goes from 1 to
    // 1 to 2, while "b" keeps "x" because no later object names it.
    auto result =
        cedar({"--log-fd", "1", "--log-task-fields", R"({"a": 1, "b": "x"})", "--log-task-fields",
               R"({"a": 1})", "--log-task-fields", R"({"a": 2})", "--config", config(), "show-config"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The log is mixed with the command's own output on standard output.
    std::istringstream lines(result.out);
    std::vector<nlohmann::json> entries;
    for (std::string line; std::getline(lines, line);) {
        // The configuration dump is JSON as well, but its opening brace stands alone on its line,
        // so this prefix picks out the log entries.
        if (line.starts_with("{\"time\"")) {
            entries.push_back(nlohmann::json::parse(line));
        }
    }
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["action"], "cedar-folder:command");
    EXPECT_EQ(entries[0]["status"], "started");
    EXPECT_EQ(entries[0]["fields"], nlohmann::json({{"a", 2}, {"b", "x"}}));
    EXPECT_EQ(entries[1]["status"], "succeeded");
    EXPECT_NE(result.out.find("\"cedar_folders\": {}"), std::string::npos);

    // Any other descriptor is opened for writing.
    auto log_file = temp_ / "log";
    ProcessOptions with_fd;
    // Has descriptor 5 of the child open on the log file, so the option finds something to write
    // to.
    with_fd.write_fds[5] = log_file;
    auto to_file =
        cedar({"--log-fd", "5", "--log-task-fields", "{}", "--config", config(), "show-config"}, with_fd);
    EXPECT_EQ(to_file.status, 0);
    // With the log sent elsewhere, standard output must be free of log entries again.
    EXPECT_EQ(to_file.out.find("{\"time\""), std::string::npos);
    auto logged = read_file_text(log_file);
    // One line per entry: the start and the end of the command.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2);

    // A descriptor that is not open fails the command.
    auto closed = cedar({"--log-fd", "9", "--config", config(), "show-config"});
    EXPECT_EQ(closed.status, 1);
    EXPECT_TRUE(closed.err.starts_with("Error: ")) << closed.err;
    // The descriptor is checked before the subcommand prints anything, so a failed run leaves no
    // partial dump.
    EXPECT_EQ(closed.out, "");
}

}  // namespace
}  // namespace cedar::testing
