// The imaging tool's operations: bags of named parameters with an execution state, written to
// and read from the tool's script in the configuration file's section format.
#pragma once

#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace Varno {

class AbstractVarnoOperation {
public:
    enum ExecutionState { NotStarted = 1, Started = 2, Complete = 4, Failed = 8 };
    // Runs a command line and returns its exit status; negative when it could not be run.
    typedef int (*CommandRunner)(const std::string& commandLine);

    AbstractVarnoOperation();
    virtual ~AbstractVarnoOperation();
    virtual std::string getClassName() const = 0;
    virtual void setParam(const std::string& name, const std::string& value);
    // The stored state (0 when none is stored).
    virtual int getExecutionState() const;
    virtual void setExecutionState(int state);
    virtual bool isValid() const;
    virtual bool buildArguments(std::vector<std::string>& arguments) const;
    virtual int execute();
    virtual const char* getObjectId() const = 0;
    virtual void write(std::ostream& out) const;
    virtual void read(std::istream& in);

    bool getParam(const std::string& name, std::string& value) const;
    bool isYes(const std::string& name) const;
    void removeParam(const std::string& name) { params_.erase(name); }
    const std::map<std::string, std::string>& params() const { return params_; }

    static const char* stateText(int state);
    // Installs the runner of `execute` (null: the host's command processor, where there is one).
    static void setCommandRunner(CommandRunner runner);

protected:
    void appendCommonTail(std::vector<std::string>& arguments) const;
    // "@GF" fingerprint [":" offset | ":-1"]; false without a fingerprint.
    bool diskLocation(bool source, std::string& location) const;
    // Where the image is: on CD, found by identifier, or a path on a disk.
    bool imageLocation(bool source, std::string& location) const;
    // The script run shared by the operations that call the tool: arguments, then the tool.
    int runTool();

    std::map<std::string, std::string> params_;
};

class AbstractCloneOperation : public AbstractVarnoOperation {
public:
    virtual bool getMode(std::string& mode) const = 0;
    virtual bool getSource(std::string& source) const = 0;
    virtual bool getDestination(std::string& destination) const = 0;
    bool isValid() const override;

protected:
    bool appendCloneArguments(std::vector<std::string>& arguments) const;
};

class CopyOperation : public AbstractCloneOperation {
public:
    std::string getClassName() const override { return "CopyOperation"; }
    const char* getObjectId() const override { return "CopyOperation"; }
    bool buildArguments(std::vector<std::string>& arguments) const override;
    bool getMode(std::string& mode) const override;
    bool getSource(std::string& source) const override;
    bool getDestination(std::string& destination) const override;
};

class BackupOperation : public AbstractCloneOperation {
public:
    std::string getClassName() const override { return "BackupOperation"; }
    const char* getObjectId() const override { return "BackupOperation"; }
    bool isValid() const override;
    bool buildArguments(std::vector<std::string>& arguments) const override;
    bool getMode(std::string& mode) const override;
    bool getSource(std::string& source) const override;
    bool getDestination(std::string& destination) const override;
};

class RestoreOperation : public AbstractCloneOperation {
public:
    std::string getClassName() const override { return "RestoreOperation"; }
    const char* getObjectId() const override { return "RestoreOperation"; }
    bool isValid() const override;
    bool buildArguments(std::vector<std::string>& arguments) const override;
    bool getMode(std::string& mode) const override;
    bool getSource(std::string& source) const override;
    bool getDestination(std::string& destination) const override;
};

class ImageCheckOperation : public AbstractVarnoOperation {
public:
    std::string getClassName() const override { return "ImageCheckOperation"; }
    const char* getObjectId() const override { return "ImageCheckOperation"; }
    bool isValid() const override;
    bool buildArguments(std::vector<std::string>& arguments) const override;

private:
    bool image(std::string& location) const;
};

class StartVarnoOperation : public AbstractVarnoOperation {
public:
    std::string getClassName() const override { return "StartVarnoOperation"; }
    const char* getObjectId() const override { return "StartVarnoOperation"; }
    int getExecutionState() const override;
    bool isValid() const override { return true; }
    bool buildArguments(std::vector<std::string>& arguments) const override;
    int execute() override;
};

class PeerToPeerOperation : public StartVarnoOperation {
public:
    std::string getClassName() const override { return "PeerToPeerOperation"; }
    const char* getObjectId() const override { return "PeerToPeerOperation"; }
};

class TestOperation : public AbstractVarnoOperation {
public:
    std::string getClassName() const override { return "TestOperation"; }
    const char* getObjectId() const override { return "TestOperation"; }
    bool buildArguments(std::vector<std::string>& arguments) const override;
    int execute() override;
};

// Reads one line of at most the configuration reader's length from `in`; false at the end.
bool readScriptLine(std::istream& in, std::string& line);

}  // namespace Varno
