// The time that one command may spend on the service.
#pragma once

#include <chrono>

#include "internal/mcp/http.h"

namespace cmd {

// 30 seconds; tests shorten it.
extern std::chrono::milliseconds serviceTimeout;

// A context whose deadline is serviceTimeout from now: made once per command,
// just before its first service call, and passed to every call after it.
mcp::Context serviceContext();

}  // namespace cmd
