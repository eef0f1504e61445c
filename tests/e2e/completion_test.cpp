// The bash completion the build installs, run by bash as a shell runs it: what it offers after
// a command line, folder names included, from a real daemon and with none running.
#include <gtest/gtest.h>

#include <sstream>

#include "daemon_process.h"
#include "process.h"
#include "support/node_suite.h"

namespace cedar::testing {
namespace {

namespace fs = std::filesystem;

class Completion : public NodeSuite<> {
protected:
    void SetUp() override {
        auto init = cedar({"--config", config(), "init", "-l", "tcp:0", "-n", node_->node_dir().string()});
        ASSERT_EQ(init.status, 0) << init.out << init.err;
        fs::create_directories(temp_ / "dirs" / "alpha");
        fs::create_directories(temp_ / "dirs" / "beta");
        write_file_text(temp_ / "dirs" / "a-file", "");
    }

    static ProcessResult cedar(const std::vector<std::string>& arguments) {
        return run_process(cedar_folder_program(), arguments);
    }

    std::string config() const { return (temp_ / "config").string(); }

    // What the completion offers for the command line `words` (its last word being completed),
    // sorted, one per line.
    std::string offered(std::vector<std::string> words) {
        std::string script = "source " + (bin_dir().parent_path() / "completion" / "cedar-folder").string() +
                             R"(; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _cedar_folder;)"
                             R"( printf '%s\n' "${COMPREPLY[@]}" | sort)";
        words.insert(words.begin(), cedar_folder_program().string());
        words.insert(words.begin(), {"-c", script, "bash"});
        auto result = run_process("/bin/bash", words);
        EXPECT_EQ(result.err, "");
        return result.out;
    }

    TempDir temp_;
};

TEST_F(Completion, offers_what_the_parser_takes) {
    // The subcommands, as the help lists them.
    std::istringstream help(cedar({"--help"}).out);
    std::vector<std::string> listed;
    bool in_list = false;
    for (std::string line; std::getline(help, line);) {
        if (line == "Subcommands:") {
            in_list = true;
        } else if (in_list && line.empty()) {
            break;
        } else if (in_list) {
            listed.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    std::sort(listed.begin(), listed.end());
    std::string subcommands;
    for (const auto& name : listed) subcommands += name + "\n";
    ASSERT_GT(listed.size(), 10u);

    auto dirs = (temp_ / "dirs").string();
    struct Case {
        std::vector<std::string> words;
        std::string offered;
    };
    const std::vector<Case> cases = {
        {{""}, subcommands},
        {{"--config", config(), "s"}, "service\nset-config\nshow-config\nstatus\n"},
        {{"--d"}, "--debug\n"},
        {{"add", "--p"}, "--poll-interval\n"},
        {{"leave", "--"}, "--help\n--name\n--really-delete-write-capability\n"},
        {{"service", ""}, "install\nuninstall\n"},
        {{"set-config", "--enable", ""}, "invites\n"},
        {{"init", "--node-directory", dirs + "/"}, dirs + "/alpha\n" + dirs + "/beta\n"},
        {{"add", "--name", "x", dirs + "/a"}, dirs + "/alpha\n"},
        // Names of new folders and other free text: nothing to offer.
        {{"add", "--name", ""}, "\n"},
    };
    for (const auto& test : cases) {
        std::string shown;
        for (const auto& word : test.words) shown += word + " ";
        EXPECT_EQ(offered(test.words), test.offered) << shown;
    }
}

TEST_F(Completion, offers_the_running_daemons_folder_names) {
    // No daemon: nothing, and nothing printed into the command line.
    EXPECT_EQ(offered({"--config", config(), "leave", "--name", ""}), "\n");

    DaemonProcess daemon(temp_ / "config");
    daemon.start();
    for (std::string name : {"Cedar Two", "Other"}) {
        fs::create_directories(temp_ / name);
        auto added = cedar({"--config", config(), "add", "--name", name, (temp_ / name).string()});
        ASSERT_EQ(added.status, 0) << added.out << added.err;
    }
    EXPECT_EQ(offered({"--config", config(), "leave", "--name", ""}), "Cedar\\ Two\nOther\n");
    EXPECT_EQ(offered({"--config", config(), "invite", "-n", "C"}), "Cedar\\ Two\n");
    EXPECT_EQ(offered({"--config", config(), "accept-root", "--name", "O"}), "Other\n");
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace cedar::testing
