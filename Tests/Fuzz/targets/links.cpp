// Link detection and link segmentation of message text: ranges in order and in
// bounds, and segments whose input slices join to the input.

#include "LinkDetector.h"
#include "MailLinks.h"
#include "Support.h"

using namespace brevant;

// Runs the detector and the segmenter over the same bytes in two independent walks, each with its
// own cursor that the next range is measured against. Range checks apply to any input, broken
// UTF-8 included. Checks on encoding and label length wait for valid input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    bool valid = text::isValidUTF8(input);

    // Plain text may lie between links, so a link may begin at or after this offset: after one
    // ending at 10, the next may begin at 10 or 14, not 9.
    std::size_t previousEnd = 0;
    for (const auto& link : LinkDetector::detect(input)) {
        fuzz::check(link.begin >= previousEnd && link.begin < link.end && link.end <= input.size(),
                    "detected links are ordered, non-overlapping and in bounds");
        fuzz::check(!link.url.empty(), "a detected link has an address");
        if (valid) fuzz::checkUTF8(link.url, "detected address");
        previousEnd = link.end;
    }

    // Segments leave no gaps, so each must begin exactly here. Empty input allows no segment, and
    // the final comparison is then 0 with 0.
    std::size_t position = 0;
    for (const auto& segment : MailLinks::segments(input)) {
        fuzz::check(segment.begin == position && segment.end > segment.begin && segment.end <= input.size(),
                    "segments are contiguous and non-empty");
        if (!segment.url) {
            fuzz::check(segment.text == input.substr(segment.begin, segment.end - segment.begin),
                        "a plain run is the slice of the input");
        } else {
            auto lower = text::asciiLowercased(segment.url->substr(0, 8));
            fuzz::check(lower.starts_with("http://") || lower.starts_with("https://") ||
                            lower.starts_with("mailto:"),
                        "only web and mail links", *segment.url);
            if (!lower.starts_with("mailto:")) {
                // The address opened is the one labelled: no "\\" that a browser reads as "/".
                std::string_view url = *segment.url;
                fuzz::check(url.substr(0, url.find_first_of("?#")).find('\\') == std::string_view::npos,
                            "web addresses use slashes", *segment.url);
            }
            if (valid) {
                fuzz::checkUTF8(segment.text, "link label");
                fuzz::checkUTF8(*segment.url, "link address");
                if (!lower.starts_with("mailto:"))
                    fuzz::check(text::characterCount(segment.text) <= 48, "label limit", segment.text);
            }
        }
        position = segment.end;
    }
    // The loop proves only that segments touch; this catches a tail left out after the last one.
    fuzz::check(position == input.size(), "segments cover the input");
    if (valid) fuzz::checkUTF8(MailLinks::label(input), "label of the whole input");
    return 0;
}
