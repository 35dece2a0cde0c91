/*
 * Clears the clusters at and above a boundary by moving them into free clusters below it, one
 * directory entry at a time. For each stream the extents are listed, the part beyond the boundary
 * is cut out, and targets for it are picked from a window of the volume bitmap that is reread as
 * the search goes on. The search position moves forward across the whole walk, so space freed
 * behind it is not used. Errors in listing extents throw, while a failed move is counted and
 * reported.
 */
#include "filesystem/TruncationFileVisitor.h"

#include <vector>

#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "filesystem/FatLayout.h"
#include "platform/TextEncoding.h"

namespace Varno {
namespace Filesystem {

namespace {

[[noreturn]] void fail(const FilesystemError& error) {
    throw Core::XRuntimeGeneric(VARNO_HERE, Core::ErrorPtr(new ErrorFilesystemError(error)));
}

}  // namespace

// window_ points into bitmap_, so bitmap_ has to be declared ahead of it and must not be resized
// later.
TruncationFileVisitor::TruncationFileVisitor(FilesystemDefrag& defrag, uint64_t boundary, std::ostream& out)
    : defrag_(defrag),
      boundary_(boundary),
      out_(out),
      pointers_(kPointerBufferSize),
      bitmap_(kBitmapBufferSize),
      window_(bitmap_.data() + VolumeBitmap::Bits, 0) {
    VARNO_TRACE("TruncationFileVisitor", "TruncationFileVisitor");
    readBitmapWindow(0);
    out_ << "Moving files away from area to be truncated\n";
    // The first data cluster.
    nextTarget_ = 0;
}

bool TruncationFileVisitor::readBitmapWindow(uint64_t start) {
    VARNO_TRACE("TruncationFileVisitor", "readBitmapWindow");
    FilesystemError error;
    defrag_.getVolumeBitmap(error, start, bitmap_.data(), bitmap_.size());
    // An invalid argument for a nonzero start is taken as the end of the bitmap; for start 0 it is
    // a real error and throws.
    if (error.code() == FilesystemError::InvalidArgument && start != 0) return false;
    if (error.failed()) fail(error);
    windowStart_ = le64(bitmap_.data() + VolumeBitmap::StartingCluster);
    int64_t bits = static_cast<int64_t>(le64(bitmap_.data() + VolumeBitmap::BitmapSize));
    window_ = ExtLib::MemoryBitmap(bitmap_.data() + VolumeBitmap::Bits, bits);
    return bits > 0;
}

// Finds a cluster but does not claim it: nextTarget_ is not moved past the result, so the caller
// must do that or get the same cluster again.
bool TruncationFileVisitor::getNextAvailableCluster(uint64_t& cluster) {
    VARNO_TRACE("TruncationFileVisitor", "getNextAvailableCluster");
    for (;;) {
        if (nextTarget_ >= boundary_) break;
        uint64_t windowEnd = windowStart_ + static_cast<uint64_t>(window_.getBitCount());
        if (nextTarget_ < windowStart_ || nextTarget_ >= windowEnd) {
            if (!readBitmapWindow(nextTarget_)) break;
            continue;
        }
        int64_t bit = window_.findFirstClear(static_cast<int64_t>(nextTarget_ - windowStart_));
        if (bit < 0) {
            // A window with no free cluster left sends the search to its end, so the next pass
            // loads the following one; a window of clusters 0 to 99 continues at 100.
            nextTarget_ = windowEnd;
            continue;
        }
        cluster = windowStart_ + static_cast<uint64_t>(bit);
        if (cluster >= boundary_) break;
        return true;
    }
    out_ << "Insufficient disk space\n";
    return false;
}

bool TruncationFileVisitor::moveClusters(const StreamPtr& stream, uint64_t vcn, uint64_t count) {
    VARNO_TRACE("TruncationFileVisitor", "moveClusters");
    // The targets are chosen first, so that the defragmenter moves the extent as a whole
    // rather than a cluster at a time.
    std::vector<uint64_t> targets;
    targets.reserve(static_cast<size_t>(count));
    for (uint64_t k = 0; k < count; ++k) {
        uint64_t target = 0;
        if (!getNextAvailableCluster(target)) return false;
        // windowStart_ still belongs to the window the target came from; the next search may
        // replace it. With a window at 32768, target 32770 is bit 2.
        window_.setBit(static_cast<int64_t>(target - windowStart_));
        nextTarget_ = target + 1;
        targets.push_back(target);
    }
    FilesystemError error;
    return defrag_.moveFileClusters(error, stream, vcn, targets.data(), count) == count;
}

std::string TruncationFileVisitor::pathOf(DirectoryEntry* file) const {
    std::string path;
    for (const std::string& part : path_)
        if (!part.empty()) path += "\\" + part;
    if (file) path += "\\" + Utilities::utf16ToUtf8(file->getName());
    return path.empty() ? std::string("\\") : path;
}

// Adds one to exactly one of the three counters unless it throws. A failure outweighs earlier
// moves, and the streams after it are skipped.
void TruncationFileVisitor::processEntry(DirectoryEntry& entry, const std::string& name) {
    VARNO_TRACE("TruncationFileVisitor", "processEntry");
    bool movedAny = false;
    bool failed = false;
    for (int s = 0; s < entry.getStreamCount() && !failed; ++s) {
        FilesystemError error;
        StreamPtr stream = entry.getStreamByIndex(error, s, false);
        if (!stream) {
            failed = true;
            break;
        }
        uint64_t vcn = 0;
        for (bool more = true; more && !failed;) {
            bool complete = defrag_.getRetrievalPointers(error, stream, vcn, pointers_.data(), pointers_.size());
            // InsufficientResource means the buffer filled up before the extents ran out; the next
            // pass resumes at vcn.
            if (!complete && error.code() != FilesystemError::InsufficientResource) fail(error);
            more = !complete;
            uint32_t extents = le32(pointers_.data() + RetrievalPointers::ExtentCount);
            uint64_t from = le64(pointers_.data() + RetrievalPointers::StartingVcn);
            if (extents == 0) break;
            for (uint32_t e = 0; e < extents; ++e) {
                const uint8_t* x = pointers_.data() + RetrievalPointers::Extents + e * RetrievalPointers::ExtentSize;
                uint64_t next = le64(x + RetrievalPointers::NextVcn);
                uint64_t first = le64(x + RetrievalPointers::Cluster);
                uint64_t length = next - from;
                // Only the part at or beyond the boundary has to go; an extent that starts below
                // it keeps its head in place.
                if (first + length > boundary_) {
                    // With boundary 1000, from 5 and an extent of 20 clusters at 990, skip is 10,
                    // so the last 10 go, starting at virtual cluster 15. An extent of 10 at 990
                    // ends exactly at the boundary and stays.
                    uint64_t skip = first >= boundary_ ? 0 : boundary_ - first;
                    if (!moveClusters(stream, from + skip, length - skip)) {
                        failed = true;
                        break;
                    }
                    movedAny = true;
                }
                from = next;
            }
            vcn = from;
        }
    }
    if (failed) {
        ++unmovable_;
        out_ << name << ": cannot be moved\n";
    } else if (movedAny) {
        ++moved_;
        out_ << name << ": moved\n";
    } else {
        ++unmoved_;
    }
}

bool TruncationFileVisitor::enterDirectory(DirectoryEntry& directory) {
    VARNO_TRACE("TruncationFileVisitor", "enterDirectory");
    // The root's own name is not part of a path.
    path_.push_back(path_.empty() ? std::string() : Utilities::utf16ToUtf8(directory.getName()));
    // Turns false once an entry could not be moved; the name has been pushed all the same, to be
    // popped by leaveDirectory.
    return unmovable_ == 0;
}

// A directory is processed after its contents, while its name is still on path_, so pathOf gives
// its own path; popping first would name its parent.
void TruncationFileVisitor::leaveDirectory(DirectoryEntry& directory) {
    VARNO_TRACE("TruncationFileVisitor", "leaveDirectory");
    processEntry(directory, pathOf(nullptr));
    if (!path_.empty()) path_.pop_back();
}

void TruncationFileVisitor::visitFile(DirectoryEntry& file) {
    VARNO_TRACE("TruncationFileVisitor", "visitFile");
    processEntry(file, pathOf(&file));
}

}  // namespace Filesystem
}  // namespace Varno
