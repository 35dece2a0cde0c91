// The DOS boot configuration: sections of a text file, each turned into a DOS package, and the
// merged outputs of all packages (files to copy and write, CONFIG.SYS and AUTOEXEC.BAT texts).
// Also the host directories from which the packages copy.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dosenv/DosPackage.h"
#include "os/win32api.h"

namespace Varno {

class TextLineSource;

class DosBootConfiguration {
public:
    DosBootConfiguration() = default;
    virtual ~DosBootConfiguration();
    DosBootConfiguration(const DosBootConfiguration&) = delete;
    DosBootConfiguration& operator=(const DosBootConfiguration&) = delete;

    // False when the file cannot be opened or read to its end (nothing of it is kept then). A
    // second load appends.
    bool load(const std::string& path);
    // The same reader over any text source.
    void load(TextLineSource& source);
    bool generate(int& reason, std::string& message);
    // The reason of a generation whose packages would write one partition file twice; the
    // message names both sections and the file.
    static constexpr int kConflictingFiles = 8;

    std::string getBootSectorFilename() const;
    void getFilesToCopy(std::vector<FileToCopy>& list) const;
    void getFilesToWrite(std::vector<FileToWrite>& list) const;
    std::string getAutoexecText() const;
    std::string getConfigText() const;

    // Every package written back as a section, in order.
    void writeSections(std::ostream& out) const;
    const std::vector<std::unique_ptr<DosPackage>>& packages() const { return packages_; }

    // Template locations, each ending in "\" or empty when unknown.
    static std::string getTemplateDirectory();
    static std::string getCommonTemplateDirectory();
    static std::string getInstallDirectory();
    static std::string getExecutableDirectory();
    static std::string getIncomingTemplateDirectory();
    static std::string getIncomingDosDirectory();
    static std::string readRegistryString(HKEY root, const std::string& subkey, const std::string& valueName);
    // Drops the kept locations, for a host whose machine has changed.
    static void forgetTemplateLocations();

private:
    bool findConflictingFiles(int& reason, std::string& message) const;

    void offerSection(const std::string& header, const SectionValues& values);
    std::string gatherLines(const std::vector<BatchLine>& (DosPackage::*lines)() const) const;

    std::vector<std::unique_ptr<DosPackage>> packages_;
};

}  // namespace Varno
