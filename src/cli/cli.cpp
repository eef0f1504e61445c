/*
 * Runs one command from arguments to exit status. The entry point spawns the dispatch coroutine on
 * its own event loop; dispatch parses into an options object, checks the feature gate, and awaits
 * the subcommand's run function. The options object lives in the dispatch coroutine's frame, so
 * the subcommand may refer to it until it completes. Failures become a message and status 1 on the
 * way back, except that with --debug they travel on to the entry point. Logging starts just before
 * the subcommand and stops only after the loop has wound down, so late work can still write to it.
 */
#include "cli/cli.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "async/lifecycle.h"
#include "async/task_group.h"
#include "cli/daemon_link.h"
#include "cli/subcommands.h"
#include "config/global_config.h"
#include "log/log.h"
#include "log/unhandled.h"

namespace cedar::cli {

namespace {

// How long the loop may run on after the command (the daemon included) has finished before
// the process reports what is still running and gives up.
constexpr double command_grace_seconds = 10;

// Walks a chain of nested exceptions by rethrowing each one, outermost first, one line per level.
// `depth` is shared by all levels of the recursion, so an error wrapping another gives a plain
// first line and a second one starting with "caused by ". Something not derived from
// std::exception has no text to show, so only its type is printed and the walk ends there.
std::string describe_failure(const std::exception_ptr& error) {
    std::string text;
    int depth = 0;
    std::function<void(const std::exception_ptr&)> describe = [&](const std::exception_ptr& current) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            text += fmt::format("{}{}: {}\n", depth ? "caused by " : "", log::error_type(current), e.what());
            ++depth;
            try {
                std::rethrow_if_nested(e);
            } catch (...) {
                describe(std::current_exception());
            }
        } catch (...) {
            text += fmt::format("{}\n", log::error_type(current));
        }
    };
    describe(error);
    return text;
}

}  // namespace

// Built on the first call and kept for the life of the process. The parser keeps a pointer to the
// chosen entry, so the table must not be rebuilt or changed afterwards.
const std::vector<SubcommandSpec>& subcommands() {
    static const std::vector<SubcommandSpec> table = {
        init_subcommand(), set_config_subcommand(), migrate_subcommand(), show_config_subcommand(),
        add_subcommand(),  invite_subcommand(),     join_subcommand(),    leave_subcommand(),
        accept_root_subcommand(), list_subcommand(), run_subcommand(),   status_subcommand(),
        doctor_subcommand(), service_subcommand(), completion_subcommand(),
        resolve_subcommand(), history_subcommand(), restore_subcommand(), ignored_subcommand(),
    };
    return table;
}

// A subcommand without a feature returns before the configuration is touched, so it can get past
// this gate in a directory that has no configuration yet.
void maybe_fail_experimental_command(CedarFolderCommand& options) {
    const auto* desc = options.subcommand();
    if (!desc || !desc->feature) {
        return;
    }
    if (!options.config().feature_enabled(*desc->feature)) {
        throw UsageError(
            fmt::format("\"cedar-folder {0}\" depends on experimental feature \"{1}\" which is not enabled.\n"
                        "Use \"cedar-folder --config {2} set-config --enable {1}\" to enable it.",
                        desc->name, *desc->feature, options.config_path().string()));
    }
}

void maybe_enable_structured_logging(CedarFolderCommand& options) {
    if (options.log_fds().empty()) {
        return;
    }
    std::vector<std::shared_ptr<log::Destination>> destinations;
    // Descriptors 1 and 2 go through the command's own streams, not the raw descriptors, so log
    // lines and ordinary output pass through the same buffer. Other numbers are written to
    // directly.
    for (int fd : options.log_fds()) {
        if (fd == 1) {
            destinations.push_back(std::make_shared<log::StreamDestination>(options.out()));
        } else if (fd == 2) {
            destinations.push_back(std::make_shared<log::StreamDestination>(options.err()));
        } else {
            destinations.push_back(std::make_shared<log::FdDestination>(fd));
        }
    }
    log::start_logging(std::move(destinations), options.log_task_fields());
}

