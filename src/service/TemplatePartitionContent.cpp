/*
 * Fills a virtual partition with DOS, the network driver, the tools and generated start-up files,
 * then labels and flushes it. createVirtualPartitionFromTemplate loads the driver description and
 * checks its paths before it writes anything, so a bad description leaves the partition untouched.
 * After that the steps run in a fixed order, and the first nonzero result code ends the run, with
 * whatever was already written left in place. finishVirtualPartition ends with the flush, so it
 * belongs after the content.
 */
#include "service/TemplatePartitionContent.h"

#include "core/TraceStack.h"
#include "dosenv/DosBootConfiguration.h"
#include "dosenv/NetworkDriverDescription.h"
#include "platform/Win32File.h"
#include "os/win32api.h"
#include "service/PartitionFilesystemBuilder.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"

namespace Varno {
namespace Service {

using Filesystem::DirectoryEntryPtr;

// The same text stands as a wide literal in finishVirtualPartition and as a separate array in
// VirtualPartitionPlacement.cpp. Change them together, or a labelled partition is no longer
// recognised by its label.
const char* const kVirtualPartitionLabel = "-VPSVRBOOT-";

namespace {

// Keep the two system files ahead of COMMAND.COM: older DOS boot sectors expect them as the first
// two entries of the root directory, and copyAll copies in list order.
const char* const kPcDosSystem[] = {"IBMBIO.COM", "IBMDOS.COM", "COMMAND.COM"};
const char* const kMsDosSystem[] = {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"};
const char* const kTools[] = {"VARNO.EXE", "VDISK.EXE", "VRCTDOS.EXE", "VRNOWALK.EXE", "VRREBOOT.BAT", "PUBKEY.CRT"};
// The protocol manager and its bindings, which a packet driver does without.
const char* const kNdisFiles[] = {"NETBIND.COM", "PROTMAN.EXE", "PROTMAN.DOS", "DIS_PKT.DOS"};

// Only the attributes are queried, so a file that another process holds locked still counts as
// present, and so does a directory of that name.
bool hostFileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool hostFileReadable(const std::string& path) {
    // Opening the file tests more than its presence: a locked or access-denied file counts as
    // unreadable here.
    return static_cast<bool>(Win32::Win32File::attemptOpen(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                           FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A driver file named in the description must stay inside the template directory: no drive, no
// root and no ".." component after the directory's own part.
bool insideDirectory(const std::string& path, const std::string& directory) {
    // The prefix is compared byte by byte, case included. The directory must end in its separator:
    // with "C:\T\" the path "C:\T\NIC.DOS" leaves "NIC.DOS", while "C:\T" would leave "\NIC.DOS",
    // which the next test refuses.
    if (path.compare(0, directory.size(), directory) != 0) return false;
    const std::string rest = path.substr(directory.size());
    if (rest.empty() || rest[0] == '\\' || rest[0] == '/' || rest.find(':') != std::string::npos) return false;
    size_t start = 0;
    for (;;) {
        size_t end = rest.find_first_of("\\/", start);
        // Whole components are compared, so "A\..\B" is refused at its second component, while a
        // name such as "..X" passes. After a trailing separator the last component is empty and
        // does no harm to the comparison.
        if (rest.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

std::string lastComponent(const std::string& path) {
    // The subdirectories of a source are dropped, so "C:\T\DRV\NIC.DOS" is stored as "NIC.DOS"
    // directly in NET.
    size_t separator = path.find_last_of('\\');
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

template <size_t N>
int copyAll(const DirectoryEntryPtr& directory, const std::string& from, const char* const (&names)[N]) {
    // The name is appended to `from` as it stands, so `from` must end in a separator. The array
    // size is deduced, so a list can grow without a count to maintain.
    for (const char* name : names)
        if (int code = copyHostFileToPartition(directory, from + name, name)) return code;
    return Result::success;
}

int createAndOpen(const DirectoryEntryPtr& root, const std::string& name, DirectoryEntryPtr& directory) {
    if (int code = createPartitionDirectory(root, name)) return code;
    return openPartitionDirectory(root, name, directory);
}

}  // namespace

int finishVirtualPartition(const Filesystem::FileBasedFilesystemPtr& filesystem) {
    Filesystem::FilesystemError error;
    // The label has to be set before the flush, so that the flush writes it out with the rest.
    filesystem->setVolumeName(error, WString(VARNO_W("-VPSVRBOOT-")));
    if (error.failed()) {
        setLastErrorText(kVirtualPartitionLabel);
        return Result::volumeNameNotSet;
    }
    filesystem->flush();
    return Result::success;
}

int createVirtualPartitionFromTemplate(const DirectoryEntryPtr& root, const std::string& registryUpdateFile,
                                       const std::string& mbrFile) {
    VARNO_TRACE("TemplatePartitionContent", "createVirtualPartitionFromTemplate");
    const std::string templateDirectory = DosBootConfiguration::getIncomingTemplateDirectory();
    const std::string dosDirectory = DosBootConfiguration::getIncomingDosDirectory();
    const std::string executableDirectory = DosBootConfiguration::getExecutableDirectory();

    NetworkDriverDescription description(templateDirectory);
    std::string loadError;
    if (!description.load(loadError)) {
        setLastErrorText(loadError);
        return Result::templateCopyFailed;
    }
    // A description can load and still be unusable. load supplies its own error text, but here the
    // template directory is the only hint to give.
    if (!description.valid()) {
        setLastErrorText(templateDirectory);
        return Result::templateCopyFailed;
    }
    // The whole list is checked before the first copy, so one refused path cannot leave a
    // half-filled partition.
    for (const std::string& source : description.sources())
        if (!insideDirectory(source, templateDirectory)) {
            setLastErrorText(source);
            return Result::templateCopyFailed;
        }

    // The presence of IBMBIO.COM selects the PC DOS names; otherwise the MS-DOS names are assumed.
    // Only one set is copied, even if the directory holds both.
    if (hostFileExists(dosDirectory + "IBMBIO.COM")) {
        if (int code = copyAll(root, dosDirectory, kPcDosSystem)) return code;
    } else if (int code = copyAll(root, dosDirectory, kMsDosSystem)) {
        return code;
    }

    // Both handles stay in use below: `net` takes the driver and protocol files, `varno` the tools
    // and WATTCP.CFG.
    DirectoryEntryPtr net, varno;
    if (int code = createAndOpen(root, "NET", net)) return code;
    if (int code = createAndOpen(root, "VARNO", varno)) return code;

    traceMessage("createVirtualPartitionFromTemplate14");
    for (const std::string& source : description.sources()) {
        traceMessage("about to copy file to directory entry");
        // A missing driver file is a host file that cannot be copied, like any other of the steps.
        if (int code = copyHostFileToPartition(net, source, lastComponent(source))) return code;
    }

    traceMessage("createVirtualPartitionFromTemplate15");
    if (int code = copyAll(varno, executableDirectory, kTools)) return code;
    traceMessage("createVirtualPartitionFromTemplate16");
    if (int code = copyHostFileToPartition(root, executableDirectory + "MOUSE.COM", "MOUSE.COM")) return code;
    traceMessage("createVirtualPartitionFromTemplate17");
    if (!description.isPacketDriver())
        if (int code = copyAll(net, executableDirectory, kNdisFiles)) return code;

    traceMessage("createVirtualPartitionFromTemplate18");
    if (int code = writeTextFileToPartition(root, description.getConfigSysText(), "CONFIG.SYS", false)) return code;
    traceMessage("createVirtualPartitionFromTemplate19");
    if (int code = writeTextFileToPartition(root, description.getAutoexecBatText(promptText()), "AUTOEXEC.BAT", false))
        return code;

    const std::string wattcp = executableDirectory + "WATTCP.CFG";
    traceMessage("createVirtualPartitionFromTemplate20, %s", wattcp.c_str());
    // A WATTCP.CFG beside the program takes precedence over the generated text. One that exists
    // but cannot be opened is treated as absent, so the generated text is written instead.
    if (!hostFileReadable(wattcp)) {
        if (int code = writeTextFileToPartition(varno, description.getWattcpText(), "WATTCP.CFG", false)) return code;
    } else if (int code = copyHostFileToPartition(varno, wattcp, "WATTCP.CFG")) {
        return code;
    }

    traceMessage("createVirtualPartitionFromTemplate21");
    if (int code = copyHostFileToPartition(root, registryUpdateFile, "VRREGUPD.REG")) return code;
    return copyHostFileToPartition(root, mbrFile, "MBR.BIN");
}

}  // namespace Service
}  // namespace Varno
