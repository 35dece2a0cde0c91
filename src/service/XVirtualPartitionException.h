// Failures of a virtual partition file: the file they concern, and on Windows 9x the step of the
// disk compression query that failed.
#pragma once

#include <ostream>
#include <string>

#include "core/GeneralException.h"

// Keeps the partition file's path rather than the partition itself: the 9x failure is thrown
// while the partition is being constructed, so the object would be gone by the time the
// exception is printed.
class XVirtualPartitionException : public Varno::Core::TracedException {
public:
    XVirtualPartitionException(Varno::Core::SourceLocation where, std::string partitionFile);
    std::ostream& print(std::ostream& out) const override;
    const std::string& partitionFile() const { return partitionFile_; }

protected:
    // "File:" and the path, then the traced text: what the subclasses print after their lines.
    std::ostream& printFile(std::ostream& out) const;

private:
    std::string partitionFile_;
};

// Code 0: the compression interrupt could not be issued; 2: the drive mapping could not be read.
class XVirtualPartition9xException : public XVirtualPartitionException {
public:
    XVirtualPartition9xException(Varno::Core::SourceLocation where, std::string partitionFile, int code);
    std::ostream& print(std::ostream& out) const override;
    int code() const { return code_; }

private:
    int code_;
};
