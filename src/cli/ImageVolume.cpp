#include "cli/ImageVolume.h"

#include <algorithm>
#include <cstdio>

#include "cli/Subcommand.h"
#include "core/GeneralException.h"
#include "core/GenericError.h"
#include "disk/PartitionNodeGeneric.h"
#include "emulation/Machine.h"
#include "filesystem/BlockDeviceFile.h"
#include "filesystem/FatFilesystem.h"
#include "filesystem/FatLayout.h"
#include "filesystem/FilesystemMounter.h"
#include "filesystem/Win32LfoFilesystem.h"
#include "platform/ConsoleStream.h"
#include "platform/StringConverter.h"
#include "service/CallFrame.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"

namespace Varno {
namespace Cli {

using Filesystem::DirectoryEntryPtr;
using Filesystem::FilesystemError;
namespace Result = Service::Result;

int runImageCommand(const std::function<int()>& body) {
    int code = Service::runExport(Service::FrameKind::noReport, Result::abortReported, [&] { return body(); });
    if (code != 0) printFailure(code);
    return code;
}

int failWith(int code, const std::string& text) {
    Service::setLastErrorText(text);
    return code;
}

int openImageStream(const std::string& image, bool writable, Filesystem::LfoStreamPtr& stream) {
    std::string rest;
    Core::CountedPtr<Filesystem::Win32LfoFilesystem> host = Filesystem::Win32LfoFilesystem::make(image, rest);
    if (host)
        stream = host->openFileIfFound(
            Filesystem::LfoPath::fromString(Utilities::getProcessStringConverter().toWide(rest, nullptr)),
            writable ? Filesystem::LfoStream::ReadWriteOpenExisting : Filesystem::LfoStream::ReadOpenExisting,
            Filesystem::LfoStream::ShareDefault, 0);
    if (!stream) return failWith(Result::filesystemNotCreated, image + ": no such image file");
    // One writer per image: a second one would interleave its table updates with ours.
    if (writable && !stream->lockWriter()) {
        stream = Filesystem::LfoStreamPtr();
        return failWith(Result::filesystemNotCreated,
                        image + ": in use by another process that writes it; nothing was changed");
    }
    return Result::success;
}

int ImageVolume::open(const std::string& image, bool writable) {
    Filesystem::LfoStreamPtr stream;
    if (int code = openImageStream(image, writable, stream)) return code;
    // The volume's own sector size and geometry, so that the engine sees the disk it was made for.
    uint8_t sector[512] = {0};
    stream->setPos(0);
    uint64_t got = stream->read(sector, sizeof sector);
    uint64_t bytesPerSector = got == sizeof sector ? Filesystem::getLe16(sector + Filesystem::Bpb::BytesPerSector) : 0;
    if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 && bytesPerSector != 4096)
        bytesPerSector = 512;
    uint64_t sectorsPerTrack = Filesystem::getLe16(sector + Filesystem::Bpb::SectorsPerTrack);
    uint64_t heads = Filesystem::getLe16(sector + Filesystem::Bpb::Heads);
    if (sectorsPerTrack == 0 || heads == 0) sectorsPerTrack = 63, heads = 255;
    Disk::BlockDevicePtr device(
        new Filesystem::BlockDeviceFile(stream, bytesPerSector, sectorsPerTrack, heads, 0, 0, 0, 0));
    Disk::PartitionNodePtr node(new Disk::PartitionNodeGeneric(device, 2, 4, image));
    FilesystemError error;
    filesystem_ = Filesystem::FilesystemMounter::instance().mount(error, node, false, writable ? 1 : 0, writable ? 0 : 1);
    if (!filesystem_)
        return failWith(Result::filesystemNotMounted,
                        image + ": no FAT volume that can be mounted (" + Filesystem::filesystemErrorText(error.code()) + ")");
    return Result::success;
}

void ImageVolume::close() {
    if (filesystem_ && filesystem_->getMountType() != 0) {
        // On the disk before the command reports success; a failure here is the command's.
        Filesystem::FatFilesystem* fat = dynamic_cast<Filesystem::FatFilesystem*>(filesystem_.get());
        if (fat)
            fat->barrier(true);
        else
            filesystem_->flush();
    }
    filesystem_.reset();
}

bool isImagePath(const std::string& text) { return text.compare(0, 2, "::") == 0; }

std::vector<std::string> imagePathComponents(const std::string& text) {
    std::vector<std::string> components;
    std::string current;
    for (size_t i = isImagePath(text) ? 2 : 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/' || text[i] == '\\') {
            if (!current.empty() && current != ".") components.push_back(current);
            current.clear();
        } else {
            current += text[i];
        }
    }
    return components;
}

