// Free content chosen by the caller: a host directory tree, listed files and batch lines, and
// one generated text file.
#pragma once

#include <cstddef>

#include "dosenv/DosPackage.h"

namespace Varno {

// The host directory search the tree copy walks, so that tests can stand in for the host.
class DirectorySearch {
public:
    struct Entry {
        std::string name;
        bool isDirectory = false;
    };
    virtual ~DirectorySearch();
    // All entries of `directory` (ending in "\"), in the host's order; false when the directory
    // cannot be listed.
    virtual bool list(const std::string& directory, std::vector<Entry>& entries) = 0;
};

// The Win32 search (FindFirstFileA on "*", hidden and system entries included).
class Win32DirectorySearch : public DirectorySearch {
public:
    bool list(const std::string& directory, std::vector<Entry>& entries) override;
};

class DosPackageFromDirectory : public DosPackage {
public:
    // Directory links are followed like directories, so a link loop must end somewhere: a tree
    // deeper than this, or holding more entries, is refused as unlistable (reason 3).
    static constexpr int kMaxDepth = 32;
    static constexpr size_t kMaxEntries = 100000;

    explicit DosPackageFromDirectory(const SectionValues& values);
    void writeSection(std::ostream& out) const override;
    bool generate(int& reason, std::string& message) override;
    // Null: the Win32 search. The search must outlive the package.
    void setDirectorySearch(DirectorySearch* search) { search_ = search; }

private:
    bool copyDirectory(const std::string& source, const std::string& destination, int depth, size_t& entries);
    // False when the file exists but cannot be read to its end (its path is kept in unreadable_).
    bool addLinesOf(const std::string& hostFile, bool autoexec);

    std::string directory_;
    std::string unreadable_;
    bool copyToRoot_ = false;
    DirectorySearch* search_ = nullptr;
};

class DosPackageMisc : public DosPackage {
public:
    explicit DosPackageMisc(const SectionValues& values);
    void writeSection(std::ostream& out) const override;
    bool generate(int& reason, std::string& message) override;

private:
    std::vector<FileToCopy> files_;
    std::vector<std::string> autoexec_;
    std::vector<std::string> config_;
};

class DosPackageFileToWrite : public DosPackage {
public:
    // NUMBER_OF_LINES beyond this is read as this many lines.
    static constexpr int kMaxLines = 65535;

    DosPackageFileToWrite(std::string fileName, std::string content)
        : fileName_(std::move(fileName)), content_(std::move(content)) {}
    // Null when FILE_NAME is empty: the section is then ignored.
    static DosPackageFileToWrite* create(const SectionValues& values);
    void writeSection(std::ostream& out) const override;
    bool generate(int& reason, std::string& message) override;

private:
    std::string fileName_;
    std::string content_;
};

}  // namespace Varno
