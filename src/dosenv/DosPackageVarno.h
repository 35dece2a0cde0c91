// The imaging tool in the partition: its programs, its start from AUTOEXEC.BAT, and one package
// per operation that prepares the operation on the Windows side and appends it to the script.
#pragma once

#include <memory>

#include "dosenv/DosPackage.h"
#include "dosenv/VarnoOperation.h"

namespace Varno {

class DosPackageVarno : public DosPackage {
public:
    explicit DosPackageVarno(const SectionValues& values) : floppy_(values.getYes("FLOPPY", false)) {}
    void writeSection(std::ostream& out) const override;
    bool generate(int& reason, std::string& message) override;

private:
    bool floppy_;
};

class DosPackageVarnoOperation : public DosPackage {
public:
    // Takes ownership; a null operation makes a package that adds nothing.
    explicit DosPackageVarnoOperation(AbstractVarnoOperation* operation) : operation_(operation) {}
    // The operation named by a section header, from the section's values; null when the header
    // names no operation.
    static DosPackageVarnoOperation* create(const std::string& header, const SectionValues& values);

    void writeSection(std::ostream& out) const override;
    bool generate(int& reason, std::string& message) override;
    AbstractVarnoOperation* operation() const { return operation_.get(); }
    // The path inside its DOS drive: without the drive letter, or for \\server\share\... without
    // server and share; false when a network path lacks one of them.
    static bool dosPathOf(const std::string& shortPath, std::string& dosPath);

private:
    bool prepareImageFile(int& reason, std::string& message);
    bool preparePath(int& reason, std::string& message);

    std::unique_ptr<AbstractVarnoOperation> operation_;
};

}  // namespace Varno
