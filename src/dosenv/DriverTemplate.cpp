/*
 * Builds a network driver template from the text of mcassist.cfg in two passes. The first looks
 * for the driver type and picks the class to create; then the text is rewound and its keys are
 * offered to that object's parseKey, which tries its own key and hands the rest to the base class.
 * For an NDIS driver the lines of protocol.ini are taken before the rewind. A read failure in
 * either text gives null rather than a half-filled template.
 */
#include "dosenv/DriverTemplate.h"

#include "core/TraceStack.h"
#include "dosenv/TextLineSource.h"

namespace Varno {

namespace {

// The next line that carries a key: empty and "#" lines are skipped.
bool nextKey(TextLineSource& source, std::string& key, std::string& value) {
    std::string line;
    while (source.readLine(line)) {
        if (line.empty() || line[0] == '#') continue;
        // A line without "=" still counts: the whole trimmed line becomes the key, with an empty
        // value. splitKeyValue leaves both strings alone when it fails, so the value of an earlier
        // line has to be cleared here.
        if (!splitKeyValue(line, key, value)) {
            key = trimBlanks(line);
            value.clear();
        }
        return true;
    }
    return false;
}

}  // namespace

DriverTemplate::~DriverTemplate() = default;

bool DriverTemplate::parseKey(const std::string& key, const std::string& value) {
    VARNO_TRACE("DriverTemplate", "parseKey");
    if (key == "DRIVER-NAME") driverName = value;
    else if (key == "RECEIVE-MODE") receiveMode = asciiToInt(value);
    else if (key == "FILE") files.push_back(value);
    else if (key == "AUTOEXECBAT") autoexecLines.push_back(value);
    else if (key == "CONFIGSYS") configLines.push_back(value);
    else return false;
    return true;
}

bool DriverTemplatePacket::parseKey(const std::string& key, const std::string& value) {
    VARNO_TRACE("DriverTemplatePacket", "parseKey");
    if (key == "COMMAND-PARAMS") {
        commandParams = value;
        return true;
    }
    return DriverTemplate::parseKey(key, value);
}

bool DriverTemplateNdis::parseKey(const std::string& key, const std::string& value) {
    VARNO_TRACE("DriverTemplateNdis", "parseKey");
    if (key == "NDIS-NAME") {
        ndisName = value;
        return true;
    }
    return DriverTemplate::parseKey(key, value);
}

void DriverTemplateNdis::readProtocolIni(TextLineSource& protocolIni) {
    VARNO_TRACE("DriverTemplateNdis", "readProtocolIni");
    std::string line;
    bool inNic = false;
    while (protocolIni.readLine(line)) {
        line = trimBlanks(line);
        if (line.empty()) continue;
        if (line[0] == '[') {
            // The next section header after [nic] ends the reading, so the lines of later sections
            // stay out of nicLines.
            if (inNic) break;
            if (line == "[nic]") inNic = true;
            continue;
        }
        if (inNic && line.compare(0, 10, "drivername") != 0) nicLines.push_back(line);
    }
}

Core::CountedPtr<DriverTemplate> DriverTemplate::create(const std::string& templateName, TextLineSource& mcassist,
                                                        TextLineSource* protocolIni) {
    VARNO_TRACE("DriverTemplate", "create");
    Core::CountedPtr<DriverTemplate> result;
    std::string key, value;
    while (nextKey(mcassist, key, value)) {
        if (key != "DRIVER-TYPE") continue;
        if (value == "NDIS") {
            DriverTemplateNdis* ndis = new DriverTemplateNdis;
            result = Core::CountedPtr<DriverTemplate>(ndis);
            if (protocolIni) ndis->readProtocolIni(*protocolIni);
        } else if (value == "PACKET") {
            result = Core::CountedPtr<DriverTemplate>(new DriverTemplatePacket);
        }
        // The first DRIVER-TYPE line decides, even with an unknown value: result then stays null
        // and the check below rejects the template.
        break;
    }
    if (!result || mcassist.failed() || (protocolIni && protocolIni->failed()))
        return Core::CountedPtr<DriverTemplate>();
    result->name = templateName;
    // The search above has read past the keys in front of DRIVER-TYPE, so the second pass starts
    // from the top. DRIVER-TYPE itself is refused by parseKey, whose return value is ignored here.
    if (!mcassist.rewind()) return Core::CountedPtr<DriverTemplate>();
    while (nextKey(mcassist, key, value)) result->parseKey(key, value);
    if (mcassist.failed()) return Core::CountedPtr<DriverTemplate>();
    return result;
}

Core::CountedPtr<DriverTemplate> DriverTemplate::create(const std::string& templateDirectory,
                                                        const std::string& templateName) {
    VARNO_TRACE("DriverTemplate", "create");
    std::string base = templateDirectory + templateName + "\\";
    HostTextFile mcassist;
    if (!mcassist.open(base + "mcassist.cfg")) return Core::CountedPtr<DriverTemplate>();
    HostTextFile protocolIni;
    bool haveIni = protocolIni.open(base + "protocol.ini");
    return create(templateName, mcassist, haveIni ? &protocolIni : nullptr);
}

}  // namespace Varno
