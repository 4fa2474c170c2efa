// Test stand-in: opens a device store and applies batches of writes to it.
//   engine_store_writer STORE PREFIX BATCHES OPS
// writes BATCHES batches of OPS rows each into psks, keyed PREFIX-batch-op.
// Prints "applying" before each batch and "done" at the end.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/src/lib/device.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: engine_store_writer STORE PREFIX BATCHES OPS\n");
        return 2;
    }
    const std::string prefix = argv[2];
    const int batches = std::atoi(argv[3]), ops = std::atoi(argv[4]);
    try {
        auto provider = engine::open_store(argv[1]);
        for (int b = 0; b < batches; ++b) {
            mls::StorageBatch batch;
            for (int i = 0; i < ops; ++i)
                batch.put(mls::Table::Psks, {prefix + "-" + std::to_string(b) + "-" + std::to_string(i)},
                          {{"bundle", std::string(64, 'x')}, {"i", i}});
            std::printf("applying\n");
            std::fflush(stdout);
            provider.store().apply(batch);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "engine_store_writer: %s\n", e.what());
        return 1;
    }
    std::printf("done\n");
    return 0;
}
