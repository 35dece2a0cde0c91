// A cursor over the 32-byte slots of one FAT directory, one directory block in memory at a time.
// Long-name slots are assembled on the way to the short entry they belong to.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/CountedPtr.h"
#include "filesystem/DirectoryEntry.h"

namespace Varno {
namespace Filesystem {

class FatDirectoryEntry;
class FatDirectoryIndex;
class FatFilesystem;
typedef Core::CountedPtr<FatDirectoryEntry> FatDirectoryEntryPtr;

class FatDirectoryIterator : public DirectoryIterator {
public:
    // Slot numbers are 16 bits wide, so a directory holds at most this many.
    static const uint32_t kMaxSlots = 65536;

    explicit FatDirectoryIterator(const FatDirectoryEntryPtr& directory);
    ~FatDirectoryIterator() override;

    bool positionAtNext(FilesystemError& error) override;
    DirectoryEntryPtr get(FilesystemError& error) override;
    bool atEnd() override;
    void deleteAt(FilesystemError& error) override;
    void renameAt(FilesystemError& error, const WString& newName) override;

    FatDirectoryEntryPtr getEntry(FilesystemError& error);
    // One slot further; false past the last block.
    bool getNextChild();
    // Skips to the next slot that is a file or directory; false at the end.
    bool positionAtRealEntry();
    // Compares long and short names without regard to case, an entry's own name before the
    // aliases of others. Past the reach of slot numbers: code 33.
    bool find(FilesystemError& error, const WString& name);
    // Own names only: the long name, or the short name of an entry without one.
    bool findOwn(FilesystemError& error, const WString& name);
    // Fills `index` from one walk over every slot; the cursor ends at the directory's end.
    void buildIndex(FatDirectoryIndex& index);
    // Where `n` new slots go, as findFreeBlock finds them, from the directory's index.
    void seekFreeBlock(unsigned n);
    // The directory goes on past the last slot number this cursor reaches.
    bool overflowed() const { return overflow_; }
    bool findVolumeLabel();
    // Leaves the cursor on `n` free slots in a row, or where such a run can start.
    void findFreeBlock(unsigned n);
    // Grows the directory when fewer than `n` slots remain from the cursor.
    bool ableToInsert(unsigned n, FilesystemError& error);
    // Writes one slot at the cursor at once.
    void set(const uint8_t slot[32]);
    void flush();
    bool isValidToDelete(FilesystemError& error);
    // Moves the cursor to slot `position`; false when the directory is shorter.
    bool seek(uint32_t position);

    const uint8_t* slot() const;
    uint32_t position() const { return position_; }
    const FatDirectoryEntryPtr& directory() const { return directory_; }
    // The long name of the run just before the cursor, when it belongs to the slot at the cursor.
    WString longNameAtCursor() const;
    bool longNameAtCursorEquals(const WString& wanted) const;
    bool hasLongNameAtCursor() const;
    uint32_t longNameStart() const { return runStart_; }

private:
    // Throws when the directory's chain loops or leaves the volume.
    void checkChain();
    bool pastEnd() const;
    bool search(FilesystemError& error, const WString& name, bool aliases);
    bool scanFor(FilesystemError& error, const WString& wanted, bool aliases);
    void positionAtEnd();
    bool holdsEntriesPast(uint32_t block);
    bool overflowed(FilesystemError& error);
    void loadBlock(uint32_t block);
    // The bytes of the block from `offset` to the end of its chunk, read in on first use.
    uint8_t* blockBytes(size_t offset) const;
    size_t chunkOf(size_t offset) const;
    void resetRun();
    void assemble(const uint8_t* s);
    void markDeleted(uint32_t from, uint32_t to);
    uint32_t slotsToEnd();

    FatDirectoryEntryPtr directory_;
    FatFilesystem* fs_;
    uint32_t position_ = 0;
    // One block, its sectors read a chunk at a time as slots are looked at: most cursors are
    // opened for a lookup the name index answers, and see a slot or two of a 32 KiB cluster.
    std::unique_ptr<uint8_t[]> buffer_;
    size_t bufferBytes_ = 0;
    mutable std::vector<uint8_t> loaded_;  // per chunk
    uint64_t blockSector_ = 0;
    uint32_t blockSectors_ = 0;
    uint32_t chunkSectors_ = 1;
    uint32_t dirtyFrom_ = 0;  // the chunks written into since the block was read: [from, to)
    uint32_t dirtyTo_ = 0;
    bool isLastBlock_ = true;
    uint32_t block_ = 0;
    uint32_t entriesPerBlock_ = 0;
    uint32_t blockSlots_ = 0;
    bool dirty_ = false;
    bool overflow_ = false;

    // Long-name assembly.
    std::vector<uint16_t> chars_;
    bool runValid_ = false;
    uint8_t runChecksum_ = 0;
    unsigned runTotal_ = 0;
    unsigned runLast_ = 255;
    uint32_t runStart_ = 0;
    uint32_t runEnd_ = 0;
};

typedef Core::CountedPtr<FatDirectoryIterator> FatDirectoryIteratorPtr;

}  // namespace Filesystem
}  // namespace Varno
