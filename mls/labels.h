// The labelled constructions of RFC 9420 sections 5.1-5.2 and 8 on the
// suite's primitives: ExpandWithLabel, DeriveSecret, DeriveTreeSecret,
// SignWithLabel / VerifyWithLabel, EncryptWithLabel / DecryptWithLabel,
// RefHash and the key package and proposal references. Every label gets
// the prefix "MLS 1.0 " here; callers pass the bare label ("joiner",
// "FramedContentTBS", ...), except for RefHash, whose label is used as given.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "mls/bytes.h"
#include "mls/crypto.h"
#include "mls/hpke.h"

namespace mls {

struct KDFLabel {
    uint16_t length = 0;
    Bytes label;
    Bytes context;
    static constexpr auto wire_fields =
        std::make_tuple(&KDFLabel::length, &KDFLabel::label, &KDFLabel::context);
};

struct SignContent {
    Bytes label;
    Bytes content;
    static constexpr auto wire_fields = std::make_tuple(&SignContent::label, &SignContent::content);
};

struct EncryptContext {
    Bytes label;
    Bytes context;
    static constexpr auto wire_fields = std::make_tuple(&EncryptContext::label, &EncryptContext::context);
};

struct RefHashInput {
    Bytes label;
    Bytes value;
    static constexpr auto wire_fields = std::make_tuple(&RefHashInput::label, &RefHashInput::value);
};

// "MLS 1.0 " + label.
Bytes mls_label(std::string_view label);

Secret expand_with_label(const Secret& secret, std::string_view label, ByteView context, uint16_t length);
Secret derive_secret(const Secret& secret, std::string_view label);
Secret derive_tree_secret(const Secret& secret, std::string_view label, uint32_t generation, uint16_t length);

Bytes sign_with_label(const Secret& priv, std::string_view label, ByteView content);
Bytes sign_with_label(const SigningKey& key, std::string_view label, ByteView content);
// False for a bad signature and for a malformed key or signature.
bool verify_with_label(ByteView pub, std::string_view label, ByteView content, ByteView signature);

// SealBase / OpenBase with info = EncryptContext and an empty AAD; the
// result's enc is the kem_output. Decryption throws Error on failure.
hpke::Sealed encrypt_with_label(ByteView pub, std::string_view label, ByteView context, ByteView plaintext);
Bytes decrypt_with_label(const Secret& priv, std::string_view label, ByteView context, ByteView kem_output,
                         ByteView ciphertext);

// EncryptWithLabel / DecryptWithLabel for one label and context and any
// number of keys (the recipients of a commit's path secrets, of a
// Welcome's group secrets): what HPKE derives from the label and context
// alone is derived once, when this is made.
class LabeledEncryption {
public:
    LabeledEncryption(std::string_view label, ByteView context);
    hpke::Sealed encrypt(ByteView pub, ByteView plaintext) const;
    // With the recipient's key object, which holds its public key.
    Bytes decrypt(const KemKey& priv, ByteView kem_output, ByteView ciphertext) const;

private:
    hpke::ScheduleContext info_;
};

Bytes ref_hash(std::string_view label, ByteView value);
// value: the encoded KeyPackage.
Bytes make_key_package_ref(ByteView value);
// value: the encoded AuthenticatedContent carrying the proposal.
Bytes make_proposal_ref(ByteView value);

}  // namespace mls
