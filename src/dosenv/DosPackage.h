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
