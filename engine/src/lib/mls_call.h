// Calls into the MLS library from the engine: the library's failures become
// the engine's Failure texts, and its storage changes are applied to the
// device's store, one batch per SQLite transaction.
#pragma once

#include <utility>

#include "engine/src/lib/device.h"
#include "engine/src/lib/failure.h"

namespace engine {

// Runs `body`, turning an mls::Error into a Failure with the same text.
template <typename F>
auto mls_call(F&& body) -> decltype(body()) {
    try {
        return std::forward<F>(body)();
    } catch (const mls::Error& e) {
        throw Failure(e.what());
    }
}

// Applies the batch to the device's store in one transaction (all or none).
inline void store_changes(Device& device, const mls::StorageBatch& batch) {
    mls_call([&] { device.provider.store().apply(batch); });
}

}  // namespace engine
