// Without the vectors folder the vector tests skip, except under CI, where
// the folder always exists and its absence must turn the run red. This
// program runs itself with a folder that does not exist.
#include <gtest/gtest.h>

#include <optional>

#include "tests/support/run_cli.h"

namespace {

TEST(VectorsFolder, MissingFolderSkipsOrFailsUnderCI) {
    testsupport::TempDir tmp;
    struct Case {
        std::optional<std::string> ci;
        int exit_code;
        std::string marker;
    };
    const Case cases[] = {
        {std::nullopt, 0, "[  SKIPPED ] CryptoBasics.MatchesEveryVector"},
        {"", 0, "[  SKIPPED ] PassiveClient.FollowsEveryScenario"},
        {"true", 1, "[  FAILED  ] CryptoBasics.MatchesEveryVector"},
        {"1", 1, "[  FAILED  ] PassiveClient.FollowsEveryScenario"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ci.value_or("(unset)"));
        testsupport::RunOptions o;
        o.args = {"--gtest_filter=CryptoBasics.*:PassiveClient.*"};
        o.env["MLS_VECTORS_DIR"] = tmp.path() + "/absent";
        if (c.ci) o.env["CI"] = *c.ci;
        const testsupport::RunResult r = testsupport::run_program("/proc/self/exe", o);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_NE(r.out.find(c.marker), std::string::npos) << r.out;
    }
}

}  // namespace
