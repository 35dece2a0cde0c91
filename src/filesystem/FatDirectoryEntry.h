// One FAT directory entry (file, directory or volume label) or the root directory.
#pragma once

#include <cstdint>
#include <vector>

#include "core/CountedPtr.h"
#include <memory>

#include "filesystem/DirectoryEntry.h"
#include "filesystem/FatDirectoryIndex.h"
#include "filesystem/FatLayout.h"

namespace Varno {
namespace Filesystem {

class FatFilesystem;
class FatDirectoryIterator;
class FatDirectoryEntry;
typedef Core::CountedPtr<FatDirectoryEntry> FatDirectoryEntryPtr;
typedef Core::CountedPtr<FatDirectoryIterator> FatDirectoryIteratorPtr;

class FatDirectoryEntry : public DirectoryEntry {
public:
    // The root directory.
    explicit FatDirectoryEntry(FatFilesystem& filesystem);
    FatDirectoryEntry(const uint8_t slot[32], const WString& longName, FatFilesystem& filesystem,
                      const FatDirectoryEntryPtr& parent, uint32_t index);
    ~FatDirectoryEntry() override;

    WString getName() const override;
    bool hasLongName() const override { return !longName_.empty(); }
    WString getAlternateName() const override;
    uint64_t getSize() const override;
    DateTime getModifiedDateTime() const override;
    DateTime getLastAccessDateTime() const override;
    DateTime getCreationDateTime() const override;
    bool isHidden() const override { return (attributes() & Dir::Hidden) != 0; }
    bool isSystem() const override { return (attributes() & Dir::System) != 0; }
    bool isReadable() const override { return true; }
    bool isWritable() const override { return (attributes() & Dir::ReadOnly) == 0; }
    bool isExecutable() const override;
    bool isArchive() const override { return (attributes() & Dir::Archive) != 0; }
    bool isFile() const override { return (attributes() & Dir::Directory) == 0; }
    bool isDirectory() const override { return (attributes() & Dir::Directory) != 0; }

    void setHidden(FilesystemError& error, bool value) override;
    void setSystem(FilesystemError& error, bool value) override;
    void setReadable(FilesystemError& error, bool value) override;
    void setWritable(FilesystemError& error, bool value) override;
    void setArchive(FilesystemError& error, bool value) override;
    void setExecutable(FilesystemError& error, bool value) override;
    void setModifiedDateTime(FilesystemError& error, const DateTime& value) override;
    void setLastAccessDateTime(FilesystemError& error, const DateTime& value) override;
    void setCreationDateTime(FilesystemError& error, const DateTime& value) override;

    DirectoryIteratorPtr getIterator(FilesystemError& error, const WString& pattern) override;
    DirectoryEntryPtr find(FilesystemError& error, const WString& name) override;
    bool hasStream(const int& streamId) const override;
    int getStreamCount() const override { return 1; }
    StreamId getStreamIdByIndex(FilesystemError& error, int index) const override;
    StreamPtr getStream(FilesystemError& error, const StreamId& id, bool forWrite) override;
    StreamPtr getStreamByIndex(FilesystemError& error, int index, bool forWrite) override;
    StreamPtr createStream(FilesystemError& error, const StreamId& id, bool forWrite) override;
    void deleteStream(FilesystemError& error, const StreamId& id) override;
    bool isSupportedStreamId(const StreamId& id) const override;
    DirectoryEntryPtr createFile(FilesystemError& error, const WString& name) override;
    DirectoryEntryPtr createFileInPlace(FilesystemError& error, const DirectoryEntryDescriptor& source,
                                        const std::vector<ClusterExtent>& extents) override;
    DirectoryEntryPtr createDirectory(FilesystemError& error, const WString& name) override;
    void renameChild(FilesystemError& error, const WString& name, const WString& newName) override;
    void deleteChild(FilesystemError& error, const WString& name) override;
    void setSize(uint64_t size) override;
    DirectoryIteratorPtr getVolumeLabelIterator() override;
    bool isNamed(const WString& name) const override;
    void replaceContent(FilesystemError& error, ContentSource& source) override;

