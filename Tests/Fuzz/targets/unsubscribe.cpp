// List-Unsubscribe reading: the two header values, a raw message's headers,
// and the choice of method. Input: the List-Unsubscribe value, then (after
// the part separator) the List-Unsubscribe-Post value; a first byte of "-"
// leaves the post header out.

#include "Unsubscribe.h"
#include "Support.h"

#include <variant>

using namespace brevant;

namespace {

void checkOffer(const std::optional<Unsubscribe>& offer) {
    if (!offer) return;
    fuzz::check(offer->url || offer->mailto, "an offer has an address");
    fuzz::check(!offer->oneClick || offer->url, "one-click needs an https address");
    fuzz::checkUTF8(offer->url, "unsubscribe url");
    fuzz::checkUTF8(offer->mailto, "unsubscribe mailto");
    if (offer->url)
        fuzz::check(text::asciiLowercased(offer->url->substr(0, 8)) == "https://", "https only", *offer->url);
    fuzz::checkRoundTrip(*offer, "unsubscribe JSON");
    auto method = unsubscribe::method(*offer);
    if (!method) return;
    if (auto* oneClick = std::get_if<unsubscribe::OneClick>(&*method)) {
        fuzz::check(offer->oneClick, "one-click only when announced");
        fuzz::checkUTF8(oneClick->url, "one-click url");
        // The app's address rule reads the whole address without any look-up.
        if (unsubscribe::allowsOneClick(oneClick->url, unsubscribe::AddressPolicy::publicOnly()))
            fuzz::check(text::asciiLowercased(oneClick->url.substr(0, 8)) == "https://",
                        "allowed one-click is https", oneClick->url);
    } else if (auto* email = std::get_if<unsubscribe::Email>(&*method)) {
        fuzz::checkUTF8(email->to, "unsubscribe mail address");
        fuzz::checkUTF8(email->subject, "unsubscribe mail subject");
        fuzz::checkUTF8(email->body, "unsubscribe mail body");
        fuzz::check(email->subject.find('\n') == std::string::npos &&
                        email->subject.find('\r') == std::string::npos,
                    "unsubscribe subject is one line", email->subject);
        fuzz::check(text::characterCount(email->subject) <= 200, "unsubscribe subject limit");
        fuzz::check(text::characterCount(email->body) <= 2000, "unsubscribe body limit");
    } else if (auto* page = std::get_if<unsubscribe::WebPage>(&*method)) {
        fuzz::checkUTF8(page->url, "unsubscribe page");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    bool withoutPost = input.starts_with("-");
    auto values = fuzz::parts(withoutPost ? input.substr(1) : input, 2);
    // The address rule on the input as a whole address, too.
    unsubscribe::allowsOneClick(input, unsubscribe::AddressPolicy::publicOnly());
    if (text::isValidUTF8(input)) {
        checkOffer(unsubscribe::parse(values[0], withoutPost ? std::nullopt : std::optional(values[1])));
        checkOffer(unsubscribe::from(input));
    } else {
        // Raw headers need not be UTF-8; the offer's texts still must be.
        checkOffer(unsubscribe::from(input));
        unsubscribe::parse(values[0], values[1]);
    }
    return 0;
}
