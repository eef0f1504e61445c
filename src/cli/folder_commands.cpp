/*
 * Carries out four folder subcommands by asking the running daemon to do the work. Each one pairs
 * an options struct, which turns raw arguments into checked fields, with a coroutine that reads
 * those fields, opens a client from the parent options, awaits a single request and prints the
 * outcome. The spec functions at the end tie the two together and declare the option names that
 * the structs look up. A failed request leaves the coroutine as an exception, except in `leave`,
 * which prints the daemon's refusal itself and ends with status 1.
 */
#include "cli/folder_commands.h"

#include <fmt/format.h>

#include <filesystem>

#include "cli/daemon_link.h"
#include "cli/errors.h"
#include "cli/subcommands.h"
#include "config/errors.h"
#include "config/helpers.h"
#include "text/json_text.h"

namespace cedar::cli {

namespace {

// What `add` needs from the command line. parse_args fills local_dir and post_options the rest;
// run_add relies on both having run.
struct AddOptions : SubcommandOptions {
    std::string local_dir;
    std::string name;
    std::string author;
    long long poll_interval = 0;
    std::optional<long long> scan_interval;

    // Exactly one argument is accepted, so an unquoted path with a blank in it, which arrives as
    // two arguments, is refused instead of being cut short.
    void parse_args(const std::vector<std::string>& positional) override {
        if (positional.size() != 1) {
            throw UsageError("Must specify a single argument: the local directory");
        }
        // The path is checked as typed, relative to the directory the command runs in; run_add
        // makes it absolute later.
        check_local_directory(positional.front());
        local_dir = positional.front();
    }

    void post_options() override {
        author = default_author(raw());
        name = required_name(raw());
        // The naming rules live in the config code, which throws an error type of its own. Turning
        // it into UsageError makes a bad name end like other argument mistakes, before the daemon
        // is asked anything.
        try {
            config::valid_cedar_folder_name(name);
        } catch (const config::InvalidCedarFolderName& e) {
            throw UsageError(e.what());
        }
        // Both intervals are dereferenced without a test because add_subcommand gives these two
        // options the default "60". Dropping a default there would leave nothing to dereference
        // here.
        poll_interval =
            positive_integer(*raw().get("poll-interval"), "--poll-interval must be a positive integer");
        // Checked even when scanning is disabled: a bad value is a mistake either way.
        long long scan =
            positive_integer(*raw().get("scan-interval"), "--scan-interval must be a positive integer");
        // An empty scan_interval is how "no scanning" reaches the daemon. With `--scan-interval
        // 30` the field holds 30; with `--disable-scanning` added, the 30 is still parsed but the
        // field stays empty.
        if (!raw().has("disable-scanning")) {
            scan_interval = scan;
        }
    }
};

asio::awaitable<void> run_add(AddOptions& options) {
    auto client = daemon_client(options.parent(), co_await asio::this_coro::executor);
    // The daemon runs in a working directory of its own: a relative path would name another
    // directory there.
    co_await client.add_folder(options.name, options.author, std::filesystem::absolute(options.local_dir),
                               options.poll_interval, options.scan_interval);
    // Reached only when the awaited request came back without an exception, so the message is not
    // printed for a folder the daemon refused.
    options.out() << "Created cedar-folder named '" << options.name << "'\n";
}

struct ListOptions : SubcommandOptions {
    bool json = false;
    bool include_secret_information = false;

    void post_options() override {
        json = raw().has("json");
        include_secret_information = raw().has("include-secret-information");
    }
};

// The secrets flag is used twice, in the request and in the printing, and the two must agree: the
// text listing with secrets reads members that it otherwise leaves alone.
asio::awaitable<void> run_list(ListOptions& options) {
    auto client = daemon_client(options.parent(), co_await asio::this_coro::executor);
    auto folders = co_await client.list_folders(options.include_secret_information);
    print_folder_list(options.out(), folders, options.json ? ListFormat::json : ListFormat::text,
                      options.include_secret_information ? SecretInformation::include : SecretInformation::hide);
}

struct LeaveOptions : SubcommandOptions {
    std::string name;
    bool really_delete_write_capability = false;

    void post_options() override {
        name = required_name(raw());
        really_delete_write_capability = raw().has("really-delete-write-capability");
    }
};

// Only CedarFolderApiError is handled here, as it carries a code and a body to explain the
// refusal; other exceptions pass through to the caller.
asio::awaitable<void> run_leave(LeaveOptions& options) {
    auto client = daemon_client(options.parent(), co_await asio::this_coro::executor);
    try {
        co_await client.leave_folder(options.name, options.really_delete_write_capability);
    } catch (const CedarFolderApiError& error) {
        print_leave_failure(options.err(), error.what(), static_cast<int>(error.code), error.body);
        // The explanation is already on the error stream, so what remains is to end the process
        // with a failing status.
        throw ExitRequest(1);
    }
}

struct AcceptRootOptions : SubcommandOptions {
    std::string name;

