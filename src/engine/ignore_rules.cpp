/*
 * Builds the ordered rule list of a folder and decides, for one entry or a whole relpath, whether
 * it is ignored and by which rule. The constructor fills `rules_`, kept for display and
 * explanation, and `patterns_`, which does the matching, in step with each other. `decide` walks a
 * relpath from the top and asks `decide_entry` about each component; `explain` turns the resulting
 * decision into text. A decision points into `rules_`, so it must not outlive the `IgnoreRules` it
 * came from.
 */
#include "engine/ignore_rules.h"

#include "engine/folder_writer.h"

#include <fmt/format.h>

namespace cedar::engine {

namespace {

// The engine's rules, first in `rules_`, in this order.
enum EngineRule : std::size_t { ignore_file = 0, staging = 1, conflict = 2, engine_rule_count = 3 };

}  // namespace

const std::vector<BuiltinPattern>& builtin_patterns() {
    // Files editors write beside the one being saved and remove again; short-lived, or of no
    // use on another device. Kept short: everything else is the ignore file's business.
    static const std::vector<BuiltinPattern> patterns{
        {"*.swp", "swap files of vi and vim"},
        {"*~", "backup copies of many editors"},
        {".#*", "lock files of Emacs"},
        {"4913", "the probe file vim writes to test a directory"},
        {"*.tmp", "temporary files written while saving"},
    };
    return patterns;
}

std::string rule_origin(const IgnoreRule& rule) {
    switch (rule.source) {
    case IgnoreRule::Source::file:
        return fmt::format("line {} of {}", rule.line, ignore_file_name);
    case IgnoreRule::Source::builtin:
        return fmt::format("built-in: {}", rule.note);
    case IgnoreRule::Source::engine:
        break;
    }
    // Reached only for the engine's rules, as the other two sources return inside the switch.
    return fmt::format("the engine's: {}", rule.note);
}

std::string explain(const IgnoreDecision& decision) {
    if (decision.rule == nullptr) return "no pattern matches it";
    const auto rule = fmt::format("'{}' ({})", decision.rule->pattern, rule_origin(*decision.rule));
    if (decision.below) return fmt::format("it is below '{}', which matches {}", *decision.below, rule);
    return fmt::format("it matches {}", rule);
}

IgnoreRules::IgnoreRules() : IgnoreRules(std::string_view()) {}

IgnoreRules::IgnoreRules(std::string_view file_text) {
    // These three pushes must keep the order of `EngineRule`, whose values index `rules_`. Their
    // pattern texts are only shown: nothing compiles them, and `decide_entry` tests the names in
    // code.
    rules_.push_back({IgnoreRule::Source::engine, "!/" + std::string(ignore_file_name), 0,
                      "the ignore file itself is always synchronised"});
    rules_.push_back({IgnoreRule::Source::engine, "*.snaptmp", 0,
                      "staging and set-aside files of downloads (16 hex digits before \".snaptmp\")"});
    rules_.push_back(
        {IgnoreRule::Source::engine, "*.conflict-*", 0, "conflict files, until a resolution keeps them"});
    for (const auto& builtin : builtin_patterns()) {
        // The built-in patterns are plain and valid.
        patterns_.push_back(*IgnorePattern::parse(builtin.pattern));
        rules_.push_back({IgnoreRule::Source::builtin, std::string(builtin.pattern), 0, std::string(builtin.note)});
    }
    first_pattern_ = engine_rule_count;
    auto parsed = parse_ignore_file(file_text);
    for (auto& line : parsed.patterns) {
        // The text is copied into the rule before the next statement moves the pattern away.
        rules_.push_back({IgnoreRule::Source::file, line.pattern.text(), line.line, {}});
        patterns_.push_back(std::move(line.pattern));
    }
    errors_ = std::move(parsed.errors);
}

IgnoreDecision IgnoreRules::decide_entry(std::string_view directory, std::string_view name, bool is_dir,
                                         Tracked tracked, std::string& scratch) const {
    if (directory.empty() && name == ignore_file_name) return {false, &rules_[ignore_file], std::nullopt};
    if (is_staging_name(name)) return {true, &rules_[staging], std::nullopt};
    // A directory with such a name, or a tracked file, goes on to the patterns and can still be
    // ignored by them.
    if (!is_dir && tracked == Tracked::no && name.find(".conflict-") != std::string_view::npos) {
        return {true, &rules_[conflict], std::nullopt};
    }
    // The last pattern that matches decides.
    for (std::size_t i = patterns_.size(); i-- > 0;) {
        if (patterns_[i].matches(directory, name, is_dir, scratch)) {
            // With three engine rules and five built-in patterns, the file's first pattern is
            // patterns_[5] and its rule rules_[8].
            return {!patterns_[i].negated(), &rules_[first_pattern_ + i], std::nullopt};
        }
    }
    return {};
}

IgnoreDecision IgnoreRules::decide(std::string_view relpath, bool is_dir, Tracked tracked) const {
    std::string scratch;
    std::size_t start = 0;
    for (;;) {
        const auto slash = relpath.find('/', start);
        // `start - 1` leaves out the slash before the component: for "a/b/c" the steps are ("",
        // "a"), ("a", "b") and ("a/b", "c").
        const auto directory = start == 0 ? std::string_view() : relpath.substr(0, start - 1);
        if (slash == std::string_view::npos) {
            return decide_entry(directory, relpath.substr(start), is_dir, tracked, scratch);
        }
        // `Tracked::no` has no effect here, since the conflict test skips directories.
        auto above = decide_entry(directory, relpath.substr(start, slash - start), true, Tracked::no, scratch);
        if (above.ignored) {
            // The topmost ignored directory ends the walk, so a "!" pattern matching something
            // deeper is never consulted.
            above.below = std::string(relpath.substr(0, slash));
            return above;
        }
        start = slash + 1;
    }
}

}  // namespace cedar::engine
