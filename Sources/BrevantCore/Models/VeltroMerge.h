#pragma once

// Merge of the older one-address hosted-service accounts into accounts that
// hold all the addresses of one sign-in.

#include "Models/MailAccount.h"
#include "Platform/UUID.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace brevant {

struct VeltroMergeResult {
    std::vector<MailAccount> accounts;
    // Id of every dropped account → id of the account it was merged into.
    std::map<UUID, UUID> moved;
};

// VeltroAddress::merge turns every hosted account that has a provider but no
// `addresses` into the current form, combining accounts with equal sign-in keys.
// `signIn` is called once per such account, in list order. The input is not changed.

} // namespace brevant
