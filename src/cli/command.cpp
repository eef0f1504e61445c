/*
 * Turns the argument list into a ready subcommand and supplies the values subcommands share.
 * Parsing has two passes: global options up to the first positional, which names the subcommand,
 * then everything after it against that subcommand's own options. The second pass fills an options
 * object that points back to the command, through which it reaches the configuration, endpoint and
 * token. Those three are loaded on first use and then kept, so help and version can answer without
 * a daemon. Endpoint and token are first sought in small files in the configuration directory,
 * with the configuration database as the fallback.
 */
#include "cli/command.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "config/global_config.h"
#include "config/helpers.h"
#include "fs/files.h"

namespace cedar::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view top_synopsis =
    "Usage: cedar-folder [global-options] <subcommand> [subcommand-options]";

constexpr std::string_view top_description =
    "A cedar-folder has an owner who controls the writecap containing a list of nicknames and readcaps. The "
    "owner can invite new participants. Every participant has the writecap for their own folder (the "
    "corresponding readcap is in the master folder). All clients download files from all other participants "
    "using the readcaps contained in the master cedar-folder directory.";

const OptionSpec help_option{"help", 0, "", "Display this help and exit.", std::nullopt};

// Text made only of whitespace gives an empty string; " 42\n" gives "42".
std::string strip(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string_view::npos) {
        return "";
    }
    auto end = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(begin, end - begin + 1));
}

// A missing file and an unreadable one look the same to the caller, which then falls back to the
// configuration.
std::optional<std::string> read_text_file(const fs::path& path) {
    try {
        return cedar::fs::read_file(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Works on a copy, so the subcommand table stays unchanged. Parsing and the usage text both go
// through here, which keeps the accepted options and the listed ones in step.
std::vector<OptionSpec> with_help(std::vector<OptionSpec> specs) {
    specs.push_back(help_option);
    return specs;
}

// An empty HOME counts as unset; the account database comes next, and "/" is the last resort, so
// the result is usable as a path base even for a user without an entry.
std::string home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) {
        return home;
    }
    if (auto* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
        return entry->pw_dir;
    }
    return "/";
}

}  // namespace

// The default for subcommands that take no positional arguments; one that does must override it.
void SubcommandOptions::parse_args(const std::vector<std::string>& positional) {
    if (!positional.empty()) {
        throw UsageError(fmt::format("Wrong number of arguments: unexpected '{}'", positional.front()));
    }
}

fs::path default_config_directory() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(home_directory()) / ".config";
    return base / "cedar-folder";
}

std::optional<std::string> login_name() {
    for (const char* variable : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        if (const char* value = std::getenv(variable); value && *value) {
            return std::string(value);
        }
    }
    if (auto* entry = ::getpwuid(::getuid()); entry && entry->pw_name && *entry->pw_name) {
        return std::string(entry->pw_name);
    }
    return std::nullopt;
}

const std::vector<OptionSpec>& global_options() {
    static const std::vector<OptionSpec> specs = [] {
        return std::vector<OptionSpec>{
            {"config", 'c', "DIRECTORY", "The directory containing configuration",
             default_config_directory().string()},
            {"version", 'V', "", "Display version numbers.", std::nullopt},
            {"debug", 'd', "", "Print full stack-traces", std::nullopt},
            {"log-fd", 0, "FD",
             "Write structured log messages to this file descriptor (1 and 2 are this command's output and "
             "error streams); may be given more than once",
             std::nullopt},
            {"log-task-fields", 0, "JSON",
             "A JSON object of fields for one task that wraps every structured log message; given more than "
             "once, the objects are merged",
             std::nullopt},
            help_option,
        };
    }();
    return specs;
}

// Surrounding whitespace and a single leading "+" are accepted, so " +42 " gives 42, while "++5",
// "-5" and "4.2" fail the digit test. The limit of 18 digits keeps std::stoll from overflowing:
// the largest value let through is 999999999999999999, below the 64-bit maximum of about 9.2e18.
// Leading zeros count towards the limit. "0" passes the digit test and is refused by the range
// check after it.
long long positive_integer(const std::string& text, const std::string& message) {
    std::string digits = strip(text);
    if (!digits.empty() && digits[0] == '+') {
        digits.erase(0, 1);
    }
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
        throw UsageError(message);
    }
    long long value = std::stoll(digits);
    if (value <= 0) {
        throw UsageError(message);
    }
    return value;
}

std::string default_author(const ParsedOptions& raw) {
    if (auto author = raw.get("author")) {
        return *author;
    }
    if (auto name = login_name()) {
        return *name;
    }
    throw UsageError("--author not provided and could not determine a username");
}

