#pragma once

// Message text cut into plain runs and links, each web link with a short
// readable label, for showing bodies with clickable links.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

namespace MailLinks {

struct Segment {
    // A plain run: the exact slice of the input. A link: the label to show.
    std::string text;
    // The link's address; absent for a plain run.
    std::optional<std::string> url;
    // The byte range of the segment in the input.
    std::size_t begin = 0;
    std::size_t end = 0;
    friend bool operator==(const Segment&, const Segment&) = default;
};

// The text cut into plain runs and http, https and mailto links, in text
// order. The input slices of the segments join to the input. Never throws.
std::vector<Segment> segments(std::string_view text);

// The short label of a web address: its host without "www." and its decoded
// path, at most 48 characters.
std::string label(std::string_view url);

} // namespace MailLinks

} // namespace brevant
