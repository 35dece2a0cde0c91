/*
 * Sets up DOS networking from a driver template, either for a TCP/IP stack or for a full network
 * client. Each generate calls its base class first: the base loads and checks the template, copies
 * its files and leaves it in template_, and the derived classes then read it to write their start
 * lines and configuration files. The client layer between them accepts only NDIS templates, which
 * is what makes ndis() valid later. Load order on the DOS side comes from the slots and suborders,
 * and from the order of adding where these are equal.
 */
#include "dosenv/DosPackageNetwork.h"

#include "core/TraceStack.h"
#include "dosenv/DosBootConfiguration.h"

namespace Varno {

namespace {

// Template and driver file names are single names inside the template's directory; anything
// that could step out of it (or out of "\NET\" in the partition) is refused.
bool isPlainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The colon is refused along with the separators because "C:X.DOS" would name another drive.
    // "X.DOS" passes, "..\X.DOS" does not.
    return name.find_first_of("\\/:") == std::string::npos;
}

// The last line gets its terminator too, so the results can be joined with += and an empty string
// yields a blank line.
std::string joinLines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::string blanksForDots(std::string address) {
    for (char& c : address)
        if (c == '.') c = ' ';
    return address;
}

}  // namespace

// ---- base --------------------------------------------------------------------------------------

DosPackageNetwork::DosPackageNetwork(const char* header, const SectionValues& values)
    : header_(header),
      templateName_(values.getText("TEMPLATE")),
      subnet_(values.getText("SUBNET")),
      ip_(values.getText("IP")),
      gateway_(values.getText("GATEWAY")),
      dhcp_(values.getBool("DHCP", false)) {}

// Writes the keys common to all network sections and then calls writeExtraKeys, so that a derived
// class can add its own before the empty line that ends the section.
void DosPackageNetwork::writeSection(std::ostream& out) const {
    VARNO_TRACE("DosPackageNetwork", "writeSection");
    out << header_ << '\n';
    writeKey(out, "TEMPLATE", templateName_);
    writeKey(out, "IP", ip_);
    writeKey(out, "SUBNET", subnet_);
    writeKey(out, "GATEWAY", gateway_);
    writeSwitch(out, "DHCP", dhcp_);
    writeExtraKeys(out);
    out << '\n';
}

void DosPackageNetwork::writeExtraKeys(std::ostream&) const {}

// Checks all names before it adds anything, so a refused template leaves the lists as they were.
// After success template_ is set, and the derived classes use it without a null test.
bool DosPackageNetwork::generate(int& reason, std::string& message) {
    VARNO_TRACE("DosPackageNetwork", "generate");
    template_.reset();
    std::string directory = DosBootConfiguration::getTemplateDirectory();
    // The name is checked before it becomes part of a host path; a refused name leaves template_
    // null and ends in the failure branch below.
    if (isPlainName(templateName_)) template_ = DriverTemplate::create(directory, templateName_);
    // The names inside the template go into host and partition paths as well, so they must pass
    // the same test as the template's own name.
    bool namesOk = template_ && isPlainName(template_->driverName);
    if (template_)
        for (const std::string& file : template_->files) namesOk = namesOk && isPlainName(file);
    if (!namesOk) {
        // A template that loaded but names an unacceptable file is dropped here, so it cannot be
        // used after the failure.
        template_.reset();
        reason = GenerateReason::badTemplate;
        message = templateName_;
        return false;
    }
    std::string source = directory + templateName_ + "\\";
    addFileToCopy(source + template_->driverName, "\\NET\\" + template_->driverName);
    for (const std::string& file : template_->files) addFileToCopy(source + file, "\\NET\\" + file);
    // The lines all get the same key, so the template's own order is the order in which they run.
    for (const std::string& line : template_->autoexecLines) addAutoexecLine(line, AutoexecOrder::networkTemplate, 0);
    for (const std::string& line : template_->configLines) addConfigLine(line, ConfigOrder::networkTemplate, 0);
    return true;
}

