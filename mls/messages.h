// The messages of RFC 9420: group context, proposals and commits (section 12),
// framing (section 6), group info and welcome (section 12.4.3), and the
// MLSMessage that carries them all.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "mls/tree_structs.h"

namespace mls {

struct GroupContext {
    ProtocolVersion version = ProtocolVersion::mls10;
    CipherSuite cipher_suite{};
    Bytes group_id;
    uint64_t epoch = 0;
    Bytes tree_hash;
    Bytes confirmed_transcript_hash;
    std::vector<Extension> extensions;
    static constexpr auto wire_fields =
        std::make_tuple(&GroupContext::version, &GroupContext::cipher_suite, &GroupContext::group_id,
                        &GroupContext::epoch, &GroupContext::tree_hash, &GroupContext::confirmed_transcript_hash,
                        &GroupContext::extensions);
};

// ---- Extension contents (RFC 9420 sections 11.1, 12.1.8.1, 12.4.3.2) -------

struct RequiredCapabilities {
    std::vector<ExtensionType> extension_types;
    std::vector<ProposalType> proposal_types;
    std::vector<CredentialType> credential_types;
    static constexpr auto wire_fields =
        std::make_tuple(&RequiredCapabilities::extension_types, &RequiredCapabilities::proposal_types,
                        &RequiredCapabilities::credential_types);
};

// One entry of the external_senders extension (a vector of them).
struct ExternalSender {
    SignaturePublicKey signature_key;
    Credential credential;
    static constexpr auto wire_fields = std::make_tuple(&ExternalSender::signature_key, &ExternalSender::credential);
};

struct ExternalPub {
    HPKEPublicKey external_pub;
    static constexpr auto wire_fields = std::make_tuple(&ExternalPub::external_pub);
};

// ---- Pre-shared keys (RFC 9420 section 8.4) ---------------------------------

struct ExternalPSK {
    Bytes psk_id;
    static constexpr auto wire_fields = std::make_tuple(&ExternalPSK::psk_id);
};

struct ResumptionPSK {
    ResumptionPSKUsage usage = ResumptionPSKUsage::application;
    Bytes psk_group_id;
    uint64_t psk_epoch = 0;
    static constexpr auto wire_fields =
        std::make_tuple(&ResumptionPSK::usage, &ResumptionPSK::psk_group_id, &ResumptionPSK::psk_epoch);
};

struct PreSharedKeyID {
    Select<Case<PSKType::external, ExternalPSK>, Case<PSKType::resumption, ResumptionPSK>> psk;
    Bytes psk_nonce;
    static constexpr auto wire_fields = std::make_tuple(&PreSharedKeyID::psk, &PreSharedKeyID::psk_nonce);

