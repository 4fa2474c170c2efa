// welcome.json: the joiner decrypts the Welcome with its key package and
// init key, verifies the GroupInfo's signature and its confirmation tag; then
// the same GroupInfo and secrets, encrypted again as a sender would, open
// the same way.
#include "mls/key_schedule.h"
#include "mls/welcome.h"
#include "tests/mls/vectors/vectors.h"

namespace {

using mls::Bytes;
using vectors::hex;

template <class M>
M message_of(const Bytes& encoded) {
    return mls::decode_exact<mls::MLSMessage>(encoded).message.get<M>();
}

// Everything the joiner learns from the Welcome, checked as README "Welcome"
// says.
mls::GroupSecrets join(const mls::Welcome& welcome, const mls::KeyPackage& kp, const mls::Secret& init_priv,
                       const Bytes& signer_pub) {
    auto secrets = mls::decrypt_group_secrets(welcome, kp, init_priv);
    EXPECT_TRUE(secrets.psks.empty());
    auto info = mls::decrypt_group_info(welcome, secrets.joiner_secret, mls::zero_secret());
    EXPECT_NO_THROW(mls::verify_group_info(info, signer_pub));
    auto epoch = mls::derive_epoch_secrets(secrets.joiner_secret, mls::zero_secret(), mls::encode(info.group_context));
    EXPECT_TRUE(mls::verify_confirmation_tag(epoch.confirmation_key, info.group_context.confirmed_transcript_hash,
                                             info.confirmation_tag));
    return secrets;
}

TEST(Welcome, MatchesEveryVector) {
    VECTORS_LOAD_OR_SKIP(cases, "welcome.json");
    int skipped = 0, checked = 0;
    for (const auto& c : cases) {
        if (c["cipher_suite"] != vectors::kSuite) {
            ++skipped;
            continue;
        }
        ++checked;
        const auto kp = message_of<mls::KeyPackage>(hex(c["key_package"]));
        const auto welcome = message_of<mls::Welcome>(hex(c["welcome"]));
        const mls::Secret init_priv(hex(c["init_priv"]));
        const Bytes signer_pub = hex(c["signer_pub"]);
        const auto secrets = join(welcome, kp, init_priv, signer_pub);

        // The sender's side: the same GroupInfo and GroupSecrets, encrypted
        // anew, must open with the same keys.
        const auto info = mls::decrypt_group_info(welcome, secrets.joiner_secret, mls::zero_secret());
        mls::Welcome again;
        again.cipher_suite = welcome.cipher_suite;
        again.encrypted_group_info = mls::encrypt_group_info(info, secrets.joiner_secret, mls::zero_secret());
        again.secrets.push_back(mls::encrypt_group_secrets(kp, secrets, again.encrypted_group_info));
        const auto reopened = join(again, kp, init_priv, signer_pub);
        EXPECT_EQ(reopened.joiner_secret, secrets.joiner_secret);
        EXPECT_EQ(mls::encode(mls::decrypt_group_info(again, secrets.joiner_secret, mls::zero_secret())),
                  mls::encode(info));
    }
    EXPECT_GT(checked, 0);
    report_skipped_suites("welcome", skipped);
}

}  // namespace
