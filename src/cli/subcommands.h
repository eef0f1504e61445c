// The description of every subcommand, one function per subcommand, defined beside its
// implementation (initialize.cpp, set_config.cpp, migrate.cpp, show_config.cpp,
// folder_commands.cpp, invite_commands.cpp, ignored_command.cpp, run.cpp, status.cpp,
// doctor.cpp, service.cpp, completion.cpp).
#pragma once

#include "cli/command.h"

namespace cedar::cli {

SubcommandSpec init_subcommand();
SubcommandSpec set_config_subcommand();
SubcommandSpec migrate_subcommand();
SubcommandSpec show_config_subcommand();
SubcommandSpec add_subcommand();
SubcommandSpec invite_subcommand();
SubcommandSpec join_subcommand();
SubcommandSpec leave_subcommand();
SubcommandSpec accept_root_subcommand();
SubcommandSpec list_subcommand();
SubcommandSpec run_subcommand();
SubcommandSpec status_subcommand();
SubcommandSpec doctor_subcommand();
SubcommandSpec service_subcommand();
SubcommandSpec completion_subcommand();
SubcommandSpec resolve_subcommand();
SubcommandSpec history_subcommand();
SubcommandSpec restore_subcommand();
SubcommandSpec ignored_subcommand();

// Runs `run` on the options object of type `Options` that the parser made.
template <class Options>
std::function<asio::awaitable<void>(SubcommandOptions&)> runs(asio::awaitable<void> (*run)(Options&)) {
    return [run](SubcommandOptions& options) { return run(static_cast<Options&>(options)); };
}

template <class Options>
std::function<std::unique_ptr<SubcommandOptions>()> makes() {
    return [] { return std::make_unique<Options>(); };
}

}  // namespace cedar::cli
