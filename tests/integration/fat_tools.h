// Running the real tools that judge our FAT images: fsck.fat (dosfstools) and mtools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace FatTools {

struct Result {
    int status = -1;
    std::string output;
};

inline Result run(const std::string& command) {
    Result r;
    std::string full = "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 " + command + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) r.output.append(buffer, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// fsck.fat's verdict: empty when it printed nothing but its version, the boot-sector summary,
// the check announcements and a final "N files, U/T clusters" line with the expected figures
// (a negative expectation is not checked). Otherwise the text that should not be there.
inline std::string fsckComplaints(const std::string& image, long files = -1, long usedClusters = -1) {
    Result r = run("fsck.fat -n -v " + quote(image));
    std::istringstream in(r.output);
    std::string line;
    std::string complaints;
    bool inSummary = false, sawFinal = false;
    static const std::regex finalLine(R"(^.*: (\d+) files, (\d+)/(\d+) clusters$)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (line.rfind("fsck.fat ", 0) == 0 || line == "Checking we can access the last sector of the filesystem")
            continue;
        if (line == "Boot sector contents:") {
            inSummary = true;
            continue;
        }
        if (inSummary) {
            if (line.find("sectors total") != std::string::npos) inSummary = false;
            continue;
        }
        if (line == "Checking for unused clusters." || line == "Checking free cluster summary.") continue;
        if (std::regex_match(line, m, finalLine)) {
            sawFinal = true;
            if (files >= 0 && std::stol(m[1]) != files) complaints += "files: " + line + "\n";
            if (usedClusters >= 0 && std::stol(m[2]) != usedClusters) complaints += "clusters: " + line + "\n";
            continue;
        }
        complaints += line + "\n";
    }
    if (r.status != 0) complaints += "exit status " + std::to_string(r.status) + "\n";
    if (!sawFinal) complaints += "no summary line\n";
    if (complaints.size() > 3000) complaints = complaints.substr(0, 3000) + "...\n";
    return complaints;
}

// Reproducible file contents: `size` bytes that differ with `seed`.
inline std::string content(size_t size, unsigned seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

inline bool haveTool(const char* name) {
    return run(std::string("command -v ") + name).status == 0;
}

}  // namespace FatTools
