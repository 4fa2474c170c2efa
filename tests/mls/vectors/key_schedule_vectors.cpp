/*
 * Replays each epoch chain in key-schedule.json for vectors::kSuite. For each epoch the group
 * context is built by hand and must equal the given bytes. derive_epoch_secrets must then give
 * every listed secret, and the joiner's derivation path, the external public key and one exporter
 * output must match too. Each epoch's init_secret seeds the next, so epochs run in order and one
 * wrong result spoils every later epoch.
 */
#include "mls/codec.h"
#include "mls/key_schedule.h"
#include "tests/mls/vectors/vectors.h"

namespace {

using vectors::hex;

// GroupContext { version = mls10, cipher_suite, group_id<V>, epoch,
// tree_hash<V>, confirmed_transcript_hash<V>, extensions<V> = {} }.
mls::Bytes group_context(const mls::Bytes& group_id, uint64_t epoch, const mls::Bytes& tree_hash,
                         const mls::Bytes& confirmed_transcript_hash) {
    // Fields are written in the order of the comment above.
    mls::Writer w;
    w.u16(1);
    w.u16(vectors::kSuite);
    w.opaque(group_id);
    w.u64(epoch);
    w.opaque(tree_hash);
    w.opaque(confirmed_transcript_hash);
    // The extensions list is always empty here, so only its zero length is written.
    w.varint(0);
    return w.take();
}

TEST(KeySchedule, MatchesEveryVector) {
    VECTORS_LOAD_OR_SKIP(cases, "key-schedule.json");
    int skipped = 0, checked = 0;
    for (const auto& c : cases) {
        if (c["cipher_suite"] != vectors::kSuite) {
            ++skipped;
            continue;
        }
        ++checked;
        const auto group_id = hex(c["group_id"]);
        mls::Secret init(hex(c["initial_init_secret"]));
        // epoch counts from 0 alongside the epochs array and goes into each group context, so the
        // vector must list its epochs starting at epoch 0.
        uint64_t epoch = 0;
        for (const auto& e : c["epochs"]) {
            SCOPED_TRACE("epoch=" + std::to_string(epoch));
            const auto gc = group_context(group_id, epoch, hex(e["tree_hash"]), hex(e["confirmed_transcript_hash"]));
            // ASSERT ends the test on a mismatch, because every derivation below takes gc as input
            // and would fail for the same cause.
            ASSERT_EQ(gc, hex(e["group_context"]));

            const mls::Secret commit(hex(e["commit_secret"])), psk(hex(e["psk_secret"]));
            const auto s = mls::derive_epoch_secrets(init, commit, psk, gc);
            // Each name pairs with the secret of the same JSON key, so a failing comparison
            // reports which secret differed.
            const std::pair<const char*, const mls::Secret*> fields[] = {
                {"joiner_secret", &s.joiner_secret},
                {"welcome_secret", &s.welcome_secret},
                {"init_secret", &s.init_secret},
                {"sender_data_secret", &s.sender_data_secret},
                {"encryption_secret", &s.encryption_secret},
                {"exporter_secret", &s.exporter_secret},
                {"epoch_authenticator", &s.epoch_authenticator},
                {"external_secret", &s.external_secret},
                {"confirmation_key", &s.confirmation_key},
                {"membership_key", &s.membership_key},
                {"resumption_psk", &s.resumption_psk},
            };
            for (const auto& [name, value] : fields) EXPECT_EQ(value->bytes(), hex(e[name])) << name;

            // The joiner's path: from the joiner secret and the PSK secret alone.
            EXPECT_EQ(mls::derive_joiner_secret(init, commit, gc).bytes(), hex(e["joiner_secret"]));
            // The welcome secret is derived from the joiner secret and the PSK secret alone,
            // without init or commit.
            EXPECT_EQ(mls::derive_welcome_secret(s.joiner_secret, psk).bytes(), hex(e["welcome_secret"]));
            // Starting from the joiner secret must reach the same epoch secrets, shown here by the
            // encryption secret.
            EXPECT_EQ(mls::derive_epoch_secrets(s.joiner_secret, psk, gc).encryption_secret.bytes(),
                      hex(e["encryption_secret"]));

            EXPECT_EQ(mls::external_key_pair(s.external_secret).pub, hex(e["external_pub"])) << "external_pub";

            const auto& ex = e["exporter"];
            EXPECT_EQ(mls::mls_export(s.exporter_secret, ex["label"].get<std::string>(), hex(ex["context"]),
                                      ex["length"].get<uint16_t>())
                          .bytes(),
                      hex(ex["secret"]))
                << "exporter";

            // The next epoch starts from this epoch's init_secret; the first epoch started from
            // initial_init_secret.
            init = s.init_secret;
            ++epoch;
        }
    }
    EXPECT_GT(checked, 0);
    report_skipped_suites("key-schedule", skipped);
}

}  // namespace
