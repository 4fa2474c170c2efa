// The sender ratchet window that the engine's configuration sets, as a
// receiver meets it through the C interface: how late a message of a sender
// may come after a later one, and how far ahead of the receiver it may be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/src/lib/device.h"
#include "engine/src/lib/dir_lock.h"
#include "engine/src/lib/groups.h"
#include "mls/codec.h"
#include "tests/engine/ffi_client.h"
#include "tests/support/run_cli.h"

namespace {

namespace fs = std::filesystem;
using namespace ffitest;

const std::string kGroup = "t_ratchet";
constexpr uint32_t kLastGeneration = 1001;

std::string text_for(uint32_t generation) { return "generation " + std::to_string(generation); }

// The messages of generations 0 to `last` of the device's sending ratchet,
// made from its stored group without storing anything back (sealing them one
// by one through the interface would take a thousand store round trips).
std::vector<Bytes> sealed_generations(const std::string& dir, uint32_t last) {
    engine::Device device = engine::open_device(dir);
    const engine::ByteSpan gid(reinterpret_cast<const uint8_t*>(kGroup.data()), kGroup.size());
    mls::GroupState state = [&] {
        engine::DirectoryLock lock(device.directory);
        return engine::load_group(device, gid);
    }();
    std::vector<Bytes> out;
    for (uint32_t g = 0; g <= last; ++g) {
        mls::SentMessage sent = mls::create_application_message(state, device.signer.private_key,
                                                                mls::to_bytes(text_for(g)));
        state = std::move(sent.state);
        const mls::Bytes wire = mls::encode(sent.message);
        out.emplace_back(wire.begin(), wire.end());
    }
    engine::release_device(std::move(device));
    return out;
}

TEST(GroupRatchet, LateAndFarAheadMessagesOfOneSender) {
    testsupport::TempDir tmp;
    const fs::path root = tmp.path();
    TwoMembers g;
    ASSERT_NO_FATAL_FAILURE(group_of_two(root, kGroup, g));
    const Device &a = g.a, &b = g.b;
    const std::vector<Bytes> from_b = sealed_generations(b.dir, kLastGeneration);

    struct Step {
        uint32_t generation;
        bool opens;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"five late after six opens, six late does not", {{6, true}, {1, true}, {0, false}}},
        {"1000 ahead of a fresh receiver", {{1000, true}}},
        {"1001 ahead of a fresh receiver, then the first", {{1001, false}, {0, true}}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case starts from A as it stood before opening anything of B.
        const fs::path receiver = root / ("receiver-" + std::to_string(i));
        fs::copy(a.dir, receiver, fs::copy_options::recursive);
        for (const Step& s : c.steps) {
            SCOPED_TRACE("generation " + std::to_string(s.generation));
            Out opened = open(receiver.string(), kGroup, from_b.at(s.generation));
            if (s.opens) {
                ASSERT_EQ(opened.st, 0);
                EXPECT_EQ(text_of(opened.bytes), text_for(s.generation));
            } else {
                EXPECT_EQ(opened.st, 2);
            }
        }
    }
}

}  // namespace
