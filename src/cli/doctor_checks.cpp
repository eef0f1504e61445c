/*
 * Looks at the configuration directory, the daemon, the grove node, the folders' directories and
 * the clock, and turns what it sees into findings with a severity, an area, a text and advice. The
 * configuration check comes first, because the pointer it returns is what the node and folder
 * checks work on; it is null when the configuration cannot be loaded. Inside a check the steps go
 * from the basic to the specific, and a failure that makes later steps meaningless ends the check,
 * or the turn of that one folder. Expected failures become findings instead of exceptions.
 * Requests over the network go through `within`, which bounds their waiting time.
 */
#include "cli/doctor_checks.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/timex.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <ctime>
#include <optional>

#include "cli/api_client.h"
#include "cli/command.h"
#include "cli/pid_file.h"
#include "cli/process_table.h"
#include "config/global_config.h"
#include "engine/folder_root.h"
#include "fs/directory_identity.h"
#include "fs/files.h"
#include "grid/grove_client.h"
#include "grid/grove_config.h"
#include "grid/node_access.h"

namespace cedar::cli {

namespace fs = std::filesystem;
using Severity = Finding::Severity;

namespace {

// How long the daemon and the node each get to answer. Both answer these requests at once
// when they work at all.
constexpr std::chrono::seconds answer_limit{5};

// Free space on a folder's file system below which downloads and stashed copies soon fail, and
// below which it is worth a look.
constexpr std::uintmax_t free_space_problem = 100ull << 20;
// Both limits are compared with a strict "less than", so exactly 1 GiB free (1073741824 bytes) is
// still ok, and exactly 100 MiB is a warning, not a problem.
constexpr std::uintmax_t free_space_warning = 1ull << 30;

// 2024-03-01T00:00:00Z, when this version came out: a clock before it is plainly wrong.
constexpr std::time_t earliest_believable_time = 1709251200;

const std::string start_daemon_advice =
    "Start it: `systemctl --user start cedar-folder.service` (set up by `cedar-folder service install`), "
    "or `cedar-folder run` in a terminal of its own.";

// Leaves the advice empty, which makes the doctor print the finding without an advice paragraph.
Finding ok(std::string area, std::string text) { return {Severity::ok, std::move(area), std::move(text), {}}; }

Finding problem(std::string area, std::string text, std::string advice) {
    return {Severity::problem, std::move(area), std::move(text), std::move(advice)};
}

Finding warning(std::string area, std::string text, std::string advice) {
    return {Severity::warning, std::move(area), std::move(text), std::move(advice)};
}

// The mask keeps the nine permission bits and the set-user, set-group and sticky bits, and the
// format pads to four octal digits: owner-only directories show as 0700, and a sticky one open to
// everybody as 1777.
std::string mode_text(fs::perms perms) { return fmt::format("{:04o}", static_cast<unsigned>(perms) & 07777); }

// A single group or other bit is enough, whether read, write or execute: 0700 & 0077 is 0 and
// gives false, while 0710 & 0077 is 0010 and gives true.
bool others_may_access(fs::perms perms) {
    return (perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none;
}

// Uses GiB from 1 GiB up and MiB below it, with one decimal: 1610612736 bytes become "1.5 GiB" and
// 52428800 become "50.0 MiB". Small amounts are not given a unit of their own, so 0 bytes shows as
// "0.0 MiB".
std::string size_text(std::uintmax_t bytes) {
    if (bytes >= (1ull << 30)) {
        return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1ull << 30));
    }
    return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1ull << 20));
}

// `operation`'s failure kept as a value: `||` waits for the first operation that succeeds, so
// a failure thrown at once would otherwise wait out the timer beside it.
template <class T>
asio::awaitable<std::optional<T>> keeping_failure(asio::awaitable<T> operation, std::exception_ptr& failure) {
    // Nothing thrown by the operation leaves this coroutine, so for `||` it counts as a success
    // even when it failed, and ends the wait at once.
    try {
        co_return co_await std::move(operation);
    } catch (...) {
        // Written through a reference into the caller's coroutine frame, so the caller must stay
        // suspended in its `co_await` until this coroutine has ended, as `within` does.
        failure = std::current_exception();
    }
    // Reached only after a failure was stored; an operation that succeeds returns a filled
    // optional above.
    co_return std::nullopt;
}

