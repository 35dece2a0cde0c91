// Storage and peripheral drivers: CD-ROM, SCSI through ASPI managers, USB and FireWire mass
// storage, the guest storage driver, and the two peer-to-peer links (USB host-to-host, LPT).
#pragma once

#include <cstdint>

#include "dosenv/DosPackage.h"

namespace Varno {

class DosPackageCD : public DosPackage {
public:
    void writeSection(std::ostream& out) const override;
    bool generate(int& reason, std::string& message) override;
};

class DosPackageScsi : public DosPackage {
public:
    explicit DosPackageScsi(const SectionValues& values);
    void writeSection(std::ostream& out) const override;
    bool generate(int& reason, std::string& message) override;

private:
    bool aspi_[4] = {false, false, false, false};  // ASPI2DOS, ASPI4DOS, ASPI8DOS, ASPI8U2
};

class DosPackageExternalStorageUsb20 : public DosPackage {
public:
    void writeSection(std::ostream& out) const override;
    bool generate(int& reason, std::string& message) override;
};

// Controller counts beyond this are read as this many: no PC carries more, and a count read
// from the file must not ask for billions of lines.
const uint32_t kMaxControllerCount = 16;
// A count as the file gives it: negative reads as 0, large ones are capped.
uint32_t controllerCount(int value);

class DosPackageExternalStorageUsb11 : public DosPackage {
public:
    explicit DosPackageExternalStorageUsb11(const SectionValues& values);
    void writeSection(std::ostream& out) const override;
    bool generate(int& reason, std::string& message) override;

private:
    uint32_t uhciCount_ = 1, ohciCount_ = 1;
};

class DosPackageExternalStorageFirewire : public DosPackage {
public:
    explicit DosPackageExternalStorageFirewire(const SectionValues& values);
    void writeSection(std::ostream& out) const override;
    bool generate(int& reason, std::string& message) override;

private:
    uint32_t count_ = 1;
};

class DosPackageExternalStorageGuest : public DosPackage {
public:
    void writeSection(std::ostream& out) const override;
    bool generate(int& reason, std::string& message) override;
};

class DosPackageUsbPeer : public DosPackage {
public:
    enum Drivers { AllDrivers = 0, UhciDriver = 1, OhciDriver = 2 };
    explicit DosPackageUsbPeer(const SectionValues& values);
    void writeSection(std::ostream& out) const override;
    bool generate(int& reason, std::string& message) override;

private:
    Drivers driversToLoad_ = AllDrivers;
};

class DosPackageLPT : public DosPackage {
public:
    explicit DosPackageLPT(const SectionValues& values);
    void writeSection(std::ostream& out) const override;
    bool generate(int& reason, std::string& message) override;

private:
    int mode_ = 0;  // 0 none, 1 "/4BIT", 2 "/8BIT"
    int port_ = 0;  // 0 none, 1..4 "/LPT1".."/LPT4"
};

}  // namespace Varno
