// Network packages over driver templates, the template-path description and its texts.
#include "DosenvMachine.h"


#include "dosenv/DriverTemplate.h"
#include "dosenv/NetworkDriverDescription.h"

namespace Varno {
namespace DosenvTest {
namespace {

// Checks the DOS boot texts and file lists made for network cards described by a mcassist.cfg. The
// first group passes generateText a section whose TEMPLATE names a template directory, and
// compares the reason, copies, writes and boot texts that come back. The second group loads a
// NetworkDriverDescription from a directory or from memory lines before asking for its texts.
// Package texts end lines with a line feed, description texts with carriage return and line feed,
// so expectations can't be moved between the groups as they stand.
const char* const kNdisMcassist =
    "# card\nDRIVER-TYPE = NDIS\nDRIVER-NAME = NE2000.DOS\nNDIS-NAME = MS2000$\nFILE = NE2000.INF\nFILE = EXTRA.BIN\n"
    "CONFIGSYS = REM c\nAUTOEXECBAT = REM a\n";
const char* const kPacketMcassist =
    "DRIVER-TYPE = PACKET\nDRIVER-NAME = PKT.COM\nCOMMAND-PARAMS = 0x60 10 0x300\nRECEIVE-MODE = 6\n";

class NetworkPackageTest : public DosenvMachineTest {
protected:
    void SetUp() override {
        DosenvMachineTest::SetUp();
        writeTemplate("ndis/mcassist.cfg", kNdisMcassist);
        writeTemplate("ndis/protocol.ini", "[nic]\ndrivername = MS2000$\nINTERRUPT = 5\n");
        writeTemplate("packet/mcassist.cfg", kPacketMcassist);
    }