    // An iterator positioned on the match, or at the end (`error` then says why).
    FatDirectoryIteratorPtr fatFind(const WString& name, FilesystemError* error = nullptr);
    FatDirectoryIteratorPtr openIterator();
    // Writes the 32 bytes of the entry into its slot.
    void flush();
    void setModifiedDateTimeToNow();
    void setLastAccessDateTimeToNow();
    // The shared pointer of this object from the identity caches; null once it was deleted.
    FatDirectoryEntryPtr getRcPtr();
    void setShortName(const WString& name);
    static void createDirectoryEntry(uint8_t slot[32], const WString& shortName, const DateTime& when,
                                     uint8_t attributes, FatFilesystem& fs);
    DirectoryEntryPtr createNamedDirectoryEntry(const WString& name, uint8_t attributes, FilesystemError& error);
    bool validateCreation(const WString& name, FilesystemError& error, WString& longName, WString& shortName);
    // The same with an iterator of this directory that the caller goes on using.
    bool validateCreation(const WString& name, FilesystemError& error, WString& longName, WString& shortName,
                          const FatDirectoryIteratorPtr& it);

    // Stream paths.
    uint64_t readAt(uint64_t position, void* buffer, uint64_t count);
    uint64_t writeAt(uint64_t position, const void* buffer, uint64_t count);
    void setLength(FilesystemError& error, uint64_t length);

    uint8_t attributes() const { return entry_[Dir::Attributes]; }
    uint32_t getFirstCluster() const;
    void setFirstCluster(uint32_t cluster);
    const uint8_t* entryBytes() const { return entry_; }
    void setEntryBytes(const uint8_t slot[32]);
    std::vector<uint32_t>& chain() { return chain_; }
    bool isRoot() const { return isRoot_; }
    uint32_t getIndex() const { return index_; }
    const FatDirectoryEntryPtr& getParent() const { return parent_; }
    FatFilesystem& filesystem() const { return *fs_; }
    // Key of this directory among the identity caches: 0 for the root, else the first cluster.
    uint32_t directoryKey() const { return isRoot_ ? 0 : getFirstCluster(); }
    uint64_t fileKey() const;
    void setLongName(const WString& name) { longName_ = name; }
    // The name index of this directory, built on first use; null when the directory cannot be
    // walked (an object no longer in the identity caches).
    FatDirectoryIndex* nameIndex();
    // The index only when it is already built: changes keep it current, they do not build it.
    FatDirectoryIndex* builtNameIndex() { return nameIndex_.get(); }
    void dropNameIndex() { nameIndex_.reset(); }
    // The first cluster from which a cursor found this directory's whole chain sound: the walk
    // is made once per chain, not once per cursor (0: not yet).
    uint32_t& soundChainStart() { return soundChainStart_; }

private:
    // The steps of createNamedDirectoryEntry, in their order.
    struct Creation;
    // Checks the name, finds the alias and room for the run (growing the directory if needed).
    bool prepareCreation(Creation& c, const WString& name, FilesystemError& error);
    void buildCreationSlots(Creation& c);
    // A new directory's cluster with its "." and "..".
    bool makeDirectoryBlock(Creation& c, FilesystemError& error);
    void writeCreationSlots(Creation& c);
    DirectoryEntryPtr finishLabel(Creation& c, FilesystemError& error);
    DirectoryEntryPtr readBackCreated(Creation& c, FilesystemError& error);

    // The steps of validateCreation: the name itself free, then a free alias for a long name.
    bool nameIsFree(const WString& normal, const FatDirectoryIteratorPtr& it, FilesystemError& error);
    bool freeAliasFromIndex(FatDirectoryIndex& index, WString& shortName, FilesystemError& error);
    bool freeAliasByScan(const FatDirectoryIteratorPtr& it, WString& shortName, FilesystemError& error);

    bool checkWritable(FilesystemError& error) const;
    void noteSlotsUsed(FatDirectoryIndex& index, FatDirectoryIterator& it, uint32_t last);
    void setAttribute(FilesystemError& error, uint8_t bit, bool value);

    uint8_t entry_[Dir::Size];
    WString longName_;
    mutable WString shortName_;
    std::vector<uint32_t> chain_;
    FatFilesystem* fs_;
    bool isRoot_;
    FatDirectoryEntryPtr parent_;
    uint32_t index_;
    std::unique_ptr<FatDirectoryIndex> nameIndex_;
    uint32_t soundChainStart_ = 0;
};

}  // namespace Filesystem
}  // namespace Varno
