// The meeting reader of calendar invitations, and the video-call link finder.
// Input: the calendar text, then (after the part separator) the message text.

#include "MIMEParser.h"
#include "Support.h"

#include <cmath>

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::parts(fuzz::text(data, size), 2);
    // The MIME walk hands over calendar and message text already decoded to UTF-8.
    bool valid = text::isValidUTF8(input[0]) && text::isValidUTF8(input[1]);

    if (auto meeting = meeting::parse(input[0], input[1])) {
        fuzz::check(std::isfinite(meeting->start.seconds), "meeting start is finite");
        if (valid) {
            fuzz::checkUTF8(meeting->uid, "meeting uid");
            fuzz::checkUTF8(meeting->link, "meeting link");
            fuzz::checkRoundTrip(*meeting, "meeting JSON");
        }
    }
    // The whole input as one calendar, as hasCalendar would hand it over.
    if (auto meeting = meeting::parse(fuzz::text(data, size), {}))
        fuzz::check(std::isfinite(meeting->start.seconds), "meeting start is finite");
    if (auto link = meeting::link(input[1]); link && valid) fuzz::checkUTF8(*link, "call link");
    return 0;
}
