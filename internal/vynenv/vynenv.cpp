/*
 * Resolves which service endpoints a run talks to. Build-time host macros supply the prod and dev
 * API and gateway hosts. Bases maps an environment name to an https API base and a wss gateway
 * base. APIBaseWithDefault gives priority to VYN_API_BASE, which it strips of trailing slashes and
 * checks with ValidateHTTP. Otherwise it falls back to VYN_ENV or the caller's default. Every
 * refusal is a std::runtime_error.
 */
#include "internal/vynenv/vynenv.h"

#include <cstdlib>
#include <stdexcept>

#include "internal/vynenv/text.h"
#include "internal/vynenv/url.h"

#if !defined(VYN_PROD_API_HOST) || !defined(VYN_DEV_API_HOST) || \
    !defined(VYN_PROD_GATEWAY_HOST) || !defined(VYN_DEV_GATEWAY_HOST)
#error "the service hosts are build settings: define VYN_PROD_API_HOST, VYN_DEV_API_HOST, VYN_PROD_GATEWAY_HOST and VYN_DEV_GATEWAY_HOST"
#endif

namespace vynenv {
namespace {

std::string trimRight(std::string s, char c) {
    while (!s.empty() && s.back() == c) s.pop_back();
    return s;
}

// Error suffix naming the two accepted API hosts, dev first.
std::string wantHosts() { return " (want " + DevAPIHost() + " or " + ProdAPIHost() + ")"; }

}  // namespace

std::string ProdAPIHost() { return VYN_PROD_API_HOST; }
std::string DevAPIHost() { return VYN_DEV_API_HOST; }
std::string ProdAPIBase() { return std::string("https://") + VYN_PROD_API_HOST; }
std::string DevAPIBase() { return std::string("https://") + VYN_DEV_API_HOST; }

EnvBases Bases(const std::string& name) {
    // The untrimmed-but-trimmed original is kept for the error text; only the lowercased copy is
    // compared.
    const std::string trimmed = TrimSpace(name);
    const std::string env = ToLower(trimmed);
    // An empty or all-space name selects prod, so an unset VYN_ENV with an empty default still
    // resolves.
    if (env.empty() || env == "prod") {
        return {"prod", ProdAPIBase(), std::string("wss://") + VYN_PROD_GATEWAY_HOST};
    }
    if (env == "dev") {
        return {"dev", DevAPIBase(), std::string("wss://") + VYN_DEV_GATEWAY_HOST};
    }
    throw std::runtime_error("unknown env " + Quote(trimmed) + " (want dev or prod)");
}

std::string APIBaseWithDefault(const std::string& def) {
    // An explicit base overrides VYN_ENV entirely. A value of only spaces counts as unset.
    const std::string explicitBase = TrimSpace(Getenv("VYN_API_BASE"));
    if (!explicitBase.empty()) {
        std::string base = trimRight(explicitBase, '/');
        ValidateHTTP(base);
        return base;
    }
    // def is used only when VYN_ENV is unset or blank; an unknown name from either source throws
    // in Bases.
    return Bases(envOr("VYN_ENV", def)).API;
}

void ValidateHTTP(const std::string& base) {
    if (base.rfind("https://", 0) != 0) {
        throw std::runtime_error("http_base must be https:// (TLS only)");
    }
    const auto u = ParseURL(base);
    if (!u || u->Host.empty()) {
        throw std::runtime_error("unknown host " + Quote(base) + wantHosts());
    }
    const std::string host = ToLower(u->Hostname());
    // Hosts are compared case-insensitively, and the port and path play no part.
    if (host == ToLower(DevAPIHost()) || host == ToLower(ProdAPIHost())) return;
    throw std::runtime_error("unknown host " + host + wantHosts());
}

std::string envOr(const std::string& name, const std::string& def) {
    std::string v = TrimSpace(Getenv(name));
    // A value of only whitespace yields def.
    return v.empty() ? def : v;
}

std::string Getenv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // getenv returns null for an unset variable; that becomes an empty string, which callers treat
    // like unset.
    return v ? std::string(v) : std::string();
}

}  // namespace vynenv