// Runs `operation` for at most `limit`; nothing when the limit came first (the operation is
// then cancelled and has ended). Its failure is thrown as soon as it fails.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> operation, std::chrono::seconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // The time starts to count here, before the operation is started, so the limit covers all of
    // it, connecting included.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    std::exception_ptr failure;
    // When one side finishes, `||` cancels the other and waits for it to end before it resumes.
    // That is why `failure`, a local of this frame, can be lent to the operation.
    auto outcome = co_await (keeping_failure(std::move(operation), failure) || timer.async_wait(asio::use_awaitable));
    // Index 0 means that the operation ended first, by result or by failure; index 1 means the
    // timer did. A cancelled operation may also have stored a failure, but that is the effect of
    // the limit and is ignored, so the index must be looked at before `failure`.
    if (outcome.index() == 0) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return std::get<0>(std::move(outcome));
    }
    co_return std::nullopt;
}

}  // namespace

// Returns early, with `config` still null, when there is no usable directory or the configuration
// does not load. Wrong permissions and a missing token are only recorded, and the check goes on,
// so one run can report several of them.
ConfigurationCheck check_configuration(CedarFolderCommand& command) {
    const std::string area = "configuration";
    const fs::path& dir = command.config_path();
    ConfigurationCheck check;
    auto& findings = check.findings;
    std::error_code ec;
    auto status = fs::status(dir, ec);
    // With the error_code overload a missing path shows in the status instead of being thrown, and
    // so ends as a finding.
    if (!fs::exists(status)) {
        findings.push_back(problem(
            area, fmt::format("no configuration directory at {}", dir.string()),
            fmt::format("Create one: `cedar-folder --config {} init --listen-endpoint tcp:0 --node-directory "
                        "NODE_DIR` (`cedar-folder service install` makes both for the default place), or "
                        "give --config the directory you use.",
                        dir.string())));
        return check;
    }
    if (!fs::is_directory(status)) {
        findings.push_back(problem(area, fmt::format("{} is not a directory", dir.string()),
                                   "Move it away, or give --config the configuration directory you use."));
        return check;
    }
    if (others_may_access(status.permissions())) {
        findings.push_back(problem(
            area,
            fmt::format("{} is open to other users (mode {}), and it holds the API token and the folders' "
                        "write capabilities",
                        dir.string(), mode_text(status.permissions())),
            fmt::format("Make it owner-only: `chmod 700 {}`.", dir.string())));
    }
    // The token file is looked at by itself, because its mode can be too open even when the
    // directory's is right, for instance 0644 inside a 0700 directory. A missing file is only a
    // warning, since a new token gets made.
    auto token_file = dir / "api_token";
    auto token_status = fs::status(token_file, ec);
    if (!fs::exists(token_status)) {
        findings.push_back(warning(area, fmt::format("{} is missing", token_file.string()),
                                   "The next command that talks to the daemon makes a new token; restart the "
                                   "daemon afterwards so that both use the same one."));
    } else if (others_may_access(token_status.permissions())) {
        findings.push_back(problem(
            area, fmt::format("{} is open to other users (mode {})", token_file.string(),
                              mode_text(token_status.permissions())),
            fmt::format("Make it owner-only: `chmod 600 {}`; anyone who read it can drive the daemon, so "
                        "stop the daemon, delete the file and start the daemon again for a new token.",
                        token_file.string())));
    }
    // Loading comes after the file checks, so their findings are kept when it throws. The pointer
    // refers to the object that `config()` returns by reference: the caller does not own it and
    // must not use it after the command is gone.
    try {
        check.config = &command.config();
    } catch (const std::exception& e) {
        findings.push_back(problem(area, e.what(),
                                   "Restore the directory from a backup, or move it away and set up anew "
                                   "(`cedar-folder init`)."));
        return check;
    }
    // The ok line says "owner-only", so it is added only when none of the checks above recorded a
    // warning or a problem.
    if (std::none_of(findings.begin(), findings.end(), [](const Finding& f) { return f.severity != Severity::ok; })) {
        findings.push_back(ok(area, fmt::format("{}, owner-only", dir.string())));
    }
    return check;
}

