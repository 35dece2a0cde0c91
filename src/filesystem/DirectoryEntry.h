// The abstract filesystem model: entries, iterators, streams and tree visitors.
#pragma once

#include <cstdint>
#include <vector>

#include "core/CountedPtr.h"
#include "filesystem/DirectoryEntryDescriptor.h"
#include "filesystem/FilesystemError.h"

namespace Varno {
namespace Filesystem {

class DirectoryEntry;
class DirectoryIterator;
class Stream;
class FilesystemVisitor;

typedef Core::CountedPtr<DirectoryEntry> DirectoryEntryPtr;
typedef Core::CountedPtr<DirectoryIterator> DirectoryIteratorPtr;
typedef Core::CountedPtr<Stream> StreamPtr;

struct StreamId {
    enum { FileData = 1, DirectoryData = 513 };
    int id = FileData;
    WString name;

    StreamId() = default;
    explicit StreamId(int streamId, const WString& streamName = WString()) : id(streamId), name(streamName) {}
};

// A run of clusters; the first is counted from 0 for the first data cluster.
struct ClusterExtent {
    uint64_t first = 0;
    uint64_t count = 0;
};

// Where a file's new content comes from, read once in order; 0 at the end. A failure to read
// throws.
class ContentSource {
public:
    virtual ~ContentSource() {}
    virtual uint64_t read(void* buffer, uint64_t count) = 0;
    // A source that reads a host file straight through: the file's handle, where its next byte
    // is and how many follow, so that a volume kept in a host file can have the system copy them.
    // INVALID_HANDLE_VALUE for any other source.
    virtual HANDLE hostFile(uint64_t& position, uint64_t& remaining) {
        position = remaining = 0;
        return INVALID_HANDLE_VALUE;
    }
    // The next `count` bytes went by such a copy: reading goes on after them.
    virtual void skip(uint64_t count) { (void)count; }
};

class DirectoryEntry : public DirectoryEntryDescriptor {
public:
    virtual bool isCompressed() const { return false; }
    virtual bool isEncrypted() const { return false; }
    virtual bool isOffline() const { return false; }
    virtual bool isSparse() const { return false; }
    virtual bool isTemporary() const { return false; }
    virtual int getReparseTag() const { return 0; }

    virtual void setHidden(FilesystemError& error, bool value) = 0;
    virtual void setSystem(FilesystemError& error, bool value) = 0;
    virtual void setReadable(FilesystemError& error, bool value) = 0;
    virtual void setWritable(FilesystemError& error, bool value) = 0;
    virtual void setArchive(FilesystemError& error, bool value) = 0;
    virtual void setExecutable(FilesystemError& error, bool value) = 0;
    virtual void setModifiedDateTime(FilesystemError& error, const DateTime& value) = 0;
    virtual void setLastAccessDateTime(FilesystemError& error, const DateTime& value) = 0;
    virtual void setCreationDateTime(FilesystemError& error, const DateTime& value) = 0;

    // "*" walks every entry.
    virtual DirectoryIteratorPtr getIterator(FilesystemError& error, const WString& pattern) = 0;
    // Null when absent.
    virtual DirectoryEntryPtr find(FilesystemError& error, const WString& name) = 0;

    virtual bool hasStream(const int& streamId) const = 0;
    virtual int getStreamCount() const = 0;
    virtual StreamId getStreamIdByIndex(FilesystemError& error, int index) const = 0;
    virtual StreamPtr getStream(FilesystemError& error, const StreamId& id, bool forWrite) = 0;
    virtual StreamPtr getStreamByIndex(FilesystemError& error, int index, bool forWrite) = 0;
    virtual StreamPtr createStream(FilesystemError& error, const StreamId& id, bool forWrite) = 0;
    virtual void deleteStream(FilesystemError& error, const StreamId& id) = 0;
    virtual bool isSupportedStreamId(const StreamId& id) const = 0;

    virtual DirectoryEntryPtr createFile(FilesystemError& error, const WString& name) = 0;
    // The caller has reserved and filled the clusters; the new file takes them over.
    virtual DirectoryEntryPtr createFileInPlace(FilesystemError& error, const DirectoryEntryDescriptor& source,
                                                const std::vector<ClusterExtent>& extents) = 0;
    virtual DirectoryEntryPtr createDirectory(FilesystemError& error, const WString& name) = 0;
    virtual void renameChild(FilesystemError& error, const WString& name, const WString& newName) = 0;
    virtual void deleteChild(FilesystemError& error, const WString& name) = 0;
    // The recorded length only; the data is not touched.
    virtual void setSize(uint64_t size) = 0;
    virtual DirectoryIteratorPtr getVolumeLabelIterator() = 0;

    // Whether `name` is this entry's own name (not merely an alias that reads the same), compared
    // the way the filesystem compares names.
    virtual bool isNamed(const WString& name) const { return getName() == name; }
    // The file's content becomes all of `source`. A failure, reported or thrown, leaves the old
    // content as it was; the filesystems that cannot promise that answer code 28.
    virtual void replaceContent(FilesystemError& error, ContentSource& source) {
        (void)source;
        error.set(FilesystemError::NotSupported);
    }

    // Depth first, children in directory order.
    void accept(FilesystemVisitor& visitor);
};

class DirectoryIterator {
public:
    virtual ~DirectoryIterator() {}
    // False at the end.
    virtual bool positionAtNext(FilesystemError& error) = 0;
    // Null at the end.
    virtual DirectoryEntryPtr get(FilesystemError& error) = 0;
    virtual bool atEnd() = 0;
    virtual void deleteAt(FilesystemError& error) = 0;
    virtual void renameAt(FilesystemError& error, const WString& newName) = 0;
};

class Stream {
public:
    virtual ~Stream() {}
    virtual int getType() const = 0;
    virtual WString getName() const = 0;
    virtual uint64_t getLength() const = 0;
    virtual void setLength(FilesystemError& error, uint64_t length) = 0;
    virtual bool isReadable() const { return true; }
    virtual bool isSparse() const { return false; }
    virtual bool isCompressed() const { return false; }
    virtual bool isEncrypted() const { return false; }
    virtual uint64_t readAt(FilesystemError& error, uint64_t position, void* buffer, uint64_t count) = 0;
    virtual uint64_t writeAt(FilesystemError& error, uint64_t position, const void* buffer, uint64_t count) = 0;
    virtual int getFlags() const { return 0; }
};

class FilesystemVisitor {
public:
    virtual ~FilesystemVisitor() {}
    // False skips the directory's children.
    virtual bool enterDirectory(DirectoryEntry&) { return true; }
    virtual void leaveDirectory(DirectoryEntry&) {}
    virtual void visitFile(DirectoryEntry&) {}
};

}  // namespace Filesystem
}  // namespace Varno
