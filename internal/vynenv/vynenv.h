// Which service a run talks to: the service environments ("prod", "dev") and
// the API base chosen from VYN_API_BASE or VYN_ENV.
#pragma once

#include <string>

namespace vynenv {

// One service environment: its name and its API and gateway bases.
struct EnvBases {
    std::string Env;      // "prod" or "dev"
    std::string API;      // "https://" + API host
    std::string Gateway;  // "wss://" + gateway host
};

// The API hosts and bases of the two environments (build settings).
std::string ProdAPIHost();
std::string DevAPIHost();
std::string ProdAPIBase();
std::string DevAPIBase();

// The environment named by name (trimmed, case-insensitive; empty means
// "prod"). Throws std::runtime_error "unknown env %q (want dev or prod)".
EnvBases Bases(const std::string& name);

// VYN_API_BASE (trailing "/" removed, validated) when set; otherwise the API
// base of envOr("VYN_ENV", def). Throws std::runtime_error on an invalid
// base or an unknown environment.
std::string APIBaseWithDefault(const std::string& def);

// Accepts only https:// bases on one of the two API hosts (any port, any
// path). Throws std::runtime_error otherwise.
void ValidateHTTP(const std::string& base);

// The trimmed value of an environment variable, or def when that is empty.
std::string envOr(const std::string& name, const std::string& def);

// The raw value of an environment variable, "" when unset.
std::string Getenv(const std::string& name);

}  // namespace vynenv