    void post_options() override { name = required_name(raw()); }
};

asio::awaitable<void> run_accept_root(AcceptRootOptions& options) {
    auto client = daemon_client(options.parent(), co_await asio::this_coro::executor);
    co_await client.accept_root(options.name);
    options.out() << "The directory now at the folder's path is the cedar-folder '" << options.name << "'\n";
}

}  // namespace

void print_folder_list(std::ostream& out, const nlohmann::ordered_json& folders, ListFormat format,
                       SecretInformation secrets) {
    // The JSON form prints the daemon's answer as it came, and `secrets` plays no part in it. What
    // appears there is settled by the flag run_list sent with the request.
    if (format == ListFormat::json) {
        out << text::json_text_indented(folders) << "\n";
        return;
    }
    if (folders.empty()) {
        out << "No cedar-folders";
        return;
    }
    // Strings are printed without their JSON quotes and other values in their JSON form, so the
    // number 60 gives "60" and a null gives "null".
    auto text = [](const nlohmann::ordered_json& value) {
        return value.is_string() ? value.get<std::string>() : value.dump();
    };
    out << "Configured cedar-folders:\n";
    for (const auto& [name, folder] : folders.items()) {
        out << name << ":\n";
        out << "    location: " << text(folder["cedar_path"]) << "\n";
        out << "   stash-dir: " << text(folder["stash_path"]) << "\n";
        const auto& author = folder["author"];
        // This branch needs signing_key, collective_dircap and upload_dircap in the answer; the
        // other needs verify_key. A caller has to pass the setting that matches the answer it
        // holds.
        if (secrets == SecretInformation::include) {
            out << "      author: " << text(author["name"])
                << " (private_key: " << text(author["signing_key"]) << ")\n";
            out << "  collective: " << text(folder["collective_dircap"]) << "\n";
            out << "    personal: " << text(folder["upload_dircap"]) << "\n";
        } else {
            out << "      author: " << text(author["name"]) << " (public_key: " << text(author["verify_key"])
                << ")\n";
        }
        out << "     updates: every " << text(folder["poll_interval"]) << "s\n";
        // A folder entry without is_admin counts as not administered and prints "False".
        out << "       admin: " << (folder.value("is_admin", false) ? "True" : "False") << "\n";
    }
}

void print_leave_failure(std::ostream& err, const std::string& error_text, int code,
                         const nlohmann::ordered_json& body) {
    err << "Error: " << error_text << "\n";
    if (code == 409) {
        err << "If you really want to delete it, pass --really-delete-write-capability\n";
    }
    // The body need not be an object, nor have "details", so both are tested before the lookup:
    // indexing a const JSON value does not add a missing key. A body of {"details": {"/a/b":
    // "busy"}} adds the line "/a/b: busy".
    if (body.is_object() && body.contains("details") && body["details"].is_object()) {
        for (const auto& [path, error] : body["details"].items()) {
            err << path << ": " << (error.is_string() ? error.get<std::string>() : error.dump()) << "\n";
        }
    }
}

// The long option names are the keys AddOptions looks up in raw(), so a rename has to be made in
// both places. run_add takes an AddOptions, which is why makes and runs must name a matching pair.
SubcommandSpec add_subcommand() {
    return {
        "add",
        "Add a new Cedar Folder.",
        "LOCAL_DIR",
        "Create a new cedar-folder.",
        {
            {"poll-interval", 'p', "SECONDS", "How often to ask for updates", "60"},
            {"scan-interval", 's', "SECONDS", "Seconds between scans of local changes", "60"},
            {"name", 'n', "NAME", "The name of this cedar-folder", std::nullopt},
            {"author", 'A', "NAME", "Our name for Snapshots authored here", std::nullopt},
            {"disable-scanning", 0, "", "Disable scanning for local changes.", std::nullopt},
        },
        std::nullopt,
        makes<AddOptions>(),
        runs(&run_add),
    };
}

SubcommandSpec list_subcommand() {
    return {
        "list",
        "List Cedar Folders configured in this client.",
        "",
        "List all cedar-folders this client has joined",
        {
            {"json", 0, "", "Produce JSON output", std::nullopt},
            {"include-secret-information", 0, "", "Include sensitive secret data too", std::nullopt},
        },
        std::nullopt,
        makes<ListOptions>(),
        runs(&run_list),
    };
}

// The flag that allows deleting the write capability has 0 where other options have a short
// letter, so this destructive choice has no one-letter form.
SubcommandSpec leave_subcommand() {
    return {
        "leave",
        "Leave a Cedar Folder.",
        "",
        "Remove a cedar-folder and forget all state",
        {
            {"name", 'n', "NAME", "Name of cedar-folder to leave", std::nullopt},
            {"really-delete-write-capability", 0, "", "Allow leaving a folder created on this device",
             std::nullopt},
        },
        std::nullopt,
        makes<LeaveOptions>(),
        runs(&run_leave),
    };
}

SubcommandSpec accept_root_subcommand() {
    return {
        "accept-root",
        "Take a new directory as a Cedar Folder's directory.",
        "",
        "A cedar-folder pauses when its directory is missing or is another directory than the one it was added "
        "with (moved, replaced or unmounted): nothing is published from it or written into it, and it resumes by "
        "itself once its own directory is back. This command instead takes the directory now at the folder's "
        "path as the folder, as it stands: new files in it are published, and files missing from it are deleted "
        "on every device.",
        {
            {"name", 'n', "NAME", "Name of the paused cedar-folder", std::nullopt},
        },
        std::nullopt,
        makes<AcceptRootOptions>(),
        runs(&run_accept_root),
    };
}

}  // namespace cedar::cli
