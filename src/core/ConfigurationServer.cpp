/*
 * Looks up text values by key and converts them on each read, falling back to the caller's default
 * when the key is absent or the text does not convert. Callers share the one instance, so a value
 * put in with set() shows in later reads until clear().
 */
#include "core/ConfigurationServer.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace Varno {
namespace Core {

ConfigurationServer& ConfigurationServer::instance() {
    static ConfigurationServer* server = new ConfigurationServer;
    return *server;
}

int ConfigurationServer::getInt(const std::string& key, int defaultValue) const {
    auto found = values_.find(key);
    if (found == values_.end()) return defaultValue;
    const char* text = found->second.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so a stale value would look
    // like a failure.
    errno = 0;
    // Base 0 takes the base from the prefix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
    const long value = std::strtol(text, &end, 0);
    // A stored text that is no number keeps the call site's default.
    if (end == text || *end != '\0' || errno != 0 || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return defaultValue;
    return static_cast<int>(value);
}

bool ConfigurationServer::getBool(const std::string& key, bool defaultValue) const {
    auto found = values_.find(key);
    if (found == values_.end()) return defaultValue;
    const std::string& v = found->second;
    // Spellings match exactly, so "Yes" or "1 " yields the default.
    if (v == "1" || v == "true" || v == "TRUE" || v == "True" || v == "yes") return true;
    if (v == "0" || v == "false" || v == "FALSE" || v == "False" || v == "no") return false;
    return defaultValue;
}

void ConfigurationServer::set(const std::string& key, const std::string& value) { values_[key] = value; }

void ConfigurationServer::clear() { values_.clear(); }

}  // namespace Core
}  // namespace Varno
