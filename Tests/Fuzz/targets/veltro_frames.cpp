// Frames of the hosted service's push channel: any text gives one of the four actions and never
// throws; only the frames that ask for it stop the channel or count as news.

#include "VeltroMail.h"
#include "Support.h"

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    // Binary frames are read as lossy UTF-8; text frames arrive as they are.
    for (const std::string& frame : {std::string(input), text::lossyUTF8(input)}) {
        auto action = veltro::readFrame(frame);
        if (action == veltro::FrameAction::stopped || action == veltro::FrameAction::subscribe)
            fuzz::check(frame.find("\"type\"") != std::string::npos || frame.find("\\u") != std::string::npos,
                        "only a typed frame subscribes or stops", frame);
        if (action == veltro::FrameAction::changed)
            fuzz::check(frame.find("confirm_subscription") != std::string::npos ||
                            frame.find("new_mail") != std::string::npos || frame.find("\\u") != std::string::npos,
                        "news needs a confirmation or new mail", frame);
    }
    return 0;
}
