// The wire codec where the interop vectors do not reach: malformed headers,
// closed and open enums, unknown select tags, and the structs whose layout
// depends on an enclosing field.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "mls/messages.h"

namespace {

using mls::Bytes;
using mls::from_hex;
using mls::to_hex;

// Every byte value round-trips through hex; digits of either case are read,
// and any other character, wherever it stands, is refused.
TEST(Hex, EveryByteRoundTripsAndNonDigitsAreRefused) {
    // The 256-byte buffer holds every byte value once, so the round trip covers every hex pair.
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(uint8_t(i));
    EXPECT_EQ(from_hex(to_hex(all)), all);
    EXPECT_EQ(from_hex("00aAfF09"), (Bytes{0x00, 0xaa, 0xff, 0x09}));
    // '/', ':', '@', 'G', '`' and 'g' sit just outside the ranges 0-9, A-F and a-f, which tests
    // each boundary. The space, NUL and high bytes test other non-digits, and each one is placed
    // at every one of the four positions.
    for (char bad : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\x80', '\xff'}) {
        for (size_t at = 0; at < 4; ++at) {
            std::string text = "a0b1";
            text[at] = bad;
            SCOPED_TRACE(testing::Message() << "byte " << int(uint8_t(bad)) << " at " << at);
            EXPECT_THROW(from_hex(text), mls::Error);
        }
    }
    // An odd number of digits is also refused.
    EXPECT_THROW(from_hex("abc"), mls::Error);
}

TEST(Codec, MalformedVarintsAreRefused) {
    for (const char* hex : {
             "c0", "ff", "c000000000000000",  // prefix 0b11
             "4000", "403f",                  // two bytes for a one-byte value
             "80000000", "80003fff",          // four bytes for a two-byte value
             "", "40", "80", "8000ff",        // truncated
         }) {
        SCOPED_TRACE(hex);
        Bytes in = from_hex(hex);
        mls::Reader r(in);
        // Each input is either malformed by its prefix, not minimally encoded, or cut short. Every
        // one must throw instead of yielding a value.
        EXPECT_THROW(r.varint(), mls::Error);
    }
}

TEST(Codec, LengthOf2To30IsRefusedOnEncode) {
    mls::Writer w;
    // Four bytes carry at most 30 value bits, so 1<<30 cannot be encoded. The largest value that
    // fits, 2^30-1, comes out as bfffffff: prefix bits 10 followed by thirty 1 bits.
    EXPECT_THROW(w.varint(uint64_t(1) << 30), mls::Error);
    w.varint((uint64_t(1) << 30) - 1);
    EXPECT_EQ(to_hex(w.bytes()), "bfffffff");
}

TEST(Codec, LengthPastTheEndIsRefused) {
    Bytes in = from_hex("03aabb");
    // The length byte 03 claims three bytes, but only aabb follows.
    EXPECT_THROW(mls::decode_prefix<Bytes>(in), mls::Error);
    // The same input read as a vector of uint16 must fail the same way.
    EXPECT_THROW(mls::decode_prefix<std::vector<uint16_t>>(in), mls::Error);
    // A vector whose last element runs past the vector's own length.
    EXPECT_THROW(mls::decode_prefix<std::vector<uint16_t>>(from_hex("03aabbccdd")), mls::Error);
}

// A one-byte presence flag of 00 means absent, and 01 means a value follows. The values 02 and ff
// are refused, and bool follows the same 0/1 rule.
TEST(Codec, OptionalAndBooleanBytesAreZeroOrOne) {
    EXPECT_EQ(mls::decode_exact<std::optional<uint8_t>>(from_hex("00")), std::nullopt);
    EXPECT_EQ(mls::decode_exact<std::optional<uint8_t>>(from_hex("0107")), uint8_t(7));
    EXPECT_THROW(mls::decode_prefix<std::optional<uint8_t>>(from_hex("0207")), mls::Error);
    EXPECT_THROW(mls::decode_prefix<std::optional<uint8_t>>(from_hex("ff07")), mls::Error);
    EXPECT_TRUE(mls::decode_exact<bool>(from_hex("01")));
    EXPECT_THROW(mls::decode_prefix<bool>(from_hex("02")), mls::Error);
}

TEST(Codec, ExactRefusesTrailingBytesAndPrefixReportsWhatItRead) {
    Bytes in = from_hex("02aabbcc");
    // decode_exact rejects the leftover byte cc.
    EXPECT_THROW(mls::decode_exact<Bytes>(in), mls::Error);
    size_t consumed = 0;
    // decode_prefix stops after the vector and reports 3 consumed bytes: one length byte plus
    // aabb.
    EXPECT_EQ(mls::decode_prefix<Bytes>(in, &consumed), from_hex("aabb"));
    EXPECT_EQ(consumed, 3u);
}

// uint8 enums are closed; the 16-bit registries take any value.
TEST(Codec, ClosedEnumsRefuseUnlistedValuesOpenOnesKeepThem) {
    // These one-byte values are outside ContentType's listed cases, so decoding refuses them.
    for (const char* hex : {"00", "04", "ff"}) EXPECT_THROW(mls::decode_exact<mls::ContentType>(from_hex(hex)), mls::Error);
    EXPECT_THROW(mls::decode_exact<mls::ResumptionPSKUsage>(from_hex("00")), mls::Error);
    EXPECT_THROW(mls::decode_exact<mls::ResumptionPSKUsage>(from_hex("04")), mls::Error);
    // SenderDataAAD with content type 0.
    EXPECT_THROW(mls::decode_exact<mls::SenderDataAAD>(from_hex("01aa000000000000000100")), mls::Error);

    // An extension of unknown type is opaque data and round-trips; so do
    // GREASE values in capabilities.
    Bytes ext = from_hex("0a0a03010203");
    // The extension is read as type 0x0a0a, length 3 and data 010203. Unknown types keep their
    // data opaque, so the extension encodes back to the same six bytes.
    auto e = mls::decode_exact<mls::Extension>(ext);
    EXPECT_EQ(uint16_t(e.extension_type), 0x0a0a);
    EXPECT_EQ(mls::encode(e), ext);
    Bytes caps = from_hex("040001fafa" "020a0a" "02f000" "021a1a" "040001eaea");
    // The capabilities re-encode byte for byte, so unlisted 16-bit values are kept rather than
    // dropped.
    EXPECT_EQ(mls::encode(mls::decode_exact<mls::Capabilities>(caps)), caps);
}

// A select whose tag names no case cannot be decoded: the body's layout is
// unknown. This includes GREASE values where the RFC forbids them.
TEST(Codec, UnknownSelectTagsAreRefused) {
    using Decode = std::function<void(const Bytes&)>;
    // The argument is used only for its type. The returned function decodes the bytes as that type
    // and discards the result, which lets rows of different types share one table.
    auto of = [](auto t) -> Decode {
        return [](const Bytes& b) { (void)mls::decode_prefix<decltype(t)>(b); };
    };
    struct Row {
        const char* what;
        Decode decode;
        const char* hex;
    };
    const Row rows[] = {
        {"proposal type 0", of(mls::Proposal{}), "000000000000"},
        {"proposal type 8", of(mls::Proposal{}), "000800000000"},
        {"proposal type GREASE", of(mls::Proposal{}), "0a0a00000000"},
        {"credential type 0", of(mls::Credential{}), "000000"},
        {"credential type 3", of(mls::Credential{}), "000300"},
        {"credential type GREASE", of(mls::Credential{}), "1a1a00"},
        {"sender type 0", of(mls::Sender{}), "0000000000"},
        {"sender type 5", of(mls::Sender{}), "0500000000"},
        {"node type 3", of(mls::Node{}), "03000000"},
        {"proposal-or-ref type 3", of(mls::ProposalOrRef{}), "0300"},
        {"psk type 3", of(mls::PreSharedKeyID{}), "030000"},
        {"resumption usage 4", of(mls::PreSharedKeyID{}), "02040000000000000000000000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row's tag selects no known case, so decoding must throw whatever bytes follow.
        EXPECT_THROW(row.decode(from_hex(row.hex)), mls::Error);
    }
}

TEST(Codec, SelectGetOfAnotherCaseIsAnError) {
    mls::Credential c = mls::BasicCredential{from_hex("aa")};
    EXPECT_EQ(c.tag(), mls::CredentialType::basic);
    // get of a case other than the active tag throws rather than returning a default value; get of
    // the active case returns its data.
    EXPECT_THROW(c.get<mls::X509Credential>(), mls::Error);
    EXPECT_EQ(c.get<mls::BasicCredential>().identity, from_hex("aa"));
}

// ---- Structs whose layout depends on another field ------------------------

mls::LeafNode leaf(mls::LeafNodeSourceData source) {
    // One-byte fields keep the encodings short enough to compare as hex.
    mls::LeafNode l;
    l.encryption_key = from_hex("e1");
    l.signature_key = from_hex("51");
    l.credential = mls::BasicCredential{from_hex("1d")};
    l.source = std::move(source);
    l.signature = from_hex("5a");
    return l;
}

TEST(Codec, LeafNodeTBSAddsGroupAndLeafOnlyForUpdateAndCommit) {
    const Bytes group = from_hex("0102");
    for (auto source : {mls::LeafNodeSourceData(mls::Lifetime{1, 2}), mls::LeafNodeSourceData(mls::Empty{}),
                        mls::LeafNodeSourceData(mls::ParentHash{from_hex("ab")})}) {
        SCOPED_TRACE(int(source.tag()));
        mls::LeafNode l = leaf(source);
        mls::LeafNodeTBS tbs = mls::leaf_node_tbs(l, group, 7);
        Bytes expected = mls::encode(static_cast<const mls::LeafNodeContent&>(l));
        // Only the source whose tag is not key_package gets the context appended: group 0102 with
        // its length byte 02, then leaf index 7 as four bytes, giving 02010200000007.
        if (source.tag() != mls::LeafNodeSource::key_package) {
            Bytes ctx = from_hex("02010200000007");
            expected.insert(expected.end(), ctx.begin(), ctx.end());
        }
        Bytes encoded = mls::encode(tbs);
        EXPECT_EQ(to_hex(encoded), to_hex(expected));
        // The TBS must also decode and re-encode unchanged, including for the source that carries
        // no group or leaf.
        EXPECT_EQ(mls::encode(mls::decode_exact<mls::LeafNodeTBS>(encoded)), encoded);
        // The signed leaf is the content and the signature, nothing else.
        Bytes whole = mls::encode(static_cast<const mls::LeafNodeContent&>(l));
        // 01 5a is the one-byte signature 5a with its length prefix.
        whole.insert(whole.end(), {0x01, 0x5a});
        EXPECT_EQ(mls::encode(l), whole);
    }
}

mls::FramedContent framed(mls::Sender sender, mls::MessageContent content) {
    mls::FramedContent fc;
    fc.group_id = from_hex("0102");
    fc.epoch = 3;
    fc.sender = std::move(sender);
    fc.content = std::move(content);
    return fc;
}

// The signature is fixed at 5151, and only the confirmation tag varies.
mls::FramedContentAuthData auth(std::optional<Bytes> tag) {
    return mls::FramedContentAuthData{from_hex("5151"), std::move(tag)};
}

// The PublicMessage fields that depend on the sender and content type: the
// confirmation tag (commits only) and the membership tag (members only).
TEST(Codec, PublicMessageTagsFollowSenderAndContentType) {
    struct Row {
        const char* what;
        mls::Sender sender;
        mls::MessageContent content;
        bool confirmation_tag, membership_tag, valid;
    };
    const mls::Proposal remove = mls::Remove{2};
    const Row rows[] = {
        {"member application", mls::SenderMember{1}, mls::ApplicationData{from_hex("aa")}, false, true, true},
        {"member commit", mls::SenderMember{1}, mls::Commit{}, true, true, true},
        {"external proposal", mls::SenderExternal{0}, remove, false, false, true},
        {"new member commit", mls::SenderNewMemberCommit{}, mls::Commit{}, true, false, true},
        {"new member proposal", mls::SenderNewMemberProposal{}, remove, false, false, true},
        {"member without membership tag", mls::SenderMember{1}, remove, false, false, false},
        {"external with membership tag", mls::SenderExternal{0}, remove, false, true, false},
        {"commit without confirmation tag", mls::SenderMember{1}, mls::Commit{}, false, true, false},
        {"proposal with confirmation tag", mls::SenderMember{1}, remove, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        mls::PublicMessage pm;
        pm.content = framed(row.sender, row.content);
        pm.auth = auth(row.confirmation_tag ? std::optional(from_hex("c0")) : std::nullopt);
        if (row.membership_tag) pm.membership_tag = from_hex("ee");
        // Rows whose tags contradict their sender or content type must be refused on encode, not
        // written out.
        if (!row.valid) {
            EXPECT_THROW(mls::encode(pm), mls::Error);
            continue;
        }
        Bytes b = mls::encode(pm);
        auto back = mls::decode_exact<mls::PublicMessage>(b);
        EXPECT_EQ(back.auth.confirmation_tag.has_value(), row.confirmation_tag);
        EXPECT_EQ(back.membership_tag.has_value(), row.membership_tag);
        EXPECT_EQ(mls::encode(back), b);
        // No proper prefix of a valid encoding decodes. This shows that cutting off a tag makes
        // the message fail instead of reading it as a message without that tag.
        for (size_t n = 0; n < b.size(); ++n)
            EXPECT_THROW(mls::decode_prefix<mls::PublicMessage>(Bytes(b.begin(), b.begin() + n)), mls::Error);
    }
}

TEST(Codec, FramedContentTBSCarriesTheContextForMemberAndNewMemberCommit) {
    mls::GroupContext ctx;
    ctx.group_id = from_hex("0102");
    struct Row {
        mls::Sender sender;
        mls::MessageContent content;
        bool context;
    };
    const Row rows[] = {
        {mls::SenderMember{4}, mls::ApplicationData{}, true},
        {mls::SenderNewMemberCommit{}, mls::Commit{}, true},
        {mls::SenderExternal{1}, mls::Proposal(mls::Remove{1}), false},
        {mls::SenderNewMemberProposal{}, mls::Proposal(mls::Remove{1}), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.sender.tag()));
        mls::FramedContentTBS tbs{mls::ProtocolVersion::mls10, mls::WireFormat::mls_public_message,
                                  framed(row.sender, row.content), std::nullopt};
        // A member sender or a new-member commit needs the group context, so encoding without one
        // throws until it is supplied.
        if (row.context) {
            EXPECT_THROW(mls::encode(tbs), mls::Error);
            tbs.context = ctx;
        }
        Bytes b = mls::encode(tbs);
        // The expected bytes are the fixed version and wire format header, then the framed
        // content, then the context only where one is required.
        Bytes expected = from_hex("00010001");
        Bytes fc = mls::encode(tbs.content);
        expected.insert(expected.end(), fc.begin(), fc.end());
        if (row.context) {
            Bytes c = mls::encode(ctx);
            expected.insert(expected.end(), c.begin(), c.end());
        }
        EXPECT_EQ(to_hex(b), to_hex(expected));
        auto back = mls::decode_exact<mls::FramedContentTBS>(b);
        EXPECT_EQ(back.context.has_value(), row.context);
        if (!row.context) {
            // For senders that take no context, supplying one is an error on encode.
            tbs.context = ctx;
            EXPECT_THROW(mls::encode(tbs), mls::Error);
        }
    }
}

// The plaintext of a PrivateMessage: the content without its type, the auth
// data, then zero padding to the end.
TEST(Codec, PrivateMessageContentPaddingIsZeroToTheEnd) {
    mls::PrivateMessageContent pmc{mls::ApplicationData{from_hex("aabb")}, auth(std::nullopt), 3};
    Bytes b = mls::encode(pmc);
    // Traced: 02aabb is the application data, 025151 is the signature, and 000000 are the three
    // padding bytes. No content type byte appears.
    EXPECT_EQ(to_hex(b), "02aabb025151000000");
    auto back = mls::decode_private_message_content(b, mls::ContentType::application);
    EXPECT_EQ(back.padding, 3u);
    EXPECT_EQ(mls::encode(back), b);
    // A plaintext that ends right after the auth data decodes with padding 0.
    EXPECT_EQ(mls::decode_private_message_content(from_hex("02aabb025151"), mls::ContentType::application).padding, 0u);

    // The first two inputs fail because of a nonzero byte in the padding. The third is cut off
    // inside the signature.
    for (const char* bad : {"02aabb025151000001", "02aabb02515180", "02aabb0251"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(mls::decode_private_message_content(from_hex(bad), mls::ContentType::application), mls::Error);
    }

    // A commit's auth data ends with the confirmation tag.
    mls::PrivateMessageContent commit{mls::Commit{}, auth(from_hex("c0c0")), 1};
    b = mls::encode(commit);
    // Traced: 0000 is the empty commit, then the signature, then the confirmation tag c0c0, then
    // one padding byte.
    EXPECT_EQ(to_hex(b), "0000" "025151" "02c0c0" "00");
    back = mls::decode_private_message_content(b, mls::ContentType::commit);
    EXPECT_EQ(back.auth.confirmation_tag, from_hex("c0c0"));
    EXPECT_EQ(back.padding, 1u);
    // Decoding as a commit needs a confirmation tag after the signature, and this input has none.
    EXPECT_THROW(mls::decode_private_message_content(from_hex("0000025151"), mls::ContentType::commit), mls::Error);
    commit.auth.confirmation_tag.reset();
    // Likewise, encoding a commit without its confirmation tag is refused.
    EXPECT_THROW(mls::encode(commit), mls::Error);
}

TEST(Codec, MessageAccessors) {
    mls::MLSMessage m;
    mls::PrivateMessage pm;
    pm.group_id = from_hex("0102");
    pm.epoch = 9;
    pm.content_type = mls::ContentType::commit;
    m.message = pm;
    // The accessors read from whichever framed message is held. Here a PrivateMessage supplies the
    // wire format, group, epoch and content type.
    EXPECT_EQ(m.wire_format(), mls::WireFormat::mls_private_message);
    EXPECT_EQ(m.group_id(), from_hex("0102"));
    EXPECT_EQ(m.epoch(), 9u);
    EXPECT_EQ(m.content_type(), mls::ContentType::commit);

    m.message = mls::Welcome{};
    // A Welcome carries none of these fields, so each accessor throws.
    EXPECT_THROW(m.group_id(), mls::Error);
    EXPECT_THROW(m.epoch(), mls::Error);
    EXPECT_THROW(m.content_type(), mls::Error);
    m.version = mls::ProtocolVersion(2);
    // A protocol version other than the supported one is refused when encoding.
    EXPECT_THROW(mls::encode(m), mls::Error);
}

}  // namespace