std::string partitionPath(const std::vector<std::string>& components) {
    std::string path;
    for (const std::string& c : components) path += "\\" + c;
    return path;
}

int findImageEntry(const DirectoryEntryPtr& root, const std::vector<std::string>& components, DirectoryEntryPtr& entry) {
    entry = root;
    for (const std::string& name : components) {
        if (!entry->isDirectory()) return failWith(Result::directoryMissing, name);
        FilesystemError error;
        DirectoryEntryPtr child = entry->find(error, Utilities::getProcessStringConverter().toWide(name, nullptr));
        if (!child) return failWith(Result::directoryMissing, name);
        entry = child;
    }
    return Result::success;
}

std::string entryName(const Filesystem::DirectoryEntry& entry) {
    return Utilities::getProcessStringConverter().toNarrow(entry.getName(), nullptr);
}

std::vector<DirectoryEntryPtr> directoryChildren(const DirectoryEntryPtr& directory) {
    std::vector<DirectoryEntryPtr> children;
    FilesystemError error;
    Filesystem::DirectoryIteratorPtr it = directory->getIterator(error, VARNO_W("*"));
    if (!it) return children;
    while (!it->atEnd()) {
        DirectoryEntryPtr child = it->get(error);
        if (!child) break;
        WString name = child->getName();
        if (name != VARNO_W(".") && name != VARNO_W("..")) children.push_back(child);
        if (!it->positionAtNext(error)) break;
    }
    // A listing cut short (a directory longer than the engine reaches) is a failure, not a
    // shorter directory.
    if (error.failed())
        throw Core::XRuntimeGeneric(VARNO_HERE, Core::ErrorPtr(new Core::ErrorString(
                                                    Utilities::getProcessStringConverter().toNarrow(directory->getName(), nullptr) +
                                                    ": the listing stopped short: " + Filesystem::filesystemErrorText(error.code()))));
    return children;
}

bool ParsedArguments::has(const std::string& name) const {
    return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == name; });
}

std::string ParsedArguments::value(const std::string& name, const std::string& fallback) const {
    for (const auto& o : options)
        if (o.first == name) return o.second;
    return fallback;
}

bool parseArguments(const char* command, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& valued, const std::vector<std::string>& flags,
                    ParsedArguments& parsed) {
    std::vector<std::string> withMachine = valued;
    withMachine.push_back("machine");
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (optionsEnded || a.size() < 2 || a.compare(0, 2, "--") != 0) {
            parsed.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = a.substr(2), value;
        size_t equals = name.find('=');
        bool inlineValue = equals != std::string::npos;
        if (inlineValue) {
            value = name.substr(equals + 1);
            name.erase(equals);
        }
        if (std::find(withMachine.begin(), withMachine.end(), name) != withMachine.end()) {
            if (!inlineValue) {
                if (i + 1 >= arguments.size()) {
                    std::fprintf(stderr, "varnovp %s: --%s needs a value\n", command, name.c_str());
                    return false;
                }
                value = arguments[++i];
            }
        } else if (inlineValue || std::find(flags.begin(), flags.end(), name) == flags.end()) {
            std::fprintf(stderr, "varnovp %s: unknown option %s (see varnovp %s --help)\n", command, a.c_str(), command);
            return false;
        }
        parsed.options.emplace_back(name, value);
    }
    // The emulated PC may also be named after the subcommand.
    if (parsed.has("machine")) {
        std::string error;
        if (!Emulation::loadMachine(parsed.value("machine"), &error)) {
            std::fprintf(stderr, "varnovp: machine file %s: %s\n", parsed.value("machine").c_str(), error.c_str());
            return false;
        }
    }
    return true;
}

Progress::Progress(const char* verb) : verb_(verb), shown_(Win32::isStandardErrorTerminal()) {}

Progress::~Progress() {
    if (printed_) std::fprintf(stderr, "\r\033[K%s %u file%s\n", verb_, count_, count_ == 1 ? "" : "s");
}

void Progress::step(const std::string& what) {
    ++count_;
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K%s %u: %.60s", verb_, count_, what.c_str());
    std::fflush(stderr);
    printed_ = true;
}

}  // namespace Cli
}  // namespace Varno