    PSKType psktype() const { return psk.tag(); }
};

// ---- Proposals (RFC 9420 section 12.1) --------------------------------------

struct Add {
    KeyPackage key_package;
    static constexpr auto wire_fields = std::make_tuple(&Add::key_package);
};

struct Update {
    LeafNode leaf_node;
    static constexpr auto wire_fields = std::make_tuple(&Update::leaf_node);
};

struct Remove {
    uint32_t removed = 0;
    static constexpr auto wire_fields = std::make_tuple(&Remove::removed);
};

struct PreSharedKey {
    PreSharedKeyID psk;
    static constexpr auto wire_fields = std::make_tuple(&PreSharedKey::psk);
};

struct ReInit {
    Bytes group_id;
    ProtocolVersion version = ProtocolVersion::mls10;
    CipherSuite cipher_suite{};
    std::vector<Extension> extensions;
    static constexpr auto wire_fields =
        std::make_tuple(&ReInit::group_id, &ReInit::version, &ReInit::cipher_suite, &ReInit::extensions);
};

struct ExternalInit {
    Bytes kem_output;
    static constexpr auto wire_fields = std::make_tuple(&ExternalInit::kem_output);
};

struct GroupContextExtensions {
    std::vector<Extension> extensions;
    static constexpr auto wire_fields = std::make_tuple(&GroupContextExtensions::extensions);
};

// A proposal of a type not listed here cannot be decoded: nothing delimits
// its body.
using Proposal =
    Select<Case<ProposalType::add, Add>, Case<ProposalType::update, Update>, Case<ProposalType::remove, Remove>,
           Case<ProposalType::psk, PreSharedKey>, Case<ProposalType::reinit, ReInit>,
           Case<ProposalType::external_init, ExternalInit>,
           Case<ProposalType::group_context_extensions, GroupContextExtensions>>;

using ProposalOrRef =
    Select<Case<ProposalOrRefType::proposal, Proposal>, Case<ProposalOrRefType::reference, ProposalRef>>;

struct Commit {
    std::vector<ProposalOrRef> proposals;
    std::optional<UpdatePath> path;
    static constexpr auto wire_fields = std::make_tuple(&Commit::proposals, &Commit::path);
};

// ---- Framing (RFC 9420 section 6) -------------------------------------------

struct SenderMember {
    uint32_t leaf_index = 0;
    static constexpr auto wire_fields = std::make_tuple(&SenderMember::leaf_index);
};
struct SenderExternal {
    uint32_t sender_index = 0;
    static constexpr auto wire_fields = std::make_tuple(&SenderExternal::sender_index);
};
struct SenderNewMemberProposal {
    static constexpr auto wire_fields = std::make_tuple();
};
struct SenderNewMemberCommit {
    static constexpr auto wire_fields = std::make_tuple();
};

using Sender = Select<Case<SenderType::member, SenderMember>, Case<SenderType::external, SenderExternal>,
                      Case<SenderType::new_member_proposal, SenderNewMemberProposal>,
                      Case<SenderType::new_member_commit, SenderNewMemberCommit>>;

struct ApplicationData {
    Bytes application_data;
    static constexpr auto wire_fields = std::make_tuple(&ApplicationData::application_data);
};

// content_type and the content it selects.
using MessageContent = Select<Case<ContentType::application, ApplicationData>, Case<ContentType::proposal, Proposal>,
                              Case<ContentType::commit, Commit>>;

struct FramedContent {
    Bytes group_id;
    uint64_t epoch = 0;
    Sender sender;
    Bytes authenticated_data;
    MessageContent content;
    static constexpr auto wire_fields =
        std::make_tuple(&FramedContent::group_id, &FramedContent::epoch, &FramedContent::sender,
                        &FramedContent::authenticated_data, &FramedContent::content);

    ContentType content_type() const { return content.tag(); }
};

// The confirmation tag is present exactly for commits; decoding takes the
// content type from the enclosing struct.
struct FramedContentAuthData {
    Bytes signature;  // SignWithLabel(., "FramedContentTBS", FramedContentTBS)
    std::optional<Bytes> confirmation_tag;

    void encode_to(Writer& w) const;
    void decode_from(Reader& r, ContentType type);
    // Error unless the confirmation tag's presence fits the content type.
    void check(ContentType type) const;
};

// The group context is present exactly for the member and new_member_commit
// senders.
struct FramedContentTBS {
    ProtocolVersion version = ProtocolVersion::mls10;
    WireFormat wire_format{};
    FramedContent content;
    std::optional<GroupContext> context;

    void encode_to(Writer& w) const;
    void decode_from(Reader& r);
};

struct AuthenticatedContent {
    WireFormat wire_format{};
    FramedContent content;
    FramedContentAuthData auth;

    void encode_to(Writer& w) const;
    void decode_from(Reader& r);
};

// The input of the membership tag's MAC.
struct AuthenticatedContentTBM {
    FramedContentTBS content_tbs;
    FramedContentAuthData auth;

    void encode_to(Writer& w) const;
    void decode_from(Reader& r);
};

struct ConfirmedTranscriptHashInput {
    WireFormat wire_format{};
    FramedContent content;  // with content_type commit
    Bytes signature;
    static constexpr auto wire_fields =
        std::make_tuple(&ConfirmedTranscriptHashInput::wire_format, &ConfirmedTranscriptHashInput::content,
                        &ConfirmedTranscriptHashInput::signature);
};

struct InterimTranscriptHashInput {
    Bytes confirmation_tag;
    static constexpr auto wire_fields = std::make_tuple(&InterimTranscriptHashInput::confirmation_tag);
};

// The membership tag is present exactly for member senders.
struct PublicMessage {
    FramedContent content;
    FramedContentAuthData auth;
    std::optional<Bytes> membership_tag;

    void encode_to(Writer& w) const;
    void decode_from(Reader& r);
};

struct PrivateMessage {
    Bytes group_id;
    uint64_t epoch = 0;
    ContentType content_type = ContentType::application;
    Bytes authenticated_data;
    Bytes encrypted_sender_data;
    Bytes ciphertext;
    static constexpr auto wire_fields =
        std::make_tuple(&PrivateMessage::group_id, &PrivateMessage::epoch, &PrivateMessage::content_type,
                        &PrivateMessage::authenticated_data, &PrivateMessage::encrypted_sender_data,
                        &PrivateMessage::ciphertext);
};

// The plaintext of PrivateMessage.ciphertext: the content (its type is the
// PrivateMessage's content_type and is not repeated), the auth data, then
// `padding` zero bytes to the end. Decoding refuses a non-zero padding byte.
struct PrivateMessageContent {
    MessageContent content;
    FramedContentAuthData auth;
    size_t padding = 0;

