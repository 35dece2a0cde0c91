/*
 * Reads mcassist.cfg into a list of files with their destinations and into the pieces of text from
 * which the DOS boot files and the WATTCP settings are composed. load comes first: it opens the
 * file and passes it to the line reader, which stores the known keys in the object. The text
 * getters then join the stored pieces with fixed lines and leave the object unchanged. The driver
 * type steers them: a packet driver is started from AUTOEXEC.BAT, another one is loaded by DEVICE
 * lines in CONFIG.SYS and bound from AUTOEXEC.BAT by netbind.com.
 */
#include "dosenv/NetworkDriverDescription.h"

#include <cstdio>
#include <vector>

#include "core/TraceStack.h"
#include "dosenv/DosBootConfiguration.h"
#include "dosenv/TextLineSource.h"
#include "platform/ProcAddress.h"
#include "os/win32api.h"

namespace Varno {

namespace {

const char* const kCrLf = "\r\n";

typedef BOOLEAN(WINAPI* GetIpParams)(int* address, int* mask, int* gateway);
typedef int(WINAPI* GetWinsServers)(int* servers);

// The most WINS servers taken from the library: a count beyond any real network.
const int kMaxWinsServers = 64;

bool firstOctetValid(const int* address) { return address[0] >= 1 && address[0] <= 255; }

std::string dotted(const int* address) {
    char text[64];
    // Four ints of up to 11 characters, three dots and the terminator need 48 bytes at most, so
    // the text fits whatever numbers the library returns.
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
    return text;
}

}  // namespace

bool NetworkDriverDescription::load(std::string& lastError) {
    VARNO_TRACE("NetworkDriverDescription", "load");
    valid_ = false;
    if (templatePath_.empty()) {
        lastError = "template path is empty";
        return false;
    }
    std::string path = templatePath_ + "mcassist.cfg";
    HostTextFile file;
    if (!file.open(path)) {
        lastError = path + " can not be opened";
        return false;
    }
    load(file);
    // The line reader returns nothing, so a read that broke off shows only in failed(). The two
    // file lists are emptied then, because they may lack entries.
    if (file.failed()) {
        sources_.clear();
        destinations_.clear();
        lastError = path + " can not be read";
        return false;
    }
    return true;
}

void NetworkDriverDescription::addFile(const std::string& name, const std::string& destination) {
    // Both lists grow together: one index gives a file's source and its destination. The source
    // directory comes from DosBootConfiguration, while templatePath_ is the prefix for
    // mcassist.cfg.
    sources_.push_back(DosBootConfiguration::getIncomingTemplateDirectory() + name);
    destinations_.push_back(destination);
}

void NetworkDriverDescription::load(TextLineSource& mcassist) {
    std::string line;
    while (mcassist.readLine(line)) {
        if (line.size() > kMaxLineLength) line.resize(kMaxLineLength);
        if (line.empty() || line[0] == '#') continue;
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        // The key is the first word up to a blank, so a blank has to stand before the "=". "FILE =
        // a.com" gives the key "FILE" and the value "a.com", while "FILE=a.com" gives the key
        // "FILE=a.com", which matches nothing below. Blanks at the end of a value are kept.
        size_t end = line.find(' ', start);
        std::string key = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t equals = line.find('=');
        std::string value;
        if (equals != std::string::npos) {
            size_t first = line.find_first_not_of(' ', equals + 1);
            if (first != std::string::npos) value = line.substr(first);
        }
        if (key == "FILE") {
            addFile(value, "\\net\\" + value);
        } else if (key == "DRIVER-NAME") {
            addFile(value, "\\net\\" + value);
            driverName_ = value;
        } else if (key == "COMMAND-PARAMS") {
            commandParams_ = value;
        } else if (key == "RECEIVE-MODE") {
            receiveMode_ = asciiToInt(value);
        } else if (key == "CONFIGSYS") {
            configText_ += value + kCrLf;
        } else if (key == "AUTOEXECBAT") {
            autoexecText_ += value + kCrLf;
        } else if (key == "DRIVER-TYPE") {
            isPacketDriver_ = value == "PACKET";
            if (!isPacketDriver_) addFile("protocol.ini", "\\net\\protocol.ini");
        }
    }
    valid_ = true;
}

std::string NetworkDriverDescription::getConfigSysText() const {
    VARNO_TRACE("NetworkDriverDescription", "getConfigSysText");
    std::string text = configText_;
    if (!isPacketDriver_) {
        // DOS works through the DEVICE lines from top to bottom, so the protocol manager
        // protman.dos has to stand before the drivers that register with it.
        text += std::string("DEVICE=\\net\\protman.dos /I:\\net") + kCrLf;
        text += std::string("DEVICE=\\net\\dis_pkt.dos") + kCrLf;
        text += "DEVICE=\\net\\" + driverName_ + kCrLf;
    }
    return text;
}

std::string NetworkDriverDescription::getAutoexecBatText(const std::string& prompt) const {
    VARNO_TRACE("NetworkDriverDescription", "getAutoexecBatText");
    std::string text = std::string("@echo off") + kCrLf;
    text += (prompt.empty() ? std::string("prompt $p$g") : "prompt " + prompt) + kCrLf;
    text += autoexecText_;
    // The driver is started from \net because load gave it that destination; changing one place
    // means changing the other.
    if (isPacketDriver_) text += "\\net\\" + driverName_ + " " + commandParams_ + kCrLf;
    else text += std::string("\\net\\netbind.com") + kCrLf;
    for (const char* line : {"MOUSE.COM", "cd \\varno", "@set path=c:\\varno;\\varno;c:;\\", "vrctdos.exe"})
        text += std::string(line) + kCrLf;
    return text;
}

std::string NetworkDriverDescription::getWattcpText() const {
    VARNO_TRACE("NetworkDriverDescription", "getWattcpText");
    std::string text;
    if (HMODULE library = LoadLibraryA("MACHCONF.DLL")) {
        auto getIpParams = Win32::procAddress<GetIpParams>(library, "g_getIpParams");
        int address[4] = {0}, mask[4] = {0}, gateway[4] = {0};
        if (getIpParams && getIpParams(address, mask, gateway) && firstOctetValid(address)) {
            text += "IP = " + dotted(address) + kCrLf;
            text += "NETMASK = " + dotted(mask) + kCrLf;
            if (firstOctetValid(gateway)) text += "GATEWAY = " + dotted(gateway) + kCrLf;
            if (auto getWins = Win32::procAddress<GetWinsServers>(library, "getWinsServers")) {
                // The first call, with a null buffer, asks for the count; the second fills four
                // ints per server. Two servers need 8 ints, and the second one starts at index 4.
                int count = getWins(nullptr);
                // A count beyond any real network is not trusted with a buffer.
                if (count > 0 && count <= kMaxWinsServers) {
                    std::vector<int> servers(static_cast<size_t>(count) * 4, 0);
                    getWins(servers.data());
                    for (int i = 0; i < count; ++i) {
                        const int* server = &servers[static_cast<size_t>(i) * 4];
                        if (firstOctetValid(server)) text += (i == 0 ? "WINSSERVER = " : ",") + dotted(server);
                    }
                    text += kCrLf;
                }
            }
        }
        // The function pointers obtained above are dead once the library is released, so calls
        // through them belong before this line.
        FreeLibrary(library);
    }
    // 0 writes no line at all. 4 to 6 are written as numbers, and other values leave nothing after
    // the "=": 5 gives "RECEIVE_MODE = 5", 9 gives "RECEIVE_MODE = ".
    if (receiveMode_ != 0) {
        text += "RECEIVE_MODE = ";
        if (receiveMode_ >= 4 && receiveMode_ <= 6) text += std::to_string(receiveMode_);
        text += kCrLf;
    }
    return text;
}

}  // namespace Varno
