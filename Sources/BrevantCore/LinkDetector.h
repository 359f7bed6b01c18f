#pragma once

// Finds links in running text: addresses with a scheme ("https://…",
// "mailto:…", any "scheme://…"), bare web addresses starting with "www."
// (reported as "http://" addresses) and bare e-mail addresses (reported as
// "mailto:" addresses). Trailing punctuation is left out of a link, and a
// closing bracket only belongs to it when the link opened one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

struct DetectedLink {
    // Byte range of the match in the text.
    std::size_t begin = 0;
    std::size_t end = 0;
    // The absolute address the match stands for.
    std::string url;
    friend bool operator==(const DetectedLink&, const DetectedLink&) = default;
};

namespace LinkDetector {

// The links of a text in text order, never overlapping. Linear time; never throws.
std::vector<DetectedLink> detect(std::string_view text);

} // namespace LinkDetector

} // namespace brevant
