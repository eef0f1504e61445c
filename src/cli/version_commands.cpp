// `resolve`, `history` and `restore`: the versions of a folder's files, through the running
// daemon (daemon/api/version_routes.h).
#include "cli/version_commands.h"

#include <fmt/format.h>

#include "cli/daemon_link.h"
#include "cli/errors.h"
#include "text/json_text.h"
#include "cli/status_view.h"
#include "cli/subcommands.h"

namespace cedar::cli {

namespace {

using Json = nlohmann::ordered_json;

// Turns the arguments of three subcommands into requests to the running daemon and its JSON
// answers into lines of text. For each subcommand an options struct takes the positional arguments
// in parse_args and checks the named ones in post_options, throwing UsageError before any request
// is made; a coroutine then makes the client, sends one request and prints the result. The checks
// that combine a positional argument with an option need parse_args to have run first. The quoting
// helpers at the end also serve the status command.
std::string required_folder(const ParsedOptions& raw) {
    auto folder = raw.get("folder");
    if (!folder) throw UsageError("Must specify the --folder option");
    return *folder;
}

// An absent option stays nullopt and is passed on to the client as such, so no default limit is
// chosen here. The message names the option, as in "--limit must be a positive integer".
std::optional<long long> optional_count(const ParsedOptions& raw, const std::string& name) {
    auto text = raw.get(name);
    if (!text) return std::nullopt;
    return positive_integer(*text, fmt::format("--{} must be a positive integer", name));
}

// Strings come back without JSON quotes, and other values as their JSON text, so the number 1200
// gives "1200". The fallback covers null only: a key that is absent has already thrown in the
// caller's at().
std::string text_or(const Json& value, const std::string& fallback) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return fallback;
    return value.dump();
}

// Null or text in place of the number gives the same words that local_time_text uses for a value
// it can't show.
std::string time_text(const Json& seconds) {
    return seconds.is_number() ? local_time_text(seconds.get<double>()) : std::string("an unknown time");
}

struct ResolveOptions : SubcommandOptions {
    std::string folder;
    std::string path;
    std::string keep;
    std::optional<std::string> from;

    void parse_args(const std::vector<std::string>& positional) override {
        if (positional.size() != 1) throw UsageError("Must specify a single argument: the conflicted file");
        path = positional.front();
    }
    void post_options() override {
        folder = required_folder(raw());
        auto given = raw().get("keep");
        // There is no default for --keep: leaving it out is refused with the same message as an
        // unknown word, so the user always states which version survives.
        if (!given || (*given != "mine" && *given != "theirs" && *given != "both")) {
            throw UsageError("--keep must be one of: mine, theirs, both");
        }
        keep = *given;
        from = raw().get("from");
        // Compares the member, so keep has to be assigned first. With "mine" or "both" a
        // participant's name would have no meaning.
        if (from && keep != "theirs") throw UsageError("--from goes with --keep theirs");
    }
};

// The confirmation is printed only after the daemon has answered; an error from the request leaves
// the coroutine before that line.
asio::awaitable<void> run_resolve(ResolveOptions& options) {
    auto client = daemon_client(options.parent(), co_await asio::this_coro::executor);
    co_await client.resolve_conflict(options.folder, options.path, options.keep, options.from);
    // post_options lets --from through only with "theirs", so a name here means that participant's
    // version was kept: "kept the version of 'bob'". Without it the word given to --keep is
    // printed.
    options.out() << fmt::format("Resolved the conflict of '{}': kept {}\n", options.path,
                                 options.from ? fmt::format("the version of '{}'", *options.from) : options.keep);
}

// Holds one of two requests: the versions of one file, with path set, or the list of deleted
// files, with deleted set. post_options makes sure that exactly one of them holds.
struct HistoryOptions : SubcommandOptions {
    std::string folder;
    std::optional<std::string> path;
    bool deleted = false;
    bool json = false;
    std::optional<long long> limit;
    std::optional<std::string> after;

