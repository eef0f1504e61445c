// `cedar-folder completion bash|folders`: shell completion made from the parser's own tables
// (the global options, the subcommands and their options), so that it cannot drift from them.
//
// `bash` prints the script (the build installs its output); `folders` prints the folder names
// of the running daemon, one per line, for the script to offer; it prints nothing when no
// daemon answers, since a completion must never print errors into the command line.
//
// What a value completes to comes from the tables too: directories for a DIRECTORY argument,
// and for positional arguments whose synopsis names a directory; the choices of a synopsis
// written "a|b"; the experimental features for a FEATURE; folder names for --folder, and for --name except where the subcommand makes
// a new folder (add, join: their synopsis takes a LOCAL_DIR).
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <ostream>
#include <regex>
#include <set>

#include "cli/api_client.h"
#include "cli/command.h"
#include "cli/errors.h"
#include "cli/subcommands.h"
#include "config/global_config.h"

namespace cedar::cli {

namespace {

struct CompletionOptions : SubcommandOptions {
    std::string what;

    void parse_args(const std::vector<std::string>& positional) override {
        if (positional.size() != 1 || (positional[0] != "bash" && positional[0] != "folders")) {
            throw UsageError("Must specify one of: bash, folders");
        }
        what = positional[0];
    }
};

enum class Value { none, text, directory, folder, feature };

bool makes_a_folder(const SubcommandSpec& desc) { return desc.synopsis.find("LOCAL_DIR") != std::string::npos; }

Value value_of(const SubcommandSpec* desc, const OptionSpec& option) {
    if (!option.takes_argument()) {
        return Value::none;
    }
    if (option.metavar == "DIRECTORY") {
        return Value::directory;
    }
    if (option.metavar == "FEATURE") {
        return Value::feature;
    }
    if (desc && (option.long_name == "folder" || (option.long_name == "name" && !makes_a_folder(*desc)))) {
        return Value::folder;
    }
    return Value::text;
}

std::string spellings(const OptionSpec& option) {
    std::string text = "--" + option.long_name;
    if (option.short_name) {
        text += fmt::format("|-{}", option.short_name);
    }
    return text;
}

std::string words(const std::vector<OptionSpec>& options) {
    std::string text;
    for (const auto& option : options) {
        text += (text.empty() ? "--" : " --") + option.long_name;
    }
    return text;
}

// The `case "$prev"` arms for the options that take a value.
std::string value_cases(const SubcommandSpec* desc, const std::vector<OptionSpec>& options,
                        const std::string& indent) {
    std::string text;
    for (const auto& option : options) {
        switch (value_of(desc, option)) {
        case Value::none:
            break;
        case Value::text:
            text += fmt::format("{}{}) return ;;\n", indent, spellings(option));
            break;
        case Value::directory:
            text += fmt::format("{}{}) _cedar_folder_reply_directories; return ;;\n", indent, spellings(option));
            break;
        case Value::folder:
            text += fmt::format("{}{}) _cedar_folder_reply_folders; return ;;\n", indent, spellings(option));
            break;
        case Value::feature: {
            std::string features;
            for (const auto& feature : config::experimental_features()) {
                features += (features.empty() ? "" : " ") + std::string(feature.name);
            }
            text += fmt::format("{}{}) _cedar_folder_reply_words \"{}\"; return ;;\n", indent, spellings(option),
                                features);
            break;
        }
        }
    }
    return text;
}

// What a positional argument completes to: the synopsis's "a|b" choices, or directories.
std::string positional_reply(const SubcommandSpec& desc) {
    static const std::regex choices("([a-z-]+(\\|[a-z-]+)+)");
    std::smatch found;
    if (std::regex_search(desc.synopsis, found, choices)) {
        std::string list = found.str(1);
        std::replace(list.begin(), list.end(), '|', ' ');
        return fmt::format("_cedar_folder_reply_words \"{}\"", list);
    }
    if (desc.synopsis.find("DIR") != std::string::npos) {
        return "_cedar_folder_reply_directories";
    }
    return "";
}

std::string bash_script() {
    const std::vector<OptionSpec>& globals = global_options();
    std::string names;
    for (const auto& desc : subcommands()) {
        names += (names.empty() ? "" : " ") + desc.name;
    }
    std::string global_skip;
    for (const auto& option : globals) {
        if (option.takes_argument() && option.long_name != "config") {
            global_skip += (global_skip.empty() ? "" : "|") + spellings(option);
        }
    }
    std::string text = fmt::format(R"bash(# bash completion for cedar-folder, made by `cedar-folder completion bash`.

_cedar_folder_reply_words() {{
    COMPREPLY=($(compgen -W "$1" -- "$cur"))
}}

_cedar_folder_reply_directories() {{
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -d -- "$cur"))
}}

# The running daemon's folders, quoted for the command line; none when it does not answer.
_cedar_folder_reply_folders() {{
    local IFS=$'\n' name names=()
    for name in $("${{COMP_WORDS[0]}}" "${{config[@]}}" completion folders 2>/dev/null); do
        [[ $name == "$cur"* ]] && names+=("$(printf '%q' "$name")")
    done
    COMPREPLY=("${{names[@]}}")
}}

_cedar_folder() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}" prev="${{COMP_WORDS[COMP_CWORD-1]}}"
    local i sub="" config=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        case "${{COMP_WORDS[i]}}" in
            --config|-c) config=(--config "${{COMP_WORDS[i+1]}}"); ((i++)) ;;
            --config=*) config=("${{COMP_WORDS[i]}}") ;;
            {}) ((i++)) ;;
            -*) ;;
            *) sub="${{COMP_WORDS[i]}}"; break ;;
        esac
    done
    if [[ -z $sub ]]; then
        case "$prev" in
{}        esac
        if [[ $cur == -* ]]; then
            _cedar_folder_reply_words "{}"
        else
            _cedar_folder_reply_words "{}"
        fi
        return
    fi
    case "$sub" in
)bash",
                                   global_skip, value_cases(nullptr, globals, "            "), words(globals),
                                   names);
    for (const auto& desc : subcommands()) {
        std::vector<OptionSpec> options = desc.options;
        options.push_back({"help", 0, "", "", std::nullopt});
        text += fmt::format("        {})\n            case \"$prev\" in\n{}            esac\n", desc.name,
                            value_cases(&desc, options, "                "));
        std::string positional = positional_reply(desc);
        text += fmt::format("            if [[ $cur == -* ]]; then\n                _cedar_folder_reply_words \"{}\"\n",
                            words(options));
        if (!positional.empty()) {
            text += fmt::format("            else\n                {}\n", positional);
        }
        text += "            fi\n            ;;\n";
    }
    text += "    esac\n}\n\ncomplete -F _cedar_folder cedar-folder\n";
    return text;
}

