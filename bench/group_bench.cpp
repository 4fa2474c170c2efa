// Group operations in groups of 2, 64 and 1024 members: one add, one
// remove, one commit processed by another member, one seal and one open,
// and the size of a member's saved state. Each group is built once per
// size, outside the timed loops: the creator adds every other member in one
// commit and the member at leaf 1 joins from its Welcome.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "mls/group.h"
#include "mls/group_internal.h"

namespace {

// One client: its signing key and credential, an in-memory store that receives every batch a group
// call returns, and the group state that call hands back.
struct Member {
    mls::Secret sig_priv;
    mls::CredentialWithKey cred;
    mls::MemoryStorage storage;
    mls::GroupState state;
};

std::unique_ptr<Member> new_client(const std::string& name) {
    // The key pair is fresh for each client, and the name becomes its basic credential; state
    // stays default until create_group or join_group sets it.
    auto m = std::make_unique<Member>();
    auto kp = mls::ed25519_generate();
    m->sig_priv = kp.priv;
    m->cred.credential = mls::BasicCredential{mls::to_bytes(name)};
    m->cred.signature_key = kp.pub;
    return m;
}

mls::KeyPackage key_package_of(Member& m) {
    auto bundle = mls::build_key_package(m.cred, m.sig_priv);
    // The bundle goes into the member's own storage, the same storage its later stage_welcome is
    // given.
    m.storage.apply(mls::store_key_package(bundle));
    return bundle.key_package;
}

struct World {
    std::unique_ptr<Member> creator;  // leaf 0
    std::unique_ptr<Member> member;   // leaf 1
    int counter = 0;

    // Each call makes a throwaway client under a new name (new-0, new-1, …) and keeps only its key
    // package, so the member it adds never joins.
    mls::KeyPackage fresh_key_package() {
        auto c = new_client("new-" + std::to_string(counter++));
        return key_package_of(*c);
    }
};

// Built once per size and cached in the map, so every benchmark with the same n shares one World.
World& world(int n) {
    static std::map<int, std::unique_ptr<World>> worlds;
    auto& w = worlds[n];
    if (w) return *w;
    w = std::make_unique<World>();
    w->creator = new_client("creator");
    w->member = new_client("member-1");
    auto& c = *w->creator;
    auto created = mls::create_group(c.storage, mls::to_bytes("bench group"), mls::default_create_config(), c.cred,
                                     c.sig_priv);
    c.storage.apply(created.batch);
    c.state = created.state;

    // One commit carries n-1 Adds, the joining member first so it takes leaf 1; for n=2 the plan
    // holds only that Add.
    mls::detail::CommitPlan plan;
    plan.by_value.push_back(mls::Add{key_package_of(*w->member)});
    for (int i = 2; i < n; ++i) {
        auto other = new_client("member-" + std::to_string(i));
        plan.by_value.push_back(mls::Add{key_package_of(*other)});
    }
    auto r = mls::detail::create_commit(c.state, std::move(plan), c.sig_priv, mls::unix_now());
    // The commit's batch is stored before the merge, and the merge's batch after it.
    c.storage.apply(r.batch);
    auto merged = mls::merge_pending_commit(r.state);
    c.storage.apply(merged.batch);
    c.state = merged.state;

    auto& m = *w->member;
    // The Welcome comes from the same commit; the code reads it without checking it is there, and
    // the plan always holds at least one Add.
    auto joined = mls::join_group(
        mls::stage_welcome(m.storage, mls::default_join_config(), r.welcome->message.get<mls::Welcome>()));
    m.storage.apply(joined.batch);
    m.state = joined.state;
    return *w;
}

void BM_GroupAdd(benchmark::State& st) {
    World& w = world(int(st.range(0)));
    for (auto _ : st) {
        st.PauseTiming();
        auto kp = w.fresh_key_package();
        st.ResumeTiming();
        // Every iteration commits from the same creator state and drops the merged result, so each
        // one adds a member n+1 to an n-member group.
        auto r = mls::commit_add_member(w.creator->state, kp, w.creator->sig_priv);
        benchmark::DoNotOptimize(mls::merge_pending_commit(r.state));
    }
}
BENCHMARK(BM_GroupAdd)->Arg(2)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_GroupRemove(benchmark::State& st) {
    World& w = world(int(st.range(0)));
    // The highest leaf, n-1; for n=2 that is the member at leaf 1.
    const uint32_t last = uint32_t(st.range(0) - 1);
    for (auto _ : st) {
        auto r = mls::commit_remove_member(w.creator->state, last, w.creator->sig_priv);
        benchmark::DoNotOptimize(mls::merge_pending_commit(r.state));
    }
}
BENCHMARK(BM_GroupRemove)->Arg(2)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_GroupProcessCommit(benchmark::State& st) {
    World& w = world(int(st.range(0)));
    for (auto _ : st) {
        st.PauseTiming();
        auto r = mls::commit_add_member(w.creator->state, w.fresh_key_package(), w.creator->sig_priv);
        st.ResumeTiming();
        // The member's state is never replaced, so each iteration processes a fresh commit against
        // the same epoch.
        auto p = mls::process_message(w.member->state, r.commit);
        benchmark::DoNotOptimize(mls::merge_staged_commit(p.state, *p.commit));
    }
}
BENCHMARK(BM_GroupProcessCommit)->Arg(2)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

const mls::Bytes kText(100, 0x61);

void BM_GroupSeal(benchmark::State& st) {
    World& w = world(int(st.range(0)));
    // A copy that advances each iteration, like consecutive messages from one sender, while the
    // World's state stays as it is.
    mls::GroupState s = w.member->state;
    for (auto _ : st) {
        auto sent = mls::create_application_message(s, w.member->sig_priv, kText);
        s = std::move(sent.state);
    }
}
BENCHMARK(BM_GroupSeal)->Arg(2)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_GroupOpen(benchmark::State& st) {
    World& w = world(int(st.range(0)));
    // Both copies advance in step, so the receiver always opens the generation the sender has just
    // used; the sealing is untimed.
    mls::GroupState sender = w.creator->state;
    mls::GroupState receiver = w.member->state;
    for (auto _ : st) {
        st.PauseTiming();
        auto sent = mls::create_application_message(sender, w.creator->sig_priv, kText);
        sender = std::move(sent.state);
        st.ResumeTiming();
        auto p = mls::process_message(receiver, sent.message);
        receiver = std::move(p.state);
    }
}
BENCHMARK(BM_GroupOpen)->Arg(2)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

// Saving and loading a member's state; the counter gives its stored size.
void BM_GroupSaveLoad(benchmark::State& st) {
    World& w = world(int(st.range(0)));
    size_t bytes = 0;
    for (auto _ : st) {
        // The store is turned into JSON text and parsed back, then the group is loaded by its id;
        // the reported size is that of the last dump.
        std::string saved = w.member->storage.dump().dump();
        bytes = saved.size();
        auto storage = mls::MemoryStorage::load(mls::Json::parse(saved));
        benchmark::DoNotOptimize(mls::load_group(storage, w.member->state.group_id()));
    }
    st.counters["state_bytes"] = double(bytes);
}
BENCHMARK(BM_GroupSaveLoad)->Arg(2)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
