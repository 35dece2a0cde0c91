// An emulated PC for the boot-disk exports: Windows XP (or 98) with the system partition named in
// the registry, disk images partitioned by sfdisk and formatted by mkfs.fat, and the trace log
// of the calls read back as its message lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/AbortReport.h"
#include "core/ScratchDirectory.h"
#include "core/TraceStack.h"
#include "disk/EmulatedMachineTest.h"
#include "emulation/Machine.h"
#include "integration/fat_tools.h"
#include "service/ProcessState.h"

namespace Varno {
namespace ServiceTest {

class MbrTestMachine : public DiskTest::EmulatedMachineTest {
protected:
    void SetUp() override {
        EmulatedMachineTest::SetUp();
        // Other builds of the same tests may run at the same time: a directory of this process.
        std::filesystem::remove_all(dir_);
        dir_ += "-" + std::to_string(std::random_device()());
        std::filesystem::create_directories(dir_ + "/c");
        Service::resetProcessState();
    }
    void TearDown() override {
        Emulation::clearFaults();
        // Back to silence for whatever runs next in this process.
        std::string error;
        Emulation::loadRegistryText("REGEDIT4\n", &error);
        Core::resetTraceSettings();
        traceMessage("settle");
        EmulatedMachineTest::TearDown();
    }

    // Registry of the machine: SYSTEM\Setup with `systemPartition` ("" leaves the key out), and
    // the trace log switched on into C:\trace.txt.
    void registry(const std::string& systemPartition) {
        std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brelco\\Ostrel Varno]\n"
                           "\"TraceMode\"=dword:00000001\n\"TraceFile\"=\"C:\\\\trace.txt\"\n\n";
        if (!systemPartition.empty()) {
            text += "[HKEY_LOCAL_MACHINE\\SYSTEM\\Setup]\n\"SystemPartition\"=\"";
            for (char c : systemPartition) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
            text += "\"\n";
        }
        std::string error;
        ASSERT_TRUE(Emulation::loadRegistryText(text, &error)) << error;
        Core::resetTraceSettings();
        clearTrace();
    }

    // A machine of `windows` with `sections`, C: being "\Device\HarddiskVolume1" and the system
    // partition `systemPartition`.
    void boot(const std::string& windows, const std::string& sections,
              const std::string& systemPartition = "\\Device\\HarddiskVolume1") {
        machine(windows, sections);
        registry(systemPartition);
    }

    // The trace log's messages, without the lines of trace points entered and left.
    std::vector<std::string> traceMessages() const {
        std::istringstream in(VarnoTest::readText(dir_ + "/c/trace.txt"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            const size_t text = line.find_first_not_of(' ');
            if (text != std::string::npos && (line[text] == '>' || line[text] == '<')) continue;
            lines.push_back(line);
        }
        return lines;
    }

    void clearTrace() { std::remove((dir_ + "/c/trace.txt").c_str()); }
    // What finding the boot path writes when C: alone is on "\Device\HarddiskVolume1".
    static std::vector<std::string> bootPathOnC() {
        return {"getBootPath", "NT", "about to enumerate root directories", "enumerated root directories",
                "\\Device\\HarddiskVolume1", "\\Device\\HarddiskVolume1", "\\??\\C:",
                "about to resolve symbolic links", "resolved symbolic links", "\\Device\\HarddiskVolume1", "found"};
    }

    std::string host(const std::string& name) const { return dir_ + "/" + name; }

    // A sparse image of `megabytes` partitioned by sfdisk with `table` (its script lines).
    void partitionedImage(const std::string& name, unsigned megabytes, const std::string& table) {
        image(name, uint64_t(megabytes) << 20);
        shell("printf 'label: dos\\n" + table + "' | sfdisk -q " + FatTools::quote(host(name)));
    }
    // mkfs.fat with `options` on `sectors` sectors of image `name` from sector `start`.
    void format(const std::string& name, uint64_t start, uint64_t sectors, const std::string& options) {
        shell("mkfs.fat " + options + " --offset " + std::to_string(start) + " " + FatTools::quote(host(name)) + " " +
              std::to_string(sectors / 2) + " >/dev/null");
    }
    void shell(const std::string& command) {
        const FatTools::Result r = FatTools::run(command);
        ASSERT_EQ(0, r.status) << command << "\n" << r.output;
    }

    std::vector<uint8_t> sectorOf(const std::string& name, uint64_t sector) { return imageAt(name, sector, 1); }
    void putSector(const std::string& name, uint64_t sector, const uint8_t* bytes) {
        std::fstream out(host(name), std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(sector * 512));
        out.write(reinterpret_cast<const char*>(bytes), 512);
    }
    // `sfdisk -d` of the image, the lines of its entries only.
    std::string sfdiskEntries(const std::string& name) {
        const FatTools::Result r = FatTools::run("sfdisk -d " + FatTools::quote(host(name)));
        std::istringstream in(r.output);
        std::string entries;
        const std::string prefix = host(name);
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, prefix.size(), prefix) == 0) entries += line.substr(prefix.size()) + "\n";
        return entries;
    }

    size_t reports(const std::string& marker) const {
        return VarnoTest::countOf(VarnoTest::readAbortReport(), marker);
    }
};

}  // namespace ServiceTest
}  // namespace Varno
