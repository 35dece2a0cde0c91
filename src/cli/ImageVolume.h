// What the image subcommands (mkfs, ls, cat, copy, mkdir, rm, label, info) share: opening a FAT
// image file of the (emulated) PC as a mounted volume, paths inside it, option parsing, and the
// frame that turns failures into result codes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "filesystem/DirectoryEntry.h"
#include "filesystem/FileBasedFilesystem.h"
#include "filesystem/LfoStream.h"

namespace Varno {
namespace Cli {

// Runs `body` inside an export's call frame (singletons per call, a failure told through the last-error
// text, no abort report, and turned into 12); prints the failure when the result is not 0.
int runImageCommand(const std::function<int()>& body);

// Sets the last-error text and returns `code`.
int failWith(int code, const std::string& text);

// The host file of an image, open for reading (and writing when asked); null with result 20 and
// the path as last-error text when it does not exist.
int openImageStream(const std::string& image, bool writable, Filesystem::LfoStreamPtr& stream);

class ImageVolume {
public:
    // Mounts the FAT volume of the image file: writable, or read-only (accepting a volume marked
    // dirty). 20 when the file cannot be opened, 30 when it holds no FAT volume.
    int open(const std::string& image, bool writable);
    // Writes out what is cached, then lets go of the volume.
    void close();

    const Filesystem::FileBasedFilesystemPtr& filesystem() const { return filesystem_; }
    Filesystem::DirectoryEntryPtr root() const { return filesystem_->getRootDirectory(); }

private:
    Filesystem::FileBasedFilesystemPtr filesystem_;
};

// A path inside an image: "::/DIR/FILE", "/DIR/FILE" or "DIR\FILE"; the components, without
// empty ones. True when `text` starts with "::".
bool isImagePath(const std::string& text);
std::vector<std::string> imagePathComponents(const std::string& text);
// The components joined with backslashes, with a leading one: how the partition builder spells it.
std::string partitionPath(const std::vector<std::string>& components);

// The entry a path names (the root for no components); null with result 19 and the component as
// last-error text when one is missing or a directory on the way is a file.
int findImageEntry(const Filesystem::DirectoryEntryPtr& root, const std::vector<std::string>& components,
                   Filesystem::DirectoryEntryPtr& entry);

// The name of an entry in the locale's encoding.
std::string entryName(const Filesystem::DirectoryEntry& entry);

// The children of a directory in directory order, without "." and "..".
std::vector<Filesystem::DirectoryEntryPtr> directoryChildren(const Filesystem::DirectoryEntryPtr& directory);

}  // namespace Cli
}  // namespace Varno
