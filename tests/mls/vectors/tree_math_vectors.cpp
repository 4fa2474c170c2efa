/*
 * Checks the tree-math functions against each case of tree-math.json. For every node index below
 * node_width(n), the left, right, parent and sibling results must match the case's arrays, where a
 * call that throws mls::Error counts as an absent relation.
 */
#include "mls/tree_math.h"
#include "tests/mls/vectors/vectors.h"

namespace {

using namespace mls::tree;

// Runs f and gives its node index, or nullopt when the relation does not exist.
template <class F>
std::optional<uint32_t> rel(F f) {
    try {
        return f();
    } catch (const mls::Error&) {
        return std::nullopt;
    }
}

std::optional<uint32_t> expected(const nlohmann::json& j) {
    // A JSON null marks a relation the node does not have, and it compares equal to the nullopt
    // that rel gives for a thrown mls::Error.
    if (j.is_null()) return std::nullopt;
    return j.get<uint32_t>();
}

TEST(TreeMath, MatchesEveryVector) {
    VECTORS_LOAD_OR_SKIP(cases, "tree-math.json");
    for (const auto& c : cases) {
        uint32_t n = c["n_leaves"];
        SCOPED_TRACE("n_leaves=" + std::to_string(n));
        EXPECT_EQ(node_width(n), c["n_nodes"].get<uint32_t>());
        EXPECT_EQ(root(n), c["root"].get<uint32_t>());
        // The node count comes from node_width(n), not from the vector, so the per-node arrays
        // must hold at least that many entries.
        for (uint32_t i = 0; i < node_width(n); ++i) {
            SCOPED_TRACE("node=" + std::to_string(i));
            EXPECT_EQ(rel([&] { return left(i); }), expected(c["left"][i]));
            EXPECT_EQ(rel([&] { return right(i); }), expected(c["right"][i]));
            EXPECT_EQ(rel([&] { return parent(i, n); }), expected(c["parent"][i]));
            EXPECT_EQ(rel([&] { return sibling(i, n); }), expected(c["sibling"][i]));
        }
    }
}

}  // namespace
