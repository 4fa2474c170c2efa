/*
 * Checks the labelled crypto helpers against each case of crypto-basics.json whose cipher suite is
 * vectors::kSuite. ref_hash, expand_with_label, derive_secret and derive_tree_secret must give the
 * listed output bytes. The signing and encryption helpers are checked two ways: against the
 * vector's own signature and ciphertext, and by a round trip through the library's output. Cases
 * of other suites are counted and reported, not run.
 */
#include "mls/labels.h"
#include "tests/mls/vectors/vectors.h"

namespace {

using vectors::hex;

// Wraps the hex bytes of a JSON field in an mls::Secret, the type the derivation and key calls
// below take.
mls::Secret secret(const nlohmann::json& j) { return mls::Secret(hex(j)); }

TEST(CryptoBasics, MatchesEveryVector) {
    VECTORS_LOAD_OR_SKIP(cases, "crypto-basics.json");
    int skipped = 0, checked = 0;
    for (const auto& c : cases) {
        // A case of any other suite is counted in skipped and not checked, so one file can hold
        // every suite.
        if (c["cipher_suite"] != vectors::kSuite) {
            ++skipped;
            continue;
        }
        ++checked;

        const auto& rh = c["ref_hash"];
        EXPECT_EQ(mls::ref_hash(rh["label"].get<std::string>(), hex(rh["value"])), hex(rh["out"])) << "ref_hash";

        const auto& ewl = c["expand_with_label"];
        EXPECT_EQ(mls::expand_with_label(secret(ewl["secret"]), ewl["label"].get<std::string>(), hex(ewl["context"]),
                                         ewl["length"].get<uint16_t>())
                      .bytes(),
                  hex(ewl["out"]))
            << "expand_with_label";

        const auto& ds = c["derive_secret"];
        EXPECT_EQ(mls::derive_secret(secret(ds["secret"]), ds["label"].get<std::string>()).bytes(), hex(ds["out"]))
            << "derive_secret";

        const auto& dts = c["derive_tree_secret"];
        EXPECT_EQ(mls::derive_tree_secret(secret(dts["secret"]), dts["label"].get<std::string>(),
                                          dts["generation"].get<uint32_t>(), dts["length"].get<uint16_t>())
                      .bytes(),
                  hex(dts["out"]))
            << "derive_tree_secret";

        const auto& swl = c["sign_with_label"];
        const std::string sign_label = swl["label"];
        const auto pub = hex(swl["pub"]), content = hex(swl["content"]);
        // The public key derived from the private key must match the given one before either is
        // trusted for the signature checks that follow.
        EXPECT_EQ(mls::ed25519_public_key(secret(swl["priv"])), pub) << "sign_with_label: pub of priv";
        EXPECT_TRUE(mls::verify_with_label(pub, sign_label, content, hex(swl["signature"])))
            << "sign_with_label: given signature";
        // A fresh signature is checked by verifying it rather than by comparing its bytes with the
        // vector.
        EXPECT_TRUE(
            mls::verify_with_label(pub, sign_label, content, mls::sign_with_label(secret(swl["priv"]), sign_label, content)))
            << "sign_with_label: sign then verify";
        // Appending a character to the label must make the given signature fail, which shows the
        // label is part of what is signed.
        EXPECT_FALSE(mls::verify_with_label(pub, sign_label + "x", content, hex(swl["signature"])))
            << "sign_with_label: the label is signed";

        const auto& ewl2 = c["encrypt_with_label"];
        const std::string enc_label = ewl2["label"];
        const auto priv = secret(ewl2["priv"]);
        const auto context = hex(ewl2["context"]), plaintext = hex(ewl2["plaintext"]);
        EXPECT_EQ(mls::x25519_public_key(priv), hex(ewl2["pub"])) << "encrypt_with_label: pub of priv";
        EXPECT_EQ(mls::decrypt_with_label(priv, enc_label, context, hex(ewl2["kem_output"]), hex(ewl2["ciphertext"])),
                  plaintext)
            << "encrypt_with_label: given ciphertext";
        // The library's own encryption is checked only by decrypting it, since its enc and ct are
        // never compared with the vector.
        auto sealed = mls::encrypt_with_label(hex(ewl2["pub"]), enc_label, context, plaintext);
        EXPECT_EQ(mls::decrypt_with_label(priv, enc_label, context, sealed.enc, sealed.ct), plaintext)
            << "encrypt_with_label: encrypt then decrypt";
        // Decrypting with an altered label must throw mls::Error rather than return other
        // plaintext.
        EXPECT_THROW(mls::decrypt_with_label(priv, enc_label + "x", context, sealed.enc, sealed.ct), mls::Error)
            << "encrypt_with_label: the label is bound";
    }
    // Fails when every case was of another suite, so a file with no matching cases cannot pass
    // silently.
    EXPECT_GT(checked, 0);
    report_skipped_suites("crypto-basics", skipped);
}

}  // namespace