void stop_structured_logging() { log::stop_logging(); }

// Needs a completed parse, since the subcommand and its options are dereferenced unchecked.
// Logging is started inside the try blocks so that a failure there is reported like one of the
// subcommand itself.
asio::awaitable<int> run_cedar_folder_options(CedarFolderCommand& options) {
    auto& sub = *options.subcommand_options();
    sub.out_ = &options.out();
    sub.err_ = &options.err();
    const auto& desc = *options.subcommand();
    if (options.debug()) {
        try {
            maybe_enable_structured_logging(options);
            co_await desc.run(sub);
        } catch (const ExitRequest& request) {
            co_return request.status();
        }
        co_return 0;
    }
    try {
        maybe_enable_structured_logging(options);
        co_await desc.run(sub);
    } catch (const ExitRequest& request) {
        co_return request.status();
    } catch (const CannotAccessAPIError& e) {
        options.err() << "Error: " << e.what() << "\n";
        std::string tried = options.api_client_endpoint();
        try {
            if (auto recorded = options.config().api_client_endpoint()) {
                tried = *recorded;
            }
        } catch (const std::exception&) {
            // The configuration cannot be read either; the endpoint the options name is then
            // the one that was tried, and the access error above is the one to report.
        }
        options.err() << "   Attempted access via " << tried << "\n";
        co_return 1;
    } catch (const std::exception& e) {
        options.err() << "Error: " << e.what() << "\n";
        co_return 1;
    }
    co_return 0;
}

asio::awaitable<int> dispatch_cedar_folder_command(std::vector<std::string> arguments, std::ostream& out,
                                                   std::ostream& err) {
    CedarFolderCommand options(out, err);
    try {
        options.parse(arguments);
        maybe_fail_experimental_command(options);
    } catch (const ExitRequest& request) {
        co_return request.status();
    } catch (const UsageError& e) {
        out << "Error: " << e.what() << "\n";
        if (arguments.empty()) {
            out << options.usage_text();
        }
        co_return 1;
    }
    co_return co_await run_cedar_folder_options(options);
}

int run_main(int argc, char** argv) {
    log::log_unhandled_failures(std::cerr);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    asio::io_context io;
    // The command's failure is examined below from its result; the group's other children (none
    // today) would still report theirs through the process-wide handler.
    async::TaskGroup tasks(io.get_executor(), [](std::exception_ptr) {}, "command");
    auto task = tasks.spawn(dispatch_cedar_folder_command(arguments, std::cout, std::cerr));
    // Stops as soon as the command has its result, leaving other handlers to the grace period
    // below. run_one() returns 0 when the loop has no work left or was stopped, which ends the
    // wait even if the command never finished.
    while (!task.done() && io.run_one() > 0) {
    }
    // Whatever the command started must end on its own, not be abandoned with the loop.
    if (async::run_until_idle(io, command_grace_seconds, {}) == async::ShutdownOutcome::overran) {
        stop_structured_logging();
        std::cout.flush();
        std::cerr.flush();
        // Leaves without running destructors, which could touch work that is still active; that is
        // why logging is stopped and both streams are flushed by hand first. The status is 1 even
        // if the command itself succeeded.
        std::_Exit(1);
    }
    stop_structured_logging();
    std::cout.flush();
    if (!task.done()) {
        std::cerr << "cedar-folder: the event loop stopped before the command finished\n";
        return 1;
    }
    try {
        // Gives the command's exit status, or rethrows the exception it ended with.
        return task.result().get();
    } catch (...) {
        // Only with --debug does a failure get this far: it is shown whole.
        std::cerr << "Unhandled failure:\n" << describe_failure(std::current_exception());
        return 1;
    }
}

}  // namespace cedar::cli
