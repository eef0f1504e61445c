// `invite` and `join`, behind the experimental feature "invites": pair a new device with a
// folder through the running daemon.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "cli/daemon_link.h"
#include "cli/errors.h"
#include "cli/subcommands.h"

namespace cedar::cli {

namespace {

struct InviteOptions : SubcommandOptions {
    std::string participant_name;
    std::string folder;
    std::string mode;

    void parse_args(const std::vector<std::string>& positional) override {
        if (positional.size() != 1) {
            throw UsageError("Must specify a single argument: the name of the new device");
        }
        participant_name = positional.front();
    }

    void post_options() override {
        // The default "read-write" in invite_subcommand makes this dereference valid when `--mode`
        // is absent. The comparison below is exact, so "Read-Only" is refused.
        mode = *raw().get("mode");
        if (mode != "read-write" && mode != "read-only") {
            throw UsageError("Mode must be one of: read-write, read-only");
        }
        auto name = raw().get("folder");
        if (!name) {
            throw UsageError("Must specify the --folder option");
        }
        folder = *name;
    }
};

// A member of an answer as text (a string as it is, anything else as JSON).
std::string member_text(const nlohmann::ordered_json& answer, const char* name) {
    // A missing member, or an answer that is not an object, gives an empty string, so a message
    // may have a gap but printing goes on. The contains check also guards the const operator[]
    // below, which requires the key to exist.
    if (!answer.is_object() || !answer.contains(name)) {
        return "";
    }
    const auto& value = answer[name];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Works in two calls: `invite` returns the code and an id, then `invite_wait` uses the id to wait
// for the outcome. The code must be shown between them, since the other device needs it to accept,
// and the flush keeps it from sitting in a buffer during the wait. An error from the first call is
// outside the try block and goes to the caller.
asio::awaitable<void> run_invite(InviteOptions& options) {
    auto client = daemon_client(options.parent(), co_await asio::this_coro::executor);
    auto invite = co_await client.invite(options.folder, options.participant_name, options.mode);
    // The code is the secret the user passes on; it goes to the terminal and nowhere else.
    options.out() << "Secret invite code: " << member_text(invite, "wormhole-code") << "\n"
                  << "  waiting for " << member_text(invite, "participant-name") << " to accept...\n"
                  << std::flush;
    // Covers the wait only. The message is the error's `reason`, or its what() text when there is
    // none.
    try {
        auto accepted = co_await client.invite_wait(options.folder, member_text(invite, "id"));
        options.out() << "Successfully added as '" << member_text(accepted, "participant-name") << "'\n";
    } catch (const CedarFolderApiError& error) {
        // The invite did not go through: say why, and end as a failure so that scripts see it.
        options.err() << "Error: " << error.reason.value_or(error.what()) << "\n";
        throw ExitRequest(1);
    }
}

// Both hooks read the raw options, so these must be collected before parse_args runs, not just
// before post_options.
struct JoinOptions : SubcommandOptions {
    std::string invite_code;
    std::string local_dir;
    long long poll_interval = 0;
    std::optional<long long> scan_interval;
    std::string name;
    std::string author;
    // Passed to the daemon client as true or as no value, never as false, so leaving out the flag
    // states no preference.
    bool read_only = false;

    void parse_args(const std::vector<std::string>& positional) override {
        if (positional.size() != 2) {
            throw UsageError("Must specify two arguments: the invite code and the local directory");
        }
        // Both interval options default to "60" in join_subcommand, so there is a value to
        // dereference without the flags.
        poll_interval =
            positive_integer(*raw().get("poll-interval"), "--poll-interval must be a positive integer");
        long long scan =
            positive_integer(*raw().get("scan-interval"), "--scan-interval must be a positive integer");
        check_local_directory(positional[1]);
        invite_code = positional[0];
        local_dir = positional[1];
        // The value was checked above, so a bad `--scan-interval` is refused even when scanning is
        // disabled. `-s 30` alone stores 30; adding `--disable-scanning` leaves the field empty.
        if (!raw().has("disable-scanning")) {
            scan_interval = scan;
        }
    }

    void post_options() override {
        author = default_author(raw());
        name = required_name(raw());
        read_only = raw().has("read-only");
    }
};

// A failed join can arrive as an ordinary answer and not as an exception, so the outcome is read
// from the answer's members and a failure ends with status 1.
asio::awaitable<void> run_join(JoinOptions& options) {
    auto client = daemon_client(options.parent(), co_await asio::this_coro::executor);
    // The daemon runs in a working directory of its own: a relative path would name another
    // directory there.
    auto local_dir = std::filesystem::absolute(options.local_dir);
    auto answer = co_await client.join(options.name, options.invite_code, local_dir, options.author,
                                       options.poll_interval, options.scan_interval,
                                       options.read_only ? std::optional<bool>(true) : std::nullopt);
    // Only the JSON value true counts: a missing member, the string "true" or the number 1 takes
    // the failure branch, as nlohmann does not equate a boolean with other types. The tests run
    // left to right, so the lookup happens only once the key is known to exist.
    bool success = answer.is_object() && answer.contains("success") && answer["success"] == true;
    if (success) {
        options.out() << "Successfully joined as '" << member_text(answer, "participant-name") << "'\n";
    } else {
        options.out() << "Error joining: " << member_text(answer, "error") << "\n";
        throw ExitRequest(1);
    }
}

}  // namespace

// "invites" stands where the folder subcommands pass std::nullopt and ties the command to that
// experimental feature. Here `-n` is short for `--folder`, while in `join` it is `--name`.
SubcommandSpec invite_subcommand() {
    return {
        "invite",
        "Invite someone to a Cedar Folder. (Experimental)",
        "NAME\n\nProduce an invite code for a new device called NAME",
        "Invite a new participant to a given cedar-folder. The resulting invite-code that is printed is "
        "secret "
        "information and MUST be transmitted securely to the invitee.",
        {
            {"folder", 'n', "NAME", "Name of an existing cedar-folder", std::nullopt},
            {"mode", 'm', "MODE", "Mode of the invited device: read-write or read-only", "read-write"},
        },
        "invites",
        makes<InviteOptions>(),
        runs(&run_invite),
    };
}

// The order in the usage text must match the positions parse_args reads: 0 is the invite code and
// 1 the directory.
SubcommandSpec join_subcommand() {
    return {
        "join",
        "Join a Cedar Folder. (Experimental)",
        "INVITE_CODE LOCAL_DIR",
        "",
        {
            {"poll-interval", 'p', "SECONDS", "How often to look for remote updates", "60"},
            {"scan-interval", 's', "SECONDS", "How often to detect local changes", "60"},
            {"name", 'n', "NAME", "Name for the new cedar-folder", std::nullopt},
            {"author", 'A', "NAME", "Author name for Snapshots in this cedar-folder", std::nullopt},
            {"disable-scanning", 0, "", "Disable scanning for local changes.", std::nullopt},
            {"read-only", 0, "", "Accept the invite as read-only (no matter what kind the invite is).",
             std::nullopt},
        },
        "invites",
        makes<JoinOptions>(),
        runs(&run_join),
    };
}

}  // namespace cedar::cli
