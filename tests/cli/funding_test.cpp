/*
 * Checks that FundingHint turns funding-related error codes into a sentence naming the topic and
 * linking the billing page, and that billingPage builds that link from an API base or falls back
 * to the production base.
 */
#include "internal/cli/funding.h"

#include <gtest/gtest.h>

#include "internal/vynenv/vynenv.h"

namespace {

// Code and topic are trimmed, and codes match case-sensitively. A blank topic reads "this topic",
// a blank base uses the production base, and any other code gives an empty hint.
TEST(Funding, HintsNameTheTopicAndTheBillingPage) {
    const std::string prod = vynenv::ProdAPIBase() + "/inbox?view=billing";
    struct Case {
        std::string code, topic, base, hint;
    };
    const Case cases[] = {
        {"topic_not_funded", " t_1 ", "https://h:1/",
         "topic t_1 is not funded, so it cannot publish. Fund it at https://h:1/inbox?view=billing"},
        {" topic_not_funded\n", "", "", "this topic is not funded, so it cannot publish. Fund it at " + prod},
        {"topic_not_funded", "  ", "  ", "this topic is not funded, so it cannot publish. Fund it at " + prod},
        {"account_suspended", "t", "https://h//", "this account is suspended, so it cannot publish. See https://h/inbox?view=billing"},
        {"account_not_active", "", "", "this account is not active, so it cannot publish. See " + prod},
        {"Topic_Not_Funded", "t", "", ""},
        {"rate_limited", "t", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::FundingHint(c.code, c.topic, c.base), c.hint) << c.code;
}

// Surrounding blanks and every trailing slash are removed, so "///" counts as an empty base.
TEST(Funding, BillingPageDropsTrailingSlashes) {
    EXPECT_EQ(cli::billingPage(" https://x.example// "), "https://x.example/inbox?view=billing");
    EXPECT_EQ(cli::billingPage("///"), vynenv::ProdAPIBase() + "/inbox?view=billing");
    EXPECT_EQ(cli::billingPage(""), vynenv::ProdAPIBase() + "/inbox?view=billing");
}

}  // namespace
