/*
 * Turns the lines of an ignore file into patterns and tests relpaths against them. Parsing strips
 * a line's markers into flags, cuts the rest into tokens and, where at most one star stands at an
 * end of plain text, reduces the pattern to a string comparison. Matching first chooses the bare
 * name or the whole relpath, then compares that fixed text or steps through the tokens with a
 * table of reachable positions. Both work on code points, so a token stands for a character, not a
 * byte. A malformed line raises IgnoreSyntaxError, which the file-level function turns into an
 * entry of its error list.
 */
#include "engine/ignore_pattern.h"

#include "text/utf8.h"

#include <fmt/format.h>

#include <algorithm>

namespace cedar::engine {

namespace {

using Token = IgnorePattern::Token;
using Kind = Token::Kind;

// Stands for a byte of a relpath that is not UTF-8: equal to no character of a pattern (which
// is always UTF-8) and not "/".
constexpr char32_t not_a_character = 0x110000;

// Encodes without checking the value, so c must be a real code point. For example 0xE9 gives 0xC0
// | 3 and 0x80 | 0x29, the bytes C3 A9.
std::string utf8_of(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// The ASCII ranges of a "[:name:]" class; empty for an unknown name.
std::vector<std::pair<char32_t, char32_t>> class_ranges(std::string_view name) {
    if (name == "alpha") return {{'a', 'z'}, {'A', 'Z'}};
    if (name == "digit") return {{'0', '9'}};
    if (name == "alnum") return {{'a', 'z'}, {'A', 'Z'}, {'0', '9'}};
    if (name == "upper") return {{'A', 'Z'}};
    if (name == "lower") return {{'a', 'z'}};
    if (name == "xdigit") return {{'0', '9'}, {'a', 'f'}, {'A', 'F'}};
    // The second range runs from tab through line feed, vertical tab and form feed to carriage
    // return.
    if (name == "space") return {{' ', ' '}, {'\t', '\r'}};
    if (name == "blank") return {{' ', ' '}, {'\t', '\t'}};
    if (name == "punct") return {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}};
    if (name == "print") return {{' ', '~'}};
    if (name == "graph") return {{'!', '~'}};
    if (name == "cntrl") return {{0, 0x1F}, {0x7F, 0x7F}};
    // No known class is empty, so read_set can take an empty result for an unknown name.
    return {};
}

// The pattern's characters, read one at a time.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return position_ >= text_.size(); }
    // The next character without taking it; 0 at the end.
    char32_t peek(std::size_t ahead = 0) const {
        // Decodes anew from the current position on each call, since `ahead` counts characters and
        // their byte lengths differ.
        std::size_t at = position_;
        for (std::size_t i = 0;; ++i) {
            if (at >= text_.size()) return 0;
            auto step = text::decode_utf8(text_, at);
            if (i == ahead) return step.code_point;
            at += step.length;
        }
    }
    // Does not test for the end: the caller must have established that a character is left.
    char32_t take() {
        auto step = text::decode_utf8(text_, position_);
        position_ += step.length;
        return step.code_point;
    }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

// For error messages: a raw NUL would end the text early wherever it is read as a C string.
std::string shown(char32_t c) { return c == 0 ? std::string("\\0") : utf8_of(c); }

// After "[": the set up to its "]".
Token read_set(Reader& in) {
    Token token;
    token.kind = Kind::set;
    // Negates in this place alone; further on, "!" and "^" are ordinary members.
    if (in.peek() == '!' || in.peek() == '^') {
        token.negate = true;
        in.take();
    }
    bool first = true;
    // One member: a character, possibly escaped.
    auto member = [&in]() -> char32_t {
        char32_t c = in.take();
        // An escaped character loses its special meaning: "[a\-z]" holds "a", "-" and "z" and no
        // range, because the range test below sees the backslash instead of the "-".
        if (c == '\\') {
            if (in.at_end()) throw IgnoreSyntaxError("a '[' is not closed");
            c = in.take();
        }
        return c;
    };
    for (;;) {
        if (in.at_end()) throw IgnoreSyntaxError("a '[' is not closed");
        const char32_t next = in.peek();
        // A "]" in first place is a member: "[]a]" matches "]" or "a", and "[]" alone counts as
        // not closed. The same holds after a negation, which was taken before the loop.
        if (next == ']' && !first) {
            in.take();
            return token;
        }
        first = false;
        if (next == '[' && in.peek(1) == ':') {
            // "[:name:]"; a "[" that opens no class is a member like any other.
            std::string name;
            std::size_t ahead = 2;
            bool closed = false;
            // Looks ahead without taking anything, so that a "[:" that is never closed can still
            // be read as plain members. The length limit ends the search early; the longest known
            // name has six characters.
            for (char32_t c; (c = in.peek(ahead)) != 0 && name.size() <= 8; ++ahead) {
                if (c == ':' && in.peek(ahead + 1) == ']') {
                    closed = true;
                    break;
                }
                // Keeps the name one byte per character, so the error message below stays valid
                // UTF-8; no known class contains "?".
                name += static_cast<char>(c < 0x80 ? c : '?');
            }
            if (closed) {
                auto ranges = class_ranges(name);
                if (ranges.empty()) throw IgnoreSyntaxError(fmt::format("'[:{}:]' is not a known class", name));
                // Takes the whole class at once: for "[:alpha:]" the search stops with `ahead` at
                // 7, the second colon, and 7 + 2 = 9 characters are taken.
                for (std::size_t i = 0; i < ahead + 2; ++i) in.take();
                token.ranges.insert(token.ranges.end(), ranges.begin(), ranges.end());
                continue;
            }
        }
        const char32_t low = member();
        // A "-" right before the "]" is a member, as in "[a-]". At the end of the pattern it is
        // not read as a range either, so the error reported is the missing "]".
        if (in.peek() == '-' && in.peek(1) != ']' && in.peek(1) != 0) {
            in.take();
            const char32_t high = member();
            if (high < low) {
                throw IgnoreSyntaxError(fmt::format("the range '{}-{}' is empty", shown(low), shown(high)));
            }
            token.ranges.emplace_back(low, high);
        } else {
            token.ranges.emplace_back(low, low);
        }
    }
}

// Expects the body without its "!", leading "/" and trailing "/". `anchored` decides what a final
// "**" means, as an unanchored pattern is matched against a bare name.
std::vector<Token> tokenize(std::string_view body, bool anchored) {
    std::vector<Token> tokens;
    Reader in(body);
    auto literal = [&tokens](char32_t c) {
        Token token;
        token.ch = c;
        tokens.push_back(std::move(token));
    };
    auto simple = [&tokens](Kind kind) {
        Token token;
        token.kind = kind;
        tokens.push_back(std::move(token));
    };
    // The previous character was a "/" (or there was none): a component begins here.
    bool component_start = true;
    while (!in.at_end()) {
        const char32_t c = in.take();
        // Saved before the flag is cleared; the branches below set it again when they consume a
        // "/".
        const bool starts = component_start;
        component_start = false;
        switch (c) {
        case '\\':
            if (in.at_end()) throw IgnoreSyntaxError("the pattern ends with a lone backslash");
            literal(in.take());
            component_start = tokens.back().ch == '/';
            break;
        case '?':
            simple(Kind::any_one);
            break;
        case '[':
            tokens.push_back(read_set(in));
            break;
        case '*': {
            std::size_t run = 1;
            while (in.peek() == '*') {
                in.take();
                ++run;
            }
            const bool whole_component = run >= 2 && starts && (in.at_end() || in.peek() == '/');
            if (whole_component && !in.at_end()) {
                in.take();
                simple(Kind::any_dirs);
                component_start = true;
            } else if (whole_component && anchored) {
                simple(Kind::any_chars);
            } else if (tokens.empty() || tokens.back().kind != Kind::star) {
                simple(Kind::star);
            }
            break;
        }
        default:
            literal(c);
            component_start = c == '/';
        }
    }
    return tokens;
}

}  // namespace

// Returns nothing for a blank line or a comment and throws for a malformed one. The markers come
// off from the outside in: "!/build/" sets negated, directory-only and anchored, and leaves
// "build".
std::optional<IgnorePattern> IgnorePattern::parse(std::string_view line) {
    // Must go before the spaces are trimmed, since it would hide them from the test at the line's
    // end.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::is_valid_utf8(line)) throw IgnoreSyntaxError("the line is not valid UTF-8");
    // An odd number of backslashes before a character escapes it.
    auto escaped = [&line](std::size_t at) {
        std::size_t backslashes = 0;
        while (at > backslashes && line[at - backslashes - 1] == '\\') ++backslashes;
        return backslashes % 2 == 1;
    };
    while (!line.empty() && line.back() == ' ' && !escaped(line.size() - 1)) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return std::nullopt;

    IgnorePattern pattern;
    pattern.text_ = std::string(line);
    std::string_view body = line;
    if (body.front() == '!') {
        pattern.negated_ = true;
        body.remove_prefix(1);
    }
    // `escaped` wants an index into `line`, and `body` is a view into the same bytes, so the
    // pointer difference gives it: for "!a/" that is 1 + 2 - 1 = 2.
    if (!body.empty() && body.back() == '/' && !escaped(body.data() + body.size() - 1 - line.data())) {
        pattern.directory_only_ = true;
        body.remove_suffix(1);
    }
    if (!body.empty() && body.front() == '/') {
        pattern.anchored_ = true;
        body.remove_prefix(1);
    }
    // Lines such as "!", "/" and "!/" end up here, with nothing left after their markers.
    if (body.empty()) throw IgnoreSyntaxError("the pattern is empty");
    std::size_t characters = 0;
    for (std::size_t at = 0; at < body.size(); at += text::decode_utf8(body, at).length) ++characters;
    if (characters > max_pattern_length) {
        throw IgnoreSyntaxError(fmt::format("the pattern is longer than {} characters", max_pattern_length));
    }
    // Tested after the outer slashes are gone: "doc/" may still match at any depth, while "doc/x"
    // is tied to the whole relpath.
    if (body.find('/') != std::string_view::npos) pattern.anchored_ = true;
    pattern.tokens_ = tokenize(body, pattern.anchored_);
    if (pattern.tokens_.empty()) throw IgnoreSyntaxError("the pattern is empty");

    auto is_literal = [](const Token& token) { return token.kind == Kind::literal; };
    auto fixed_of = [](auto begin, auto end) {
        std::string out;
        for (auto it = begin; it != end; ++it) out += utf8_of(it->ch);
        return out;
    };
    const auto& tokens = pattern.tokens_;
    // The fixed text is built from tokens, so escapes are already resolved. "build" becomes a
    // literal, "*.o" a suffix ".o" and "tmp*" a prefix "tmp"; anything else goes through the token
    // matcher.
    if (std::all_of(tokens.begin(), tokens.end(), is_literal)) {
        pattern.shape_ = Shape::literal;
        pattern.fixed_ = fixed_of(tokens.begin(), tokens.end());
    } else if (tokens.front().kind == Kind::star && std::all_of(tokens.begin() + 1, tokens.end(), is_literal)) {
        pattern.shape_ = Shape::suffix;
        pattern.fixed_ = fixed_of(tokens.begin() + 1, tokens.end());
    } else if (tokens.back().kind == Kind::star && std::all_of(tokens.begin(), tokens.end() - 1, is_literal)) {
        pattern.shape_ = Shape::prefix;
        pattern.fixed_ = fixed_of(tokens.begin(), tokens.end() - 1);
    }
    return pattern;
}

// For a walk that holds the directory and the entry name apart. The path is joined in `scratch`,
// whose storage the caller can reuse from entry to entry. Negation is not applied to the result.
bool IgnorePattern::matches(std::string_view directory, std::string_view name, bool is_dir,
                            std::string& scratch) const {
    if (directory_only_ && !is_dir) return false;
    if (!anchored_ || directory.empty()) return matches_text(name);
    scratch.assign(directory);
    scratch += '/';
    scratch += name;
    return matches_text(scratch);
}

bool IgnorePattern::matches(std::string_view relpath, bool is_dir) const {
    if (directory_only_ && !is_dir) return false;
    if (anchored_) return matches_text(relpath);
    // An unanchored pattern sees the last component alone, in agreement with the overload above.
    const auto slash = relpath.rfind('/');
    return matches_text(slash == std::string_view::npos ? relpath : relpath.substr(slash + 1));
}

bool IgnorePattern::matches_text(std::string_view text) const {
    // "*" never crosses a "/", so the part it covers must hold none.
    switch (shape_) {
    case Shape::literal:
        return text == fixed_;
    case Shape::suffix:
        // For "*.o", "main.o" leaves "main" and matches; "src/main.o" leaves "src/main", whose "/"
        // refuses it.
        return text.size() >= fixed_.size() && text.ends_with(fixed_) &&
               text.substr(0, text.size() - fixed_.size()).find('/') == std::string_view::npos;
    case Shape::prefix:
        return text.starts_with(fixed_) && text.substr(fixed_.size()).find('/') == std::string_view::npos;
    case Shape::general:
        break;
    }
    // Every position of the pattern that the text read so far can have reached, all at once:
    // one pass over the text, whatever the stars. An "**/" has two positions: at the start of
    // a component (where it may end) and inside one (where it must go on to the next "/").
    const std::size_t count = tokens_.size();
    // Four rows of states, on the stack for the patterns people write: a walk asks this of
    // every entry, and an allocation would cost more than the match.
    constexpr std::size_t on_stack = 64;
    // One state more than there are tokens: the last one means that the whole pattern has been
    // matched.
    const std::size_t row = count + 1;
    unsigned char local[4 * (on_stack + 1)];
    std::vector<unsigned char> heap;
    unsigned char* rows = local;
    if (count > on_stack) {
        heap.resize(4 * row);
        rows = heap.data();
    }
    std::fill(rows, rows + 4 * row, 0);
    unsigned char* at = rows;
    unsigned char* next_at = rows + row;
    unsigned char* inside = rows + 2 * row;
    unsigned char* next_inside = rows + 3 * row;
    auto close = [this, count](unsigned char* states) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto kind = tokens_[i].kind;
            if (states[i] && (kind == Kind::star || kind == Kind::any_chars || kind == Kind::any_dirs)) {
                states[i + 1] = 1;
            }
        }
    };
    at[0] = 1;
    close(at);
    for (std::size_t position = 0; position < text.size();) {
        const auto step = text::decode_utf8(text, position);
        position += step.length;
        // An invalid byte can thus be matched by "?", a star or a negated set, but not by a
        // literal or a listed range.
        const char32_t c = step.valid ? step.code_point : not_a_character;
        std::fill(next_at, next_at + row, 0);
        std::fill(next_inside, next_inside + row, 0);
        bool any = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (inside[i]) {
                (c == '/' ? next_at[i] : next_inside[i]) = 1;
                any = true;
            }
            if (!at[i]) continue;
            const Token& token = tokens_[i];
            switch (token.kind) {
            case Kind::literal:
                if (c == token.ch) next_at[i + 1] = 1;
                break;
            case Kind::any_one:
                if (c != '/') next_at[i + 1] = 1;
                break;
            case Kind::set: {
                // Comes before the negation, so "[!a]" does not match a "/" either.
                if (c == '/') break;
                const bool in_set =
                    std::any_of(token.ranges.begin(), token.ranges.end(),
                                [c](const auto& range) { return range.first <= c && c <= range.second; });
                if (in_set != token.negate) next_at[i + 1] = 1;
                break;
            }
            case Kind::star:
                // The star keeps its own position; moving on to the next token is left to `close`.
                if (c != '/') next_at[i] = 1;
                break;
            case Kind::any_chars:
                next_at[i] = 1;
                break;
            case Kind::any_dirs:
                (c == '/' ? next_at[i] : next_inside[i]) = 1;
                break;
            }
            any = true;
        }
        // No token was waiting for this character, so the rest of the text cannot match. This
        // includes a pattern already complete while text remains.
        if (!any) return false;
        close(next_at);
        std::swap(at, next_at);
        std::swap(inside, next_inside);
    }
    // The match must cover the whole text; one that ends partway through the pattern fails.
    return at[count] != 0;
}

