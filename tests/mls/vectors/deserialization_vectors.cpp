#include "mls/codec.h"
#include "tests/mls/vectors/vectors.h"

namespace {

// Each header decodes to its length, is read whole, and is exactly what the
// writer produces for that length (the minimum-length encoding).
TEST(Deserialization, VarintHeaders) {
    VECTORS_LOAD_OR_SKIP(cases, "deserialization.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        mls::Bytes header = vectors::hex(c["vlbytes_header"]);
        uint64_t length = c["length"];
        SCOPED_TRACE(c["vlbytes_header"].get<std::string>());
        mls::Reader r(header);
        EXPECT_EQ(r.varint(), length);
        EXPECT_TRUE(r.empty());
        mls::Writer w;
        w.varint(length);
        EXPECT_EQ(w.bytes(), header);
    }
}

}  // namespace
