// transcript-hashes.json: the confirmed and interim transcript hashes after
// a commit, and the commit's confirmation tag over the confirmed hash.
#include "mls/key_schedule.h"
#include "mls/transcript.h"
#include "tests/mls/vectors/vectors.h"

namespace {

using vectors::hex;

TEST(TranscriptHashes, MatchesEveryVector) {
    VECTORS_LOAD_OR_SKIP(cases, "transcript-hashes.json");
    int skipped = 0, checked = 0;
    for (const auto& c : cases) {
        if (c["cipher_suite"] != vectors::kSuite) {
            ++skipped;
            continue;
        }
        ++checked;
        // The content must be a commit carrying a confirmation tag; the ASSERTs end the test
        // before the tag is dereferenced.
        const auto ac = mls::decode_exact<mls::AuthenticatedContent>(hex(c["authenticated_content"]));
        ASSERT_EQ(ac.content.content_type(), mls::ContentType::commit);
        ASSERT_TRUE(ac.auth.confirmation_tag.has_value());
        const auto confirmed_after = hex(c["confirmed_transcript_hash_after"]);
        // The tag is checked against the vector's after-hash, apart from the hash computed below.
        EXPECT_TRUE(mls::verify_confirmation_tag(mls::Secret(hex(c["confirmation_key"])), confirmed_after,
                                                 *ac.auth.confirmation_tag));

        // The confirmed hash comes from the interim hash before and the content. The interim hash
        // after then comes from that confirmed hash and the tag, so a wrong confirmed hash fails
        // both checks.
        const auto confirmed = mls::confirmed_transcript_hash(hex(c["interim_transcript_hash_before"]), ac);
        EXPECT_EQ(confirmed, confirmed_after);
        EXPECT_EQ(mls::interim_transcript_hash(confirmed, *ac.auth.confirmation_tag),
                  hex(c["interim_transcript_hash_after"]));
    }
    EXPECT_GT(checked, 0);
    report_skipped_suites("transcript-hashes", skipped);
}

// A proposal must be refused with mls::Error even though an empty interim hash is passed.
TEST(TranscriptHashes, OnlyACommitEntersTheTranscript) {
    mls::AuthenticatedContent ac;
    ac.wire_format = mls::WireFormat::mls_public_message;
    ac.content.content = mls::Proposal(mls::Remove{1});
    EXPECT_THROW(mls::confirmed_transcript_hash({}, ac), mls::Error);
}

}  // namespace