// ---- TCP/IP ------------------------------------------------------------------------------------

DosPackageNetworkTcp::DosPackageNetworkTcp(const SectionValues& values)
    : DosPackageNetwork("[NETWORK-TCP]", values) {}

bool DosPackageNetworkTcp::generate(int& reason, std::string& message) {
    VARNO_TRACE("DosPackageNetworkTcp", "generate");
    if (!DosPackageNetwork::generate(reason, message)) return false;
    // The kind of template selects the way to the network card. A packet driver is a program
    // started from AUTOEXEC.BAT with its parameters. Any other template is loaded from CONFIG.SYS
    // under the protocol manager, with the DIS_PKT shim offering the packet driver interface on
    // top of it.
    if (auto* packet = dynamic_cast<DriverTemplatePacket*>(template_.get())) {
        addAutoexecLine("\\net\\" + packet->driverName + " " + packet->commandParams, AutoexecOrder::networkStart, 0);
    } else {
        addFileToCopy(DosBootConfiguration::getTemplateDirectory() + template_->name + "\\protocol.ini",
                      "\\net\\protocol.ini");
        // The slots put these three in the order protocol manager 16, shim 17, adapter 18. NETBIND
        // then runs from AUTOEXEC.BAT, after all of CONFIG.SYS, and binds them.
        addConfigLine("DEVICE=\\net\\protman.dos /I:\\net", ConfigOrder::protocolManager, 0);
        addConfigLine("DEVICE=\\net\\dis_pkt.dos /I:\\net", ConfigOrder::packetShim, 0);
        addConfigLine("DEVICE=\\net\\" + template_->driverName, ConfigOrder::networkAdapter, 0);
        std::string common = DosBootConfiguration::getCommonTemplateDirectory();
        for (const char* name : {"NETBIND.COM", "PROTMAN.EXE", "PROTMAN.DOS", "DIS_PKT.DOS"})
            addFileToCopy(common + name, std::string("\\net\\") + name);
        addAutoexecLine("\\net\\netbind.com", AutoexecOrder::networkStart, 0);
    }
    std::string wattcp;
    // With DHCP the fixed addresses are left out. A receive mode of 0 adds no line either, so DHCP
    // with mode 0 writes no file at all, while DHCP with mode 3 writes just "RECEIVE_MODE = 3".
    if (!dhcp_) wattcp = joinLines({"IP = " + ip_, "NETMASK = " + subnet_, "GATEWAY = " + gateway_});
    if (template_->receiveMode != 0) wattcp += "RECEIVE_MODE = " + std::to_string(template_->receiveMode) + "\n";
    if (!wattcp.empty()) addFileToWrite("\\varno\\wattcp.cfg", wattcp, false);
    return true;
}

// ---- clients -----------------------------------------------------------------------------------

DosPackageNetworkClient::DosPackageNetworkClient(const char* header, const SectionValues& values)
    : DosPackageNetwork(header, values),
      dnsAddress_(values.getText("DNS-ADDRESS")),
      userName_(values.getText("USER-NAME")),
      machineName_(values.getText("MACHINE-NAME")),
      networkResource_(values.getText("NETWORK-RESOURCE")),
      domainName_(values.getText("DOMAIN-NAME")) {}

// Uses the same key names as the constructor, so a section that was written can be read back.
void DosPackageNetworkClient::writeExtraKeys(std::ostream& out) const {
    writeKey(out, "DNS-ADDRESS", dnsAddress_);
    writeKey(out, "USER-NAME", userName_);
    writeKey(out, "MACHINE-NAME", machineName_);
    writeKey(out, "NETWORK-RESOURCE", networkResource_);
    writeKey(out, "DOMAIN-NAME", domainName_);
}

// The cast is unchecked. It is valid only after DosPackageNetworkClient::generate has returned
// true, since that call proves the template's type.
const DriverTemplateNdis& DosPackageNetworkClient::ndis() const {
    return *static_cast<const DriverTemplateNdis*>(template_.get());
}