    void parse_args(const std::vector<std::string>& positional) override {
        if (positional.size() > 1) throw UsageError("Must specify at most one argument: the file");
        if (!positional.empty()) path = positional.front();
    }
    void post_options() override {
        folder = required_folder(raw());
        deleted = raw().has("deleted");
        json = raw().has("json");
        limit = optional_count(raw(), "limit");
        after = raw().get("after");
        // The two are equal when both are given (true, true) and when neither is (false, false),
        // so one comparison refuses both cases.
        if (deleted == path.has_value()) {
            throw UsageError("Must specify either the file or --deleted");
        }
        // --after takes a version ID, which continues the history of one file; the request for
        // deleted files takes no such ID.
        if (deleted && after) throw UsageError("--after goes with a file");
    }
};

// A readable version gives "  {id}  {time}  by {author}  1200 bytes  (current)", with "deleted" in
// place of the size for a deletion. The keys are read with at(), so an answer that lacks one
// throws instead of printing a partial line.
std::string version_line(const Json& version) {
    std::string line = fmt::format("  {}  ", text_or(version.at("id"), "?"));
    // Returns before the author, time and size are looked at, so an unreadable version need not
    // carry them. The "unreadable" key itself must be present, with null for a version that could
    // be read.
    if (!version.at("unreadable").is_null()) {
        return line + "unreadable: " + text_or(version.at("unreadable"), "") + "\n";
    }
    line += fmt::format("{}  by {}  ", time_text(version.at("modified")), text_or(version.at("author"), "unknown"));
    line += version.at("deleted").get<bool>() ? std::string("deleted")
                                              : fmt::format("{} bytes", text_or(version.at("size"), "?"));
    if (version.at("current").get<bool>()) line += "  (current)";
    return line + "\n";
}

asio::awaitable<void> run_history(HistoryOptions& options) {
    auto client = daemon_client(options.parent(), co_await asio::this_coro::executor);
    auto& out = options.out();
    if (options.deleted) {
        // Pages of the deleted files follow one another by offset; one page is shown.
        auto files = co_await client.deleted_files(options.folder, options.limit, std::nullopt);
        // Comes before the check for an empty list, so that a script asking for JSON gets JSON
        // even when there is nothing to list.
        if (options.json) {
            out << text::json_text_indented(files) << "\n";
            co_return;
        }
        if (files.empty()) {
            out << "No deleted files\n";
            co_return;
        }
        for (const auto& file : files) {
            out << fmt::format("  {}  deleted {} by {}  (version {})\n", text_or(file.at("relpath"), "?"),
                               time_text(file.at("deleted-at")), text_or(file.at("author"), "unknown"),
                               text_or(file.at("id"), "?"));
        }
        co_return;
    }
    // The path can be dereferenced: post_options refused a request with neither --deleted nor a
    // file.
    auto page = co_await client.file_history(options.folder, *options.path, options.limit, options.after);
    // Refers into page, which must stay alive until the last use below.
    const auto& versions = page.at("versions");
    // Only the list is printed, so the "more" flag of the page does not reach the JSON output.
    if (options.json) {
        out << text::json_text_indented(versions) << "\n";
        co_return;
    }
    if (versions.empty()) {
        out << fmt::format("No versions of '{}'\n", *options.path);
        co_return;
    }
    out << fmt::format("Versions of '{}', newest first:\n", *options.path);
    for (const auto& version : versions) out << version_line(version);
    // A page without "more" counts as the last one. The versions run newest first, so the last one
    // shown is the oldest, and its ID is where the next page continues. The return for an empty
    // list above is what makes back() valid.
    if (page.value("more", false)) {
        out << fmt::format("Older versions: cedar-folder history --folder {} {} --after {}\n", options.folder,
                           *options.path, text_or(versions.back().at("id"), "?"));
    }
}

struct RestoreOptions : SubcommandOptions {
    std::string folder;
    std::string path;
    std::string version;
    std::optional<std::string> to;

