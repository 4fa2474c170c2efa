/*
 * Builds the billing page address from an API base, and the user hint for the three service codes
 * that block publishing; any other code gets "".
 */
#include "internal/cli/funding.h"

#include "internal/vynenv/text.h"
#include "internal/vynenv/vynenv.h"

namespace cli {

std::string billingPage(const std::string& base) {
    std::string b = vynenv::TrimSpace(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    // Trailing slashes are removed before the blank check, so a base made only of slashes also
    // falls back to the production base.
    if (b.empty()) b = vynenv::ProdAPIBase();
    return b + "/inbox?view=billing";
}

std::string FundingHint(const std::string& code, const std::string& topic, const std::string& base) {
    const std::string page = billingPage(base);
    const std::string c = vynenv::TrimSpace(code);
    // The code is compared after trimming; the topic is named only when it is non-blank.
    if (c == "topic_not_funded") {
        const std::string t = vynenv::TrimSpace(topic);
        if (!t.empty()) return "topic " + t + " is not funded, so it cannot publish. Fund it at " + page;
        return "this topic is not funded, so it cannot publish. Fund it at " + page;
    }
    if (c == "account_suspended") return "this account is suspended, so it cannot publish. See " + page;
    if (c == "account_not_active") return "this account is not active, so it cannot publish. See " + page;
    return "";
}

}  // namespace cli
