/*
 * Turns storage and peripheral settings into driver files to copy and startup lines for CONFIG.SYS
 * or AUTOEXEC.BAT. Packages with settings read them in the constructor, and writeSection puts them
 * back under the same keys. Each generate pairs a file from the common template directory with a
 * line naming its place in the partition, so the two paths must agree. Every line carries an order
 * group and a number within it. No generate here reports a failure: each returns true and leaves
 * its two arguments untouched.
 */
#include "dosenv/DosPackageStorage.h"

#include <vector>

#include "core/TraceStack.h"
#include "dosenv/DosBootConfiguration.h"
#include "dosenv/TextLineSource.h"

namespace Varno {

namespace {

// Runs parallel to kAspiDrivers and to the aspi_ array: one index stands for the key, the driver
// file and the switch, so a change in order must be made in both tables.
const char* const kAspiKeys[4] = {"ASPI2DOS", "ASPI4DOS", "ASPI8DOS", "ASPI8U2"};
const char* const kAspiDrivers[4] = {"aspi2dos.sys", "aspi4dos.sys", "aspi8dos.sys", "aspi8u2.sys"};
// Indexed by DosPackageUsbPeer::Drivers, so the order must follow the values of that enum.
const char* const kPeerDrivers[3] = {"allDrivers", "uhciDriver", "ohciDriver"};
// Entry 0 is the empty option here and in kLptPorts, which lets matchNoCase answer 0 for text it
// doesn't know.
const char* const kLptModes[3] = {"", "/4BIT", "/8BIT"};
const char* const kLptPorts[5] = {"", "/LPT1", "/LPT2", "/LPT3", "/LPT4"};

// Callers append the file name directly, so the directory has to end with a separator.
std::string common() { return DosBootConfiguration::getCommonTemplateDirectory(); }

// Index of `value` among `names` without regard to case, or 0.
int matchNoCase(const std::string& value, const char* const* names, int count) {
    // The whole text must match, slash included: among the modes "/8bit" gives 2, but "8BIT" gives
    // 0.
    for (int i = 0; i < count; ++i)
        if (equalsNoCase(value, names[i])) return i;
    return 0;
}

}  // namespace

uint32_t controllerCount(int value) {
    // Has to come before the cast: -1 as unsigned would be 4294967295 and end up capped at 16
    // instead of read as 0.
    if (value <= 0) return 0;
    return static_cast<uint32_t>(value) > kMaxControllerCount ? kMaxControllerCount : static_cast<uint32_t>(value);
}

// ---- CD-ROM ------------------------------------------------------------------------------------

void DosPackageCD::writeSection(std::ostream& out) const {
    VARNO_TRACE("DosPackageCD", "writeSection");
    out << "[CD_ROM]\n\n";
}

bool DosPackageCD::generate(int&, std::string&) {
    VARNO_TRACE("DosPackageCD", "generate");
    addFileToCopy(common() + "INICD.SYS", "\\INICD.SYS");
    // The name after /D: is how MSCDEX finds the driver, so cd2 here and cd1 below must both
    // reappear in the MSCDEX line.
    addConfigLine("DEVICE = \\INICD.SYS /D:cd2", ConfigOrder::cdRom, 0);
    addFileToCopy(common() + "OAKCDROM.SYS", "\\OAKCDROM.SYS");
    addConfigLine("DEVICE = \\OAKCDROM.SYS /D:cd1", ConfigOrder::cdRom, 1);
    addFileToCopy(common() + "MSCDEX.EXE", "\\MSCDEX.EXE");
    // Names both drivers, so MSCDEX can serve drives found by either of them.
    addAutoexecLine("LH \\MSCDEX.EXE /D:cd1 /D:cd2", AutoexecOrder::cdRom, 0);
    return true;
}

// ---- SCSI --------------------------------------------------------------------------------------

DosPackageScsi::DosPackageScsi(const SectionValues& values) {
    for (int i = 0; i < 4; ++i) aspi_[i] = values.getYes(kAspiKeys[i], false);
}

void DosPackageScsi::writeSection(std::ostream& out) const {
    VARNO_TRACE("DosPackageScsi", "writeSection");
    out << "[SCSI]\n";
    // Passes the switches that are off as well as those that are on, so the section states all
    // four.
    for (int i = 0; i < 4; ++i) writeSwitch(out, kAspiKeys[i], aspi_[i]);
    out << '\n';
}

bool DosPackageScsi::generate(int&, std::string&) {
    VARNO_TRACE("DosPackageScsi", "generate");
    for (int i = 0; i < 4; ++i) {
        if (!aspi_[i]) continue;
        std::string driver = kAspiDrivers[i];
        addFileToCopy(common() + driver, "\\" + driver);
        // The table index is the order number, so gaps are normal: with only ASPI2DOS and ASPI8U2
        // on, the lines get 0 and 3.
        addConfigLine("DEVICE = " + driver, ConfigOrder::scsi, i);
    }
    return true;
}

// ---- USB 2.0, USB 1.1, FireWire, guest ---------------------------------------------------------

void DosPackageExternalStorageUsb20::writeSection(std::ostream& out) const {
    VARNO_TRACE("DosPackageExternalStorageUsb20", "writeSection");
    out << "[EXTERNAL_STORAGE_USB2_0]\n\n";
}

bool DosPackageExternalStorageUsb20::generate(int&, std::string&) {
    VARNO_TRACE("DosPackageExternalStorageUsb20", "generate");
    addFileToCopy(common() + "ASPIEHCI.SYS", "\\USB\\ASPIEHCI.SYS");
    addConfigLine("DEVICE = \\USB\\ASPIEHCI.SYS /int /all", ConfigOrder::externalStorage, 0);
    return true;
}

namespace {

// One DEVICE line per controller; the second and later name their index.
std::vector<std::string> controllerLines(const std::string& device, uint32_t count) {
    // A count of 3 gives three lines: the first without an index, then one ending in /D1 and one
    // in /D2. A count of 0 gives none.
    std::vector<std::string> lines;
    for (uint32_t j = 0; j < count; ++j) {
        std::string line = "DEVICE = " + device + " /int /all";
        if (j >= 1) line += " /D" + std::to_string(j);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

// Counts are limited on reading, so writeSection later writes the limited number: UHCICOUNT = 40
// comes back as 16. A missing key counts as one controller.
DosPackageExternalStorageUsb11::DosPackageExternalStorageUsb11(const SectionValues& values)
    : uhciCount_(controllerCount(values.getInt("UHCICOUNT", 1))),
      ohciCount_(controllerCount(values.getInt("OHCICOUNT", 1))) {}

void DosPackageExternalStorageUsb11::writeSection(std::ostream& out) const {
    VARNO_TRACE("DosPackageExternalStorageUsb11", "writeSection");
    out << "[EXTERNAL_STORAGE_USB1_1]\n";
    writeKey(out, "UHCICOUNT", std::to_string(uhciCount_));
    writeKey(out, "OHCICOUNT", std::to_string(ohciCount_));
    out << '\n';
}

bool DosPackageExternalStorageUsb11::generate(int&, std::string&) {
    VARNO_TRACE("DosPackageExternalStorageUsb11", "generate");
    const char* drivers[2] = {"ASPIOHCI.SYS", "ASPIUHCI.SYS"};
    // Must stay in the same order as drivers, OHCI first, since one index picks both the file and
    // its count.
    uint32_t counts[2] = {ohciCount_, uhciCount_};
    for (int i = 0; i < 2; ++i) {
        std::string driver = drivers[i];
        // Outside the inner loop, so the driver file is copied once whatever the count, even for
        // 0, when no line loads it.
        addFileToCopy(common() + driver, "\\USB\\" + driver);
        // Lines for one driver share the order number i, so only the order in which they are added
        // tells them apart.
        for (const std::string& line : controllerLines("\\USB\\" + driver, counts[i]))
            addConfigLine(line, ConfigOrder::externalStorage, i);
    }
    return true;
}

DosPackageExternalStorageFirewire::DosPackageExternalStorageFirewire(const SectionValues& values)
    : count_(controllerCount(values.getInt("COUNT", 1))) {}

void DosPackageExternalStorageFirewire::writeSection(std::ostream& out) const {
    VARNO_TRACE("DosPackageExternalStorageFirewire", "writeSection");
    out << "[EXTERNAL_STORAGE_FIREWIRE]\n";
    writeKey(out, "COUNT", std::to_string(count_));
    out << '\n';
}

bool DosPackageExternalStorageFirewire::generate(int&, std::string&) {
    VARNO_TRACE("DosPackageExternalStorageFirewire", "generate");
    addFileToCopy(common() + "ASPI1394.SYS", "\\FWR\\ASPI1394.SYS");
    // As with USB 1.1, the lines share one order number and are added in ascending controller
    // index.
    for (const std::string& line : controllerLines("\\FWR\\ASPI1394.SYS", count_))
        addConfigLine(line, ConfigOrder::externalStorage, 0);
    return true;
}

void DosPackageExternalStorageGuest::writeSection(std::ostream& out) const {
    VARNO_TRACE("DosPackageExternalStorageGuest", "writeSection");
    out << "[EXTERNAL_STORAGE_GUEST]\n\n";
}

bool DosPackageExternalStorageGuest::generate(int&, std::string&) {
    VARNO_TRACE("DosPackageExternalStorageGuest", "generate");
    addFileToCopy(common() + "GUEST.EXE", "\\GUEST.EXE");
    addAutoexecLine("\\GUEST.EXE", AutoexecOrder::guestStorage, 0);
    return true;
}

// ---- USB peer and parallel port ----------------------------------------------------------------

DosPackageUsbPeer::DosPackageUsbPeer(const SectionValues& values) {
    std::string text = values.getText("DriversToLoad", "allDrivers");
    // Compares with exact case, unlike the parallel port options: "uhcidriver" isn't recognised
    // and falls through to AllDrivers, as does any other unknown text.
    if (text == kPeerDrivers[1]) driversToLoad_ = UhciDriver;
    else if (text == kPeerDrivers[2]) driversToLoad_ = OhciDriver;
    else driversToLoad_ = AllDrivers;
}

void DosPackageUsbPeer::writeSection(std::ostream& out) const {
    VARNO_TRACE("DosPackageUsbPeer", "writeSection");
    out << "[USB_PEER]\n";
    writeKey(out, "DriversToLoad", kPeerDrivers[driversToLoad_]);
    out << '\n';
}

bool DosPackageUsbPeer::generate(int&, std::string&) {
    VARNO_TRACE("DosPackageUsbPeer", "generate");
    std::vector<std::string> drivers;
    // Each test excludes the opposite choice, so AllDrivers passes both. The order number is the
    // position in the resulting list: ohci.exe gets 1 after uhci.exe, but 0 when it is loaded
    // alone.
    if (driversToLoad_ != OhciDriver) drivers.push_back("uhci.exe");
    if (driversToLoad_ != UhciDriver) drivers.push_back("ohci.exe");
    for (size_t i = 0; i < drivers.size(); ++i) {
        addFileToCopy(common() + drivers[i], "\\USB\\" + drivers[i]);
        addConfigLine("DEVICE = \\USB\\" + drivers[i], ConfigOrder::usbPeer, static_cast<int32_t>(i));
    }
    return true;
}

// Stores table indexes, not the text, so an unknown option becomes 0 and is written back as empty.
DosPackageLPT::DosPackageLPT(const SectionValues& values)
    : mode_(matchNoCase(values.getText("MODE"), kLptModes, 3)), port_(matchNoCase(values.getText("PORT"), kLptPorts, 5)) {}

void DosPackageLPT::writeSection(std::ostream& out) const {
    VARNO_TRACE("DosPackageLPT", "writeSection");
    out << "[LPT]\n";
    writeKey(out, "MODE", kLptModes[mode_]);
    writeKey(out, "PORT", kLptPorts[port_]);
    out << '\n';
}

bool DosPackageLPT::generate(int&, std::string&) {
    VARNO_TRACE("DosPackageLPT", "generate");
    addFileToCopy(common() + "PARALINK.COM", "\\LPT\\PARALINK.COM");
    // Starting from std::string makes the + operators join text, since two plain character
    // pointers can't be added. An empty option leaves its space behind: mode 0 with port 1 gives
    // "/i", two spaces, then "/LPT1".
    addAutoexecLine(std::string("\\LPT\\PARALINK.COM /i ") + kLptModes[mode_] + " " + kLptPorts[port_],
                    AutoexecOrder::parallelPort, 0);
    return true;
}

}  // namespace Varno
