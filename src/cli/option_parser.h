// A small argument parser for the command line: long and short options with or without an
// argument, repeated options, positional arguments, and the usage listings.
//
// Accepted spellings: "--name value", "--name=value", "-n value", "-nvalue", clustered short
// flags ("-dV"), and "--" to end the options. Options may stand between positional arguments,
// except at the top level, where the first positional argument (the subcommand) ends the
// global options.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/errors.h"

namespace cedar::cli {

struct OptionSpec {
    std::string long_name;  // without the leading "--"
    char short_name = 0;    // 0: none
    std::string metavar;    // empty: a flag without argument
    std::string help;
    std::optional<std::string> default_value;

    bool takes_argument() const { return !metavar.empty(); }
};

// What one parse found, by long name, in the order given.
class ParsedOptions {
public:
    void add(const std::string& name, std::string value) { values_[name].push_back(std::move(value)); }
    void set_flag(const std::string& name) { values_[name].push_back(""); }

    bool has(const std::string& name) const { return values_.count(name) != 0; }
    // The last value given, else the option's default, else nothing.
    std::optional<std::string> get(const std::string& name) const;
    std::vector<std::string> all(const std::string& name) const;
    void set_defaults(const std::vector<OptionSpec>& specs);

private:
    std::map<std::string, std::vector<std::string>> values_;
    std::map<std::string, std::string> defaults_;
};

struct ParseResult {
    ParsedOptions options;
    std::vector<std::string> positional;
    // At the top level: the first positional argument and everything after it.
    std::vector<std::string> rest;
};

enum class StopAt { never, first_positional };

// Called for each option as it is met, in order (so that "--version" acts at once). The
// parser itself throws UsageError for unknown options and missing or unexpected arguments.
using OptionHandler = std::function<void(const OptionSpec&, const std::string& value)>;

ParseResult parse_arguments(const std::vector<std::string>& arguments, const std::vector<OptionSpec>& specs,
                            StopAt stop, const OptionHandler& on_option = {});

// The "Options:" block of a usage text, one option per entry, help texts wrapped.
std::string format_options(const std::vector<OptionSpec>& specs);

// `text` wrapped at `width` columns, every line starting with `indent` spaces; line breaks in
// `text` are kept as paragraph breaks.
std::string wrap_text(std::string_view text, std::size_t width, std::size_t indent = 0);

}  // namespace cedar::cli