// The daemon gets this long to list its folders: a completion must not hang the shell.
constexpr std::chrono::seconds folders_limit{2};

asio::awaitable<void> print_folders(CompletionOptions& options) {
    using namespace asio::experimental::awaitable_operators;
    try {
        auto& command = options.parent();
        auto http = create_http_client(co_await asio::this_coro::executor, command.api_client_endpoint());
        asio::steady_timer timer(co_await asio::this_coro::executor, folders_limit);
        auto answer = co_await (authorized_request(*http, command.api_token(), "GET", "/v1/cedar-folder") ||
                                timer.async_wait(asio::use_awaitable));
        if (answer.index() != 0 || std::get<0>(answer).status != 200) {
            co_return;
        }
        auto folders = nlohmann::json::parse(std::get<0>(answer).body);
        for (const auto& [name, folder] : folders.items()) {
            options.out() << name << "\n";
        }
    } catch (const std::exception&) {
        // No configuration, no daemon, or an answer that is not a folder list: nothing to offer.
    }
}

asio::awaitable<void> run_completion(CompletionOptions& options) {
    if (options.what == "bash") {
        options.out() << bash_script();
    } else {
        co_await print_folders(options);
    }
}

}  // namespace

SubcommandSpec completion_subcommand() {
    return {
        "completion",
        "Print shell completion for cedar-folder.",
        "bash|folders",
        "bash: print the bash completion script (installed with the package; or load it with `source <(cedar-folder "
        "completion bash)`). folders: print the running daemon's folder names, one per line (what the script "
        "offers), or nothing when no daemon answers.",
        {},
        std::nullopt,
        makes<CompletionOptions>(),
        runs(&run_completion),
    };
}

}  // namespace cedar::cli
