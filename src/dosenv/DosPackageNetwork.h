// Network stacks: TCP/IP for the imaging tool, and two file-sharing clients that map a share
// as drive Z:. The adapter driver comes from a driver template.
#pragma once

#include "core/CountedPtr.h"
#include "dosenv/DosPackage.h"
#include "dosenv/DriverTemplate.h"

namespace Varno {

// Shared part of the network packages: the constructor is protected, so only derived classes can
// build one, each passing its own section header. The header is held as a bare pointer, so its
// text must outlive the package, as a string literal does.
class DosPackageNetwork : public DosPackage {
public:
    void writeSection(std::ostream& out) const override;
    bool generate(int& reason, std::string& message) override;
    // Hands out a reference to the member itself; copy the counted pointer to keep the template
    // beyond the package's life.
    const Core::CountedPtr<DriverTemplate>& driverTemplate() const { return template_; }

protected:
    DosPackageNetwork(const char* header, const SectionValues& values);
    // Virtual but not pure: the TCP package inherits it as it is, while the clients override it
    // for their additional settings.
    virtual void writeExtraKeys(std::ostream& out) const;

    const char* header_;
    std::string templateName_, subnet_, ip_, gateway_;
    bool dhcp_ = false;
    Core::CountedPtr<DriverTemplate> template_;
};

class DosPackageNetworkTcp : public DosPackageNetwork {
public:
    explicit DosPackageNetworkTcp(const SectionValues& values);
    bool generate(int& reason, std::string& message) override;
};

class DosPackageNetworkClient : public DosPackageNetwork {
public:
    bool generate(int& reason, std::string& message) override;

protected:
    DosPackageNetworkClient(const char* header, const SectionValues& values);
    void writeExtraKeys(std::ostream& out) const override;
    // Returns a reference, so a caller gets no null to test for a missing template.
    const DriverTemplateNdis& ndis() const;
    void addDriveZ();

    std::string dnsAddress_, userName_, machineName_, networkResource_, domainName_;
};

class DosPackageNetworkClientPcDos : public DosPackageNetworkClient {
public:
    explicit DosPackageNetworkClientPcDos(const SectionValues& values);
    bool generate(int& reason, std::string& message) override;
};

class DosPackageNetworkClientMsDos : public DosPackageNetworkClient {
public:
    explicit DosPackageNetworkClientMsDos(const SectionValues& values);
    bool generate(int& reason, std::string& message) override;
};

}  // namespace Varno
