// The older network driver description of the template directory beside the host program, and
// the batch files and WATTCP.CFG made from it. Its texts end every line in CR LF already.
#pragma once

#include <string>
#include <vector>

namespace Varno {

class TextLineSource;

class NetworkDriverDescription {
public:
    // Longer lines are cut here; the rest of such a line is skipped.
    static constexpr size_t kMaxLineLength = 79;

    explicit NetworkDriverDescription(std::string templatePath) : templatePath_(std::move(templatePath)) {}
    bool load(std::string& lastError);
    // The reading of an opened mcassist.cfg.
    void load(TextLineSource& mcassist);

    bool valid() const { return valid_; }
    const std::string& templatePath() const { return templatePath_; }
    const std::vector<std::string>& sources() const { return sources_; }
    const std::vector<std::string>& destinations() const { return destinations_; }
    const std::string& driverName() const { return driverName_; }
    const std::string& commandParams() const { return commandParams_; }
    int receiveMode() const { return receiveMode_; }
    bool isPacketDriver() const { return isPacketDriver_; }
    const std::string& configText() const { return configText_; }
    const std::string& autoexecText() const { return autoexecText_; }

    std::string getConfigSysText() const;
    // `prompt` is the prompt text handed in by the caller, "" for the default prompt.
    std::string getAutoexecBatText(const std::string& prompt) const;
    // Address lines from the host's IP settings (when the machine-configuration library is
    // there) and the receive mode.
    std::string getWattcpText() const;

private:
    void addFile(const std::string& name, const std::string& destination);

    std::string templatePath_;
    bool valid_ = false;
    std::vector<std::string> sources_, destinations_;
    std::string driverName_, commandParams_;
    int receiveMode_ = 0;
    bool isPacketDriver_ = false;
    std::string configText_, autoexecText_;
};

}  // namespace Varno
