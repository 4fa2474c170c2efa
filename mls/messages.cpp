/*
 * Encodes and decodes the framing structures whose optional fields depend on another value, so
 * they cannot use a plain wire_fields list. Each encoder first checks that an optional field's
 * presence matches the sender type or content type and throws Error otherwise; each decoder reads
 * the deciding value first, resets the optional and reads it only when that value calls for it.
 * The MLSMessage accessors pick the body by its kind and throw for bodies lacking the requested
 * field.
 */
#include "mls/messages.h"

#include <algorithm>

namespace mls {

// ---- FramedContentAuthData ---------------------------------------------------

void FramedContentAuthData::check(ContentType type) const {
    // Presence must equal whether this is a commit: a commit without a tag and a tag on any other
    // type both throw.
    if (confirmation_tag.has_value() != (type == ContentType::commit))
        throw Error(type == ContentType::commit ? "framing: a commit needs a confirmation tag"
                                                : "framing: only a commit carries a confirmation tag");
}

void FramedContentAuthData::encode_to(Writer& w) const {
    // No presence marker is written; the decoder infers presence from the content type, so both
    // sides must use the same type.
    encode(w, signature);
    if (confirmation_tag) encode(w, *confirmation_tag);
}

void FramedContentAuthData::decode_from(Reader& r, ContentType type) {
    decode(r, signature);
    // Reset first so a reused object keeps no tag from an earlier decode.
    confirmation_tag.reset();
    if (type == ContentType::commit) decode(r, confirmation_tag.emplace());
}

// ---- FramedContentTBS --------------------------------------------------------

static bool signs_group_context(SenderType s) {
    // These two senders sign the group context; external and new_member_proposal senders do not.
    return s == SenderType::member || s == SenderType::new_member_commit;
}

void FramedContentTBS::encode_to(Writer& w) const {
    if (context.has_value() != signs_group_context(content.sender.tag()))
        throw Error("framing: the group context belongs in the signed content exactly for member and "
                    "new_member_commit senders");
    encode(w, version);
    encode(w, wire_format);
    encode(w, content);
    if (context) encode(w, *context);
}

void FramedContentTBS::decode_from(Reader& r) {
    decode(r, version);
    decode(r, wire_format);
    decode(r, content);
    context.reset();
    // Content is decoded first because its sender decides whether a context follows.
    if (signs_group_context(content.sender.tag())) decode(r, context.emplace());
}

// ---- AuthenticatedContent, AuthenticatedContentTBM -----------------------------

void AuthenticatedContent::encode_to(Writer& w) const {
    // Checked before writing so a mismatched tag never produces partial output.
    auth.check(content.content_type());
    encode(w, wire_format);
    encode(w, content);
    encode(w, auth);
}

void AuthenticatedContent::decode_from(Reader& r) {
    decode(r, wire_format);
    decode(r, content);
    // auth needs the content type, which is known only once the content has been decoded.
    auth.decode_from(r, content.content_type());
}

void AuthenticatedContentTBM::encode_to(Writer& w) const {
    auth.check(content_tbs.content.content_type());
    encode(w, content_tbs);
    encode(w, auth);
}

void AuthenticatedContentTBM::decode_from(Reader& r) {
    decode(r, content_tbs);
    auth.decode_from(r, content_tbs.content.content_type());
}

// ---- PublicMessage -------------------------------------------------------------

void PublicMessage::encode_to(Writer& w) const {
    auth.check(content.content_type());
    // Only member senders carry a membership tag; any other sender with one, or a member without
    // one, throws.
    if (membership_tag.has_value() != (content.sender.tag() == SenderType::member))
        throw Error("framing: a membership tag belongs exactly to member senders");
    encode(w, content);
    encode(w, auth);
    if (membership_tag) encode(w, *membership_tag);
}

void PublicMessage::decode_from(Reader& r) {
    decode(r, content);
    auth.decode_from(r, content.content_type());
    membership_tag.reset();
    if (content.sender.tag() == SenderType::member) decode(r, membership_tag.emplace());
}

// ---- PrivateMessageContent -------------------------------------------------------

void PrivateMessageContent::encode_to(Writer& w) const {
    auth.check(content.tag());
    content.encode_body(w);
    encode(w, auth);
    // Padding counts zero bytes; 0 writes none.
    for (size_t i = 0; i < padding; ++i) w.u8(0);
}

void PrivateMessageContent::decode_from(Reader& r, ContentType type) {
    content.decode_body(r, type);
    auth.decode_from(r, type);
    // Everything left is padding. Example: a 40-byte plaintext whose content and auth take 32
    // bytes leaves 8 bytes, each must be zero, and padding becomes 8.
    auto rest = r.raw(r.remaining());
    if (std::any_of(rest.begin(), rest.end(), [](uint8_t b) { return b != 0; }))
        throw Error("framing: non-zero padding");
    padding = rest.size();
}

PrivateMessageContent decode_private_message_content(std::span<const uint8_t> plaintext, ContentType type) {
    // decode_from consumes every remaining byte as padding, so no trailing bytes can be left
    // unread.
    Reader r(plaintext);
    PrivateMessageContent c;
    c.decode_from(r, type);
    return c;
}

// ---- MLSMessage --------------------------------------------------------------------

static void check_version(ProtocolVersion v) {
    if (v != ProtocolVersion::mls10)
        throw Error("codec: unsupported protocol version " + std::to_string(unsigned(v)));
}

void MLSMessage::encode_to(Writer& w) const {
    // Checked before writing so an unsupported version never reaches the output.
    check_version(version);
    encode(w, version);
    encode(w, message);
}

void MLSMessage::decode_from(Reader& r) {
    decode(r, version);
    // Checked right after the version is read, before the body, whose layout depends on it.
    check_version(version);
    decode(r, message);
}

const Bytes& MLSMessage::group_id() const {
    // Only public, private and group info bodies carry a group; a welcome or key package body
    // throws.
    if (auto* m = message.get_if<PublicMessage>()) return m->content.group_id;
    if (auto* m = message.get_if<PrivateMessage>()) return m->group_id;
    if (auto* m = message.get_if<GroupInfo>()) return m->group_context.group_id;
    throw Error("mls message: a " + std::string(wire_format() == WireFormat::mls_welcome ? "welcome" : "key package") +
                " names no group");
}

uint64_t MLSMessage::epoch() const {
    if (auto* m = message.get_if<PublicMessage>()) return m->content.epoch;
    if (auto* m = message.get_if<PrivateMessage>()) return m->epoch;
    if (auto* m = message.get_if<GroupInfo>()) return m->group_context.epoch;
    throw Error("mls message: a " + std::string(wire_format() == WireFormat::mls_welcome ? "welcome" : "key package") +
                " has no epoch");
}

ContentType MLSMessage::content_type() const {
    if (auto* m = message.get_if<PublicMessage>()) return m->content.content_type();
    // A private message carries its content type in clear; a public one takes it from its
    // content's tag.
    if (auto* m = message.get_if<PrivateMessage>()) return m->content_type;
    throw Error("mls message: only public and private messages have a content type");
}

}  // namespace mls
