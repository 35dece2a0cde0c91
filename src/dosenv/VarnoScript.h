// The imaging tool's script: operations in section form, and the creator that turns a section
// header's identifier into an operation.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dosenv/VarnoOperation.h"

namespace Varno {

class OperationCreator {
public:
    // The text between a leading "[" and the first "]"; false when the line has none.
    static bool getObjectId(const std::string& line, std::string& objectId);
    // A new operation of that class with its parameters read from `in`, or null for an
    // identifier that names no operation (nothing is read then).
    static AbstractVarnoOperation* createOperation(const std::string& objectId, std::istream& in);
};

class AbstractVarnoScript {
public:
    virtual ~AbstractVarnoScript();
    virtual const char* getObjectId() const = 0;
};

class VarnoScript : public AbstractVarnoScript {
public:
    // The script's place in the partition.
    static const char* const kPartitionPath;
    // Script files larger than this are read only up to it.
    static constexpr size_t kMaxFileSize = 16u << 20;

    const char* getObjectId() const override { return "VarnoScript"; }
    bool writeOperation(std::ostream& out, const AbstractVarnoOperation& operation) const;
    bool write(std::ostream& out) const;
    void readFrom(std::istream& in);
    // Host copies of the script (the partition's own is written through the builder).
    bool saveTo(const std::string& hostPath) const;
    bool loadFrom(const std::string& hostPath);

    void append(AbstractVarnoOperation* operation) { operations_.emplace_back(operation); }
    const std::vector<std::unique_ptr<AbstractVarnoOperation>>& operations() const { return operations_; }
    bool firstRun() const { return firstRun_; }
    void setFirstRun(bool value) { firstRun_ = value; }

private:
    std::vector<std::unique_ptr<AbstractVarnoOperation>> operations_;
    bool firstRun_ = true;
};

}  // namespace Varno
