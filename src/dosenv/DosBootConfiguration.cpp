/*
 * Turns the sections of a text into package objects and merges what those packages produce. load()
 * collects a header with its keys, and offerSection() tries the factories until one recognises the
 * header; the packages stay in packages_ in reading order. generate() has each package renew its
 * outputs and then looks for files written twice. The getters for files and lines read the
 * packages as they stand, so generate() has to succeed before their results are used. Files keep
 * package order, while batch lines are sorted by their own order numbers.
 */
#include "dosenv/DosBootConfiguration.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "core/TraceStack.h"
#include "dosenv/DosPackageContent.h"
#include "dosenv/DosPackageDos.h"
#include "dosenv/DosPackageNetwork.h"
#include "dosenv/DosPackageStorage.h"
#include "dosenv/DosPackageVarno.h"
#include "dosenv/TextLineSource.h"

namespace Varno {

namespace {

// A factory recognises a header and then creates its package, or declines with null.
typedef DosPackage* (*Factory)(const std::string& header, const SectionValues& values, bool& recognised);

// The header must match exactly, including case and brackets. `recognised` is reported apart from
// the pointer so that the caller can tell a foreign header from a known one that gave no package.
// The caller takes ownership of the new package.
template <class Package>
DosPackage* simple(const char* name, const std::string& header, const SectionValues& values, bool& recognised) {
    recognised = header == name;
    return recognised ? new Package(values) : nullptr;
}

// For packages built without settings: keys in such a section are read but have no effect.
template <class Package>
DosPackage* noKeys(const char* name, const std::string& header, bool& recognised) {
    recognised = header == name;
    return recognised ? new Package : nullptr;
}

DosPackage* makeDos(const std::string& h, const SectionValues& v, bool& r) { return simple<DosPackageDos>("[DOS]", h, v, r); }
DosPackage* makeTcp(const std::string& h, const SectionValues& v, bool& r) {
    return simple<DosPackageNetworkTcp>("[NETWORK-TCP]", h, v, r);
}
DosPackage* makeClient(const std::string& h, const SectionValues& v, bool& r) {
    // When the first header does not match, the second call sets `r` afresh, so it tells the
    // outcome of the last test made.
    if (DosPackage* p = simple<DosPackageNetworkClientPcDos>("[NETWORK-CLIENT-PCDOS]", h, v, r)) return p;
    return simple<DosPackageNetworkClientMsDos>("[NETWORK-CLIENT-MSDOS]", h, v, r);
}
DosPackage* makeCd(const std::string& h, const SectionValues&, bool& r) { return noKeys<DosPackageCD>("[CD_ROM]", h, r); }
DosPackage* makeScsi(const std::string& h, const SectionValues& v, bool& r) { return simple<DosPackageScsi>("[SCSI]", h, v, r); }
DosPackage* makeVarno(const std::string& h, const SectionValues& v, bool& r) { return simple<DosPackageVarno>("[VARNO]", h, v, r); }
DosPackage* makeOperation(const std::string& h, const SectionValues& v, bool& r) {
    // Here create() itself judges the header. Null means "not mine", so the search goes on with
    // the later factories.
    DosPackage* p = DosPackageVarnoOperation::create(h, v);
    r = p != nullptr;
    return p;
}
DosPackage* makeFromDirectory(const std::string& h, const SectionValues& v, bool& r) {
    return simple<DosPackageFromDirectory>("[FROM_DIRECTORY]", h, v, r);
}
DosPackage* makeLpt(const std::string& h, const SectionValues& v, bool& r) { return simple<DosPackageLPT>("[LPT]", h, v, r); }
DosPackage* makeUsbPeer(const std::string& h, const SectionValues& v, bool& r) {
    return simple<DosPackageUsbPeer>("[USB_PEER]", h, v, r);
}
DosPackage* makeFirewire(const std::string& h, const SectionValues& v, bool& r) {
    return simple<DosPackageExternalStorageFirewire>("[EXTERNAL_STORAGE_FIREWIRE]", h, v, r);
}
DosPackage* makeUsb11(const std::string& h, const SectionValues& v, bool& r) {
    return simple<DosPackageExternalStorageUsb11>("[EXTERNAL_STORAGE_USB1_1]", h, v, r);
}
DosPackage* makeUsb20(const std::string& h, const SectionValues&, bool& r) {
    return noKeys<DosPackageExternalStorageUsb20>("[EXTERNAL_STORAGE_USB2_0]", h, r);
}
DosPackage* makeGuest(const std::string& h, const SectionValues&, bool& r) {
    return noKeys<DosPackageExternalStorageGuest>("[EXTERNAL_STORAGE_GUEST]", h, r);
}
DosPackage* makeMisc(const std::string& h, const SectionValues& v, bool& r) { return simple<DosPackageMisc>("[MISC]", h, v, r); }
DosPackage* makeFileToWrite(const std::string& h, const SectionValues& v, bool& r) {
    r = h == "[FILE_TO_WRITE]";
    // The header counts as recognised even when create() returns null; the search then ends
    // without a package and without the "not known" message.
    return r ? DosPackageFileToWrite::create(v) : nullptr;
}

// Tried from first to last, and the first factory to recognise a header ends the search. A new
// kind of section needs an entry here, or it is ignored.
const Factory kFactories[] = {makeDos,      makeTcp,     makeClient,  makeCd,    makeScsi,  makeVarno,
                              makeOperation, makeFromDirectory, makeLpt, makeUsbPeer, makeFirewire, makeUsb11,
                              makeUsb20,    makeGuest,   makeMisc,    makeFileToWrite};

}  // namespace

DosBootConfiguration::~DosBootConfiguration() = default;

bool DosBootConfiguration::load(const std::string& path) {
    VARNO_TRACE("DosBootConfiguration", "load");
    HostTextFile file;
    if (!file.open(path)) return false;
    // Marks where this file's packages begin. If 4 packages were loaded earlier and this file adds
    // 2 before a read fails, the list is cut back to 4.
    size_t before = packages_.size();
    load(file);
    if (file.failed()) {
        // Sections past the failed read are missing: nothing of this file is kept.
        packages_.resize(before);
        return false;
    }
    return true;
}

// Sections completed before a failed read stay in packages_, so a caller using this overload
// directly has to check source.failed() itself.
void DosBootConfiguration::load(TextLineSource& source) {
    VARNO_TRACE("DosBootConfiguration", "load");
    std::string line, key, value;
    while (source.readLine(line)) {
        if (line.empty() || line[0] == '#') continue;
        // The first line outside a section that is not empty, a comment or a header ends the whole
        // load. Sections need an empty line between them: a header directly after a body has no
        // "=" and is consumed as the end of that body, and the key line after it then stops the
        // reading here.
        if (line[0] != '[') break;
        std::string header = line;
        SectionValues values;
        // The body ends at an empty line or a line without "=", which is consumed with it.
        while (source.readLine(line)) {
            if (!line.empty() && line[0] == '#') continue;
            if (!splitKeyValue(line, key, value)) break;
            values.set(key, value);
        }
        // A body cut short by a failed read is not offered.
        if (source.failed()) return;
        offerSection(header, values);
    }
}

void DosBootConfiguration::offerSection(const std::string& header, const SectionValues& values) {
    for (Factory factory : kFactories) {
        bool recognised = false;
        DosPackage* package = factory(header, values, recognised);
        // packages_ takes ownership of the raw pointer here.
        if (package) packages_.emplace_back(package);
        if (recognised) return;
    }
    traceMessage("section %s is not known and is ignored", header.c_str());
}

namespace {

// A partition path as the filesystem compares it: without case and a leading backslash.
std::string partitionKey(const std::string& name) {
    // "\Dos\Net.cfg" and "dos\NET.CFG" both become "DOS\NET.CFG". Only one leading backslash is
    // removed, and only the letters a to z are changed.
    std::string key = name.compare(0, 1, "\\") == 0 ? name.substr(1) : name;
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

// The package's section header: the first line of its section as written back.
std::string headerOf(const DosPackage& package) {
    std::ostringstream out;
    package.writeSection(out);
    const std::string text = out.str();
    return text.substr(0, text.find('\n'));
}

}  // namespace

bool DosBootConfiguration::generate(int& reason, std::string& message) {
    VARNO_TRACE("DosBootConfiguration", "generate");
    // Old outputs are cleared first so that a repeated call does not add to the previous ones. The
    // first failing package ends the run with its own reason and message, and later packages are
    // not touched.
    for (const auto& package : packages_) {
        package->clearOutputs();
        if (!package->generate(reason, message)) {
            traceMessage("package generation failed, reason %d: %s", reason, message.c_str());
            return false;
        }
    }
    return findConflictingFiles(reason, message);
}

bool DosBootConfiguration::findConflictingFiles(int& reason, std::string& message) const {
    // The builder copies every file first, then creates each written one: a file that a second
    // package writes without appending would fail half-way through the build (or, created over
    // the first, lose it). Refused here, before anything is written.
    std::map<std::string, const DosPackage*> producer;
    // Copies of all packages are entered before any write is checked, so a write conflicts even
    // with a copy from a later package. Two copies to one destination are no conflict; the first
    // package stays as the producer.
    for (const auto& package : packages_)
        for (const FileToCopy& copy : package->filesToCopy()) producer.emplace(partitionKey(copy.destination), package.get());
    for (const auto& package : packages_)
        for (const FileToWrite& write : package->filesToWrite()) {
            auto found = producer.emplace(partitionKey(write.name), package.get());
            // A write passes if its name is new, if it appends, or if the same package produced
            // the file. If A copies "\X.BAT" and B writes "x.bat" without appending, B is refused.
            // An appending write to a new name also makes its package the producer, so another
            // package's later plain write is refused too.
            if (found.second || write.append || found.first->second == package.get()) continue;
            reason = kConflictingFiles;
            message = headerOf(*found.first->second) + " and " + headerOf(*package) + " both write " + write.name;
            traceMessage("package generation failed, reason %d: %s", reason, message.c_str());
            return false;
        }
    return true;
}

std::string DosBootConfiguration::getBootSectorFilename() const {
    VARNO_TRACE("DosBootConfiguration", "getBootSectorFilename");
    // The first package that names a boot sector wins; later ones are not asked.
    for (const auto& package : packages_) {
        std::string name = package->getBootSectorFilename();
        if (!name.empty()) return name;
    }
    return std::string();
}

void DosBootConfiguration::getFilesToCopy(std::vector<FileToCopy>& list) const {
    VARNO_TRACE("DosBootConfiguration", "getFilesToCopy");
    list.clear();
    for (const auto& package : packages_)
        list.insert(list.end(), package->filesToCopy().begin(), package->filesToCopy().end());
}

void DosBootConfiguration::getFilesToWrite(std::vector<FileToWrite>& list) const {
    VARNO_TRACE("DosBootConfiguration", "getFilesToWrite");
    list.clear();
    for (const auto& package : packages_)
        list.insert(list.end(), package->filesToWrite().begin(), package->filesToWrite().end());
}

// The member pointer selects which lines are merged, so AUTOEXEC.BAT and CONFIG.SYS share the same
// ordering rules.
std::string DosBootConfiguration::gatherLines(const std::vector<BatchLine>& (DosPackage::*lines)() const) const {
    std::vector<BatchLine> all;
    for (const auto& package : packages_) {
        const std::vector<BatchLine>& own = ((*package).*lines)();
        all.insert(all.end(), own.begin(), own.end());
    }
    // Sorted by order, then suborder: (20,0), (10,5), (10,1) become (10,1), (10,5), (20,0). The
    // sort must be stable, so that lines with equal numbers stay in package order and in the order
    // their package gave them.
    std::stable_sort(all.begin(), all.end(), [](const BatchLine& a, const BatchLine& b) {
        return a.order != b.order ? a.order < b.order : a.suborder < b.suborder;
    });
    std::string text;
    for (const BatchLine& line : all) text += line.text + "\n";
    return text;
}

std::string DosBootConfiguration::getAutoexecText() const {
    VARNO_TRACE("DosBootConfiguration", "getAutoexecText");
    return gatherLines(&DosPackage::autoexecLines);
}

std::string DosBootConfiguration::getConfigText() const {
    VARNO_TRACE("DosBootConfiguration", "getConfigText");
    return gatherLines(&DosPackage::configLines);
}

void DosBootConfiguration::writeSections(std::ostream& out) const {
    VARNO_TRACE("DosBootConfiguration", "writeSections");
    for (const auto& package : packages_) package->writeSection(out);
}

}  // namespace Varno
