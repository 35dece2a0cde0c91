/*
 * Puts the imaging tool into the partition, starts it from AUTOEXEC.BAT, and prepares each
 * operation while Windows can still reach its files. An operation is built from its section,
 * exchanges an identifier with its image file, receives a path that DOS can use, and is then
 * written to the script. These steps change the operation object itself, so a writeSection after
 * generate shows the adjusted parameters. The image step must precede the path step, because a
 * backup creates the file whose short name is then looked up.
 */
#include "dosenv/DosPackageVarno.h"

#include <sstream>
#include <vector>

#include "core/TraceStack.h"
#include "dosenv/DosBootConfiguration.h"
#include "dosenv/TextLineSource.h"
#include "dosenv/VarnoScript.h"
#include "os/win32api.h"

namespace Varno {

namespace {

// Cuts two characters without checking that they are a drive: "C:\A.IMG" becomes "\A.IMG", while
// "C:" alone gives an empty string.
std::string withoutDrive(const std::string& path) { return path.size() > 2 ? path.substr(2) : std::string(); }

// Lowest byte first, matching the read-back in prepareImageFile: 258 is stored as 02 01 00 00.
void putLittleEndian32(std::string& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

// ---- the imaging tool --------------------------------------------------------------------------

void DosPackageVarno::writeSection(std::ostream& out) const {
    VARNO_TRACE("DosPackageVarno", "writeSection");
    out << "[VARNO]\n";
    writeSwitch(out, "FLOPPY", floppy_);
    out << '\n';
}

bool DosPackageVarno::generate(int&, std::string&) {
    VARNO_TRACE("DosPackageVarno", "generate");
    std::string install = DosBootConfiguration::getInstallDirectory();
    std::vector<const char*> programs = {"VARNO.EXE"};
    if (!floppy_) programs.insert(programs.end(), {"VDISK.EXE", "VRNOWALK.EXE", "VRWRAP.EXE"});
    for (const char* name : programs) addFileToCopy(install + name, std::string("\\VARNO\\") + name);
    // The start lines below name their program without a path, so this change of directory has to
    // run before them.
    addAutoexecLine("CD \\VARNO", AutoexecOrder::toolDirectory, 0);
    if (floppy_) addAutoexecLine("VARNO.EXE", AutoexecOrder::toolOnFloppy, 0);
    else addAutoexecLine("VRWRAP.EXE", AutoexecOrder::toolThroughWrapper, 0);
    return true;
}

// ---- one operation -----------------------------------------------------------------------------

DosPackageVarnoOperation* DosPackageVarnoOperation::create(const std::string& header, const SectionValues& values) {
    VARNO_TRACE("DosPackageVarnoOperation", "create");
    std::string objectId;
    // One of two ways to a null result; the other is createOperation returning none. Otherwise the
    // caller owns the new package.
    if (!OperationCreator::getObjectId(header, objectId)) return nullptr;
    // createOperation reads from a stream, so the parsed values are turned back into "key = value"
    // lines for it.
    std::ostringstream text;
    for (const auto& value : values.all()) text << value.first << " = " << value.second << "\n";
    std::istringstream in(text.str());
    AbstractVarnoOperation* operation = OperationCreator::createOperation(objectId, in);
    return operation ? new DosPackageVarnoOperation(operation) : nullptr;
}

void DosPackageVarnoOperation::writeSection(std::ostream& out) const {
    VARNO_TRACE("DosPackageVarnoOperation", "writeSection");
    if (operation_) operation_->write(out);
}

// Dereferences operation_ unchecked; generate calls it only after its own null test.
bool DosPackageVarnoOperation::prepareImageFile(int& reason, std::string& message) {
    AbstractVarnoOperation& op = *operation_;
    std::string path;
    bool hasPath = op.getParam("WindowsPathParam", path) && !path.empty();
    if (dynamic_cast<BackupOperation*>(&op) && !op.isYes("UseCDParam") && hasPath) {
        // The tag lets the tool in DOS find the image file by its identifier. Kept as written: the
        // decimal text is read as a C int and stored in 32 bits (text that is no number gives 0),
        // and the read-back below takes the 4 bytes after the marker as unsigned.
        std::string id;
        op.getParam("FileIdParam", id);
        // The explicit length keeps the two zero bytes, at which a plain C string would end. With
        // the identifier the tag is 8 bytes long, which puts the identifier at offset 4.
        std::string tag("\xEF\xFE\x00\x00", 4);
        putLittleEndian32(tag, static_cast<uint32_t>(asciiToInt(id)));
        if (!HostFile::writeAll(path, tag)) {
            reason = GenerateReason::imageFileUnusable;
            message = path;
            return false;
        }
    }
    if ((dynamic_cast<RestoreOperation*>(&op) || dynamic_cast<ImageCheckOperation*>(&op)) && hasPath) {
        std::string bytes;
        // An image too short to hold its identifier is as unreadable as a missing one.
        if (!HostFile::readAt(path, 4, 4, bytes) || bytes.size() != 4) {
            reason = GenerateReason::unreadableFile;
            message = path;
            return false;
        }
        uint32_t id = 0;
        // Goes from the last byte to the first, so 02 01 00 00 gives 258. The unsigned cast stops
        // a byte such as FF from being sign-extended over the higher bits.
        for (int i = 3; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>(bytes[i]);
        op.setParam("FileIdParam", std::to_string(id));
    }
    // Reached only on success, so a failed attempt is repeated by the next generate, while a
    // finished one is skipped.
    op.setParam("AlreadyProcessedFile", "YES");
    return true;
}

bool DosPackageVarnoOperation::dosPathOf(const std::string& shortPath, std::string& dosPath) {
    VARNO_TRACE("DosPackageVarnoOperation", "dosPathOf");
    if (shortPath.compare(0, 2, "\\\\") != 0) {
        dosPath = withoutDrive(shortPath);
        return true;
    }
    // For \\srv\share\dir\a.img, server is 5 and share is 11, leaving \dir\a.img. A backslash
    // after the share name is required, so \\srv\share alone is refused.
    size_t server = shortPath.find('\\', 2);
    size_t share = server == std::string::npos ? server : shortPath.find('\\', server + 1);
    if (share == std::string::npos) return false;
    dosPath = shortPath.substr(share);
    return true;
}

bool DosPackageVarnoOperation::preparePath(int& reason, std::string& message) {
    AbstractVarnoOperation& op = *operation_;
    std::string windowsPath, ignored;
    // An operation that already has PathParam keeps it, and one without a Windows path needs none;
    // neither is an error.
    if (op.getParam("PathParam", ignored) || !op.getParam("WindowsPathParam", windowsPath) || windowsPath.empty())
        return true;
    // This branch keeps the long name in UTF-8 and so skips the short-name lookup and the network
    // checks below.
    if (op.isYes("UseLFOParam")) {
        op.setParam("PathParam", convertCodePage(withoutDrive(windowsPath), CP_ACP, CP_UTF8));
        return true;
    }
    char buffer[MAX_PATH];
    // Needs an existing file. A result of 0 means failure; one of MAX_PATH or more is the size
    // needed, with the buffer not filled, so both are refused.
    DWORD length = GetShortPathNameA(windowsPath.c_str(), buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        reason = GenerateReason::imageFileUnusable;
        message = windowsPath;
        return false;
    }
    std::string shortPath(buffer, length), dosPath;
    if (!dosPathOf(shortPath, dosPath)) {
        reason = GenerateReason::networkPathWithoutShare;
        message = shortPath;
        return false;
    }
    // DOS reads file names in the OEM code page, while the A function returned the path in the
    // ANSI one.
    std::string oemPath = convertCodePage(dosPath, CP_ACP, CP_OEMCP);
    std::string realNetworkPath;
    // Compares against the long Windows path without its first two characters, not against the
    // shortened one; an operation without RealNetworkPath skips the test.
    if (op.getParam("RealNetworkPath", realNetworkPath) && realNetworkPath != withoutDrive(windowsPath)) {
        reason = GenerateReason::networkPathDiffers;
        message = windowsPath;
        return false;
    }
    op.setParam("PathParam", oemPath);
    return true;
}

bool DosPackageVarnoOperation::generate(int& reason, std::string& message) {
    VARNO_TRACE("DosPackageVarnoOperation", "generate");
    if (!operation_) return true;
    if (!operation_->isYes("AlreadyProcessedFile") && !prepareImageFile(reason, message)) return false;
    if (!preparePath(reason, message)) return false;
    std::ostringstream text;
    operation_->write(text);
    // Each operation uses the same partition path, so their texts collect in one script; an empty
    // text adds nothing.
    if (!text.str().empty()) addFileToWrite(VarnoScript::kPartitionPath, text.str(), true);
    return true;
}

}  // namespace Varno
