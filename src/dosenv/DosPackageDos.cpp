/*
 * Builds the base that the other packages add to: the system files of the chosen DOS, the opening
 * AUTOEXEC.BAT lines, an optional start menu and the country setup. The constructor reads the
 * section once, and generate derives all output from those members, the host's time zone and
 * local.cfg. Lines are added in a convenient order; their slot and suborder decide where they end
 * up, and only lines with equal keys depend on the order of the calls.
 */
#include "dosenv/DosPackageDos.h"

#include <cstdio>
#include <cstdlib>

#include "core/TraceStack.h"
#include "dosenv/DosBootConfiguration.h"
#include "dosenv/TextLineSource.h"
#include "os/win32api.h"

namespace Varno {

namespace {

// At least three digits with leading zeros; wider numbers in full.
std::string threeDigits(int value) {
    // Sixteen bytes hold any 32-bit int, which takes at most eleven characters and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%03d", value);
    return text;
}

}  // namespace

// A missing DOSTYPE means MS-DOS, but a present value other than exactly "MSDOS" selects PC DOS.
// The mouse is the one switch that is on when its key is absent.
DosPackageDos::DosPackageDos(const SectionValues& values)
    : dosType_(values.getText("DOSTYPE", "MSDOS") == "MSDOS" ? MSDOS : PCDOS),
      floppy_(values.getYes("FLOPPY", false)),
      cdrom_(values.getYes("CDROM", false)),
      installMouse_(values.getYes("INSTALL_MOUSE", true)),
      dosPrompt_(values.getText("DOS_PROMPT")),
      menuVarno_(values.getText("MENU_VARNO")),
      menuWindows_(values.getText("MENU_WINDOWS")) {}

// Only PC DOS has a separate boot sector for floppies; for MS-DOS the floppy switch makes no
// difference here.
std::string DosPackageDos::getBootSectorFilename() const {
    VARNO_TRACE("DosPackageDos", "getBootSectorFilename");
    std::string common = DosBootConfiguration::getCommonTemplateDirectory();
    if (dosType_ == MSDOS) return common + "msdos\\bootsect.dat";
    return common + (floppy_ ? "pcdos\\bootsect-floppy.dat" : "pcdos\\bootsect.dat");
}

void DosPackageDos::writeSection(std::ostream& out) const {
    VARNO_TRACE("DosPackageDos", "writeSection");
    out << "[DOS]\n";
    writeKey(out, "DOSTYPE", dosType_ == MSDOS ? "MSDOS" : "PCDOS");
    writeSwitch(out, "FLOPPY", floppy_);
    writeSwitch(out, "CDROM", cdrom_);
    writeKey(out, "DOS_PROMPT", dosPrompt_);
    writeKey(out, "MENU_VARNO", menuVarno_);
    writeKey(out, "MENU_WINDOWS", menuWindows_);
    writeSwitch(out, "INSTALL_MOUSE", installMouse_);
    out << '\n';
}

// The sign is printed apart from the magnitude because a bias under one hour would lose it in the
// division: -30 gives "-00:30". Likewise 300 gives "+05:00" and -330 gives "-05:30".
std::string DosPackageDos::timeZoneLine(long bias) {
    long magnitude = bias < 0 ? -bias : bias;
    char text[48];
    std::snprintf(text, sizeof text, "SET TZ=VRN%c%02ld:%02ld", bias < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return text;
}

bool DosPackageDos::generate(int& reason, std::string& message) {
    VARNO_TRACE("DosPackageDos", "generate");
    std::string common = DosBootConfiguration::getCommonTemplateDirectory();
    bool msdos = dosType_ == MSDOS;

    const char* const msdosFiles[] = {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"};
    const char* const pcdosFiles[] = {"IBMBIO.COM", "IBMDOS.COM", "COMMAND.COM"};
    for (const char* name : msdos ? msdosFiles : pcdosFiles)
        addFileToCopy(common + (msdos ? "msdos\\" : "pcdos\\") + name, std::string("\\") + name);
    if (!msdos && cdrom_) addFileToWrite("\\_BOOT_HD.NOZ", "", false);

    // A floppy goes without the editor, the mouse driver and the reboot tool.
    if (!floppy_) {
        for (const char* name : {"E.EXE", "E.EX", "E.INI", "EHELP.HLP"})
            addFileToCopy(common + name, std::string("\\") + name);
        if (installMouse_) {
            addFileToCopy(common + "MOUSE.COM", "\\MOUSE.COM");
            // Both mouse lines carry the same key, so this one must be added first to run before
            // the driver is loaded.
            if (msdos) addAutoexecLine("MOUSE.COM OFF > NUL:", AutoexecOrder::mouse, 0);
            addAutoexecLine("MOUSE.COM", AutoexecOrder::mouse, 0);
        }
        addFileToCopy(DosBootConfiguration::getInstallDirectory() + "VRREBOOT.EXE", "\\VARNO\\VRREBOOT.EXE");
    }

    addAutoexecLine("@echo off", AutoexecOrder::echoOff, 0);
    addAutoexecLine("SET PATH=C:\\VARNO;C:\\", AutoexecOrder::environment, 0);
    // The DOS prompt codes put the configured text on a line of its own, followed by the current
    // path and ">" on the next.
    if (!dosPrompt_.empty()) addAutoexecLine("SET PROMPT=" + dosPrompt_ + "$_$p$g", AutoexecOrder::environment, 0);

    TIME_ZONE_INFORMATION zone;
    // Bias is the zone's base offset without the daylight saving part. If Windows cannot tell the
    // zone, the TZ line is left out and generating goes on.
    if (GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID)
        addAutoexecLine(timeZoneLine(zone.Bias), AutoexecOrder::environment, 0);

    // The WINDOWS entry runs VRREBOOT.EXE, which is copied only when this is not a floppy, so the
    // menu depends on the same switch.
    if (!floppy_ && !menuVarno_.empty()) {
        addConfigLine("[MENU]", ConfigOrder::menu, 1);
        addConfigLine("menuitem=VARNO," + menuVarno_, ConfigOrder::menu, 2);
        addConfigLine("menuitem=WINDOWS," + menuWindows_, ConfigOrder::menu, 3);
        addConfigLine("menudefault=VARNO,3", ConfigOrder::menu, 4);  // 3: the menu's time-out in seconds
        addConfigLine("", ConfigOrder::menu, 5);
        // Slots 3 to 20 fall between this header and [WINDOWS], so the drivers of all packages
        // load only for the VARNO choice.
        addConfigLine("[VARNO]", ConfigOrder::varnoSection, 0);
        // One key for both lines (kept as written): the order they are added puts the empty line first.
        addConfigLine("", ConfigOrder::windowsSection, 1);
        addConfigLine("[WINDOWS]", ConfigOrder::windowsSection, 1);
        // DOS sets CONFIG to the name of the chosen menu block. The jump sits after the
        // environment slot, so both choices get the PATH and TZ lines, while slots 4 to 16 run for
        // VARNO alone.
        addAutoexecLine("if \"%CONFIG%\" == \"WINDOWS\" goto WINDOWS", AutoexecOrder::menuJump, 0);
        // Ends the VARNO path before the label, which would otherwise run on into the reboot.
        addAutoexecLine("goto EOF", AutoexecOrder::menuWindowsBranch, 1);
        addAutoexecLine("", AutoexecOrder::menuWindowsBranch, 2);
        addAutoexecLine(":WINDOWS", AutoexecOrder::menuWindowsBranch, 3);
        addAutoexecLine("\\VARNO\\VRREBOOT.EXE", AutoexecOrder::menuWindowsBranch, 4);
        addAutoexecLine("", AutoexecOrder::menuWindowsBranch, 5);
        addAutoexecLine(":EOF", AutoexecOrder::end, 0);
    }

    HostTextFile localCfg;
    // Without a local.cfg that opens, the country setup is simply left out; one that opens but
    // cannot be read to its end fails the package.
    if (localCfg.open(common + "local.cfg") && !addCountrySetup(localCfg)) {
        reason = GenerateReason::unreadableFile;
        message = common + "local.cfg";
        return false;
    }

    // Makes drive letters up to Z available, which the network clients need for their "USE Z:"
    // line.
    addConfigLine("LASTDRIVE=Z", ConfigOrder::lastDrive, 0);
    return true;
}

// Reads the whole text into local values first and adds output only afterwards, so a repeated key
// takes its last value and a read error leaves the lists untouched.
bool DosPackageDos::addCountrySetup(TextLineSource& localCfg) {
    VARNO_TRACE("DosPackageDos", "addCountrySetup");
    // Without a value the United States setup is written.
    int codePage = 437, countryCode = 1, keyboard = 103;
    std::string layout = "US";
    std::string line, key, value;
    while (localCfg.readLine(line)) {
        // Cuts a comment off before the split, so in "CODEPAGE = 850 # note" the note does not
        // become part of the value.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        if (!splitKeyValue(line, key, value)) continue;
        if (key == "US_ENGLISH") {
            // Ends the setup at once, whatever keys came before; nothing has been added yet that
            // would have to be undone.
            if (value == "YES") return true;
        } else if (key == "CODEPAGE") {
            codePage = asciiToInt(value);
        } else if (key == "COUNTRY_ID") {
            layout = value;
        } else if (key == "COUNTRY_CODE") {
            countryCode = asciiToInt(value);
        } else if (key == "KEYBOARD") {
            keyboard = asciiToInt(value);
        }
    }
    if (localCfg.failed()) return false;
    std::string common = DosBootConfiguration::getCommonTemplateDirectory();
    for (const char* name : {"COUNTRY.SYS", "DISPLAY.SYS", "KEYB.COM", "MODE.COM", "EGA.CPI", "KEYBOARD.SYS"})
        addFileToCopy(common + name, std::string("\\") + name);
    // Country code 49 with code page 850 gives "COUNTRY=049,850,\COUNTRY.SYS".
    addConfigLine("COUNTRY=" + threeDigits(countryCode) + "," + threeDigits(codePage) + ",\\COUNTRY.SYS",
                  ConfigOrder::country, 0);
    addConfigLine("DEVICE=\\DISPLAY.SYS CON=(,,1)", ConfigOrder::display, 0);
    // The suborders keep the steps in sequence: a code page must be prepared before it can be
    // selected, and the keyboard follows.
    addAutoexecLine("MODE.COM CON CP PREP=((" + threeDigits(codePage) + ") \\EGA.CPI)", AutoexecOrder::codePage, 1);
    addAutoexecLine("MODE.COM CON CP SEL=" + threeDigits(codePage), AutoexecOrder::codePage, 2);
    addAutoexecLine("KEYB.COM " + layout + ",,\\KEYBOARD.SYS /ID:" + threeDigits(keyboard), AutoexecOrder::codePage, 3);
    return true;
}

}  // namespace Varno
