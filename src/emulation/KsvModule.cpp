// "KSVRT32.DLL": the resident virus scanner's auto-protect switch, present when the machine file
// has a [ksv] section (with at least one key):
//   log = ksv-calls.txt            host file (relative to the machine file) that gets one line
//                                  per call: the entry point's name
//   exports = _gretz4@0, _gretz3@0 the entry points the library has (default: both; empty: none)
// Where the library is installed comes from the registry file, as on a real PC.
#include <fstream>
#include <string>
#include <vector>

#include "emulation/EmulatedPc.h"

namespace Varno {
namespace Emulation {
namespace {

const char* const kSection = "ksv";
const char* const kOff = "_gretz4@0";
const char* const kOn = "_gretz3@0";

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

std::vector<std::string> items(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        out.push_back(trimmed(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

bool listed(const std::string& list, const std::string& name) {
    for (const std::string& item : items(list))
        if (item == name) return true;
    return false;
}

std::string check(const std::string& key, const std::string& value) {
    if (key == "log") return value.empty() ? "'log' needs a file name" : std::string();
    if (key == "exports") {
        for (const std::string& item : items(value))
            if (!item.empty() && item != kOff && item != kOn)
                return "'exports' takes _gretz4@0 and _gretz3@0, separated by commas";
        return std::string();
    }
    return "unknown key '" + key + "' in [ksv] (log, exports)";
}

void record(const char* name) {
    std::string log = machineSectionValue(kSection, "log");
    if (log.empty()) return;
    if (log[0] != '/') log = machine().baseDirectory + "/" + log;
    std::ofstream out(log, std::ios::app);
    out << name << "\n";
}

void WINAPI protectionOff() { record(kOff); }
void WINAPI protectionOn() { record(kOn); }

bool present(const Machine& m) { return m.sections.find(kSection) != m.sections.end(); }

bool hasExport(const Machine& m, const char* name) {
    auto section = m.sections.find(kSection);
    if (section == m.sections.end()) return false;
    auto exports = section->second.find("exports");
    return exports == section->second.end() || listed(exports->second, name);
}

const ModuleExport kExports[] = {
    {kOff, procAddress(&protectionOff)},
    {kOn, procAddress(&protectionOn)},
};

const ModuleDefinition kKsv = {"KSVRT32.DLL", present, hasExport, kExports, 2, false};

ModuleRegistration g_module(&kKsv);
MachineSectionRegistration g_section(kSection, check);

}  // namespace
}  // namespace Emulation
}  // namespace Varno
