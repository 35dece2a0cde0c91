/*
 * Gives typed access to a section's KEY = value pairs and keeps the output lists a package fills
 * while generating. Derived packages append through the protected add functions, which neither
 * sort nor drop duplicates: the order keys are only stored beside each line. Entries therefore
 * stay in the order they were added, and generating twice without clearOutputs between would
 * repeat them.
 */
#include "dosenv/DosPackage.h"

#include "core/TraceStack.h"
#include "dosenv/TextLineSource.h"

namespace Varno {

std::string SectionValues::getText(const std::string& key, const std::string& fallback) const {
    auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
}

// A present value other than "YES", such as "yes" or "1", gives false even when the fallback is
// true; getBool returns the fallback there.
bool SectionValues::getYes(const std::string& key, bool fallback) const {
    auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second == "YES";
}

bool SectionValues::getBool(const std::string& key, bool fallback) const {
    auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    if (it->second == "YES") return true;
    if (it->second == "NO") return false;
    return fallback;
}

int SectionValues::getInt(const std::string& key, int fallback) const {
    auto it = values_.find(key);
    if (it == values_.end() || it->second.empty()) return fallback;
    return asciiToInt(it->second);
}

DosPackage::~DosPackage() = default;

std::string DosPackage::getBootSectorFilename() const { return std::string(); }

bool DosPackage::acceptHostName(const std::string&) { return true; }

bool DosPackage::acceptPartitionName(const std::string&) { return true; }

// Lets a package that fails after it has added entries drop them all, as the PC DOS client does
// for a share name that is too long.
void DosPackage::clearOutputs() {
    VARNO_TRACE("DosPackage", "clearOutputs");
    filesToCopy_.clear();
    filesToWrite_.clear();
    autoexecLines_.clear();
    configLines_.clear();
}

void DosPackage::addAutoexecLine(const std::string& text, int32_t order, int32_t suborder) {
    autoexecLines_.push_back(BatchLine{text, order, suborder});
}

void DosPackage::addConfigLine(const std::string& text, int32_t order, int32_t suborder) {
    configLines_.push_back(BatchLine{text, order, suborder});
}

void DosPackage::addFileToCopy(const std::string& source, const std::string& destination) {
    filesToCopy_.push_back(FileToCopy{source, destination});
}

void DosPackage::addFileToWrite(const std::string& name, const std::string& content, bool append) {
    FileToWrite file;
    file.name = name;
    file.content = content;
    file.append = append;
    filesToWrite_.push_back(file);
}

void DosPackage::writeKey(std::ostream& out, const std::string& key, const std::string& value) {
    out << key << " = " << value << '\n';
}

// Writes the two spellings that getBool recognises, so a saved switch reads back unchanged.
void DosPackage::writeSwitch(std::ostream& out, const std::string& key, bool value) {
    writeKey(out, key, value ? "YES" : "NO");
}

}  // namespace Varno
