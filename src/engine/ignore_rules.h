// Which paths of a folder are not synchronised: the engine's own names, a short list of editor
// temporaries, and the patterns of the folder's ".cedarignore" (engine/ignore_pattern.h).
//
// A path is decided in this order:
//   1. ".cedarignore" at the folder's top is never ignored: it is synchronised, so that every
//      device shares it.
//   2. The engine's own names are always ignored: the filesystem writer's staging and
//      set-aside files ("….snaptmp", engine/folder_writer.h) and conflict files (a name
//      holding ".conflict-"), the latter only while untracked (a resolution that keeps a
//      conflict file makes it an ordinary, tracked file).
//   3. Otherwise the last pattern that matches decides, the built-in editor temporaries
//      (`builtin_patterns`) coming before the file's lines, so a "!" line can re-include one.
// A path below an ignored directory is ignored, whatever comes after: the walk never enters
// such a directory, so nothing can re-include what is inside.
//
// An `IgnoreRules` is built once per version of the ignore file and then only read; deciding
// an entry of a walk costs a few comparisons for the usual patterns. Any thread.
#pragma once

#include "engine/ignore_pattern.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cedar::engine {

// The name of the ignore file, at the folder's top.
inline constexpr std::string_view ignore_file_name = ".cedarignore";

// One rule in force, as `cedar-folder ignored` shows it.
struct IgnoreRule {
    enum class Source { engine, builtin, file };
    Source source = Source::builtin;
    // The pattern as written ("*.swp", "!/.cedarignore", "build/").
    std::string pattern;
    // For the file's lines: the line number (from 1); 0 otherwise.
    std::size_t line = 0;
    // For the engine's and built-in rules: what they are for.
    std::string note;
};

// The built-in patterns, each with what writes such files.
struct BuiltinPattern {
    std::string_view pattern;
    std::string_view note;
};
const std::vector<BuiltinPattern>& builtin_patterns();

// Whether the path is already tracked (recorded in the folder database, or published by a
// peer): a tracked conflict-named file is an ordinary file.
enum class Tracked { no, yes };

struct IgnoreDecision {
    bool ignored = false;
    // The rule that decided, or null when none matched (not ignored).
    const IgnoreRule* rule = nullptr;
    // When the path is ignored because a directory above it is: that directory's relpath.
    std::optional<std::string> below;
};

// Where a rule comes from, for people: "line 3 of .cedarignore", "built-in", "the engine's".
std::string rule_origin(const IgnoreRule& rule);
// Why a path is ignored or not, as a sentence's end: "it matches 'build/' (line 3 of
// .cedarignore)", "it is below 'build', which matches 'build/' (line 3 of .cedarignore)",
// "no pattern matches it".
std::string explain(const IgnoreDecision& decision);

class IgnoreRules {
public:
    // The engine's rules and the built-in patterns only (no ignore file, or an unreadable one).
    IgnoreRules();
    // With the lines of an ignore file's text; its unusable lines are in `errors()`.
    explicit IgnoreRules(std::string_view file_text);

    // The entry `name` of the directory `directory` ("" at the top), whose ancestors are known
    // not to be ignored (a walk entered them). `scratch` is reused between calls.
    IgnoreDecision decide_entry(std::string_view directory, std::string_view name, bool is_dir, Tracked tracked,
                                std::string& scratch) const;
    // A whole relpath, its ancestor directories included.
    IgnoreDecision decide(std::string_view relpath, bool is_dir, Tracked tracked) const;

    // Every rule in the order it is applied: the engine's, the built-in, the file's.
    const std::vector<IgnoreRule>& rules() const { return rules_; }
    const std::vector<IgnoreLineError>& errors() const { return errors_; }

private:
    // rules_[i] for i >= first_pattern_ is patterns_[i - first_pattern_].
    std::vector<IgnoreRule> rules_;
    std::vector<IgnorePattern> patterns_;
    std::size_t first_pattern_ = 0;
    std::vector<IgnoreLineError> errors_;
};

}  // namespace cedar::engine
