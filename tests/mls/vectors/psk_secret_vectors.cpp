/*
 * Checks psk_secret against psk_secret.json for vectors::kSuite cases. Each listed PSK becomes an
 * encoded external PreSharedKeyID paired with its secret, in the order given, and the combined
 * secret must equal the given bytes.
 */
#include "mls/codec.h"
#include "mls/psk.h"
#include "tests/mls/vectors/vectors.h"

namespace {

using vectors::hex;

// PreSharedKeyID { psktype = external(1), psk_id<V>, psk_nonce<V> }.
mls::Bytes external_psk_id(const mls::Bytes& id, const mls::Bytes& nonce) {
    mls::Writer w;
    // psktype external is the single byte 1, as the comment above gives it.
    w.u8(1);
    w.opaque(id);
    w.opaque(nonce);
    return w.take();
}

TEST(PskSecret, MatchesEveryVector) {
    VECTORS_LOAD_OR_SKIP(cases, "psk_secret.json");
    int skipped = 0, checked = 0;
    for (const auto& c : cases) {
        if (c["cipher_suite"] != vectors::kSuite) {
            ++skipped;
            continue;
        }
        ++checked;
        std::vector<mls::PskInput> psks;
        // An empty psks array yields an empty input vector, which is still passed to psk_secret
        // and compared.
        for (const auto& p : c["psks"])
            psks.push_back({external_psk_id(hex(p["psk_id"]), hex(p["psk_nonce"])), mls::Secret(hex(p["psk"]))});
        SCOPED_TRACE("psks=" + std::to_string(psks.size()));
        EXPECT_EQ(mls::psk_secret(psks).bytes(), hex(c["psk_secret"]));
    }
    EXPECT_GT(checked, 0);
    report_skipped_suites("psk_secret", skipped);
}

}  // namespace
