// HPKE base mode against RFC 9180 appendix A.1.1 (DHKEM(X25519,
// HKDF-SHA256), HKDF-SHA256, AES-128-GCM) and its refusals.
#include "mls/hpke.h"

#include <gtest/gtest.h>

#include "mls/labels.h"

namespace {

using mls::Bytes;
using mls::from_hex;
using mls::Secret;
namespace hpke = mls::hpke;

const Bytes kInfo = from_hex("4f6465206f6e2061204772656369616e2055726e");
const Bytes kIkmE = from_hex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234");
const Bytes kIkmR = from_hex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037");
const Bytes kPkEm = from_hex("37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
const Bytes kSkEm = from_hex("52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736");
const Bytes kPkRm = from_hex("3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");
const Bytes kSkRm = from_hex("4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8");
const Bytes kSharedSecret = from_hex("fe0e18c9f024ce43799ae393c7e8fe8fce9d218875e8227b0187c04e7d2ea1fc");
const Bytes kKey = from_hex("4531685d41d65f03dc48f6b8302c05b0");
const Bytes kBaseNonce = from_hex("56d890e5accaaf011cff4b7d");
const Bytes kExporterSecret = from_hex("45ff1c2e220db587171952c0592d5f5ebe103f1561a2614e38f2ffd47e99e3f8");
const Bytes kPt = from_hex("4265617574792069732074727574682c20747275746820626561757479");

struct Encryption {
    uint64_t seq;
    const char* aad;
    const char* ct;
};
const Encryption kEncryptions[] = {
    {0, "436f756e742d30",
     "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
    {1, "436f756e742d31",
     "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"},
    {2, "436f756e742d32",
     "498dfcabd92e8acedc281e85af1cb4e3e31c7dc394a1ca20e173cb72516491588d96a19ad4a683518973dcc180"},
    {4, "436f756e742d34",
     "583bd32bc67a5994bb8ceaca813d369bca7b2a42408cddef5e22f880b631215a09fc0012bc69fccaa251c0246d"},
    {255, "436f756e742d323535",
     "7175db9717964058640a3a11fb9007941a5d1757fda1a6935c805c21af32505bf106deefec4a49ac38d71c9e0a"},
    {256, "436f756e742d323536",
     "957f9800542b0b8891badb026d79cc54597cb2d225b54c00c5238c25d05c30e3fbeda97d2e0e1aba483a2df9f2"},
};

struct Export {
    const char* context;
    const char* value;
};
const Export kExports[] = {
    {"", "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
    {"00", "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
    {"54657374436f6e74657874", "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
};

TEST(Hpke, DerivesTheKeyPairsOfTheVectors) {
    auto e = hpke::derive_key_pair(kIkmE);
    EXPECT_EQ(e.priv.bytes(), kSkEm);
    EXPECT_EQ(e.pub, kPkEm);
    auto r = hpke::derive_key_pair(kIkmR);
    EXPECT_EQ(r.priv.bytes(), kSkRm);
    EXPECT_EQ(r.pub, kPkRm);
}

TEST(Hpke, EncapAndDecapAgreeWithTheVectors) {
    auto enc = hpke::encap(kPkRm, hpke::derive_key_pair(kIkmE));
    EXPECT_EQ(enc.enc, kPkEm);
    EXPECT_EQ(enc.shared_secret.bytes(), kSharedSecret);
    EXPECT_EQ(hpke::decap(kPkEm, Secret(kSkRm)).bytes(), kSharedSecret);
}

TEST(Hpke, KeyScheduleEncryptionsAndExportsMatchTheVectors) {
    auto sender = hpke::key_schedule(Secret(kSharedSecret), kInfo);
    EXPECT_EQ(sender.key.bytes(), kKey);
    EXPECT_EQ(sender.base_nonce.bytes(), kBaseNonce);
    EXPECT_EQ(sender.exporter_secret.bytes(), kExporterSecret);

    // The sender seals in sequence; the listed sequence numbers must match.
    for (const auto& v : kEncryptions) {
        SCOPED_TRACE("seq=" + std::to_string(v.seq));
        while (sender.seq < v.seq) hpke::seal(sender, {}, {});
        EXPECT_EQ(hpke::seal(sender, from_hex(v.aad), kPt), from_hex(v.ct));
        EXPECT_EQ(sender.seq, v.seq + 1);
    }

    auto recipient = hpke::setup_base_r(kPkEm, Secret(kSkRm), kInfo);
    for (const auto& v : kEncryptions) {
        SCOPED_TRACE("seq=" + std::to_string(v.seq));
        recipient.seq = v.seq;
        EXPECT_EQ(hpke::open(recipient, from_hex(v.aad), from_hex(v.ct)), kPt);
    }

    for (const auto& x : kExports) {
        SCOPED_TRACE(std::string("exporter_context=") + x.context);
        EXPECT_EQ(hpke::export_secret(recipient, from_hex(x.context), 32).bytes(), from_hex(x.value));
    }
}

TEST(Hpke, OpenRefusesWhatDoesNotAuthenticate) {
    const Bytes aad = from_hex(kEncryptions[0].aad);
    const Bytes ct = from_hex(kEncryptions[0].ct);
    auto flip = [](Bytes b, size_t i) {
        b[i] ^= 0x01;
        return b;
    };
    struct Case {
        const char* name;
        Bytes enc, info, aad, ct;
    };
    const Case cases[] = {
        {"ciphertext byte", kPkEm, kInfo, aad, flip(ct, 3)},
        {"tag byte", kPkEm, kInfo, aad, flip(ct, ct.size() - 1)},
        {"truncated to less than a tag", kPkEm, kInfo, aad, Bytes(ct.begin(), ct.begin() + 15)},
        {"aad", kPkEm, kInfo, flip(aad, 0), ct},
        {"empty aad", kPkEm, kInfo, {}, ct},
        {"info", kPkEm, flip(kInfo, 0), aad, ct},
        {"enc", flip(kPkEm, 5), kInfo, aad, ct},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = hpke::setup_base_r(c.enc, Secret(kSkRm), c.info);
        EXPECT_THROW(hpke::open(ctx, c.aad, c.ct), mls::Error);
        EXPECT_EQ(ctx.seq, 0u) << "a refused open keeps the sequence number";
    }

    // A message opened at the wrong position in the sequence fails too.
    auto ctx = hpke::setup_base_r(kPkEm, Secret(kSkRm), kInfo);
    ctx.seq = 1;
    EXPECT_THROW(hpke::open(ctx, aad, ct), mls::Error);
}

TEST(Hpke, SingleShotRoundTripsWithFreshKeys) {
    auto r = hpke::generate_key_pair();
    EXPECT_EQ(r.pub, mls::x25519_public_key(r.priv));
    const Bytes info = mls::to_bytes("info"), aad = mls::to_bytes("aad");
    auto a = hpke::seal_base(r.pub, info, aad, kPt);
    auto b = hpke::seal_base(r.pub, info, aad, kPt);
    EXPECT_NE(a.enc, b.enc) << "each seal uses a fresh ephemeral key";
    EXPECT_EQ(a.ct.size(), kPt.size() + mls::suite::kAeadTagLen);
    EXPECT_EQ(hpke::open_base(a.enc, r.priv, info, aad, a.ct), kPt);
    EXPECT_EQ(hpke::open_base(b.enc, r.priv, info, aad, b.ct), kPt);
    EXPECT_THROW(hpke::open_base(a.enc, hpke::generate_key_pair().priv, info, aad, a.ct), mls::Error);
}

TEST(Hpke, RefusesMalformedAndSmallOrderPublicKeys) {
    const Bytes zero(32, 0);          // small order: the shared secret would be all zeros
    const Bytes short_key(31, 0x09);  // wrong length
    EXPECT_THROW(hpke::encap(zero), mls::Error);
    EXPECT_THROW(hpke::encap(short_key), mls::Error);
    EXPECT_THROW(hpke::decap(zero, Secret(kSkRm)), mls::Error);
}

// A commit encrypts its path secrets to many recipients under one label
// and context, prepared once; each recipient opens its own with its key
// object, whose public key enters the KEM context.
TEST(Hpke, OneLabelledContextServesEveryRecipient) {
    const Bytes context = mls::to_bytes("group context");
    const mls::LabeledEncryption encryption("UpdatePathNode", context);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("recipient " + std::to_string(i));
        const auto r = hpke::generate_key_pair();
        const Bytes secret(32, uint8_t(i + 1));
        const auto sealed = encryption.encrypt(r.pub, secret);
        EXPECT_EQ(encryption.decrypt(mls::KemKey(r.priv, r.pub), sealed.enc, sealed.ct), secret);
        EXPECT_EQ(encryption.decrypt(mls::KemKey(r.priv), sealed.enc, sealed.ct), secret);
        EXPECT_EQ(mls::decrypt_with_label(r.priv, "UpdatePathNode", context, sealed.enc, sealed.ct), secret);

        const Bytes wrong_pub = hpke::generate_key_pair().pub;
        EXPECT_THROW(encryption.decrypt(mls::KemKey(r.priv, wrong_pub), sealed.enc, sealed.ct), mls::Error);
        const mls::LabeledEncryption other("UpdatePathNode", mls::to_bytes("other context"));
        EXPECT_THROW(other.decrypt(mls::KemKey(r.priv, r.pub), sealed.enc, sealed.ct), mls::Error);
    }
}

}  // namespace