    void parse_args(const std::vector<std::string>& positional) override {
        if (positional.size() != 1) throw UsageError("Must specify a single argument: the file");
        path = positional.front();
    }
    void post_options() override {
        folder = required_folder(raw());
        auto given = raw().get("version");
        if (!given) throw UsageError("Must specify the --version option");
        version = *given;
        to = raw().get("to");
    }
};

asio::awaitable<void> run_restore(RestoreOptions& options) {
    auto client = daemon_client(options.parent(), co_await asio::this_coro::executor);
    auto answer = co_await client.restore_version(options.folder, options.path, options.version, options.to);
    // The daemon's answer may name the path it wrote to. When the key is absent, value() supplies
    // the requested path, and when it is null, text_or does.
    options.out() << fmt::format("Restored version {} of '{}' as '{}'\n", options.version, options.path,
                                 text_or(answer.value("path", Json(options.path)), options.path));
}

}  // namespace

// For the folder "My Files" and the file "a.txt" this gives: cedar-folder resolve --folder 'My
// Files' a.txt --keep mine. conflicts_text prints it below each conflicted file.
std::string resolve_command_hint(const std::string& folder, const std::string& relpath) {
    return fmt::format("cedar-folder resolve --folder {} {} --keep mine", shell_quoted(folder), shell_quoted(relpath));
}

std::string shell_quoted(const std::string& text) {
    // Text made up entirely of these characters is returned unchanged. Everything else is quoted,
    // including spaces, "*", "~" and the bytes of non-ASCII characters. Empty text must be quoted
    // too: it becomes '' and so remains an argument of its own.
    const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789._-/+,:@%=") == std::string::npos;
    if (plain) return text;
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped
            // quote added, and the quoting opened again: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// makes and runs must name the same options type, because runs casts the parsed options to the
// parameter type of its function without a check.
SubcommandSpec resolve_subcommand() {
    return {
        "resolve",
        "Resolve a conflicted file.",
        "PATH",
        "End the conflict of PATH (relative to the folder): --keep mine publishes the file as it is, theirs "
        "replaces it with the conflicting participant's version (--from NAME when several conflict), both keeps "
        "the file and turns the conflict file into an ordinary file. Every device takes the result as the next "
        "version.",
        {
            {"folder", 'n', "NAME", "Name of the cedar-folder", std::nullopt},
            {"keep", 'k', "mine|theirs|both", "Which version to keep", std::nullopt},
            {"from", 0, "NAME", "The participant whose version --keep theirs keeps", std::nullopt},
        },
        std::nullopt,
        makes<ResolveOptions>(),
        runs(&run_resolve),
    };
}

// The values of --limit and --after arrive as text; HistoryOptions::post_options converts the
// first and decides which options go together.
SubcommandSpec history_subcommand() {
    return {
        "history",
        "Show the versions of a file, or the deleted files.",
        "[PATH]",
        "List the versions of PATH (relative to the folder), newest first, from every device: when, by whom, "
        "its size or deletion, and which one is current. With --deleted, list the files deleted in the folder.",
        {
            {"folder", 'n', "NAME", "Name of the cedar-folder", std::nullopt},
            {"deleted", 0, "", "List the deleted files instead", std::nullopt},
            {"json", 0, "", "Produce JSON output", std::nullopt},
            {"limit", 0, "N", "At most N entries", std::nullopt},
            {"after", 0, "ID", "Continue after the version ID", std::nullopt},
        },
        std::nullopt,
        makes<HistoryOptions>(),
        runs(&run_history),
    };
}

// The table does not mark --folder and --version as mandatory; RestoreOptions::post_options
// refuses a command without them.
SubcommandSpec restore_subcommand() {
    return {
        "restore",
        "Bring back a version of a file.",
        "PATH",
        "Write the content of version ID of PATH back, to PATH or to --to NEWPATH, as a new change that every "
        "device takes; a deleted file comes back everywhere.",
        {
            {"folder", 'n', "NAME", "Name of the cedar-folder", std::nullopt},
            {"version", 0, "ID", "The version to restore (from cedar-folder history)", std::nullopt},
            {"to", 0, "NEWPATH", "Restore beside the file, to this new path", std::nullopt},
        },
        std::nullopt,
        makes<RestoreOptions>(),
        runs(&run_restore),
    };
}

}  // namespace cedar::cli