    // Compares the whole name, case and leading backslash included, and returns the first match or
    // null. The pointer leads into g.writes, so g must outlive it and stay unchanged.
    const FileToWrite* written(const Generated& g, const std::string& name) {
        for (const FileToWrite& f : g.writes)
            if (f.name == name) return &f;
        return nullptr;
    }
};

TEST_F(NetworkPackageTest, MissingOrUnusableTemplatesAreReasonTwo) {
    writeTemplate("empty/readme.txt", "no description");
    // The driver type is valid here, so the refusal has to come from the parent-directory steps in
    // the driver name.
    writeTemplate("escape/mcassist.cfg", "DRIVER-TYPE = PACKET\nDRIVER-NAME = ..\\..\\secret.txt\n");
    // The message repeats the TEMPLATE value as written, so a section without one gives an empty
    // message. The packet template works for NETWORK-TCP but both client sections refuse it, as
    // they need an NDIS driver.
    struct Case {
        const char* section;
        const char* message;
    } cases[] = {
        {"[NETWORK-TCP]\nTEMPLATE = empty\n", "empty"},
        {"[NETWORK-TCP]\nTEMPLATE = nothere\n", "nothere"},
        {"[NETWORK-TCP]\n", ""},
        {"[NETWORK-TCP]\nTEMPLATE = ..\\ndis\n", "..\\ndis"},
        {"[NETWORK-TCP]\nTEMPLATE = escape\n", "escape"},
        {"[NETWORK-CLIENT-MSDOS]\nTEMPLATE = packet\n", "packet"},
        {"[NETWORK-CLIENT-PCDOS]\nTEMPLATE = packet\n", "packet"},
    };
    for (const Case& c : cases) {
        Generated g = generateText(c.section);
        EXPECT_FALSE(g.ok) << c.section;
        EXPECT_EQ(g.reason, 2) << c.section;
        EXPECT_EQ(g.message, c.message) << c.section;
    }
}

TEST_F(NetworkPackageTest, TcpWithNdisTemplate) {
    Generated g = generateText("[NETWORK-TCP]\nTEMPLATE = ndis\nIP = 1.2.3.4\nSUBNET = 255.0.0.0\nGATEWAY = 1.1.1.1\n");
    ASSERT_TRUE(g.ok) << g.message;
    std::string tpl = std::string(kTemplate) + "ndis\\";
    // The order is part of the expectation: driver, FILE entries in template order, protocol.ini,
    // the common network files, then the written wattcp.cfg. SUBNET comes out as NETMASK, and
    // RECEIVE_MODE is absent because this template sets none.
    EXPECT_EQ(describeFiles(g),
              "copy " + tpl + "NE2000.DOS -> \\NET\\NE2000.DOS\ncopy " + tpl + "NE2000.INF -> \\NET\\NE2000.INF\n"
              "copy " + tpl + "EXTRA.BIN -> \\NET\\EXTRA.BIN\ncopy " + tpl + "protocol.ini -> \\net\\protocol.ini\n"
              "copy " + kCommon + "NETBIND.COM -> \\net\\NETBIND.COM\ncopy " + kCommon + "PROTMAN.EXE -> \\net\\PROTMAN.EXE\n"
              "copy " + kCommon + "PROTMAN.DOS -> \\net\\PROTMAN.DOS\ncopy " + kCommon + "DIS_PKT.DOS -> \\net\\DIS_PKT.DOS\n"
              "write \\varno\\wattcp.cfg\n  | IP = 1.2.3.4\n  | NETMASK = 255.0.0.0\n  | GATEWAY = 1.1.1.1\n");
    // The template's CONFIGSYS line leads. The protocol manager must load before the NDIS drivers
    // that register with it, and /I: points it to the directory protocol.ini was copied to.
    EXPECT_EQ(g.config, "REM c\nDEVICE=\\net\\protman.dos /I:\\net\nDEVICE=\\net\\dis_pkt.dos /I:\\net\nDEVICE=\\net\\NE2000.DOS\n");
    // netbind runs from AUTOEXEC.BAT because it binds drivers that CONFIG.SYS has already loaded.
    EXPECT_EQ(g.autoexec, "REM a\n\\net\\netbind.com\n");
}

TEST_F(NetworkPackageTest, TcpWithPacketTemplateAndWattcp) {
    Generated g = generateText("[NETWORK-TCP]\nTEMPLATE = packet\nDHCP = YES\n");
    ASSERT_TRUE(g.ok);
    // A packet driver is a program started from AUTOEXEC.BAT with its parameters, so no netbind
    // line appears.
    EXPECT_EQ(g.autoexec, "\\net\\PKT.COM 0x60 10 0x300\n");
    ASSERT_TRUE(written(g, "\\varno\\wattcp.cfg"));
    // DHCP = YES drops the three address lines and leaves the receive mode as the whole content.
    EXPECT_EQ(written(g, "\\varno\\wattcp.cfg")->content, "RECEIVE_MODE = 6\n");
    // DHCP without a receive mode: no file at all.
    Generated dhcp = generateText("[NETWORK-TCP]\nTEMPLATE = ndis\nDHCP = YES\n");
    EXPECT_EQ(written(dhcp, "\\varno\\wattcp.cfg"), nullptr);
    // The value is compared with case: lower-case yes does not turn DHCP on, so the address lines
    // return, empty because the section gives no addresses.
    Generated maybe = generateText("[NETWORK-TCP]\nTEMPLATE = ndis\nDHCP = yes\n");
    EXPECT_EQ(written(maybe, "\\varno\\wattcp.cfg")->content, "IP = \nNETMASK = \nGATEWAY = \n");
}

TEST_F(NetworkPackageTest, PcDosShareNames) {
    // The limit of 12 characters applies to the last path component, after trailing backslashes
    // are dropped: twelvechars1 has 12 and passes, thirteenchars has 13 and fails,
    // deeperthantwelve has 16 and fails though a shorter component precedes it. Text without a
    // backslash is not measured.
    struct Case {
        const char* resource;
        bool ok;
        const char* share;
    } cases[] = {
        {"\\\\server\\twelvechars1", true, ""},   {"\\\\server\\thirteenchars\\", false, "thirteenchars"},
        {"\\\\server\\short\\\\", true, ""},       {"noslashatallbutverylong", true, ""},
        {"", true, ""},                            {"\\\\srv\\a\\deeperthantwelve", false, "deeperthantwelve"},
    };
    for (const Case& c : cases) {
        Generated g = generateText(std::string("[NETWORK-CLIENT-PCDOS]\nTEMPLATE = ndis\nNETWORK-RESOURCE = ") +
                                   c.resource + "\n");
        EXPECT_EQ(g.ok, c.ok) << c.resource;
        if (!c.ok) {
            EXPECT_EQ(g.reason, 7);
            EXPECT_EQ(g.message, c.share);
        } else {
            // An empty resource is accepted but maps no drive.
            EXPECT_EQ(g.autoexec.find("USE Z:") != std::string::npos, *c.resource != 0) << c.resource;
        }
    }
}

TEST_F(NetworkPackageTest, PcDosClientTexts) {
    Generated g = generateText(
        "[NETWORK-CLIENT-PCDOS]\nTEMPLATE = ndis\nIP = 1.2.3.4\nSUBNET = 255.0.0.0\nGATEWAY = 1.1.1.1\n"
        "DNS-ADDRESS = 1.1.1.2\nUSER-NAME = op\nMACHINE-NAME = PC1\nNETWORK-RESOURCE = \\\\srv\\img\nDOMAIN-NAME = LAB\n");
    ASSERT_TRUE(g.ok);
    // HIMEM.SYS comes first because DOS=HIGH needs the high memory area it provides; the
    // template's own line follows the memory set-up and precedes the network drivers.
    EXPECT_EQ(g.config,
              "DEVICEHIGH=HIMEM.SYS\nDOS=HIGH,UMB\nREM c\nDEVICEHIGH=\\NET\\PROTMAN.DOS /i:\\NET\n"
              "DEVICEHIGH=\\NET\\NE2000.DOS\nDEVICEHIGH=\\NET\\NTSTS.DOS\nDEVICEHIGH=\\NET\\DLSHELP.SYS\n");
    // NET USE has to follow NET START, since mapping a drive needs the running redirector.
    EXPECT_EQ(g.autoexec,
              "SET PATH=\\NET;%PATH%;\nSET TEMP=\\\nSET TCPHELP=\\NET\nSET ETCDIR=\\NET\nREM a\n\\NET\\NET START\n"
              "\\NET\\NET.EXE USE Z: \"\\\\srv\\img\"\n");
    ASSERT_TRUE(written(g, "\\NET\\PROTOCOL.INI"));
    std::string ini = written(g, "\\NET\\PROTOCOL.INI")->content;
    EXPECT_NE(ini.find("[NTS$NTST2]\nDefaultDomain=LAB\nDNSaddr=[1.1.1.2]\nGatewayAddr=[1.1.1.1]\n"
                       "NetSubNetMask=[255.0.0.0]\nIPAddr=[1.2.3.4]\nDriverName=ntsts$\n"),
              std::string::npos)
        << ini;
    EXPECT_EQ(ini.substr(ini.find("[nic]")), "[nic]\ndrivername = MS2000$\nINTERRUPT = 5\n\n");
    ASSERT_TRUE(written(g, "NET\\NETWORK.INI"));
    EXPECT_EQ(written(g, "NET\\NETWORK.INI")->content,
              "[network]\ncomputername=PC1\nlanroot=\\NET\nautostart=netbeui full\nusername=op\ndomain=LAB\n"
              "lslogon=yes\nreconnect=no\npasswordcaching=no\ntimesync=no\n\n");
    // With DHCP the four bracketed address lines give way to BOOTPFLAG=DHCP, while DefaultDomain
    // stays, empty here.
    Generated dhcp = generateText("[NETWORK-CLIENT-PCDOS]\nTEMPLATE = ndis\nDHCP = YES\n");
    std::string dhcpIni = written(dhcp, "\\NET\\PROTOCOL.INI")->content;
    EXPECT_NE(dhcpIni.find("DefaultDomain=\nBOOTPFLAG=DHCP\nDriverName=ntsts$\n"), std::string::npos);
}

TEST_F(NetworkPackageTest, MsDosClientTexts) {
    Generated g = generateText("[NETWORK-CLIENT-MSDOS]\nTEMPLATE = ndis\nIP = 10.0.0.5\nSUBNET = 255.0.0.0\n"
                               "GATEWAY = 10.0.0.1\nDNS-ADDRESS = 10.0.0.2\nMACHINE-NAME = PC1\nDOMAIN-NAME = LAB\n");
    ASSERT_TRUE(g.ok);
    // Neither the protocol manager nor the card driver is listed, because NET INITIALIZE in
    // AUTOEXEC.BAT loads them for this client.
    EXPECT_EQ(g.config, "DEVICEHIGH=HIMEM.SYS\nDEVICE=EMM386.EXE\nDOS=HIGH,UMB\nREM c\nDEVICEHIGH=\\ifshlp.sys\n");
    EXPECT_EQ(g.autoexec,
              "SET PATH=\\NET;%PATH%;\nREM a\nCD \\NET\n\\NET\\NET INITIALIZE\n\\NET\\NETBIND.COM\n\\NET\\UMB.COM\n"
              "\\NET\\TCPTSR.EXE\n\\NET\\TINYRFC.EXE\n\\NET\\NMTSR.EXE\n\\NET\\EMSBFR.EXE\n\\NET\\NET START\n");
    std::string ini = written(g, "\\NET\\PROTOCOL.INI")->content;
    EXPECT_EQ(ini,
              "[network.setup]\nversion=0x3100\nnetcard=NIC,1,NIC,1\ntransport=tcpip,TCPIP\nlana0=NIC,1,tcpip\n\n"
              "[NIC]\ndrivername=MS2000$\nINTERRUPT = 5\n\n[protman]\ndrivername=PROTMAN$\nPRIORITY=NDISHLP\n\n"
              "[ndishlp]\ndrivername=ndishlp$\nBINDINGS=NIC\nLANABASE=0\n\n[tcpip]\nNBSessions=6\n"
              "DefaultGateway0=10 0 0 1\nSubNetMask0=255 0 0 0\nIPAddress0=10 0 0 5\nWINS_SERVER0=10 0 0 2\n"
              "DisableDHCP=1\nDriverName=TCPIP$\nBINDINGS=NIC\nLANABASE=0\n\n");
    std::string system = written(g, "NET\\SYSTEM.INI")->content;
    EXPECT_NE(system.find("workgroup=LAB\n"), std::string::npos);
    EXPECT_NE(system.find("[network drivers]\nnetcard=NE2000.DOS\ntransport=tcpdrv.dos,nemm.dos\n"), std::string::npos);
    std::string client = std::string(kCommon) + "msdos\\client\\";
    EXPECT_TRUE(hasCopy(g, client + "WFWSYS.CFG", "\\NET\\WFWSYS.CFG"));
    EXPECT_TRUE(hasCopy(g, client + "IFSHLP.SYS", "\\IFSHLP.SYS"));
}

class NetworkDriverDescriptionTest : public NetworkPackageTest {};

TEST_F(NetworkDriverDescriptionTest, LoadAndBatchTexts) {
    std::string error;
    NetworkDriverDescription none("");
    EXPECT_FALSE(none.load(error));
    EXPECT_EQ(error, "template path is empty");
    NetworkDriverDescription missing("C:\\nowhere\\");
    EXPECT_FALSE(missing.load(error));
    EXPECT_EQ(error, "C:\\nowhere\\mcassist.cfg can not be opened");

    // The last DRIVER-NAME has no blank before its equals sign and must not replace NE2000.DOS;
    // the 200-character line must be passed over too. DriverTemplate differs and accepts
    // DRIVER-TYPE=NDIS without blanks.
    writeFile("App/incoming/template/mcassist.cfg",
              "# ndis card\nDRIVER-TYPE = NDIS\nDRIVER-NAME = NE2000.DOS\nFILE = NE2000.INF\nRECEIVE-MODE = 5\n"
              "CONFIGSYS = BUFFERS=20\nAUTOEXECBAT = REM up\nDRIVER-NAME= ignored-no-blank\n" +
              std::string(200, 'X') + "\n");
    ASSERT_TRUE(loadMachineText("[machine]\nwindows = XP\nmodule = C:\\App\\host.exe\n[drive C]\npath = " +
                                               root_.string() + "\n", &error))
        << error;
    // The directory follows from the module path: C:\App\host.exe gives C:\App\incoming\template\,
    // and drive C is root_, where the file above was written.
    NetworkDriverDescription d(DosBootConfiguration::getIncomingTemplateDirectory());
    ASSERT_TRUE(d.load(error)) << error;
    EXPECT_TRUE(d.valid());
    EXPECT_FALSE(d.isPacketDriver());
    EXPECT_EQ(d.sources(), (std::vector<std::string>{"C:\\App\\incoming\\template\\protocol.ini",
                                                     "C:\\App\\incoming\\template\\NE2000.DOS",
                                                     "C:\\App\\incoming\\template\\NE2000.INF"}));
    // Entries pair up with sources() by index, so both lists must keep the same order.
    EXPECT_EQ(d.destinations(), (std::vector<std::string>{"\\net\\protocol.ini", "\\net\\NE2000.DOS", "\\net\\NE2000.INF"}));
    EXPECT_EQ(d.getConfigSysText(),
              "BUFFERS=20\r\nDEVICE=\\net\\protman.dos /I:\\net\r\nDEVICE=\\net\\dis_pkt.dos\r\nDEVICE=\\net\\NE2000.DOS\r\n");
    EXPECT_EQ(d.getAutoexecBatText(""),
              "@echo off\r\nprompt $p$g\r\nREM up\r\n\\net\\netbind.com\r\nMOUSE.COM\r\ncd \\varno\r\n"
              "@set path=c:\\varno;\\varno;c:;\\\r\nvrctdos.exe\r\n");
    EXPECT_EQ(d.getWattcpText(), "RECEIVE_MODE = 5\r\n");

    MemoryTextLines packet("DRIVER-TYPE = PACKET\nDRIVER-NAME = PKT.COM\nCOMMAND-PARAMS =   0x60 5\nRECEIVE-MODE = 9\n");
    NetworkDriverDescription p("C:\\x\\");
    p.load(packet);
    EXPECT_TRUE(p.isPacketDriver());
    EXPECT_EQ(p.getConfigSysText(), "");
    std::string start = "@echo off\r\nprompt $n$g\r\n\\net\\PKT.COM 0x60 5\r\nMOUSE.COM\r\n";
    EXPECT_EQ(p.getAutoexecBatText("$n$g").substr(0, start.size()), start);
    EXPECT_EQ(p.getWattcpText(), "RECEIVE_MODE = \r\n");
}

TEST_F(NetworkDriverDescriptionTest, WattcpFromTheMachineConfiguration) {
    struct Case {
        const char* machconf;
        const char* text;
    } cases[] = {
        {"", ""},
        {"[machconf]\nip = 192.168.1.20\nnetmask = 255.255.255.0\ngateway = 192.168.1.1\nwins = 192.168.1.2, 192.168.1.3\n",
         "IP = 192.168.1.20\r\nNETMASK = 255.255.255.0\r\nGATEWAY = 192.168.1.1\r\nWINSSERVER = 192.168.1.2,192.168.1.3\r\n"},
        {"[machconf]\nip = 10.0.0.9\nnetmask = 255.0.0.0\n", "IP = 10.0.0.9\r\nNETMASK = 255.0.0.0\r\n"},
        {"[machconf]\nip = 0.0.0.0\nnetmask = 255.0.0.0\nwins = 1.2.3.4\n", ""},
        {"[machconf]\nip = 10.0.0.9\nnetmask = 255.0.0.0\nwins = 0.0.0.0, 10.0.0.1\n",
         "IP = 10.0.0.9\r\nNETMASK = 255.0.0.0\r\n,10.0.0.1\r\n"},
    };
    for (const Case& c : cases) {
        // The machine is loaded before the description is asked, because the text comes from its
        // settings; the lone DRIVER-TYPE line keeps RECEIVE_MODE out.
        loadMachine(c.machconf);
        MemoryTextLines lines("DRIVER-TYPE = PACKET\n");
        NetworkDriverDescription d("C:\\x\\");
        d.load(lines);
        EXPECT_EQ(d.getWattcpText(), c.text) << c.machconf;
    }
    std::string error;
    // 300 does not fit an address octet, so loading fails, and the error must name the key.
    EXPECT_FALSE(loadMachineText("[machine]\nwindows = XP\n[drive C]\npath = " + root_.string() +
                                                "\n[machconf]\nip = 300.1.1.1\n", &error));
    EXPECT_NE(error.find("ip"), std::string::npos) << error;
}

}  // namespace
}  // namespace DosenvTest
}  // namespace Varno
