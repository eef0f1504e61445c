// The top-level options object of the command line and what every subcommand reaches
// through it: the global options, its output and error streams, and the values built lazily
// on first use (the loaded configuration, the daemon's endpoint, the API token).
//
// Each subcommand has an options object derived from `SubcommandOptions`, described by a
// `SubcommandSpec` (its name, help texts, options, and the function that runs it). The table
// of subcommands is in cli.cpp.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "async/asio.h"
#include "cli/option_parser.h"

namespace cedar::config {
class GlobalConfigDatabase;
}

namespace cedar::cli {

class CedarFolderCommand;

class SubcommandOptions {
public:
    virtual ~SubcommandOptions() = default;

    // Positional-argument rules, then the checks after parsing; each throws UsageError.
    virtual void parse_args(const std::vector<std::string>& positional);
    virtual void post_options() {}

    CedarFolderCommand& parent() const { return *parent_; }
    std::ostream& out() const { return *out_; }
    std::ostream& err() const { return *err_; }
    const ParsedOptions& raw() const { return raw_; }

private:
    friend class CedarFolderCommand;
    friend asio::awaitable<int> run_cedar_folder_options(CedarFolderCommand& options);

    CedarFolderCommand* parent_ = nullptr;
    std::ostream* out_ = nullptr;
    std::ostream* err_ = nullptr;
    ParsedOptions raw_;
};

struct SubcommandSpec {
    std::string name;
    std::string help;         // its line in the subcommand table
    std::string synopsis;     // after "Usage: cedar-folder [global-options] NAME [options]"
    std::string description;  // a paragraph of the usage text; may be empty
    std::vector<OptionSpec> options;
    std::optional<std::string> feature;  // the experimental feature it belongs to
    std::function<std::unique_ptr<SubcommandOptions>()> make_options;
    std::function<asio::awaitable<void>(SubcommandOptions&)> run;
};

// The subcommands, in the order of the help listing.
const std::vector<SubcommandSpec>& subcommands();

// The per-user configuration directory for "cedar-folder": $XDG_CONFIG_HOME/cedar-folder, or
// ~/.config/cedar-folder when that is unset or empty.
std::filesystem::path default_config_directory();

// The login name of the user running the command: the first of LOGNAME, USER, LNAME and
// USERNAME that is set and not empty, else the account name of the process's user; nothing
// when neither gives a name.
std::optional<std::string> login_name();

class CedarFolderCommand {
public:
    CedarFolderCommand(std::ostream& out, std::ostream& err);
    ~CedarFolderCommand();

    // Parses the global options, the subcommand and its options (running the subcommand's
    // checks). Throws UsageError, or ExitRequest after --version or --help.
    void parse(const std::vector<std::string>& arguments);

    std::ostream& out() const { return out_; }
    std::ostream& err() const { return err_; }

    // Global options.
    const std::filesystem::path& config_path() const { return config_path_; }
    bool debug() const { return debug_; }
    const std::vector<int>& log_fds() const { return log_fds_; }
    const std::optional<nlohmann::ordered_json>& log_task_fields() const { return log_task_fields_; }

    const SubcommandSpec* subcommand() const { return subcommand_; }
    SubcommandOptions* subcommand_options() const { return subcommand_options_.get(); }

    // The top level's usage text, and one subcommand's (with the experimental trailer for
    // subcommands behind a feature).
    std::string usage_text() const;
    std::string subcommand_usage_text(const SubcommandSpec& desc);

    // Lazily built, at most once per run.

    // The configuration in the --config directory. A failure to load is a UsageError
    // "Unable to load configuration: {reason}".
    config::GlobalConfigDatabase& config();
    // The client endpoint string of the running daemon's API; "Service not running." when
    // none is known.
    const std::string& api_client_endpoint();
    // The API token as the command line reads it: the api_token file, or the configuration's
    // token when the file cannot be read; URL-safe base64 of exactly 32 bytes.
    const std::string& api_token();

private:
    std::ostream& out_;
    std::ostream& err_;
    std::filesystem::path config_path_;
    bool debug_ = false;
    std::vector<int> log_fds_;
    std::optional<nlohmann::ordered_json> log_task_fields_;
    const SubcommandSpec* subcommand_ = nullptr;
    std::unique_ptr<SubcommandOptions> subcommand_options_;

    std::unique_ptr<config::GlobalConfigDatabase> config_;
    std::optional<std::string> api_client_endpoint_;
    std::optional<std::string> api_token_;
};

// The global options of the top level.
const std::vector<OptionSpec>& global_options();

// The checks subcommands share.

// An integer greater than 0, written as a decimal number; else UsageError `message`.
long long positive_integer(const std::string& text, const std::string& message);
// --author, else the login name; else "--author not provided and could not determine a
// username".
std::string default_author(const ParsedOptions& raw);
// --name; else "Must specify the --name option".
std::string required_name(const ParsedOptions& raw);
// An existing directory: "'{dir}' doesn't exist", "'{dir}' isn't a directory".
void check_local_directory(const std::string& dir);

}  // namespace cedar::cli
