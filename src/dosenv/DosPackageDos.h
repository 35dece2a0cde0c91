// The DOS itself: system files, boot sector, the base of both batch files, the dual-boot menu,
// the time zone and the country and keyboard setup of local.cfg.
#pragma once

#include "dosenv/DosPackage.h"

namespace Varno {

class TextLineSource;

class DosPackageDos : public DosPackage {
public:
    enum DosType { MSDOS = 0, PCDOS = 1 };

    explicit DosPackageDos(const SectionValues& values);
    std::string getBootSectorFilename() const override;
    void writeSection(std::ostream& out) const override;
    bool generate(int& reason, std::string& message) override;

    // The country setup of a local.cfg text (adds nothing when US_ENGLISH = YES).
    // False when local.cfg could not be read to its end; nothing is added then.
    bool addCountrySetup(TextLineSource& localCfg);
    // "SET TZ=VRN+hh:mm" for a bias in minutes (UTC = local + bias).
    static std::string timeZoneLine(long bias);

    DosType dosType() const { return dosType_; }
    bool floppy() const { return floppy_; }

private:
    DosType dosType_ = MSDOS;
    bool floppy_ = false;
    bool cdrom_ = false;
    bool installMouse_ = true;
    std::string dosPrompt_;
    std::string menuVarno_;
    std::string menuWindows_;
};

}  // namespace Varno
