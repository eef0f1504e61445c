// The patterns of a folder's ignore file, ".cedarignore", one per line, compiled once and then
// matched against relpaths (text with "/" between components, no leading or trailing "/").
//
// A line is read as follows:
//   - a trailing carriage return is dropped; trailing spaces are dropped unless escaped ("\ ");
//   - an empty line, or one beginning with "#", is nothing ("\#" begins a pattern with "#");
//   - a leading "!" re-includes what the pattern matches ("\!" begins a pattern with "!");
//   - a trailing "/" makes the pattern match directories only;
//   - a pattern with a "/" at its start or in its middle is anchored: it is matched against the
//     whole relpath (a leading "/" only anchors); any other is matched against the last
//     component, at every depth;
//   - "*" matches any run of characters except "/", "?" one character except "/", "[...]" one
//     character of a set ("a-z" ranges, "[:alpha:]" and the other ASCII classes, "!" or "^"
//     first to negate; "/" is never in a set), "\x" the character x itself;
//   - "**" as a whole component: "**/" first matches any leading directories (none included),
//     "/**/" between components any directories in between (none included), "/**" last
//     everything below; elsewhere "**" is a plain "*".
// Characters are Unicode scalar values (a "?" matches "é" as one), compared exactly.
//
// Matching simulates all the ways a pattern can match at once, so its time is bounded by
// (length of the relpath) x (length of the pattern) whatever the stars; patterns are capped at
// `max_pattern_length` characters. The common shapes (a plain name, "*.ext", "prefix*") are
// compared directly.
//
// A line that cannot be a pattern (a "[" not closed, a lone backslash at the end, an empty
// range, an unknown class, a line that is not UTF-8 or too long) is an IgnoreSyntaxError with
// the reason; parse_ignore_file reports it with its line number and goes on with the next line.
// Pure text work: no I/O, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cedar::engine {

class IgnoreSyntaxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IgnorePattern {
public:
    // Longest pattern accepted, in characters.
    static constexpr std::size_t max_pattern_length = 1024;

    // The pattern of one line; null for a blank line or a comment. Throws IgnoreSyntaxError.
    static std::optional<IgnorePattern> parse(std::string_view line);

    // The line as it counts: without the trailing spaces dropped.
    const std::string& text() const { return text_; }
    bool negated() const { return negated_; }
    bool directory_only() const { return directory_only_; }
    // Matched against the whole relpath rather than the last component.
    bool anchored() const { return anchored_; }

    // Whether the pattern matches the entry `name` of the directory `directory` (a relpath, ""
    // for the folder's top), which is a directory when `is_dir`. Negation is not applied here.
    // `scratch` holds the joined relpath when an anchored pattern needs it.
    bool matches(std::string_view directory, std::string_view name, bool is_dir, std::string& scratch) const;
    // The same for a whole relpath.
    bool matches(std::string_view relpath, bool is_dir) const;

    // One step of a compiled pattern.
    struct Token {
        enum class Kind : unsigned char {
            literal,    // the character `ch`
            any_one,    // "?": one character except "/"
            set,        // "[...]": one character except "/" in `ranges` (or not, when `negate`)
            star,       // "*": any run of characters except "/"
            any_dirs,   // "**/": nothing, or any run of characters that ends with "/"
            any_chars,  // "/**" at the end: any run of characters
        };
        Kind kind = Kind::literal;
        bool negate = false;
        char32_t ch = 0;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };

private:
    IgnorePattern() = default;
    bool matches_text(std::string_view text) const;

    enum class Shape { general, literal, suffix, prefix };

    std::string text_;
    bool negated_ = false;
    bool directory_only_ = false;
    bool anchored_ = false;
    Shape shape_ = Shape::general;
    // For the literal, suffix and prefix shapes: the fixed part, as UTF-8.
    std::string fixed_;
    std::vector<Token> tokens_;
};

// One pattern of an ignore file, with the number (from 1) of the line it is on.
struct IgnoreLine {
    std::size_t line = 0;
    IgnorePattern pattern;
};

// A line that is not used, and why.
struct IgnoreLineError {
    std::size_t line = 0;
    // The line as it is in the file, cut at 200 bytes.
    std::string text;
    std::string reason;
};

struct ParsedIgnoreFile {
    std::vector<IgnoreLine> patterns;
    std::vector<IgnoreLineError> errors;
};

// Every line of `text` (separated by "\n"), in order. Never throws on any input.
ParsedIgnoreFile parse_ignore_file(std::string_view text);

}  // namespace cedar::engine
