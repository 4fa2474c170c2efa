// Service API client: the client record, its request core and the service's
// typed errors.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace mcp {

class Http;  // the HTTPS transport (http.h)

// The client library's own version, used only in the default User-Agent.
inline constexpr const char* Version = "0.4.1";

struct Client {
    std::string Base;  // API base URL, no trailing "/"
    std::string PublishToken;
    std::string ReadToken;
    std::string SessionToken;
    std::optional<std::map<std::string, std::string>> TopicKeys;  // absent unless mode "keys"
    std::string UserAgent;
    std::shared_ptr<Http> HTTP;
};

}  // namespace mcp