bool DosPackageNetworkClient::generate(int& reason, std::string& message) {
    VARNO_TRACE("DosPackageNetworkClient", "generate");
    if (!DosPackageNetwork::generate(reason, message)) return false;
    // Both clients write the NDIS name and adapter lines into PROTOCOL.INI, and a packet driver
    // template has neither to give.
    if (!dynamic_cast<DriverTemplateNdis*>(template_.get())) {
        reason = GenerateReason::badTemplate;
        message = template_->name;
        return false;
    }
    return true;
}

// The drive slot follows the network start slot, so the client is running when the drive is
// connected. The quotes keep a resource name with blanks together as one argument.
void DosPackageNetworkClient::addDriveZ() {
    if (!networkResource_.empty())
        addAutoexecLine("\\NET\\NET.EXE USE Z: \"" + networkResource_ + "\"", AutoexecOrder::networkDrive, 0);
}

DosPackageNetworkClientPcDos::DosPackageNetworkClientPcDos(const SectionValues& values)
    : DosPackageNetworkClient("[NETWORK-CLIENT-PCDOS]", values) {}

bool DosPackageNetworkClientPcDos::generate(int& reason, std::string& message) {
    VARNO_TRACE("DosPackageNetworkClientPcDos", "generate");
    if (!DosPackageNetworkClient::generate(reason, message)) return false;

    // Works on a copy, because the drive line below uses the configured text unchanged. Trailing
    // backslashes go first so that the part after the last one is the share: "\\SERVER\DATA\"
    // gives "DATA".
    std::string resource = networkResource_;
    while (!resource.empty() && resource.back() == '\\') resource.pop_back();
    size_t slash = resource.rfind('\\');
    // A resource without any backslash has no share part to measure and skips the length check.
    if (slash != std::string::npos) {
        std::string share = resource.substr(slash + 1);
        // Twelve characters still pass; thirteen are refused.
        if (share.size() > 12) {
            // The base class has already added the template's files and lines, so they are removed
            // before the failure is reported.
            clearOutputs();
            reason = GenerateReason::shareNameTooLong;
            message = share;
            return false;
        }
    }

    const std::string& driver = template_->driverName;
    addConfigLine("DEVICEHIGH=HIMEM.SYS", ConfigOrder::himem, 0);
    addConfigLine("DOS=HIGH,UMB", ConfigOrder::dosHigh, 0);
    addConfigLine("DEVICEHIGH=\\NET\\PROTMAN.DOS /i:\\NET", ConfigOrder::protocolManager, 0);
    // The suborders 1 to 3 fix the load sequence inside the adapter slot: the card's driver, then
    // NTSTS.DOS, then DLSHELP.SYS.
    addConfigLine("DEVICEHIGH=\\NET\\" + driver, ConfigOrder::networkAdapter, 1);
    addConfigLine("DEVICEHIGH=\\NET\\NTSTS.DOS", ConfigOrder::networkAdapter, 2);
    addConfigLine("DEVICEHIGH=\\NET\\DLSHELP.SYS", ConfigOrder::networkAdapter, 3);

    std::string common = DosBootConfiguration::getCommonTemplateDirectory();
    for (const char* name : {"PROTMAN.DOS", "NTSTS.DOS", "DLSHELP.SYS", "PROTMAN.EXE", "NET.MSG", "NETH.MSG",
                             "CMDS16.EXE", "NETXP.MSG", "NET.EXE"})
        addFileToCopy(common + name, std::string("\\NET\\") + name);
    addFileToCopy(common + "HIMEM.SYS", "\\HIMEM.SYS");

    // Suborder 10 places these after the PATH line of DosPackageDos at suborder 0, so %PATH% is
    // already filled: "C:\VARNO;C:\" becomes "\NET;C:\VARNO;C:\;".
    for (const char* line : {"SET PATH=\\NET;%PATH%;", "SET TEMP=\\", "SET TCPHELP=\\NET", "SET ETCDIR=\\NET"})
        addAutoexecLine(line, AutoexecOrder::environment, 10);
    addAutoexecLine("\\NET\\NET START", AutoexecOrder::networkStart, 0);
    addDriveZ();

    // The numbers of lana0 and lana1 must agree with the LANABASE values further down: 0 for
    // NetBEUI and 1 for TCP/IP. The block ends inside [NTS$NTST2], which stays open for the
    // address keys.
    std::string ini = joinLines({"[network.setup]", "version=0x3100", "netcard=NIC,1,NIC",
                                 "transport=nts$ntst2,NTS$NTST2", "transport=ibm$netbeui,IBM$NETBEUI",
                                 "lana0=NIC,1,ibm$netbeui", "lana1=NIC,1,nts$ntst2", "", "[NTS$NTST2]",
                                 "DefaultDomain=" + domainName_});
    // These keys still belong to [NTS$NTST2], so they have to be added before the next block opens
    // [protman].
    if (dhcp_)
        ini += joinLines({"BOOTPFLAG=DHCP"});
    else
        ini += joinLines({"DNSaddr=[" + dnsAddress_ + "]", "GatewayAddr=[" + gateway_ + "]",
                          "NetSubNetMask=[" + subnet_ + "]", "IPAddr=[" + ip_ + "]"});
    // Ends with the [nic] section open, so the template's adapter lines that follow land in it.
    ini += joinLines({"DriverName=ntsts$", "VCs=16", "VCReceiveLarge=6", "VCSends=6", "RcvWindow=2920",
                      "UseMemory=UMB", "BINDINGS=NIC", "LANABASE=1", "", "[protman]", "DriverName=PROTMAN$",
                      "PRIORITY=ibm$netbeui", "", "[IBM$NETBEUI]", "DriverName=netbeui$", "SESSIONS=20",
                      "NCBS=20", "BINDINGS=NIC", "LANABASE=0", "", "[nic]", "drivername = " + ndis().ndisName});
    for (const std::string& line : ndis().nicLines) ini += line + "\n";
    ini += "\n";
    addFileToWrite("\\NET\\PROTOCOL.INI", ini, false);

    addFileToWrite("NET\\NETWORK.INI",
                   joinLines({"[network]", "computername=" + machineName_, "lanroot=\\NET", "autostart=netbeui full",
                              "username=" + userName_, "domain=" + domainName_, "lslogon=yes", "reconnect=no",
                              "passwordcaching=no", "timesync=no", ""}),
                   false);
    return true;
}

