// The transcript hashes of RFC 9420 section 8.2.
//
//   confirmed_transcript_hash_[n] = Hash(interim_transcript_hash_[n-1] ||
//                                        ConfirmedTranscriptHashInput_[n])
//   interim_transcript_hash_[n]   = Hash(confirmed_transcript_hash_[n] ||
//                                        InterimTranscriptHashInput_[n])
//
// Both start as the empty string in epoch 0.
#pragma once

#include "mls/bytes.h"
#include "mls/crypto.h"
#include "mls/messages.h"

namespace mls {

// From the interim hash before the commit and the AuthenticatedContent that
// carries it: its wire format, content and signature (the confirmation tag
// is not used, so the sender can call this before computing it). Error
// unless the content is a commit.
Bytes confirmed_transcript_hash(ByteView interim_transcript_hash_before, const AuthenticatedContent& commit);

// From the confirmed hash and the commit's confirmation tag.
Bytes interim_transcript_hash(ByteView confirmed_transcript_hash, ByteView confirmation_tag);

}  // namespace mls