    void encode_to(Writer& w) const;
    void decode_from(Reader& r, ContentType type);
};

// Decodes a whole plaintext as the content of the given type.
PrivateMessageContent decode_private_message_content(std::span<const uint8_t> plaintext, ContentType type);

struct SenderData {
    uint32_t leaf_index = 0;
    uint32_t generation = 0;
    std::array<uint8_t, 4> reuse_guard{};
    static constexpr auto wire_fields =
        std::make_tuple(&SenderData::leaf_index, &SenderData::generation, &SenderData::reuse_guard);
};

struct SenderDataAAD {
    Bytes group_id;
    uint64_t epoch = 0;
    ContentType content_type = ContentType::application;
    static constexpr auto wire_fields =
        std::make_tuple(&SenderDataAAD::group_id, &SenderDataAAD::epoch, &SenderDataAAD::content_type);
};

struct PrivateContentAAD {
    Bytes group_id;
    uint64_t epoch = 0;
    ContentType content_type = ContentType::application;
    Bytes authenticated_data;
    static constexpr auto wire_fields =
        std::make_tuple(&PrivateContentAAD::group_id, &PrivateContentAAD::epoch, &PrivateContentAAD::content_type,
                        &PrivateContentAAD::authenticated_data);
};

// ---- Joining (RFC 9420 section 12.4.3) --------------------------------------

struct GroupInfoTBS {
    GroupContext group_context;
    std::vector<Extension> extensions;
    Bytes confirmation_tag;
    uint32_t signer = 0;
    static constexpr auto wire_fields = std::make_tuple(&GroupInfoTBS::group_context, &GroupInfoTBS::extensions,
                                                        &GroupInfoTBS::confirmation_tag, &GroupInfoTBS::signer);
};

struct GroupInfo : GroupInfoTBS {
    Bytes signature;  // SignWithLabel(., "GroupInfoTBS", GroupInfoTBS)
    static constexpr auto wire_fields =
        std::tuple_cat(GroupInfoTBS::wire_fields, std::make_tuple(&GroupInfo::signature));
};

struct PathSecret {
    Secret path_secret;
    static constexpr auto wire_fields = std::make_tuple(&PathSecret::path_secret);
};

struct GroupSecrets {
    Secret joiner_secret;
    std::optional<PathSecret> path_secret;
    std::vector<PreSharedKeyID> psks;
    static constexpr auto wire_fields =
        std::make_tuple(&GroupSecrets::joiner_secret, &GroupSecrets::path_secret, &GroupSecrets::psks);
};

struct EncryptedGroupSecrets {
    KeyPackageRef new_member;
    HPKECiphertext encrypted_group_secrets;
    static constexpr auto wire_fields =
        std::make_tuple(&EncryptedGroupSecrets::new_member, &EncryptedGroupSecrets::encrypted_group_secrets);
};

struct Welcome {
    CipherSuite cipher_suite{};
    std::vector<EncryptedGroupSecrets> secrets;
    Bytes encrypted_group_info;
    static constexpr auto wire_fields =
        std::make_tuple(&Welcome::cipher_suite, &Welcome::secrets, &Welcome::encrypted_group_info);
};

// ---- MLSMessage (RFC 9420 section 6) ----------------------------------------

// Only version mls10 is decoded or encoded: what follows the version is
// defined by the version. An unknown wire format is refused.
struct MLSMessage {
    using Body = Select<Case<WireFormat::mls_public_message, PublicMessage>,
                        Case<WireFormat::mls_private_message, PrivateMessage>, Case<WireFormat::mls_welcome, Welcome>,
                        Case<WireFormat::mls_group_info, GroupInfo>, Case<WireFormat::mls_key_package, KeyPackage>>;

    ProtocolVersion version = ProtocolVersion::mls10;
    Body message;

    void encode_to(Writer& w) const;
    void decode_from(Reader& r);

    WireFormat wire_format() const { return message.tag(); }
    // Of a public or private message or a group info; Error for the others.
    const Bytes& group_id() const;
    uint64_t epoch() const;
    // Of a public or private message; Error for the others.
    ContentType content_type() const;
};

}  // namespace mls
