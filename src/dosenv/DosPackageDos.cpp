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
    char text[16];
    std::snprintf(text, sizeof text, "%03d", value);
    return text;
}

}  // namespace

DosPackageDos::DosPackageDos(const SectionValues& values)
    : dosType_(values.getText("DOSTYPE", "MSDOS") == "MSDOS" ? MSDOS : PCDOS),
      floppy_(values.getYes("FLOPPY", false)),
      cdrom_(values.getYes("CDROM", false)),
      installMouse_(values.getYes("INSTALL_MOUSE", true)),
      dosPrompt_(values.getText("DOS_PROMPT")),
      menuVarno_(values.getText("MENU_VARNO")),
      menuWindows_(values.getText("MENU_WINDOWS")) {}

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

    if (!floppy_) {
        for (const char* name : {"E.EXE", "E.EX", "E.INI", "EHELP.HLP"})
            addFileToCopy(common + name, std::string("\\") + name);
        if (installMouse_) {
            addFileToCopy(common + "MOUSE.COM", "\\MOUSE.COM");
            if (msdos) addAutoexecLine("MOUSE.COM OFF > NUL:", 13, 0);
            addAutoexecLine("MOUSE.COM", 13, 0);
        }
        addFileToCopy(DosBootConfiguration::getInstallDirectory() + "VRREBOOT.EXE", "\\VARNO\\VRREBOOT.EXE");
    }

    addAutoexecLine("@echo off", 1, 0);
    addAutoexecLine("SET PATH=C:\\VARNO;C:\\", 2, 0);
    if (!dosPrompt_.empty()) addAutoexecLine("SET PROMPT=" + dosPrompt_ + "$_$p$g", 2, 0);

    TIME_ZONE_INFORMATION zone;
    if (GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID) addAutoexecLine(timeZoneLine(zone.Bias), 2, 0);

    if (!floppy_ && !menuVarno_.empty()) {
        addConfigLine("[MENU]", 1, 1);
        addConfigLine("menuitem=VARNO," + menuVarno_, 1, 2);
        addConfigLine("menuitem=WINDOWS," + menuWindows_, 1, 3);
        addConfigLine("menudefault=VARNO,3", 1, 4);
        addConfigLine("", 1, 5);
        addConfigLine("[VARNO]", 2, 0);
        addConfigLine("", 21, 1);
        addConfigLine("[WINDOWS]", 21, 1);
        addAutoexecLine("if \"%CONFIG%\" == \"WINDOWS\" goto WINDOWS", 3, 0);
        addAutoexecLine("goto EOF", 17, 1);
        addAutoexecLine("", 17, 2);
        addAutoexecLine(":WINDOWS", 17, 3);
        addAutoexecLine("\\VARNO\\VRREBOOT.EXE", 17, 4);
        addAutoexecLine("", 17, 5);
        addAutoexecLine(":EOF", 18, 0);
    }

    HostTextFile localCfg;
    if (localCfg.open(common + "local.cfg") && !addCountrySetup(localCfg)) {
        reason = 1;
        message = common + "local.cfg";
        return false;
    }

    addConfigLine("LASTDRIVE=Z", 8, 0);
    return true;
}

bool DosPackageDos::addCountrySetup(TextLineSource& localCfg) {
    VARNO_TRACE("DosPackageDos", "addCountrySetup");
    // Without a value the United States setup is written.
    int codePage = 437, countryCode = 1, keyboard = 103;
    std::string layout = "US";
    std::string line, key, value;
    while (localCfg.readLine(line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        if (!splitKeyValue(line, key, value)) continue;
        if (key == "US_ENGLISH") {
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
    addConfigLine("COUNTRY=" + threeDigits(countryCode) + "," + threeDigits(codePage) + ",\\COUNTRY.SYS", 4, 0);
    addConfigLine("DEVICE=\\DISPLAY.SYS CON=(,,1)", 5, 0);
    addAutoexecLine("MODE.COM CON CP PREP=((" + threeDigits(codePage) + ") \\EGA.CPI)", 4, 1);
    addAutoexecLine("MODE.COM CON CP SEL=" + threeDigits(codePage), 4, 2);
    addAutoexecLine("KEYB.COM " + layout + ",,\\KEYBOARD.SYS /ID:" + threeDigits(keyboard), 4, 3);
    return true;
}

}  // namespace Varno
