// The suite's public-key operations: HPKE seal/open of a 1 KiB message,
// EncryptWithLabel of a path secret as a commit does it for each recipient,
// and Ed25519 signing (with the raw key and with a kept key object) and
// verification. Wall and CPU time are both reported.
#include <benchmark/benchmark.h>

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/labels.h"

namespace {

const mls::Bytes kMessage(1024, 0x5a);
const mls::Bytes kInfo = mls::to_bytes("bench info");
const mls::Bytes kPathSecret(32, 0x11);
const mls::Bytes kGroupContext(120, 0x22);  // about the size of an encoded GroupContext

void BM_HpkeSealBase1KiB(benchmark::State& state) {
    auto r = mls::hpke::generate_key_pair();
    for (auto _ : state) benchmark::DoNotOptimize(mls::hpke::seal_base(r.pub, kInfo, {}, kMessage));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage.size()));
}
BENCHMARK(BM_HpkeSealBase1KiB)->UseRealTime();

void BM_HpkeOpenBase1KiB(benchmark::State& state) {
    auto r = mls::hpke::generate_key_pair();
    auto sealed = mls::hpke::seal_base(r.pub, kInfo, {}, kMessage);
    for (auto _ : state) benchmark::DoNotOptimize(mls::hpke::open_base(sealed.enc, r.priv, kInfo, {}, sealed.ct));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage.size()));
}
BENCHMARK(BM_HpkeOpenBase1KiB)->UseRealTime();

// One recipient's share of a commit: the label and context are the same
// for every recipient and are prepared once, outside the loop.
void BM_EncryptPathSecret(benchmark::State& state) {
    auto r = mls::hpke::generate_key_pair();
    const mls::LabeledEncryption encryption("UpdatePathNode", kGroupContext);
    for (auto _ : state) benchmark::DoNotOptimize(encryption.encrypt(r.pub, kPathSecret));
}
BENCHMARK(BM_EncryptPathSecret)->UseRealTime();

// The same through the one-call form, which prepares the context each time.
void BM_EncryptWithLabel(benchmark::State& state) {
    auto r = mls::hpke::generate_key_pair();
    for (auto _ : state)
        benchmark::DoNotOptimize(mls::encrypt_with_label(r.pub, "UpdatePathNode", kGroupContext, kPathSecret));
}
BENCHMARK(BM_EncryptWithLabel)->UseRealTime();

// A receiver with its key object, whose public key it already has.
void BM_DecryptPathSecret(benchmark::State& state) {
    auto r = mls::hpke::generate_key_pair();
    const mls::LabeledEncryption encryption("UpdatePathNode", kGroupContext);
    const auto sealed = encryption.encrypt(r.pub, kPathSecret);
    for (auto _ : state) {
        const mls::KemKey key(r.priv, r.pub);
        benchmark::DoNotOptimize(encryption.decrypt(key, sealed.enc, sealed.ct));
    }
}
BENCHMARK(BM_DecryptPathSecret)->UseRealTime();

void BM_DecryptWithLabel(benchmark::State& state) {
    auto r = mls::hpke::generate_key_pair();
    const auto sealed = mls::encrypt_with_label(r.pub, "UpdatePathNode", kGroupContext, kPathSecret);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            mls::decrypt_with_label(r.priv, "UpdatePathNode", kGroupContext, sealed.enc, sealed.ct));
}
BENCHMARK(BM_DecryptWithLabel)->UseRealTime();

void BM_X25519DeriveKeyPair(benchmark::State& state) {
    const mls::Bytes ikm(32, 0x33);
    for (auto _ : state) benchmark::DoNotOptimize(mls::hpke::derive_key_pair(ikm));
}
BENCHMARK(BM_X25519DeriveKeyPair)->UseRealTime();

// Signing with the raw key: the key is loaded (its public key derived) on
// every call.
void BM_Ed25519Sign(benchmark::State& state) {
    auto kp = mls::ed25519_generate();
    for (auto _ : state) benchmark::DoNotOptimize(mls::ed25519_sign(kp.priv, kMessage));
}
BENCHMARK(BM_Ed25519Sign)->UseRealTime();

// Signing with a key object loaded once, as a group state keeps it.
void BM_Ed25519SignKeptKey(benchmark::State& state) {
    const mls::SigningKey key(mls::ed25519_generate().priv);
    for (auto _ : state) benchmark::DoNotOptimize(key.sign(kMessage));
}
BENCHMARK(BM_Ed25519SignKeptKey)->UseRealTime();

void BM_Ed25519Verify(benchmark::State& state) {
    auto kp = mls::ed25519_generate();
    auto sig = mls::ed25519_sign(kp.priv, kMessage);
    for (auto _ : state) benchmark::DoNotOptimize(mls::ed25519_verify(kp.pub, kMessage, sig));
}
BENCHMARK(BM_Ed25519Verify)->UseRealTime();

void BM_HkdfExpand(benchmark::State& state) {
    const mls::Bytes prk(32, 0x44), info(40, 0x55);
    for (auto _ : state) benchmark::DoNotOptimize(mls::hkdf_expand(prk, info, 32));
}
BENCHMARK(BM_HkdfExpand)->UseRealTime();

void BM_Hmac(benchmark::State& state) {
    const mls::Bytes key(32, 0x44), data(64, 0x55);
    for (auto _ : state) benchmark::DoNotOptimize(mls::hmac(key, data));
}
BENCHMARK(BM_Hmac)->UseRealTime();

}  // namespace