DosPackageNetworkClientMsDos::DosPackageNetworkClientMsDos(const SectionValues& values)
    : DosPackageNetworkClient("[NETWORK-CLIENT-MSDOS]", values) {}

bool DosPackageNetworkClientMsDos::generate(int& reason, std::string& message) {
    VARNO_TRACE("DosPackageNetworkClientMsDos", "generate");
    if (!DosPackageNetworkClient::generate(reason, message)) return false;

    // This client takes its files from a directory of its own below the common one, whereas the PC
    // DOS client reads from the common directory itself.
    std::string client = DosBootConfiguration::getCommonTemplateDirectory() + "msdos\\client\\";
    for (const char* name : {"EMSBFR.EXE", "LMHOSTS", "NEMM.DOS", "NET.EXE", "NET.MSG", "NETBIND.COM", "NETH.MSG",
                             "NETWORKS", "NMTSR.EXE", "PROTMAN.DOS", "PROTMAN.EXE", "PROTOCOL", "TCPDRV.DOS",
                             "TCPTSR.EXE", "TCPUTILS.INI", "TINYRFC.EXE", "UMB.COM", "WFWSYS.CFG"})
        addFileToCopy(client + name, std::string("\\NET\\") + name);
    // These go to the root because the CONFIG.SYS lines below load them from there and not from
    // \NET.
    for (const char* name : {"IFSHLP.SYS", "EMM386.EXE", "HIMEM.SYS"})
        addFileToCopy(client + name, std::string("\\") + name);

    addAutoexecLine("SET PATH=\\NET;%PATH%;", AutoexecOrder::environment, 10);
    // All of these share one key, so the order of this list is the order in which they run. NET
    // START comes last, after the drivers are bound and the resident TCP/IP programs are loaded.
    for (const char* line : {"CD \\NET", "\\NET\\NET INITIALIZE", "\\NET\\NETBIND.COM", "\\NET\\UMB.COM",
                             "\\NET\\TCPTSR.EXE", "\\NET\\TINYRFC.EXE", "\\NET\\NMTSR.EXE", "\\NET\\EMSBFR.EXE",
                             "\\NET\\NET START"})
        addAutoexecLine(line, AutoexecOrder::networkStart, 0);
    addDriveZ();

    // The slots sort these lines, not the order of the calls: HIMEM 3, EMM386 6, DOS=HIGH,UMB 7,
    // IFSHLP 15. EMM386 needs the extended memory manager, so it must stay behind HIMEM.
    addConfigLine("DEVICEHIGH=HIMEM.SYS", ConfigOrder::himem, 0);
    addConfigLine("DOS=HIGH,UMB", ConfigOrder::dosHigh, 0);
    addConfigLine("DEVICE=EMM386.EXE", ConfigOrder::emm386, 0);
    addConfigLine("DEVICEHIGH=\\ifshlp.sys", ConfigOrder::ifshlp, 0);

    // Leaves [NIC] open for the template's adapter lines; the empty string that starts the next
    // block closes it off.
    std::string ini = joinLines({"[network.setup]", "version=0x3100", "netcard=NIC,1,NIC,1", "transport=tcpip,TCPIP",
                                 "lana0=NIC,1,tcpip", "", "[NIC]", "drivername=" + ndis().ndisName});
    for (const std::string& line : ndis().nicLines) ini += line + "\n";
    // Ends inside [tcpip], so the address keys and the closing lines after them all belong to that
    // section.
    ini += joinLines({"", "[protman]", "drivername=PROTMAN$", "PRIORITY=NDISHLP", "", "[ndishlp]",
                      "drivername=ndishlp$", "BINDINGS=NIC", "LANABASE=0", "", "[tcpip]", "NBSessions=6"});
    // DisableDHCP is the reverse of the DHCP switch, 0 when it is on and 1 when fixed addresses
    // are written.
    if (dhcp_)
        ini += joinLines({"DisableDHCP=0"});
    else
        ini += joinLines({"DefaultGateway0=" + blanksForDots(gateway_), "SubNetMask0=" + blanksForDots(subnet_),
                          "IPAddress0=" + blanksForDots(ip_), "WINS_SERVER0=" + blanksForDots(dnsAddress_),
                          "DisableDHCP=1"});
    ini += joinLines({"DriverName=TCPIP$", "BINDINGS=NIC", "LANABASE=0", ""});
    addFileToWrite("\\NET\\PROTOCOL.INI", ini, false);

    // The netcard entry takes the driver's file name, which devdir locates in \NET where the base
    // class copied it, while PROTOCOL.INI uses the NDIS name. The configured domain serves both as
    // workgroup and as logon domain.
    addFileToWrite("NET\\SYSTEM.INI",
                   joinLines({"[network]", "filesharing=no", "printsharing=no", "autologon=yes",
                              "computername=" + machineName_, "lanroot=\\NET", "username=" + userName_,
                              "workgroup=" + domainName_, "reconnect=no", "dospophotkey=N", "lmlogon=0",
                              "logondomain=" + domainName_, "prefferedredir=full", "autostart=full",
                              "maxconnections=8", "", "[network drivers]", "netcard=" + template_->driverName,
                              "transport=tcpdrv.dos,nemm.dos", "devdir=\\NET", "LoadRMDrivers=yes", ""}),
                   false);
    return true;
}

}  // namespace Varno
