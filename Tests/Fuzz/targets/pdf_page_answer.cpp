// The answers of the PDF page helper, which draws documents from strangers:
// a page count or a page image, read only when they are exactly that, within
// the pixel caps. The input is the helper's whole standard output.

#include "PDFPages.h"
#include "Support.h"

#include <string>

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output = fuzz::text(data, size);

    if (auto pages = PDFPages::readPageCount(output)) {
        fuzz::check(*pages >= 1, "a document has a page");
        fuzz::check(output == "N " + std::to_string(*pages) + "\n", "only the exact answer is read", output);
    }
    if (auto image = PDFPages::readPageImage(output)) {
        fuzz::check(image->width >= 1 && image->height >= 1, "a page has pixels");
        fuzz::check(image->width <= PDFPages::kMaxSide && image->height <= PDFPages::kMaxSide,
                    "no side over the cap");
        fuzz::check(std::int64_t(image->width) * image->height <=
                        PDFPages::kMaxPixels + 4 * PDFPages::kMaxSide,
                    "no more pixels than the cap");
        fuzz::check(image->pixels.size() == std::size_t(image->width) * std::size_t(image->height) * 4,
                    "exactly the pixels of the page");
        const std::string header =
            "P " + std::to_string(image->width) + " " + std::to_string(image->height) + "\n";
        fuzz::check(output.substr(0, header.size()) == header &&
                        output.size() == header.size() + image->pixels.size(),
                    "the header read is the one written");
    }
    return 0;
}
