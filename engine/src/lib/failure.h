// The engine's failure: a plain text that never leaves the engine (the C
// interface turns every failure into a status code). Texts never carry key
// material.
#pragma once

#include <stdexcept>

namespace engine {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace engine