std::string required_name(const ParsedOptions& raw) {
    auto name = raw.get("name");
    if (!name) {
        throw UsageError("Must specify the --name option");
    }
    return *name;
}

void check_local_directory(const std::string& dir) {
    std::error_code ec;
    // Passing an error code keeps filesystem errors from being thrown, so a failed lookup also
    // ends in one of the two usage errors. Symbolic links are followed: a link to a directory is
    // accepted.
    auto status = fs::status(dir, ec);
    if (!fs::exists(status)) {
        throw UsageError(fmt::format("'{}' doesn't exist", dir));
    }
    if (!fs::is_directory(status)) {
        throw UsageError(fmt::format("'{}' isn't a directory", dir));
    }
}

CedarFolderCommand::CedarFolderCommand(std::ostream& out, std::ostream& err)
    : out_(out), err_(err), config_path_(default_config_directory()) {}

// Defined here because the header only forward-declares the configuration type, and the unique_ptr
// holding it needs the complete type to delete it.
CedarFolderCommand::~CedarFolderCommand() = default;

// The position of an option decides whose it is: in "--debug add --help", --debug is global and
// --help belongs to add. The handlers throw ExitRequest for help and version, which skips the rest
// of the parse.
void CedarFolderCommand::parse(const std::vector<std::string>& arguments) {
    auto top = parse_arguments(
        arguments, global_options(), StopAt::first_positional,
        [this](const OptionSpec& desc, const std::string& value) {
            if (desc.long_name == "version") {
                out_ << "Cedar Folder version " CEDAR_VERSION "\n";
                throw ExitRequest(0);
            }
            if (desc.long_name == "help") {
                out_ << usage_text();
                throw ExitRequest(0);
            }
            if (desc.long_name == "config") {
                config_path_ = value;
            } else if (desc.long_name == "debug") {
                debug_ = true;
            } else if (desc.long_name == "log-fd") {
                // At most nine digits, so the largest accepted number, 999999999, fits an int and
                // std::stoi cannot overflow. A sign or whitespace is refused.
                bool decimal =
                    !value.empty() && value.size() < 10 &&
                    std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
                if (!decimal) {
                    throw UsageError(fmt::format("--log-fd: '{}' is not a file descriptor number", value));
                }
                log_fds_.push_back(std::stoi(value));
            } else if (desc.long_name == "log-task-fields") {
                nlohmann::ordered_json fields;
                try {
                    fields = nlohmann::ordered_json::parse(value);
                } catch (const nlohmann::json::exception& e) {
                    throw UsageError(fmt::format("--log-task-fields: {}", e.what()));
                }
                if (!fields.is_object()) {
                    throw UsageError("--log-task-fields: not a JSON object");
                }
                // The object is created at the first use of the option, so an unset value still
                // means that no fields were given.
                if (!log_task_fields_) {
                    log_task_fields_ = nlohmann::ordered_json::object();
                }
                // Merges top-level members only, and the later value wins: {"a":1} followed by
                // {"a":2,"b":3} gives {"a":2,"b":3}. A nested object is replaced whole.
                for (auto& [name, member] : fields.items()) {
                    (*log_task_fields_)[name] = member;
                }
            }
        });
    if (top.rest.empty()) {
        throw UsageError("must specify a subcommand");
    }
    const std::string& name = top.rest.front();
    for (const auto& desc : subcommands()) {
        if (desc.name == name) {
            subcommand_ = &desc;
        }
    }
    if (!subcommand_) {
        throw UsageError(fmt::format("Unknown command: {}", name));
    }
    std::vector<std::string> sub_arguments(top.rest.begin() + 1, top.rest.end());
    // Options and positionals may be mixed freely here. --help is answered while parsing, before
    // the subcommand's checks, so it works without the options the subcommand requires.
    auto sub = parse_arguments(sub_arguments, with_help(subcommand_->options), StopAt::never,
                               [this](const OptionSpec& desc, const std::string&) {
                                   if (desc.long_name == "help") {
                                       out_ << subcommand_usage_text(*subcommand_);
                                       throw ExitRequest(0);
                                   }
                               });
    // The back pointer, streams and parsed options must all be in place before the two virtual
    // calls at the end, because overrides may read them. post_options comes last so that it can
    // also check what parse_args stored.
    subcommand_options_ = subcommand_->make_options();
    subcommand_options_->parent_ = this;
    subcommand_options_->out_ = &out_;
    subcommand_options_->err_ = &err_;
    subcommand_options_->raw_ = std::move(sub.options);
    subcommand_options_->parse_args(sub.positional);
    subcommand_options_->post_options();
}

