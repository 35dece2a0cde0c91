// "MACHCONF.DLL": the host's IP settings, present when the machine file describes them in a
// [machconf] section:
//   ip = 192.168.1.20        (required for the module to exist)
//   netmask = 255.255.255.0
//   gateway = 192.168.1.1
//   wins = 192.168.1.2, 192.168.1.3
#include <cstdlib>
#include <string>
#include <vector>

#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {
namespace {

// Answers queries for the IP address, netmask, gateway and WINS servers from the text of the
// [machconf] section. The section check refuses malformed addresses while the machine file is
// read, and the two exported functions parse the same text again at each call, so nothing is
// cached here. Addresses travel as four ints, first octet first.
const char* const kSection = "machconf";

// Four octets of a dotted address; false for anything else.
bool parseAddress(const std::string& text, int* octets) {
    size_t position = 0;
    for (int i = 0; i < 4; ++i) {
        size_t end = text.find('.', position);
        // The first three parts must end at a dot and the last must not: "1.2.3" fails at i = 2
        // and "1.2.3.4.5" at i = 3.
        if ((i < 3) != (end != std::string::npos)) return false;
        std::string part = text.substr(position, end == std::string::npos ? std::string::npos : end - position);
        while (!part.empty() && part.front() == ' ') part.erase(0, 1);
        while (!part.empty() && part.back() == ' ') part.pop_back();
        // At most three digits reach atoi, so it cannot overflow, and signs or inner blanks are
        // refused.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
        int value = std::atoi(part.c_str());
        if (value > 255) return false;
        octets[i] = value;
        position = end == std::string::npos ? end : end + 1;
    }
    return true;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Blank items are dropped, so a missing 'wins' gives an empty list; kept items still carry
        // their blanks, which parseAddress trims.
        if (item.find_first_not_of(' ') != std::string::npos) items.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

std::string check(const std::string& key, const std::string& value) {
    int octets[4];
    if (key == "ip" || key == "netmask" || key == "gateway")
        return parseAddress(value, octets) ? std::string() : "'" + key + "' needs an address such as 192.168.1.20";
    if (key == "wins") {
        for (const std::string& item : splitList(value))
            if (!parseAddress(item, octets)) return "'wins' needs addresses separated by commas";
        return std::string();
    }
    return "unknown key '" + key + "' in [machconf] (ip, netmask, gateway, wins)";
}

void addressOf(const std::string& key, int* octets) {
    // Zeros first: for a missing key the text is empty, parseAddress fails before it stores
    // anything, and the caller gets 0.0.0.0.
    for (int i = 0; i < 4; ++i) octets[i] = 0;
    parseAddress(machineSectionValue(kSection, key), octets);
}

BOOLEAN WINAPI getIpParams(int* address, int* mask, int* gateway) {
    if (!address || !mask || !gateway) return 0;
    addressOf("ip", address);
    addressOf("netmask", mask);
    addressOf("gateway", gateway);
    return 1;
}

// With a null pointer the number of servers; otherwise fills four octets per server.
int WINAPI getWinsServers(int* servers) {
    std::vector<std::string> items = splitList(machineSectionValue(kSection, "wins"));
    // The buffer must hold four ints per server: two servers need eight, the second starting at
    // servers[4].
    if (servers)
        for (size_t i = 0; i < items.size(); ++i) parseAddress(items[i], servers + 4 * i);
    return static_cast<int>(items.size());
}

bool present(const Machine& m) {
    auto section = m.sections.find(kSection);
    return section != m.sections.end() && section->second.count("ip") != 0;
}

const ModuleExport kExports[] = {
    {"g_getIpParams", procAddress(&getIpParams)},
    {"getWinsServers", procAddress(&getWinsServers)},
};

const ModuleDefinition kMachConf = {"MACHCONF.DLL", present, nullptr, kExports, 2, false};

ModuleRegistration g_module(&kMachConf);
// Without this registration the machine file reader would refuse [machconf] as an unknown section.
MachineSectionRegistration g_section(kSection, check);

}  // namespace
}  // namespace Emulation
}  // namespace Varno
