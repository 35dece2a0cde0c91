// An emulated PC with drive C: on a fresh host directory that holds the product's template tree
// and installation directory, so that the packages' template locations resolve.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/AtExitManager.h"
#include "dosenv/DosBootConfiguration.h"
#include "dosenv/TextLineSource.h"
#include "emulation/Machine.h"

namespace Varno {
namespace DosenvTest {

// Where the machine puts things, as Windows paths.
const char* const kTemplate = "C:\\ProgramData\\Brelco\\Varno\\template\\";
const char* const kCommon = "C:\\ProgramData\\Brelco\\Varno\\template\\common\\";
const char* const kInstall = "C:\\Program Files\\Varno\\";

class DosenvMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Emulation::resetMachine();
        Emulation::clearFaults();
        DosBootConfiguration::forgetTemplateLocations();
        root_ = std::filesystem::temp_directory_path() /
                ("varno-dosenv-" + std::to_string(std::random_device()()) + "-" + std::to_string(counter()++));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "ProgramData/Brelco/Varno/template/common");
        std::filesystem::create_directories(root_ / "Program Files/Varno");
        loadMachine("");
    }

    void TearDown() override {
        Emulation::clearFaults();
        Emulation::resetMachine();
        DosBootConfiguration::forgetTemplateLocations();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // `extra` is added to the machine file (a [machconf] section, for example).
    void loadMachine(const std::string& extra, int timeZoneBias = -60) {
        std::string text = "[machine]\nwindows = XP\ncommon_appdata = C:\\ProgramData\ntimezone_bias = " +
                           std::to_string(timeZoneBias) + "\n[drive C]\npath = " + root_.string() + "\n" + extra;
        std::string error;
        ASSERT_TRUE(loadMachineText(text, &error)) << error;
        ASSERT_TRUE(loadRegistryText("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Brelco\\InstalledApps]\n"
                                                "\"Ostrel Varno\"=\"C:\\\\Program Files\\\\Varno\"\n",
                                                &error))
            << error;
        DosBootConfiguration::forgetTemplateLocations();
    }

    // Replaces the emulated PC (its drives name host paths below root_); the template locations
    // already known are kept, as in a running process.
    bool loadMachineText(const std::string& text, std::string* error) {
        return Emulation::loadMachineText(text, root_.string(), error);
    }
    bool loadRegistryText(const std::string& text, std::string* error) {
        return Emulation::loadRegistryText(text, error);
    }

    // A file below drive C:, named with "/" separators.
    void writeFile(const std::string& relative, const std::string& content) const {
        std::filesystem::path path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        out << content;
    }
    std::string readFile(const std::string& relative) const {
        std::ifstream in(root_ / relative, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void writeCommon(const std::string& name, const std::string& content) const {
        writeFile("ProgramData/Brelco/Varno/template/common/" + name, content);
    }
    void writeTemplate(const std::string& relative, const std::string& content) const {
        writeFile("ProgramData/Brelco/Varno/template/" + relative, content);
    }

    std::filesystem::path root_;

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    Core::AtExitManager atExit_;
};

// Loads a configuration text and generates it; the reason and message when it fails.
struct Generated {
    bool ok = false;
    int reason = 0;
    std::string message;
    std::vector<FileToCopy> copies;
    std::vector<FileToWrite> writes;
    std::string autoexec, config, bootSector;
};

inline Generated collect(DosBootConfiguration& configuration) {
    Generated g;
    g.ok = configuration.generate(g.reason, g.message);
    configuration.getFilesToCopy(g.copies);
    configuration.getFilesToWrite(g.writes);
    g.autoexec = configuration.getAutoexecText();
    g.config = configuration.getConfigText();
    g.bootSector = configuration.getBootSectorFilename();
    return g;
}

inline Generated generateText(DosBootConfiguration& configuration, const std::string& text) {
    MemoryTextLines lines(text);
    configuration.load(lines);
    return collect(configuration);
}

inline Generated generateText(const std::string& text) {
    DosBootConfiguration configuration;
    return generateText(configuration, text);
}

// One line per entry: "source -> destination", or "write[+] name" followed by its content.
inline std::string describeFiles(const Generated& g) {
    std::string text;
    for (const FileToCopy& f : g.copies) text += "copy " + f.source + " -> " + f.destination + "\n";
    for (const FileToWrite& f : g.writes) {
        text += std::string(f.append ? "append " : "write ") + f.name + "\n";
        std::istringstream lines(f.content);
        std::string line;
        while (std::getline(lines, line)) text += "  | " + line + "\n";
    }
    return text;
}

inline bool hasCopy(const Generated& g, const std::string& source, const std::string& destination) {
    for (const FileToCopy& f : g.copies)
        if (f.source == source && f.destination == destination) return true;
    return false;
}

}  // namespace DosenvTest
}  // namespace Varno
