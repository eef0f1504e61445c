// libFuzzer target for the ignore file's parser and matcher. A folder's ".cedarignore" comes
// from any device of the folder, and relpaths from the walk or from other participants, so
// neither may crash the matcher or make it slow. The input is an ignore file, then a NUL, then
// relpaths one per line (those with an empty component, which no relpath has, are skipped).
// For every pattern P of the file (from a line L) and every relpath:
//
//   the walk's form (directory and name apart) and the whole relpath's form agree;
//   "!" + L is P negated, matching exactly what P matches (when L begins with neither "!" nor
//   "#", which would change its meaning);
//   "/" + L matches a top-level name exactly when P does (when L begins with no "/");
//   every error names a line of the file and shows valid UTF-8.
//
// Matching time is bounded by construction (one pass over the text); libFuzzer's timeout
// catches a regression to backtracking.
//
// Build and run with fuzz/run.sh ignore (see there for longer runs).
#include "engine/ignore_pattern.h"
#include "text/utf8.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using cedar::engine::IgnorePattern;
using cedar::engine::IgnoreSyntaxError;
using cedar::engine::parse_ignore_file;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "ignore fuzz: %s\n", what);
        std::abort();
    }
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::optional<IgnorePattern> parsed(const std::string& line) {
    try {
        return IgnorePattern::parse(line);
    } catch (const IgnoreSyntaxError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const auto file = input.substr(0, split);
    const auto paths = split == std::string_view::npos ? std::vector<std::string_view>{}
                                                       : lines_of(input.substr(split + 1));
    const auto lines = lines_of(file);
    const auto result = parse_ignore_file(file);
    for (const auto& error : result.errors) {
        check(error.line >= 1 && error.line <= lines.size(), "an error names a line the file does not have");
        check(cedar::text::is_valid_utf8(error.text) && cedar::text::is_valid_utf8(error.reason),
              "an error shows text that is not UTF-8");
    }
    std::string scratch;
    for (const auto& [number, pattern] : result.patterns) {
        check(number >= 1 && number <= lines.size(), "a pattern names a line the file does not have");
        const std::string line(lines[number - 1]);
        std::optional<IgnorePattern> negated;
        if (line.front() != '!' && line.front() != '#') negated = parsed("!" + line);
        std::optional<IgnorePattern> rooted;
        if (line.front() != '/' && !pattern.negated()) rooted = parsed("/" + line);
        for (const auto path : paths) {
            // Relpaths have no empty component (the walk and the peers' checks see to it).
            if (path.empty() || path.front() == '/' || path.back() == '/' ||
                path.find("//") != std::string_view::npos) {
                continue;
            }
            for (const bool is_dir : {false, true}) {
                const bool whole = pattern.matches(path, is_dir);
                const auto slash = path.rfind('/');
                const auto directory = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
                const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
                check(pattern.matches(directory, name, is_dir, scratch) == whole,
                      "the walk's form and the whole relpath's disagree");
                if (negated) {
                    check(negated->negated() && negated->matches(path, is_dir) == whole,
                          "a negated pattern matches other paths");
                }
                if (rooted && slash == std::string_view::npos) {
                    check(rooted->matches(path, is_dir) == whole, "a leading '/' changed a top-level match");
                }
            }
        }
    }
    return 0;
}
