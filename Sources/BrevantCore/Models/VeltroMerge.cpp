/*
 * Folds mail accounts that share a sign-in into one account with a list of addresses. Candidates
 * are first grouped by the key `signIn` returns; each group then becomes one account in the place
 * of its first member, and `moved` maps the ids of the others to that member's id. A merged
 * account has `addresses` set, so a later run passes over it.
 */
#include "Models/VeltroMerge.h"

#include <algorithm>
#include <utility>

namespace brevant {

VeltroMergeResult VeltroAddress::merge(const std::vector<MailAccount>& accounts,
                                      const std::function<std::string(const MailAccount&)>& signIn) {
    // Groups of candidates by sign-in key, in order of first appearance.
    std::vector<std::pair<std::string, std::vector<const MailAccount*>>> groups;
    // The groups point into `accounts`, which stays unchanged throughout; the result works on its
    // own copy, so rebuilding that copy leaves the pointers valid.
    for (const auto& account : accounts) {
        if (!account.provider || account.addresses) continue;
        std::string key = signIn(account);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
        if (it == groups.end())
            groups.emplace_back(std::move(key), std::vector<const MailAccount*>{&account});
        else
            it->second.push_back(&account);
    }

    VeltroMergeResult result{accounts, {}};
    for (const auto& [key, members] : groups) {
        // The first member supplies the id and every field not set below. A group of one is
        // converted too, with no merged ids.
        MailAccount merged = *members.front();
        std::vector<VeltroAddress> addresses;
        std::vector<UUID> mergedIDs;
        bool enabled = false;
        for (std::size_t i = 0; i < members.size(); ++i) {
            const MailAccount& member = *members[i];
            // A member without a remote id adds no address but is still folded in. Its own name is
            // kept on the address, as the account's name is replaced below.
            if (member.remoteAddressID) {
                VeltroAddress address;
                address.id = *member.remoteAddressID;
                address.email = member.email;
                if (!member.name.empty()) address.name = member.name;
                addresses.push_back(std::move(address));
            }
            if (i > 0) {
                mergedIDs.push_back(member.id);
                result.moved[member.id] = merged.id;
            }
            enabled = enabled || member.enabled;
            // The wider setting wins: limits of 200 and 500 give 500. One enabled member is enough
            // to enable the merged account.
            merged.syncLimit = std::max(merged.syncLimit, member.syncLimit);
            merged.lookbackDays = std::max(merged.lookbackDays, member.lookbackDays);
        }
        merged.addresses = std::move(addresses);
        merged.mergedIDs = mergedIDs.empty() ? std::nullopt : std::optional(std::move(mergedIDs));
        merged.remoteAddressID.reset();
        merged.name = "Veltro";
        merged.enabled = enabled;

        std::vector<MailAccount> next;
        next.reserve(result.accounts.size());
        // With accounts A, B, C and a shared key for A and C, the list becomes A, B and `moved`
        // holds C to A. Accounts outside the group keep their order.
        for (auto& account : result.accounts) {
            if (account.id == merged.id)
                next.push_back(merged);
            else if (!result.moved.contains(account.id))
                next.push_back(std::move(account));
        }
        result.accounts = std::move(next);
    }
    return result;
}

} // namespace brevant
