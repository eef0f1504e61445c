/*
 * Checks the parts of the command line that need no daemon: printing folder lists and leave
 * failures, reading the old YAML folder file, and parsing arguments. The printers write to a
 * stream that the test supplies, so whole outputs are compared as text, spaces and newlines
 * included. The YAML reader is given a real temporary file, and the argument parser a table of
 * option specs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/folder_commands.h"
#include "cli/migrate.h"
#include "cli/option_parser.h"

namespace cedar::cli {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

// Two folders that differ wherever the listing has a choice: admin or not, with a scan interval or
// null, and with different poll intervals.
Json two_folders() {
    return Json::parse(R"({
        "docs": {"name": "docs", "author": {"name": "alice", "verify_key": "VK1", "signing_key": "SK1"},
                 "stash_path": "/c/folder-1/stash", "cedar_path": "/home/a/docs", "poll_interval": 60,
                 "scan_interval": 60, "is_admin": true, "collective_dircap": "URI:DIR2:c1",
                 "upload_dircap": "URI:DIR2:u1"},
        "photos": {"name": "photos", "author": {"name": "bob", "verify_key": "VK2", "signing_key": "SK2"},
                   "stash_path": "/c/folder-2/stash", "cedar_path": "/home/a/photos", "poll_interval": 5,
                   "scan_interval": null, "is_admin": false, "collective_dircap": "URI:DIR2-RO:c2",
                   "upload_dircap": "URI:DIR2:u2"}
    })");
}

TEST(FolderList, plain_listing_aligns_every_colon) {
    struct Case {
        Json folders;
        ListFormat format;
        SecretInformation secrets;
        std::string expected;
    };
    // Labels are right-aligned to twelve columns so that the colons line up: "location" has four
    // spaces before it, "collective" two. With secrets hidden the author line shows the verify
    // key; with secrets included it shows the signing key, and the collective and personal lines
    // appear. For an empty list the text form ends without a newline, the JSON form with one.
    const std::vector<Case> cases = {
        {Json::object(), ListFormat::text, SecretInformation::hide, "No cedar-folders"},
        {Json::object(), ListFormat::json, SecretInformation::hide, "{}\n"},
        {two_folders(), ListFormat::text, SecretInformation::hide,
         "Configured cedar-folders:\n"
         "docs:\n"
         "    location: /home/a/docs\n"
         "   stash-dir: /c/folder-1/stash\n"
         "      author: alice (public_key: VK1)\n"
         "     updates: every 60s\n"
         "       admin: True\n"
         "photos:\n"
         "    location: /home/a/photos\n"
         "   stash-dir: /c/folder-2/stash\n"
         "      author: bob (public_key: VK2)\n"
         "     updates: every 5s\n"
         "       admin: False\n"},
        {Json::object({{"docs", two_folders()["docs"]}}), ListFormat::text, SecretInformation::include,
         "Configured cedar-folders:\n"
         "docs:\n"
         "    location: /home/a/docs\n"
         "   stash-dir: /c/folder-1/stash\n"
         "      author: alice (private_key: SK1)\n"
         "  collective: URI:DIR2:c1\n"
         "    personal: URI:DIR2:u1\n"
         "     updates: every 60s\n"
         "       admin: True\n"},
    };
    for (const auto& test : cases) {
        std::ostringstream out;
        print_folder_list(out, test.folders, test.format, test.secrets);
        EXPECT_EQ(out.str(), test.expected);
    }
    std::ostringstream out;
    print_folder_list(out, Json::object({{"Ü", {{"a", nullptr}}}}), ListFormat::json, SecretInformation::hide);
    EXPECT_EQ(out.str(), "{\n    \"\\u00dc\": {\n        \"a\": null\n    }\n}\n");
}

// Status 409 brings the hint about the extra option, and each member of details gets its own line.
// With 404 and no details just the error line remains.
TEST(FolderList, leave_failure_adds_the_hint_and_the_details) {
    std::ostringstream err;
    print_leave_failure(err, "Cedar Folder HTTP API reported error 409: no", 409,
                        Json::parse(R"({"reason": "no", "details": {"/a": "busy", "/b": "gone"}})"));
    EXPECT_EQ(err.str(),
              "Error: Cedar Folder HTTP API reported error 409: no\n"
              "If you really want to delete it, pass --really-delete-write-capability\n"
              "/a: busy\n/b: gone\n");
    std::ostringstream plain;
    print_leave_failure(plain, "text", 404, Json::parse(R"({"reason": "x"})"));
    EXPECT_EQ(plain.str(), "Error: text\n");
}

// zeta comes before alpha in the file, so a reader that sorted by name would fail. The two entries
// also cover both YAML styles and a quoted interval, '30', which is read as the number 30.
TEST(LegacyFolders, reads_entries_in_file_order) {
    // The process ID in the name keeps test runs at the same time from writing to one file.
    auto path = stdfs::temp_directory_path() / ("cedar-legacy-" + std::to_string(::getpid()) + ".yaml");
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before it is read.
    std::ofstream(path)
        << "cedar-folders:\n"
           "  zeta: {directory: /z, collective_dircap: c1, upload_dircap: u1, poll_interval: 60}\n"
           "  alpha:\n"
           "    directory: /a\n"
           "    collective_dircap: c2\n"
           "    upload_dircap: u2\n"
           "    poll_interval: '30'\n";
    auto folders = read_legacy_folders(path);
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].name, "zeta");
    EXPECT_EQ(folders[0].poll_interval, 60);
    EXPECT_EQ(folders[1].name, "alpha");
    EXPECT_EQ(folders[1].directory, "/a");
    EXPECT_EQ(folders[1].collective_dircap, "c2");
    EXPECT_EQ(folders[1].poll_interval, 30);

    // Refused in turn: an interval that is not whole, an entry with a language-specific tag, a
    // file without the cedar-folders key, and an entry that is a list instead of a map.
    for (std::string bad : {"cedar-folders:\n  f: {directory: /a, collective_dircap: c, upload_dircap: u, "
                            "poll_interval: 6.5}\n",
                            "cedar-folders:\n  f: !!python/object:x {directory: /a}\n", "other: 1\n",
                            "cedar-folders:\n  f: [1, 2]\n"}) {
        std::ofstream(path, std::ios::trunc) << bad;
        EXPECT_THROW(read_legacy_folders(path), std::runtime_error) << bad;
    }
    stdfs::remove(path);
}

TEST(OptionParser, spellings_of_options) {
    // An empty third field marks an option that takes no value, as flag does; the last field is
    // the default, so interval reads as 60 when it is not given.
    const std::vector<OptionSpec> specs = {
        {"name", 'n', "NAME", "help", std::nullopt},
        {"flag", 'f', "", "help", std::nullopt},
        {"interval", 'p', "N", "help", "60"},
    };
    // In "-fnone" the f takes no value, so parsing goes on with n, which takes the rest, "one", as
    // its value. The later --name=two replaces it. After "--" even "--name" is a positional
    // argument.
    auto parsed = parse_arguments({"-fnone", "pos1", "--name=two", "--", "--name"}, specs, StopAt::never);
    EXPECT_EQ(parsed.options.get("name"), "two");
    EXPECT_TRUE(parsed.options.has("flag"));
    EXPECT_EQ(parsed.options.get("interval"), "60");
    EXPECT_EQ(parsed.positional, (std::vector<std::string>{"pos1", "--name"}));

    // Parsing stops at "sub" and hands it on in rest together with what follows, unread, so that a
    // subcommand can parse those words with its own specs.
    auto top = parse_arguments({"-f", "sub", "--name", "x"}, specs, StopAt::first_positional);
    EXPECT_EQ(top.rest, (std::vector<std::string>{"sub", "--name", "x"}));
    EXPECT_FALSE(top.options.has("name"));

    // In turn: a missing value in the long and the short form, a value given to a flag, and an
    // unknown long and short option.
    for (std::vector<std::string> bad :
         std::vector<std::vector<std::string>>{{"--name"}, {"-n"}, {"--flag=1"}, {"--other"}, {"-x"}}) {
        EXPECT_THROW(parse_arguments(bad, specs, StopAt::never), UsageError) << bad[0];
    }
}

}  // namespace
}  // namespace cedar::cli
