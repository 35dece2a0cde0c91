// A network driver template: a directory under the template directory holding the adapter
// driver, its description "mcassist.cfg" and, for NDIS drivers, "protocol.ini".
#pragma once

#include <string>
#include <vector>

#include "core/CountedPtr.h"

namespace Varno {

class TextLineSource;

class DriverTemplate {
public:
    virtual ~DriverTemplate();
    // True when the key was taken.
    virtual bool parseKey(const std::string& key, const std::string& value);

    // The template `templateName` under `templateDirectory` (ending in "\"), or null when its
    // mcassist.cfg cannot be read or names no known driver type.
    static Core::CountedPtr<DriverTemplate> create(const std::string& templateDirectory,
                                                   const std::string& templateName);
    // The same over given texts; `protocolIni` may be null (no such file).
    static Core::CountedPtr<DriverTemplate> create(const std::string& templateName, TextLineSource& mcassist,
                                                   TextLineSource* protocolIni);

    std::string name;
    std::string driverName;
    int receiveMode = 0;
    std::vector<std::string> files;
    std::vector<std::string> configLines;
    std::vector<std::string> autoexecLines;
};

class DriverTemplatePacket : public DriverTemplate {
public:
    bool parseKey(const std::string& key, const std::string& value) override;
    std::string commandParams;
};

class DriverTemplateNdis : public DriverTemplate {
public:
    bool parseKey(const std::string& key, const std::string& value) override;
    // The [nic] section of protocol.ini, without its "drivername" line.
    void readProtocolIni(TextLineSource& protocolIni);
    std::string ndisName;
    std::vector<std::string> nicLines;
};

}  // namespace Varno
