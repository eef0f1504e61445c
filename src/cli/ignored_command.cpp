// `ignored`: the ignore rules in force for a folder, and why a path is ignored or not, through
// the running daemon (daemon/api/ignore_routes.h).
#include "cli/daemon_link.h"
#include "cli/errors.h"
#include "cli/subcommands.h"
#include "text/json_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace cedar::cli {

namespace {

using Json = nlohmann::ordered_json;

// The folder is a required option while the path is an optional argument. Whether `path` is set
// selects between the two kinds of answer run_ignored prints.
struct IgnoredOptions : SubcommandOptions {
    std::string folder;
    std::optional<std::string> path;
    bool json = false;

    void parse_args(const std::vector<std::string>& positional) override {
        if (positional.size() > 1) throw UsageError("Must specify at most one argument: the path");
        if (!positional.empty()) path = positional.front();
    }
    void post_options() override {
        // The option has no default in ignored_subcommand, so its absence has to be caught here
        // before the value is used.
        auto given = raw().get("folder");
        if (!given) throw UsageError("Must specify the --folder option");
        folder = *given;
        json = raw().has("json");
    }
};

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string origin(const Json& rule) {
    const auto source = text_of(rule.at("source"));
    if (source == "file") return fmt::format("line {} of .cedarignore", text_of(rule.at("line")));
    const auto note = rule.at("note").is_string() ? ": " + rule.at("note").get<std::string>() : std::string();
    return (source == "engine" ? "the engine's" : "built-in") + note;
}

void print_rules(std::ostream& out, const std::string& folder, const Json& answer) {
    const auto& file = answer.at("file");
    const auto name = text_of(file.at("name"));
    const auto& rules = answer.at("rules");
    // The first pass finds the longest pattern so that the origins line up in a column. With "*.o"
    // and "build/" the width is 6, and "*.o" is followed by three blanks of padding.
    std::size_t width = 0;
    for (const auto& rule : rules) width = std::max(width, text_of(rule.at("pattern")).size());
    out << fmt::format("Patterns in force for '{}', in order (the last that matches decides; the engine's "
                       "come first and always hold):\n",
                       folder);
    for (const auto& rule : rules) {
        // The nested braces take their width from the argument right after the pattern, so the
        // order pattern, width, origin matters.
        out << fmt::format("  {:<{}}  {}\n", text_of(rule.at("pattern")), width, origin(rule));
    }
    // A problem takes precedence: "read" is consulted only when there is none, so an unusable file
    // is not reported as absent.
    if (file.at("problem").is_string()) {
        out << fmt::format("{} is not used: {}\n", name, text_of(file.at("problem")));
    } else if (!file.at("read").get<bool>()) {
        out << fmt::format("There is no {} in the folder: only the patterns above are in force.\n", name);
    }
    const auto& errors = file.at("errors");
    // Independent of the messages above: single bad lines are listed even when the rest of the
    // file is in force.
    if (!errors.empty()) {
        out << fmt::format("Lines of {} that are not used:\n", name);
        for (const auto& error : errors) {
            out << fmt::format("  line {}: '{}': {}\n", text_of(error.at("line")), text_of(error.at("text")),
                               text_of(error.at("reason")));
        }
    }
}

asio::awaitable<void> run_ignored(IgnoredOptions& options) {
    auto client = daemon_client(options.parent(), co_await asio::this_coro::executor);
    auto answer = co_await client.ignore_rules(options.folder, options.path);
    auto& out = options.out();
    // Comes before any member is looked up, so JSON output works for both kinds of answer.
    if (options.json) {
        out << text::json_text_indented(answer) << "\n";
        co_return;
    }
    if (!options.path) {
        print_rules(out, options.folder, answer);
        co_return;
    }
    // With a path given, the verdict is read from "path"; the "file" and "rules" members that
    // print_rules needs are not touched.
    const auto& path = answer.at("path");
    out << fmt::format("'{}' is {}: {}\n", text_of(path.at("relpath")),
                       path.at("ignored").get<bool>() ? "ignored" : "not ignored", text_of(path.at("why")));
}

}  // namespace

SubcommandSpec ignored_subcommand() {
    return {
        "ignored",
        "Show which files are not synchronised, and why.",
        "[PATH]",
        "Without PATH, list the ignore patterns in force for the folder: the engine's own files, the built-in "
        "editor temporaries and the lines of the folder's .cedarignore, with the lines that cannot be used. With "
        "PATH (relative to the folder), say whether it is ignored and which pattern decides.",
        {
            {"folder", 'n', "NAME", "Name of the cedar-folder", std::nullopt},
            {"json", 0, "", "Produce JSON output", std::nullopt},
        },
        std::nullopt,
        makes<IgnoredOptions>(),
        runs(&run_ignored),
    };
}

}  // namespace cedar::cli
