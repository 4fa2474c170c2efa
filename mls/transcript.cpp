/*
 * Computes both transcript hashes: each is the hash of the previous hash followed by an encoded
 * input struct.
 */
#include "mls/transcript.h"

#include "mls/codec.h"

namespace mls {

namespace {

Bytes concat(ByteView a, const Bytes& b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

Bytes confirmed_transcript_hash(ByteView interim_transcript_hash_before, const AuthenticatedContent& commit) {
    if (commit.content.content_type() != ContentType::commit)
        throw Error("transcript: only a commit enters the transcript");
    // ConfirmedTranscriptHashInput, field by field so the content is not copied.
    Writer w;
    // Wire format, content, then signature, in this order, after the interim hash's bytes.
    encode(w, commit.wire_format);
    encode(w, commit.content);
    encode(w, commit.auth.signature);
    return hash(concat(interim_transcript_hash_before, w.bytes()));
}

Bytes interim_transcript_hash(ByteView confirmed_transcript_hash, ByteView confirmation_tag) {
    Writer w;  // InterimTranscriptHashInput
    // The tag goes in as an opaque field, with its length encoded before its bytes.
    w.opaque(confirmation_tag.data(), confirmation_tag.size());
    return hash(concat(confirmed_transcript_hash, w.bytes()));
}

}  // namespace mls