// A malformed line is recorded and the next one is still parsed. Numbers start at 1 and count
// blank lines and comments too, so they agree with the file.
ParsedIgnoreFile parse_ignore_file(std::string_view text) {
    ParsedIgnoreFile parsed;
    std::size_t number = 0;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto line = text.substr(start, end - start);
        ++number;
        start = end + 1;
        try {
            if (auto pattern = IgnorePattern::parse(line)) parsed.patterns.push_back({number, std::move(*pattern)});
        } catch (const IgnoreSyntaxError& error) {
            // Shown to users and sent as JSON: valid UTF-8 only, and a line rather than a page.
            std::string shown;
            // The limit is in bytes and is tested before a whole character is added, so none is
            // cut and the text ends at 203 bytes at most.
            for (std::size_t at = 0; at < line.size() && shown.size() < 200;) {
                const auto step = text::decode_utf8(line, at);
                shown += step.valid ? std::string(line.substr(at, step.length)) : std::string("\xEF\xBF\xBD");
                at += step.length;
            }
            parsed.errors.push_back({number, std::move(shown), error.what()});
        }
        // Needed because `start` is then one past the end; after a final newline, one last empty
        // line is read, which yields no pattern.
        if (end == text.size()) break;
    }
    return parsed;
}

}  // namespace cedar::engine
