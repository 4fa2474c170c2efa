// The suite's public-key operations: HPKE seal/open of a 1 KiB message and
// Ed25519 signing and verification.
#include <benchmark/benchmark.h>

#include "mls/crypto.h"
#include "mls/hpke.h"

namespace {

const mls::Bytes kMessage(1024, 0x5a);
const mls::Bytes kInfo = mls::to_bytes("bench info");

void BM_HpkeSealBase1KiB(benchmark::State& state) {
    auto r = mls::hpke::generate_key_pair();
    for (auto _ : state) benchmark::DoNotOptimize(mls::hpke::seal_base(r.pub, kInfo, {}, kMessage));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage.size()));
}
BENCHMARK(BM_HpkeSealBase1KiB);

void BM_HpkeOpenBase1KiB(benchmark::State& state) {
    auto r = mls::hpke::generate_key_pair();
    auto sealed = mls::hpke::seal_base(r.pub, kInfo, {}, kMessage);
    for (auto _ : state) benchmark::DoNotOptimize(mls::hpke::open_base(sealed.enc, r.priv, kInfo, {}, sealed.ct));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessage.size()));
}
BENCHMARK(BM_HpkeOpenBase1KiB);

void BM_Ed25519Sign(benchmark::State& state) {
    auto kp = mls::ed25519_generate();
    for (auto _ : state) benchmark::DoNotOptimize(mls::ed25519_sign(kp.priv, kMessage));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
    auto kp = mls::ed25519_generate();
    auto sig = mls::ed25519_sign(kp.priv, kMessage);
    for (auto _ : state) benchmark::DoNotOptimize(mls::ed25519_verify(kp.pub, kMessage, sig));
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace
