/*
 * Turns an argument list into values stored under long option names, and lays out the matching
 * usage text from the same specs. The parser seeds the defaults first, then walks the arguments
 * once; each option passes through one local function that stores it and then calls the caller's
 * handler. Errors leave as UsageError, which drops the partial result but does not undo what the
 * handler has already done. The listing code builds on the text wrapper with fixed column
 * positions.
 */
#include "cli/option_parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

namespace cedar::cli {

namespace {

// Help text fills columns 28 to 79, so a wrapped help line holds at most 51 characters unless a
// single word is longer.
constexpr std::size_t listing_width = 79;
constexpr std::size_t help_column = 28;

// Only the exact name matches, without abbreviations, and the first matching spec wins. The result
// points into `specs`, so it is valid only while that vector is unchanged.
const OptionSpec* find_long(const std::vector<OptionSpec>& specs, std::string_view name) {
    for (const auto& desc : specs) {
        if (desc.long_name == name) {
            return &desc;
        }
    }
    return nullptr;
}

// A short name of 0 means none, so such specs are skipped and a NUL character in an argument
// cannot match them.
const OptionSpec* find_short(const std::vector<OptionSpec>& specs, char name) {
    for (const auto& desc : specs) {
        if (desc.short_name != 0 && desc.short_name == name) {
            return &desc;
        }
    }
    return nullptr;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::istringstream in{std::string(text)};
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

}  // namespace

// A flag is stored as an empty string, so a flag that was given yields "" here, not nullopt.
std::optional<std::string> ParsedOptions::get(const std::string& name) const {
    if (auto it = values_.find(name); it != values_.end() && !it->second.empty()) {
        return it->second.back();
    }
    if (auto it = defaults_.find(name); it != defaults_.end()) {
        return it->second;
    }
    return std::nullopt;
}

// Defaults are left out: an option that was not given yields an empty list even when it has one.
std::vector<std::string> ParsedOptions::all(const std::string& name) const {
    if (auto it = values_.find(name); it != values_.end()) {
        return it->second;
    }
    return {};
}

// Defaults stay in their own map so that has() reports only what was really given.
void ParsedOptions::set_defaults(const std::vector<OptionSpec>& specs) {
    for (const auto& desc : specs) {
        if (desc.default_value) {
            defaults_[desc.long_name] = *desc.default_value;
        }
    }
}

ParseResult parse_arguments(const std::vector<std::string>& arguments, const std::vector<OptionSpec>& specs,
                            StopAt stop, const OptionHandler& on_option) {
    ParseResult result;
    result.options.set_defaults(specs);
    // Storing under the long name makes both spellings of an option count as the same one. The
    // handler runs after the value is stored and gets "" for a flag.
    auto record = [&](const OptionSpec& desc, std::string value) {
        if (desc.takes_argument()) {
            result.options.add(desc.long_name, value);
        } else {
            result.options.set_flag(desc.long_name);
        }
        if (on_option) {
            on_option(desc, value);
        }
    };

    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" and an empty argument count as positional, and so does everything after "--".
        bool is_option = !options_ended && argument.size() > 1 && argument[0] == '-';
        if (!is_option) {
            if (stop == StopAt::first_positional) {
                // The stopping argument itself is included and later options stay unparsed: with a
                // flag -d, "-d run -x" leaves "run -x" in `rest`.
                result.rest.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
                return result;
            }
            result.positional.push_back(argument);
            continue;
        }
        // Must come before the long option branch, which would look up an empty name. A second
        // "--" is positional, because `options_ended` is already set.
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        if (argument.starts_with("--")) {
            std::string_view body = std::string_view(argument).substr(2);
            // Only the first "=" separates, so "--name=a=b" gives the value "a=b". Without one,
            // npos makes the next substr take the whole body.
            auto equals = body.find('=');
            std::string name(body.substr(0, equals));
            const OptionSpec* desc = find_long(specs, name);
            if (!desc) {
                throw UsageError(fmt::format("option --{} not recognized", name));
            }
            if (!desc->takes_argument()) {
                if (equals != std::string_view::npos) {
                    throw UsageError(fmt::format("option --{} must not have an argument", name));
                }
                record(*desc, "");
                continue;
            }
            if (equals != std::string_view::npos) {
                // "--name=" is accepted and records an empty value.
                record(*desc, std::string(body.substr(equals + 1)));
            } else if (i + 1 < arguments.size()) {
                // The next argument is taken whatever it looks like, even with a leading dash;
                // advancing `i` keeps it from being parsed again.
                record(*desc, arguments[++i]);
            } else {
                throw UsageError(fmt::format("option --{} requires argument", name));
            }
            continue;
        }
        // Flags in a cluster are recorded one by one until an option takes an argument. If d is a
        // flag and n takes one, "-dnfoo" records d, then n with "foo".
        for (std::size_t j = 1; j < argument.size(); ++j) {
            const OptionSpec* desc = find_short(specs, argument[j]);
            if (!desc) {
                throw UsageError(fmt::format("option -{} not recognized", argument[j]));
            }
            if (!desc->takes_argument()) {
                record(*desc, "");
                continue;
            }
            if (j + 1 < argument.size()) {
                record(*desc, argument.substr(j + 1));
            } else if (i + 1 < arguments.size()) {
                record(*desc, arguments[++i]);
            } else {
                throw UsageError(fmt::format("option -{} requires argument", argument[j]));
            }
            // The remaining characters were used as the value, or there were none, so the cluster
            // ends here.
            break;
        }
    }
    return result;
}

std::string wrap_text(std::string_view text, std::size_t width, std::size_t indent) {
    std::string out;
    std::size_t start = 0;
    bool first_paragraph = true;
    // The bound includes text.size() so that a final line break still yields an empty last
    // paragraph: "a\n" comes back as "a\n".
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        std::string_view paragraph =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!first_paragraph) {
            out += '\n';
        }
        first_paragraph = false;
        std::string line;
        for (const auto& word : split_words(paragraph)) {
            // The 1 is the joining space. With width 10 and indent 2, "abcd" and "efg" give
            // 2+4+1+3 = 10 and share a line. A word that is too long is never split and gets its
            // own line.
            if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
                out += std::string(indent, ' ') + line + '\n';
                line.clear();
            }
            line += line.empty() ? word : " " + word;
        }
        if (!line.empty()) {
            out += std::string(indent, ' ') + line;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

std::string format_options(const std::vector<OptionSpec>& specs) {
    std::string out = "Options:\n";
    for (const auto& desc : specs) {
        // Without a short name, six spaces stand in for "  -d, " so that the long names line up.
        std::string head = desc.short_name ? fmt::format("  -{}, --{}", desc.short_name, desc.long_name)
                                           : fmt::format("      --{}", desc.long_name);
        if (desc.takes_argument()) {
            head += " " + desc.metavar;
        }
        std::string help = desc.help;
        if (desc.default_value) {
            help += fmt::format(" (default: {})", *desc.default_value);
        }
        auto wrapped = wrap_text(help, listing_width, help_column);
        if (wrapped.empty()) {
            // The help column minus the head must leave at least two spaces, so a head of 26
            // characters still shares its line and one of 27 does not. The wrapped text starts
            // with 28 spaces, and cutting head.size() of them puts the help at column 28.
            out += head + '\n';
        } else if (head.size() + 2 <= help_column) {
            out += head + wrapped.substr(head.size()) + '\n';
        } else {
            out += head + '\n' + wrapped + '\n';
        }
    }
    return out;
}

}  // namespace cedar::cli
