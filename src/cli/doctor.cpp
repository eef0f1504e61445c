// `cedar-folder doctor`: runs every check of doctor_checks.h and prints each finding with what
// to do about it; the exit status is 1 when any finding is a problem.
//
//   ok       configuration  /home/me/.config/cedar-folder, owner-only
//   PROBLEM  daemon         not running
//                           Start it: ...
#include <fmt/format.h>

#include <ostream>

#include "cli/command.h"
#include "cli/doctor_checks.h"
#include "cli/errors.h"
#include "cli/option_parser.h"
#include "cli/subcommands.h"

namespace cedar::cli {

namespace {

struct DoctorOptions : SubcommandOptions {};

constexpr std::size_t area_width = 14;

// The longest labels have 7 letters and so fit the 8 columns that print gives them; the last
// return is reached only by a value that is none of the enumerators.
std::string_view label(Finding::Severity severity) {
    switch (severity) {
    case Finding::Severity::ok:
        return "ok";
    case Finding::Severity::warning:
        return "warning";
    case Finding::Severity::problem:
        return "PROBLEM";
    }
    return "?";
}

void print(std::ostream& out, const Finding& finding) {
    // For an area of up to 14 characters, such as "daemon", the head is 8 + 1 + 14 + 1 = 24 wide.
    // A longer one, such as folder "photographs" with 20, is not cut but widens its own head to
    // 30.
    std::string head = fmt::format("{:<8} {:<{}} ", label(finding.severity), finding.area, area_width);
    auto text = wrap_text(finding.text, 100, head.size());
    // The head takes the place of the first line's indent, so that many characters are dropped;
    // the min keeps substr from throwing when the text is shorter.
    out << head << text.substr(std::min(head.size(), text.size())) << "\n";
    if (!finding.advice.empty()) {
        out << wrap_text(finding.advice, 100, head.size()) << "\n";
    }
}

asio::awaitable<void> run_doctor(DoctorOptions& options) {
    auto& command = options.parent();
    std::vector<Finding> findings;
    // Prints a check's findings as soon as it returns, since the next check may wait seconds for
    // an answer, and keeps them for the counts below.
    auto add = [&](std::vector<Finding> more) {
        for (auto& finding : more) {
            print(options.out(), finding);
            findings.push_back(std::move(finding));
        }
        options.out() << std::flush;
    };
    auto configuration = check_configuration(command);
    add(std::move(configuration.findings));
    // Without a configuration that loads, the daemon, node and folder checks have nothing to work
    // on; the clock is checked either way.
    if (configuration.config) {
        add(co_await check_daemon(command));
        add(co_await check_node(*configuration.config));
        add(check_folders(*configuration.config));
    }
    add(check_clock());

    auto count = [&](Finding::Severity severity) {
        return std::count_if(findings.begin(), findings.end(),
                             [&](const Finding& f) { return f.severity == severity; });
    };
    auto problems = count(Finding::Severity::problem);
    auto warnings = count(Finding::Severity::warning);
    options.out() << "\n"
                  << fmt::format("{} problem{}, {} warning{}.\n", problems, problems == 1 ? "" : "s", warnings,
                                 warnings == 1 ? "" : "s");
    // Thrown only after the summary is written. Warnings alone do not change the exit status.
    if (problems > 0) {
        throw ExitRequest(1);
    }
}

}  // namespace

SubcommandSpec doctor_subcommand() {
    return {
        "doctor",
        "Check the set-up and say what to fix.",
        "",
        "Check the configuration directory, the daemon, the grove node, every folder's directory and the "
        "clock, and print what was found with what to do about it. The exit status is 1 when something is "
        "wrong.",
        {},
        std::nullopt,
        makes<DoctorOptions>(),
        runs(&run_doctor),
    };
}

}  // namespace cedar::cli
