// One ingredient of the DOS partition, made from one section of the boot configuration: it
// contributes host files to copy, generated files, and CONFIG.SYS / AUTOEXEC.BAT lines that carry
// a two-level sort key so that every package's lines fall into their slot of the final files.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace Varno {

struct FileToCopy {
    std::string source;       // full host path
    std::string destination;  // partition path, beginning with "\"
};

struct FileToWrite {
    std::string name;     // partition path
    std::string content;  // lines separated by a line feed
    bool append = false;  // add to an existing file of that name instead of creating it
};

struct BatchLine {
    std::string text;  // without terminator
    int32_t order = 0;
    int32_t suborder = 0;
};

// The slots of AUTOEXEC.BAT, the first key of its lines: the files are merged from every package
// by slot, then suborder, then package order, then the order a package added its lines. The
// values are what existing configurations produce; a new slot goes between two of them.
namespace AutoexecOrder {
constexpr int32_t echoOff = 1;
constexpr int32_t environment = 2;  // PATH, PROMPT, TZ; the network clients' SET lines at suborder 10
constexpr int32_t menuJump = 3;
constexpr int32_t codePage = 4;  // preparation 1, selection 2, keyboard 3
constexpr int32_t guestStorage = 5;
constexpr int32_t parallelPort = 6;
constexpr int32_t copiedDirectory = 7;
constexpr int32_t networkTemplate = 8;
constexpr int32_t networkStart = 9;
constexpr int32_t networkDrive = 10;
constexpr int32_t freeLines = 11;  // at suborder 70
constexpr int32_t cdRom = 12;
constexpr int32_t mouse = 13;
constexpr int32_t toolDirectory = 14;
constexpr int32_t toolOnFloppy = 15;
constexpr int32_t toolThroughWrapper = 16;
constexpr int32_t menuWindowsBranch = 17;
constexpr int32_t end = 18;
}  // namespace AutoexecOrder

// The slots of CONFIG.SYS, merged the same way. 11 is unused, as it always was.
namespace ConfigOrder {
constexpr int32_t menu = 1;  // the [MENU] block, suborders 1 to 5
constexpr int32_t varnoSection = 2;
constexpr int32_t himem = 3;
constexpr int32_t country = 4;
constexpr int32_t display = 5;
constexpr int32_t emm386 = 6;
constexpr int32_t dosHigh = 7;
constexpr int32_t lastDrive = 8;
constexpr int32_t scsi = 9;
constexpr int32_t externalStorage = 10;  // USB and FireWire
constexpr int32_t cdRom = 12;
constexpr int32_t usbPeer = 13;
constexpr int32_t networkTemplate = 14;
constexpr int32_t ifshlp = 15;
constexpr int32_t protocolManager = 16;
constexpr int32_t packetShim = 17;
constexpr int32_t networkAdapter = 18;
constexpr int32_t copiedDirectory = 19;
constexpr int32_t freeLines = 20;  // at suborder 70
constexpr int32_t windowsSection = 21;  // an empty line, then "[WINDOWS]", both at suborder 1
}  // namespace ConfigOrder

// Why `generate` failed. The exports turn each into a result code of their own, so the numbers
// are kept as they are; the boot configuration adds kConflictingFiles (8).
namespace GenerateReason {
constexpr int unreadableFile = 1;  // a host file the package reads cannot be opened or read
constexpr int badTemplate = 2;  // the driver template is missing, of the wrong kind, or names a path
constexpr int unlistableDirectory = 3;  // a directory to copy cannot be listed
constexpr int imageFileUnusable = 4;  // the image file cannot be created, or has no short name
constexpr int networkPathWithoutShare = 5;
constexpr int networkPathDiffers = 6;  // RealNetworkPath is not the image file's path
constexpr int shareNameTooLong = 7;  // longer than the 12 characters the DOS client takes
}  // namespace GenerateReason

// The KEY = value pairs of one section, compared case-sensitively.
class SectionValues {
public:
    void set(const std::string& key, const std::string& value) { values_[key] = value; }
    bool has(const std::string& key) const { return values_.count(key) != 0; }
    // The value, or `fallback` when the key is absent.
    std::string getText(const std::string& key, const std::string& fallback = std::string()) const;
    // True only for a present value of exactly "YES"; `fallback` when absent.
    bool getYes(const std::string& key, bool fallback) const;
    // "YES" true, "NO" false, anything else or absent `fallback`.
    bool getBool(const std::string& key, bool fallback) const;
    // Absent or empty gives `fallback`; otherwise the C library's integer reading.
    int getInt(const std::string& key, int fallback) const;
    const std::map<std::string, std::string>& all() const { return values_; }

private:
    std::map<std::string, std::string> values_;
};

class DosPackage {
public:
    virtual ~DosPackage();
    virtual std::string getBootSectorFilename() const;
    // Hooks that every package accepts; nothing relies on them.
    virtual bool acceptHostName(const std::string& name);
    virtual bool acceptPartitionName(const std::string& name);
    // The package in the configuration file's grammar: header, "KEY = value" lines, empty line.
    virtual void writeSection(std::ostream& out) const = 0;
    // Fills the four output lists; on failure sets `reason` and `message` and returns false.
    virtual bool generate(int& reason, std::string& message) = 0;

    const std::vector<FileToCopy>& filesToCopy() const { return filesToCopy_; }
    const std::vector<FileToWrite>& filesToWrite() const { return filesToWrite_; }
    const std::vector<BatchLine>& autoexecLines() const { return autoexecLines_; }
    const std::vector<BatchLine>& configLines() const { return configLines_; }
    void clearOutputs();

protected:
    void addAutoexecLine(const std::string& text, int32_t order, int32_t suborder);
    void addConfigLine(const std::string& text, int32_t order, int32_t suborder);
    void addFileToCopy(const std::string& source, const std::string& destination);
    void addFileToWrite(const std::string& name, const std::string& content, bool append);

    static void writeKey(std::ostream& out, const std::string& key, const std::string& value);
    static void writeSwitch(std::ostream& out, const std::string& key, bool value);

private:
    std::vector<FileToCopy> filesToCopy_;
    std::vector<FileToWrite> filesToWrite_;
    std::vector<BatchLine> autoexecLines_;
    std::vector<BatchLine> configLines_;
};

}  // namespace Varno
