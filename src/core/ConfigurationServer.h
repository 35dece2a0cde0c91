// Tunables with call-site defaults. The library stores no pairs, so lookups yield the default.
#pragma once

#include <map>
#include <string>

namespace Varno {
namespace Core {

class ConfigurationServer {
public:
    static ConfigurationServer& instance();

    int getInt(const std::string& key, int defaultValue) const;
    bool getBool(const std::string& key, bool defaultValue) const;
    void set(const std::string& key, const std::string& value);  // tests and tools only
    void clear();

private:
    std::map<std::string, std::string> values_;
};

}  // namespace Core
}  // namespace Varno
