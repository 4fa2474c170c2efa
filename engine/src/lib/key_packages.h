// Key packages of the device: what another member needs to add it.
#pragma once

#include "engine/src/lib/device.h"

namespace engine {

// A new key package for suite 0x0001 with the device's credential and the
// library's defaults (lifetime, capabilities, no extensions, not last
// resort), stored with its private keys under its reference, and returned as
// a bare serialised KeyPackage. Every call makes new keys and a new row.
mls::Bytes make_key_package(Device& device);

}  // namespace engine
