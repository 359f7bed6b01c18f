#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

// Thrown when a match runs past the time limit (hostile input against a
// backtracking pattern). Callers that must never throw catch it and fall back.
class RegexTimeout : public std::runtime_error {
public:
    RegexTimeout() : std::runtime_error("The text took too long to examine.") {}
};

// One match of a Regex. Offsets are UTF-8 byte offsets into the searched text.
struct RegexMatch {
    struct Group {
        bool matched = false;
        std::size_t begin = 0;
        std::size_t end = 0;
        std::string text;
    };
    // groups[0] is the whole match.
    std::vector<Group> groups;

    std::size_t begin() const { return groups[0].begin; }
    std::size_t end() const { return groups[0].end; }
    const std::string& text() const { return groups[0].text; }
    // The text of capture group `i`; empty when it did not take part or does not exist.
    std::string group(std::size_t i) const { return i < groups.size() ? groups[i].text : std::string(); }
    bool matched(std::size_t i) const { return i < groups.size() && groups[i].matched; }
};

// An ICU regular expression, compiled once and safe to use from many threads.
// Every operation is bounded by a time limit and throws RegexTimeout past it.
class Regex {
public:
    enum Flag : unsigned {
        None = 0,
        CaseInsensitive = 1,
        DotAll = 2,
        Multiline = 4,
    };

    // Compiles the pattern; throws std::invalid_argument when it does not compile.
    explicit Regex(std::string_view pattern, unsigned flags = None);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Compiles or returns nothing (for patterns that come from data).
    static std::optional<Regex> make(std::string_view pattern, unsigned flags = None);

    // True when the pattern is found anywhere in the text.
    bool search(std::string_view text) const;
    // The leftmost match, starting the search at byte `from`.
    std::optional<RegexMatch> firstMatch(std::string_view text, std::size_t from = 0) const;
    // Every non-overlapping match, left to right.
    std::vector<RegexMatch> allMatches(std::string_view text) const;
    // True when the pattern matches the whole text (not only up to a final line end).
    bool matchesWhole(std::string_view text) const;
    // Replaces every match with the template ("$1" inserts group 1, "\$" a dollar sign).
    std::string replaceAll(std::string_view text, std::string_view replacement) const;
    // The first capture group of the first match, when it took part.
    std::optional<std::string> firstCapture(std::string_view text) const;

    // For code that must never throw: the same, with a search that runs past
    // the time limit counted as finding nothing.
    bool searchOrFalse(std::string_view text) const;
    std::optional<RegexMatch> firstMatchOrNone(std::string_view text, std::size_t from = 0) const;
    bool matchesWholeOrFalse(std::string_view text) const;

    // Time limit in ICU match steps (each roughly a millisecond of work; default ≈ 3 s).
    static void setDefaultTimeLimit(int steps);
    static int defaultTimeLimit();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace brevant