std::string CedarFolderCommand::usage_text() const {
    std::string text = fmt::format("{}\n\n{}\n\n", top_synopsis, wrap_text(top_description, 79));
    text += format_options(global_options());
    text += "\nSubcommands:\n";
    for (const auto& desc : subcommands()) {
        // Names are padded to 12 columns to line up the help texts; a longer name is not cut but
        // pushes its own text to the right.
        text += fmt::format("  {:<12}  {}\n", desc.name, desc.help);
    }
    text += "\nPlease run e.g. 'cedar-folder add --help' for more details on each subcommand.\n";
    return text;
}

std::string CedarFolderCommand::subcommand_usage_text(const SubcommandSpec& desc) {
    std::string synopsis = desc.synopsis;
    std::string extra;
    // A blank line in the synopsis splits it: "A B\n\nMore" puts "A B" on the usage line and
    // prints "More" as a wrapped paragraph ahead of the description. Without one, the whole
    // synopsis stays on the usage line.
    if (auto cut = synopsis.find("\n\n"); cut != std::string::npos) {
        extra = synopsis.substr(cut + 2);
        synopsis = synopsis.substr(0, cut);
    }
    std::string text = fmt::format("Usage: cedar-folder [global-options] {} [options]", desc.name);
    if (!synopsis.empty()) {
        text += " " + synopsis;
    }
    text += "\n";
    for (const auto& paragraph : {extra, desc.description}) {
        if (!paragraph.empty()) {
            // Appended piece by piece: g++ 12 at -O3 misreads `"\n" + std::string&&` as a
            // memcpy of impossible size (-Wstringop-overflow).
            text += "\n";
            text += wrap_text(paragraph, 79);
            text += "\n";
        }
    }
    text += "\n";
    text += format_options(with_help(desc.options));
    if (desc.feature) {
        // Help must answer before there is a configuration: without one (or with one that
        // cannot be read) the feature is not on, and the trailer says how to turn it on.
        bool enabled = false;
        try {
            enabled = config().feature_enabled(*desc.feature);
        } catch (const std::exception&) {
            // Running the subcommand reports the configuration's problem; help does not.
        }
        // The trailer offers the opposite of the current state: an enabled feature gets "Turn it
        // off" with --disable, otherwise "Turn it on" with --enable. It names the directory in
        // use, so the command can be copied as shown.
        text += fmt::format(
            "\nThis is an experimental feature. Turn it {} with:\n    cedar-folder --config {} set-config "
            "--{} {}\n",
            enabled ? "off" : "on", config_path_.string(), enabled ? "disable" : "enable", *desc.feature);
    }
    return text;
}

// Only a successful load is kept; after a failure the next call tries again. The returned
// reference stays valid as long as this object.
config::GlobalConfigDatabase& CedarFolderCommand::config() {
    if (!config_) {
        try {
            config_ = config::load_global_configuration(config_path_);
        } catch (const std::exception& e) {
            throw UsageError(fmt::format("Unable to load configuration: {}", e.what()));
        }
    }
    return *config_;
}

const std::string& CedarFolderCommand::api_client_endpoint() {
    if (!api_client_endpoint_) {
        // The daemon keeps the file and the database in step; the file is the fast path and
        // also works while the database is busy.
        auto text = read_text_file(config_path_ / "api_client_endpoint");
        // The file can hold the words "not running" in place of an endpoint. That text, like a
        // file that cannot be read, sends the lookup to the configuration, and if nothing is
        // recorded there the call throws and caches nothing.
        if (text && strip(*text) != "not running") {
            api_client_endpoint_ = strip(*text);
        } else {
            auto endpoint = config().api_client_endpoint();
            if (!endpoint) {
                throw std::runtime_error("Service not running.");
            }
            api_client_endpoint_ = *endpoint;
        }
    }
    return *api_client_endpoint_;
}

const std::string& CedarFolderCommand::api_token() {
    if (!api_token_) {
        auto text = read_text_file(config_path_ / "api_token");
        std::string token = text ? *text : config().api_token();
        // Decoding serves only to check the length; the token is kept and returned in its encoded
        // form. It is cached after the check, so a rejected token is never handed out by a later
        // call.
        if (config::urlsafe_b64decode(token).size() != 32) {
            throw std::runtime_error("Incorrect token data");
        }
        api_token_ = token;
    }
    return *api_token_;
}

}  // namespace cedar::cli