// Goes from the PID file to the published endpoint, then the token file, and at last a real
// request. Each step needs the one before it, and the first that fails decides the finding, so
// exactly one finding is returned.
asio::awaitable<std::vector<Finding>> check_daemon(CedarFolderCommand& command) {
    const std::string area = "daemon";
    std::vector<Finding> findings;
    auto pid_file = command.config_path() / "running.process";
    std::optional<long long> pid;
    try {
        auto recorded = parse_pid_file(cedar::fs::read_file(pid_file), pid_file).pid;
        // A PID file can outlive its daemon, for instance after a crash. Only a number whose
        // process exists counts; otherwise `pid` stays empty and the daemon is reported as not
        // running.
        if (process_exists(static_cast<pid_t>(recorded))) {
            pid = recorded;
        }
    } catch (const std::exception&) {
        // No PID file, or one that cannot be read: no daemon runs on this configuration, and
        // the next one to start replaces the file.
    }
    if (!pid) {
        findings.push_back(problem(area, "not running", start_daemon_advice));
        co_return findings;
    }

    std::string endpoint;
    try {
        endpoint = command.api_client_endpoint();
    } catch (const std::exception& e) {
        findings.push_back(problem(area, fmt::format("runs as PID {} but has published no API endpoint ({})", *pid,
                                                     e.what()),
                                   "It may still be starting; if this stays, look at its log "
                                   "(`journalctl --user -u cedar-folder.service`) and restart it."));
        co_return findings;
    }
    auto token_file = command.config_path() / "api_token";
    // Looked at before `api_token()` is called, because a command that asks for a missing token
    // makes a new one, which the running daemon would not know. A missing file is already a
    // warning of the configuration check, so here it only cuts the check short.
    if (!fs::exists(token_file)) {
        findings.push_back(ok(area, fmt::format("runs as PID {} (API not asked: no token file)", *pid)));
        co_return findings;
    }
    // Stays empty when all went well. Otherwise it holds the end of the sentence built below, so a
    // text set here must read on from "its API at ENDPOINT", as "answered 500" does.
    std::string failure;
    try {
        auto http = create_http_client(co_await asio::this_coro::executor, endpoint);
        auto answer = co_await within(
            authorized_request(*http, command.api_token(), "GET", "/v1/cedar-folder"), answer_limit);
        // An empty answer means the time limit; a connection that fails at once is thrown by
        // `within` and caught below, so it does not cost the five seconds.
        if (!answer) {
            failure = fmt::format("did not answer within {} seconds", answer_limit.count());
        } else if (answer->status == 401) {
            failure = "refused the API token in the configuration directory";
        } else if (answer->status != 200) {
            failure = fmt::format("answered {}", answer->status);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        findings.push_back(problem(area, fmt::format("runs as PID {}, but its API at {} {}", *pid, endpoint, failure),
                                   "Look at its log (`journalctl --user -u cedar-folder.service`, or its "
                                   "terminal) and restart it."));
    } else {
        findings.push_back(ok(area, fmt::format("runs as PID {} and answers at {}", *pid, endpoint)));
    }
    co_return findings;
}

namespace {

// What is wrong with the pin and token files of a node directory made by `cedar-grove connect`
// (missing, malformed, or readable by others); empty when nothing is.
std::string connected_directory_problem(const fs::path& node_dir) {
    // The files are tested one after the other and the first fault is returned. Both must be
    // regular files, but only the token's mode matters here: the pin is not tested for being
    // readable by others.
    for (const char* name : {grid::node_pin_file_name, grid::node_token_file_name}) {
        std::error_code ec;
        auto status = fs::status(node_dir / name, ec);
        if (ec || !fs::is_regular_file(status)) {
            return fmt::format("its node.url is https, but it has no {}", name);
        }
        bool secret = std::string_view(name) == grid::node_token_file_name;
        if (secret && (status.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
            return fmt::format("{} is readable by others than its owner: the token in it gives access to the node",
                               name);
        }
    }
    auto private_dir = fs::status(node_dir / "private").permissions();
    if ((private_dir & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
        return "its directory private/ is open to others than its owner";
    }
    // Called only for its exceptions, which tell of malformed contents; the result is dropped, and
    // check_node reads the files again once this function has returned an empty text.
    try {
        grid::read_node_access(node_dir);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace

// Works from the disk to the network: the directory, its settings, its URL, for an https node also
// its pin and token, then the welcome request and the storage servers it lists. Each failure
// returns its own finding with advice for that step, so exactly one finding comes back.
asio::awaitable<std::vector<Finding>> check_node(config::GlobalConfigDatabase& config) {
    const std::string area = "node";
    std::vector<Finding> findings;
    fs::path node_dir = config.grove_node_directory();
    if (!fs::is_directory(node_dir)) {
        findings.push_back(problem(area, fmt::format("no node directory at {}", node_dir.string()),
                                   fmt::format("Create the node (`cedar-grove create {}`) or point the "
                                               "configuration at the one you use.",
                                               node_dir.string())));
        co_return findings;
    }
    // The number of connected servers the node wants before it stores anything new; it is read
    // from its settings here and compared with the live count at the end.
    int happy = 0;
    try {
        happy = static_cast<int>(grid::read_happy_shares(node_dir));
    } catch (const std::exception& e) {
        findings.push_back(problem(area, fmt::format("cannot read its settings: {}", e.what()),
                                   fmt::format("Repair {}/grove.cfg.", node_dir.string())));
        co_return findings;
    }
    std::string url;
    try {
        // A URL that cannot be read is reported as a node that is not running, apart from a node
        // that has a URL but does not answer.
        url = grid::read_node_url(node_dir);
    } catch (const std::exception& e) {
        findings.push_back(problem(area, fmt::format("not running: {}", e.what()),
                                   fmt::format("Start it: `systemctl --user start cedar-grove.service`, or "
                                               "`cedar-grove run {}` in a terminal of its own.",
                                               node_dir.string())));
        co_return findings;
    }
    // The scheme alone decides: an "https:" URL means a node directory made by `cedar-grove
    // connect`, for a node elsewhere, and anything else a node on this machine. The advice and the
    // need for pin and token both follow from it.
    bool connected_directory = url.starts_with("https:");
    const std::string start_node =
        connected_directory
            ? fmt::format("The node runs on another machine: check that it runs there and that this machine "
                          "reaches it; if its certificate or token changed, make the node directory anew with "
                          "`cedar-grove connect` and the line `cedar-grove address` prints there.")
            : fmt::format("Start it: `systemctl --user start cedar-grove.service`, or `cedar-grove run {}`; if it "
                          "runs, look at its log (`journalctl --user -u cedar-grove.service`).",
                          node_dir.string());
    // Named and moved, not chosen in a conditional expression: g++ 12 destroys such a
    // temporary twice in a coroutine.
    grid::NodeAccess access{url, nullptr, std::nullopt};
    if (connected_directory) {
        auto secret_problem = connected_directory_problem(node_dir);
        if (!secret_problem.empty()) {
            findings.push_back(problem(area, secret_problem,
                                       fmt::format("Make the node directory anew: `cedar-grove connect {} ADDRESS` "
                                                   "with the line `cedar-grove address` prints on the node's machine.",
                                                   node_dir.string())));
            co_return findings;
        }
        // Replaces the whole value made above, so an https node gets what its files say, while any
        // other keeps just the URL with the null and empty members.
        access = grid::read_node_access(node_dir);
    }
    std::optional<nlohmann::json> welcome;
    std::string failure;
    try {
        // `access` is moved into the client and must not be used after this. The client lives
        // until the end of the try block, longer than the request that `within` waits for, and the
        // answer is kept outside in `welcome`.
        grid::GroveClient client(co_await asio::this_coro::executor, std::move(access));
        welcome = co_await within(client.get_welcome(), answer_limit);
        if (!welcome) {
            // The time limit is no exception, so it has to set `failure` itself. The code after
            // the next test dereferences `welcome` and relies on each way of not getting an answer
            // leaving a text in `failure`.
            failure = fmt::format("did not answer within {} seconds", answer_limit.count());
        }
    } catch (const std::exception&) {
        failure = grid::describe_node_failure(std::current_exception());
    }
    if (!failure.empty()) {
        findings.push_back(problem(area, fmt::format("{} does not answer: {}", url, failure), start_node));
        co_return findings;
    }
    int connected = 0;
    int servers = 0;
    // An answer without a "servers" array leaves both counts at 0, which gives "0 of 0 storage
    // servers connected" and, with a wanted number above 0, a problem. A server whose status is
    // absent or not a string counts as known but not connected.
    if (welcome->contains("servers") && (*welcome)["servers"].is_array()) {
        for (const auto& server : (*welcome)["servers"]) {
            ++servers;
            if (server.contains("connection_status") && server["connection_status"].is_string() &&
                grid::says_connected(server["connection_status"].get<std::string>())) {
                ++connected;
            }
        }
    }
    auto counted = fmt::format("{} of {} storage servers connected, {} wanted", connected, servers, happy);
    // With 7 wanted, 5 connected of 10 is a problem, although the node itself answers; 7 connected
    // of 10 is ok, since equality is enough.
    if (connected < happy) {
        findings.push_back(problem(area, fmt::format("{} answers, but only {}: nothing new can be published", url,
                                                     counted),
                                   "Wait for the storage servers to come back, or look at the node's log "
                                   "(`journalctl --user -u cedar-grove.service`)."));
    } else {
        findings.push_back(ok(area, fmt::format("{} answers, {}", url, counted)));
    }
    co_return findings;
}

// Gives exactly one finding for each folder in the list: the tests run from the most basic on, and
// the first that fails ends that folder's turn with `continue`, so one broken folder does not keep
// the others from being checked.
std::vector<Finding> check_folders(config::GlobalConfigDatabase& config) {
    std::vector<Finding> findings;
    std::vector<std::string> names;
    try {
        names = config.list_cedar_folders();
    } catch (const std::exception& e) {
        findings.push_back(problem("folders", fmt::format("cannot list them: {}", e.what()),
                                   "Restore the configuration directory from a backup."));
        return findings;
    }
    // Having no folders is a warning, not a problem, so it does not change the exit status; the
    // loop below then has nothing to do.
    if (names.empty()) {
        findings.push_back(warning("folders", "none yet", "Add one: `cedar-folder add --name NAME DIRECTORY`."));
    }
    for (const auto& name : names) {
        const std::string area = fmt::format("folder \"{}\"", name);
        fs::path path;
        std::optional<cedar::fs::DirectoryIdentity> recorded;
        try {
            // Path and identity are copied into the variables outside, because `folder` ends with
            // the try block.
            auto folder = config.get_cedar_folder(name);
            path = folder->cedar_path();
            recorded = folder->root_identity();
        } catch (const std::exception& e) {
            findings.push_back(problem(area, fmt::format("its state cannot be read: {}", e.what()),
                                       "Restore the configuration directory from a backup, or leave the folder "
                                       "and join it again."));
            continue;
        }
        const std::string accept = engine::accept_root_command(name);
        auto identity = cedar::fs::directory_identity(path);
        // No identity means that the directory cannot be found, so there is nothing to compare or
        // measure. Accepting a new, empty directory would spread as deletions, hence the advice to
        // bring back the old one first.
        if (!identity) {
            findings.push_back(problem(area, fmt::format("{} is not there: the folder is paused", path.string()),
                                       fmt::format("Mount the disk or move the directory back. If it is gone for "
                                                   "good, make it anew and run `{}` (files missing from it are "
                                                   "then deleted on every device).",
                                                   accept)));
            continue;
        }
        // Catches a path that exists but is not the recorded directory, such as the empty mount
        // point left when a disk is not mounted. A folder without a recorded identity skips the
        // comparison and goes on to the tests below.
        if (recorded && *recorded != *identity) {
            findings.push_back(problem(
                area,
                fmt::format("{} is another directory than the one the folder was added with: the folder is "
                            "paused",
                            path.string()),
                fmt::format("Put the folder's own directory back (an unmounted disk, a directory moved aside). "
                            "If this one really is the folder now, run `{}` (files missing from it are then "
                            "deleted on every device).",
                            accept)));
            continue;
        }
        // All three rights are needed at once: on a directory, read lists the names, write creates
        // and removes entries, and execute reaches the files inside.
        if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0) {
            findings.push_back(problem(area, fmt::format("{} cannot be read and written by this user", path.string()),
                                       fmt::format("Give it back to this user: `chmod u+rwx {}`.", path.string())));
            continue;
        }
        struct statvfs space {};
        if (::statvfs(path.c_str(), &space) != 0) {
            findings.push_back(warning(area, fmt::format("{}: its free space cannot be read", path.string()), ""));
            continue;
        }
        // `f_bavail` counts the blocks open to ordinary users, without those reserved for root, in
        // units of `f_frsize`. The cast comes before the multiplication, so the product is made in
        // the wide type: 25600 blocks of 4096 bytes are 104857600, exactly 100 MiB.
        auto available = static_cast<std::uintmax_t>(space.f_bavail) * space.f_frsize;
        auto text = fmt::format("{}, {} free", path.string(), size_text(available));
        const std::string make_room = "Make room on its disk: downloads and stashed copies need space there.";
        // The smaller limit has to be tested first, since an amount below 100 MiB is also below 1
        // GiB and would otherwise come out as a mere warning.
        if (available < free_space_problem) {
            findings.push_back(problem(area, text, make_room));
        } else if (available < free_space_warning) {
            findings.push_back(warning(area, text, make_room));
        } else {
            findings.push_back(ok(area, text));
        }
    }
    return findings;
}

// Tests the time itself before asking whether it is synchronised: a date that cannot be right is a
// problem and ends the check, while a plausible but unsynchronised clock is only a warning.
std::vector<Finding> check_clock() {
    const std::string area = "clock";
    std::vector<Finding> findings;
    std::time_t now = std::time(nullptr);
    char shown[32];
    // Shown in UTC, as the Z says. A four-digit year gives 20 characters and the final zero, which
    // fit the 32 of the buffer.
    std::strftime(shown, sizeof shown, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    if (now < earliest_believable_time) {
        findings.push_back(problem(area, fmt::format("says {}, before this version existed", shown),
                                   "Set the clock (`timedatectl set-ntp true`): snapshot times and the "
                                   "status's ages come from it."));
        return findings;
    }
    // Zeroed, so that its `modes` field is 0: the call then only reads the kernel's clock state,
    // changes nothing and needs no privileges. TIME_ERROR is its answer for a clock that is not
    // synchronised.
    struct timex state {};
    if (::ntp_adjtime(&state) == TIME_ERROR) {
        findings.push_back(warning(area, fmt::format("says {}, but is not kept in step with a time server", shown),
                                   "Turn on time synchronisation (`timedatectl set-ntp true`), so that snapshot "
                                   "times agree across devices."));
        return findings;
    }
    findings.push_back(ok(area, fmt::format("says {}, kept in step", shown)));
    return findings;
}

}  // namespace cedar::cli
