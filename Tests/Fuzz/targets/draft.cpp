// The draft block reader and the light markup of draft bodies.

#include "DraftFormat.h"
#include "Support.h"

#include "Platform/Error.h"

using namespace brevant;

// Reads a draft block out of the input and formats its body, then formats the whole input as if it
// were a body. The second half does not depend on the first, so DraftFormat is exercised even when
// extraction throws.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    bool valid = text::isValidUTF8(input);
    // Only BrevantError is accepted from extraction; any other exception leaves the function and
    // ends the run.
    try {
        auto extracted = DraftProposal::extract(input);
        if (valid) {
            fuzz::checkUTF8(extracted.text, "text without the draft");
            if (extracted.draft) {
                fuzz::checkUTF8(extracted.draft->to, "draft to");
                fuzz::checkUTF8(extracted.draft->subject, "draft subject");
                fuzz::checkUTF8(extracted.draft->body, "draft body");
                fuzz::checkUTF8(extracted.draft->from, "draft from");
                fuzz::checkRoundTrip(*extracted.draft, "draft JSON");
            }
        }
        if (extracted.draft) {
            fuzz::check(extracted.draft->subject.find('\n') == std::string::npos, "single-line subject");
            // These three results are dropped on purpose: the calls only have to return for a body
            // that came through the block reader.
            DraftFormat::isFormatted(extracted.draft->body);
            DraftFormat::plain(extracted.draft->body);
            DraftFormat::html(extracted.draft->body);
        }
    } catch (const BrevantError&) {
        // Several blocks, or a block that is not a valid draft: the documented failure.
    }

    DraftFormat::isFormatted(input);
    std::string plain = DraftFormat::plain(input);
    std::string html = DraftFormat::html(input);
    if (valid) {
        fuzz::checkUTF8(plain, "plain draft body");
        fuzz::checkUTF8(html, "HTML draft body");
    }
    // Checked for invalid UTF-8 as well, unlike the two text checks above.
    fuzz::check(html.find("<script") == std::string::npos, "draft HTML has no script element", html);
    return 0;
}
