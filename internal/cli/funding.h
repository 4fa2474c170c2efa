// Hints for service answers that mean an unfunded topic or an inactive
// account, pointing at the billing page.
#pragma once

#include <string>

namespace cli {

// The billing page of an API base; the production API base's when base is
// blank.
std::string billingPage(const std::string& base);

// The hint for a service code, "" when the code has none.
std::string FundingHint(const std::string& code, const std::string& topic, const std::string& base);

}  // namespace cli
