// The hosted service's sync against its stand-in (Tests/Peers/veltro/server.py) on 127.0.0.1:
//   - listing 50,000 message summaries in pages of 200 (every message already known, so nothing
//     is downloaded), over HTTPS and over plain HTTP;
//   - a live sync when nothing is new: one page of 200 known messages, as the push channel's
//     new-mail signal triggers it, repeated.
// Both sides run on this machine; the stand-in is Python, so its share of each figure is large.
// The per-page figure is the whole request (client and stand-in) divided by the pages.

#include "VeltroMail.h"
#include "VeltroPeer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

using namespace brevant;
using Timer = std::chrono::steady_clock;

namespace {

double seconds(Timer::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::set<std::string> knownIDs(const MailAccount& account, int count) {
    std::set<std::string> out;
    for (int i = 0; i < count; ++i)
        out.insert(VeltroMail::localID(account, "g" + std::to_string(i)));
    return out;
}

} // namespace

int main() {
    brevant::testing::VeltroPeer peer;
    MailAccount account;
    account.provider = MailProvider::veltro;
    account.remoteAddressID = "a1";
    account.syncLimit = 200;

    constexpr int kLarge = 50'000;
    peer.writeScenario({{"generate", {{"count", kLarge}, {"address_id", "a1"}}}});
    auto known = knownIDs(account, kLarge);
    std::printf("Veltro sync against the stand-in service on 127.0.0.1\n\n");
    for (bool tls : {true, false}) {
        auto mail = peer.client(tls);
        mail.sync(account, "tok-1", known, nullptr); // warm-up: the stand-in builds its listing
        auto started = Timer::now();
        auto result = mail.sync(account, "tok-1", known, nullptr);
        double took = seconds(Timer::now() - started);
        int pages = (kLarge + 199) / 200;
        std::printf("listing %lld summaries in %d pages of 200 (%s): %.3f s, %.2f ms per page, %zu downloads\n",
                    static_cast<long long>(result.serverCount), pages, tls ? "https" : "http", took,
                    took * 1000 / pages, result.messages.size());
    }

    constexpr int kSmall = 200;
    peer.writeScenario({{"generate", {{"count", kSmall}, {"address_id", "a1"}}}});
    auto smallKnown = knownIDs(account, kSmall);
    for (bool tls : {true, false}) {
        auto mail = peer.client(tls);
        mail.sync(account, "tok-1", smallKnown, nullptr);
        std::vector<double> runs;
        for (int i = 0; i < 30; ++i) {
            auto started = Timer::now();
            auto result = mail.sync(account, "tok-1", smallKnown, nullptr);
            runs.push_back(seconds(Timer::now() - started) * 1000);
            if (!result.messages.empty()) std::printf("unexpected download\n");
        }
        std::sort(runs.begin(), runs.end());
        std::printf("live sync, nothing new (%d known, one page, %s): median %.2f ms, p90 %.2f ms, max %.2f ms\n",
                    kSmall, tls ? "https" : "http", runs[runs.size() / 2], runs[runs.size() * 9 / 10], runs.back());
    }
    return 0;
}
