// varnovp disks: every drive the library finds on the machine, its diagnostic text and its
// partition tree, as the library sees them.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "cli/JsonText.h"
#include "cli/LocaleText.h"
#include "cli/Subcommand.h"
#include "cli/SvgWriter.h"
#include "cli/VolumeMap.h"
#include "service/ResultCodes.h"
#include "core/AtExitManager.h"
#include "core/GeneralException.h"
#include "core/TraceStack.h"
#include "disk/DiskManager.h"
#include "disk/PartitionNodeBiosPartitionContainer.h"
#include "disk/PartitionNodeDynamicDisk.h"
#include "disk/PartitionNodeFreeSpace.h"
#include "disk/PartitionNodeGeneric.h"
#include "disk/PartitionNodeDynamicDiskVolume.h"
#include "disk/RootPartitionNodeManager.h"
#include "disk/UniversalVolumeSet.h"
#include "filesystem/FatBpb.h"
#include "filesystem/FatDefrag.h"
#include "filesystem/FilesystemMounter.h"
#include "platform/StringConverter.h"
#include "filesystem/FatNames.h"

namespace Varno {
namespace Cli {

namespace {

using namespace Disk;

// Lists the machine's drives and partition trees as text, as JSON or as an SVG picture. run()
// picks the form; printTree, printJsonTree and drawSvgTree then walk the same nodes recursively,
// naming each through kindOf and labelOf. Volumes of dynamic disks come from a separate set, after
// the drives. Text and JSON are collected in a stream and printed at the end, so a failure midway
// prints no partial listing. kindOf returns at its first match, so containers are tested before
// the plain partition class, which a container node also matches.
const char* kindOf(PartitionNode& node) {
    if (dynamic_cast<PartitionNodeBiosPartitionContainerMaster*>(&node)) return "master";
    if (dynamic_cast<PartitionNodeBiosPartitionContainerExtended*>(&node)) return "extended";
    if (dynamic_cast<PartitionNodeBiosPartitionContainerAuxiliary*>(&node)) return "chained";
    if (dynamic_cast<PartitionNodeBiosPartition*>(&node)) return "partition";
    if (dynamic_cast<PartitionNodeBootRecord*>(&node)) return "boot-record";
    if (dynamic_cast<PartitionNodeFreeSpace*>(&node)) return "free";
    if (dynamic_cast<PartitionNodeDynamicDiskHeader*>(&node)) return "dynamic-header";
    if (dynamic_cast<PartitionNodeDynamicDiskDatabase*>(&node)) return "dynamic-database";
    if (dynamic_cast<PartitionNodeDynamicDiskData*>(&node)) return "dynamic-data";
    if (dynamic_cast<PartitionNodeGeneric*>(&node)) return "disk";
    return "node";
}

// The FAT volume label of a data partition, or empty.
std::string labelOf(const PartitionNodePtr& node) {
    // Only a partition that is no container is looked at: the first sector of a container holds a
    // partition table, not a FAT boot sector.
    if (!dynamic_cast<PartitionNodeBiosPartition*>(node.get()) ||
        dynamic_cast<PartitionNodeBiosPartitionContainer*>(node.get()))
        return std::string();
    try {
        Filesystem::FatBpb bpb(node, 0);
        // The fields are checked against the partition's real size before the label is read, so
        // that other data in the first sector is not printed as a label.
        if (!bpb.isFat(node->getBlockDevice()->getBlockCount())) return std::string();
        // Written in the PC's OEM code page, as the FAT engine reads names.
        return toLocale(bpb.getVolumeLabel(Filesystem::fatNameConverter()));
    } catch (const Core::GeneralException&) {
        // A sector that cannot be read costs this node its label only; the rest of the tree is
        // still listed.
        return std::string();
    }
}

// Each logical drive of an extended chain nests one level deeper, and the tree builder stops a
// chain at 256 containers: the whole tree is printed, this bound (past any tree the builder
// makes) only guards the recursion.
constexpr int kMaxPrintedDepth = 600;

void printTree(const PartitionNodePtr& node, int depth, std::ostream& out) {
    if (depth > kMaxPrintedDepth) {
        out << std::string(2 * depth, ' ') << "...\n";
        return;
    }
    // A node may have no device. It is then printed with start and count 0 instead of being left
    // out.
    BlockDevicePtr device = node->getBlockDevice();
    char line[256];
    std::string slot = "-", type = "-";
    if (PartitionNodeBiosPartition* p = dynamic_cast<PartitionNodeBiosPartition*>(node.get())) {
        // The master container is a BIOS partition by class but fills no entry of a table, so its
        // slot and type stay "-".
        if (!dynamic_cast<PartitionNodeBiosPartitionContainerMaster*>(p)) {
            slot = std::to_string(p->getSlot());
            char hex[8];
            // Two digits with a leading zero, so type 6 reads "06".
            std::snprintf(hex, sizeof hex, "%02x", p->getType());
            type = hex;
        }
    }
    // The indentation goes out apart, so that a deep line is never cut by the buffer.
    std::snprintf(line, sizeof line, "%s slot=%s start=%llu count=%llu type=%s role=%d format=%d%s%s", kindOf(*node),
                  slot.c_str(),
                  static_cast<unsigned long long>(device ? device->getAbsoluteLba(0) : 0),
                  static_cast<unsigned long long>(device ? device->getBlockCount() : 0), type.c_str(), node->getRole(),
                  node->getFormat(), node->isActive() ? " active" : "", node->isHidden() ? " hidden" : "");
    out << std::string(2 * depth, ' ') << line;
    // The volume path is asked for table entries only, by the same rule that decides above whether
    // a slot is shown.
    if (dynamic_cast<PartitionNodeBiosPartition*>(node.get()) &&
        !dynamic_cast<PartitionNodeBiosPartitionContainerMaster*>(node.get())) {
        std::string volume = node->getVolumePath();
        if (!volume.empty()) out << " volume=" << volume;
    }
    std::string label = labelOf(node);
    if (!label.empty()) out << " label=\"" << label << "\"";
    out << "\n";
    for (uint32_t i = 0; i < node->getChildCount(); ++i) {
        PartitionNodePtr child = node->getChild(i);
        if (child) printTree(child, depth + 1, out);
    }
}

// The tree starts at depth 1, which sets the root two spaces in under its heading and each further
// level two more.
void printDrive(const DiskDrivePtr& drive, std::ostream& out) {
    drive->diagnostic(out);
    out << "Partition tree\n";
    printTree(getRootPartitionNodeManager().getRootNode(drive), 1, out);
    out << "\n";
}

// Volumes of dynamic disk groups span disks, so they belong to no single drive's tree.
void printDynamicVolumes(std::ostream& out) {
    out << "Dynamic Volumes\n\n";
    for (const UniversalVolume& v : getUniversalVolumeSet().volumes()) {
        PartitionNodeDynamicDiskVolume* volume = dynamic_cast<PartitionNodeDynamicDiskVolume*>(v.partition.get());
        // The set also holds volumes of other kinds, which this section passes over.
        if (!volume) continue;
        BlockDevicePtr device = volume->getBlockDevice();
        out << "  volume name=\"" << volume->getIdentityText() << "\" kind=" << volume->getKindText()
            << " count=" << (device ? device->getBlockCount() : 0) << " disk=" << v.driveIndex;
        if (!v.volumePath.empty()) out << " volume=" << v.volumePath;
        out << "\n";
    }
    out << "\n";
}

// The same tree as printTree, as one JSON object a node with its children nested.
void printJsonTree(const PartitionNodePtr& node, int depth, std::ostream& out) {
    // kind, slot, type, start, count, role, format, active and hidden are written for every node,
    // with null for slot and type where there is no table entry. volume and label are left out
    // when empty, so a reader has to expect them to be missing.
    BlockDevicePtr device = node->getBlockDevice();
    out << "{\"kind\":\"" << kindOf(*node) << "\"";
    PartitionNodeBiosPartition* p = dynamic_cast<PartitionNodeBiosPartition*>(node.get());
    const bool entry = p && !dynamic_cast<PartitionNodeBiosPartitionContainerMaster*>(p);
    if (entry) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x", p->getType());
        out << ",\"slot\":" << p->getSlot() << ",\"type\":\"" << hex << "\"";
    } else {
        out << ",\"slot\":null,\"type\":null";
    }
    out << ",\"start\":" << (device ? device->getAbsoluteLba(0) : 0)
        << ",\"count\":" << (device ? device->getBlockCount() : 0) << ",\"role\":" << node->getRole()
        << ",\"format\":" << node->getFormat() << ",\"active\":" << (node->isActive() ? "true" : "false")
        << ",\"hidden\":" << (node->isHidden() ? "true" : "false");
    if (entry) {
        std::string volume = node->getVolumePath();
        if (!volume.empty()) out << ",\"volume\":" << jsonString(volume);
    }
    std::string label = labelOf(node);
    if (!label.empty()) out << ",\"label\":" << jsonString(label);
    // Unlike the text form, which prints dots in place of a node that is too deep, this writes the
    // node itself and closes it with "truncated" and no children, so the output stays valid JSON.
    if (depth > kMaxPrintedDepth) {
        out << ",\"truncated\":true}";
        return;
    }
    out << ",\"children\":[";
    // The comma depends on what has been written, not on the index: if child 0 is null and child 1
    // is not, a test on i would put a comma at the head of the list.
    bool first = true;
    for (uint32_t i = 0; i < node->getChildCount(); ++i) {
        PartitionNodePtr child = node->getChild(i);
        if (!child) continue;
        if (!first) out << ",";
        first = false;
        printJsonTree(child, depth + 1, out);
    }
    out << "]}";
}

// The pointer to a member function lets one loop serve fixed disks and floppies. `count` must come
// from the matching counter, since the loop asks for each index below it.
void printJsonDrives(const char* name, uint32_t count, DiskDrivePtr (DiskManager::*get)(uint32_t),
                     std::ostream& out) {
    DiskManager& manager = getDiskManager();
    out << "\"" << name << "\":[";
    for (uint32_t i = 0; i < count; ++i) {
        DiskDrivePtr drive = (manager.*get)(i);
        // The diagnostic text goes into a stream of its own, because it has to pass through
        // jsonString as one value before it can stand between quotes.
        std::ostringstream diagnostic;
        drive->diagnostic(diagnostic);
        out << (i ? "," : "") << "{\"index\":" << i << ",\"diagnostic\":" << jsonString(diagnostic.str())
            << ",\"tree\":";
        printJsonTree(getRootPartitionNodeManager().getRootNode(drive), 1, out);
        out << "}";
    }
    out << "]";
}

void printJsonDynamicVolumes(std::ostream& out) {
    out << "\"dynamicVolumes\":[";
    bool first = true;
    for (const UniversalVolume& v : getUniversalVolumeSet().volumes()) {
        PartitionNodeDynamicDiskVolume* volume = dynamic_cast<PartitionNodeDynamicDiskVolume*>(v.partition.get());
        // Skipped volumes are the reason for `first` here too: the index of a volume in the set
        // does not tell whether one was written before it.
        if (!volume) continue;
        BlockDevicePtr device = volume->getBlockDevice();
        out << (first ? "" : ",") << "{\"name\":" << jsonString(volume->getIdentityText())
            << ",\"kind\":" << jsonString(volume->getKindText()) << ",\"count\":" << (device ? device->getBlockCount() : 0)
            << ",\"disk\":" << v.driveIndex;
        if (!v.volumePath.empty()) out << ",\"volume\":" << jsonString(v.volumePath);
        out << "}";
        first = false;
    }
    out << "]";
}

// The picture of every drive: a bar per disk with its partition tree to scale, one row deeper
// per level (the rows of a long extended chain stop at kSvgLevels, its deeper links drawn on
// the last row, still at their places on the disk).
constexpr unsigned kSvgBar = 640;
// The distance from row to row. Boxes are drawn 4 pixels lower than this, 18 high, which leaves a
// gap between rows. The caption and strip offsets of 13 are measured from the top of a row and
// depend on this value.
constexpr unsigned kSvgRow = 22;
// The highest row number, counted from 0 for the disk itself. Nodes deeper than that share this
// last row.
constexpr int kSvgLevels = 8;

// Both pointers refer to string literals, so a returned SvgLook can be copied and kept freely.
struct SvgLook {
    const char* fill;
    const char* stroke;
};

SvgLook svgLook(const char* kind) {
    // Made a std::string so that the comparisons below look at the text and not at the pointer.
    // Kinds without a line of their own, such as the dynamic-disk parts, get the grey at the end.
    std::string k = kind;
    if (k == "master" || k == "disk") return {"#f4f4f4", "#404040"};
    if (k == "extended") return {"#fbe3c8", "#e67e22"};
    if (k == "chained") return {"#fdf0e0", "#e6a35a"};
    if (k == "partition") return {"#4a90d9", "#1f4e79"};
    if (k == "free") return {"#ffffff", "#a0a0a0"};
    if (k == "boot-record") return {"#404040", "#404040"};
    return {"#b0b0b0", "#606060"};
}

// Where sectors [start, start + count) of a disk of `diskCount` lie on its bar: x and width.
void barSpan(uint64_t start, uint64_t count, uint64_t diskCount, int64_t left, int64_t& x, int64_t& width) {
    // Both ends are cut to the disk's size, so an entry that claims sectors past the end does not
    // run off the bar.
    uint64_t end = start + count > diskCount ? diskCount : start + count;
    uint64_t from = start > diskCount ? diskCount : start;
    // diskCount must not be 0; the callers test it. With 1000 sectors and left = 10, a span from
    // 250 for 500 sectors starts at 250 * 640 / 1000 = 160, so x is 170.
    x = left + static_cast<int64_t>(from * kSvgBar / diskCount);
    // The width is the difference of two rounded edges, not a rounded length, so neighbouring
    // spans meet exactly. In the example the end is 750 * 640 / 1000 = 480 and the width 320.
    width = static_cast<int64_t>(end * kSvgBar / diskCount) - (x - left);
    // Small spans would vanish: 63 sectors of a million round to 0 pixels. They are given one.
    if (width < 1) width = 1;
}

// A file of a host volume, with its runs as sectors of the disk.
struct HostFile {
    MapFile file;
    struct Extent {
        uint64_t start, count;
    };
    std::vector<Extent> extents;
};

// The file of the FAT volume in `host` whose clusters hold the disk's sector `sector`; false when
// the volume is no FAT one or no file holds the sector. Read through a read-only mount.
bool hostFileAt(const PartitionNodePtr& host, uint64_t sector, HostFile& found) {
    BlockDevicePtr device = host->getBlockDevice();
    // The block size divides further down, so a device that reports 0 has to leave here.
    if (!device || device->getBytesPerBlock() == 0) return false;
    try {
        Filesystem::FilesystemError error;
        // Mounted read-only because a listing must not change the disk, and even when marked
        // dirty, since only a lookup is wanted. The cast gives null for a file system other than
        // FAT.
        Filesystem::FatFilesystemPtr fat = Filesystem::FatFilesystemPtr::dynamicCast(
            Filesystem::FilesystemMounter::instance().mount(error, host, false, Filesystem::MountMode::ReadOnly,
                                                            Filesystem::MountForce::EvenIfDirty));
        if (!fat) return false;
        // Unmounts the volume when it goes.
        Core::CountedPtr<Filesystem::FatDefrag> reader(new Filesystem::FatDefrag(fat));
        // The disk's block size and the FAT volume's sector size may differ, so positions are
        // compared in bytes and converted back to disk blocks only for the extents.
        const uint64_t diskBps = device->getBytesPerBlock();
        const uint64_t hostStart = device->getAbsoluteLba(0);
        const uint64_t dataBytes = fat->getDataStart() * fat->bytesPerSector();
        const uint64_t bpc = fat->getBytesPerCluster();
        // A sector before the data area belongs to the boot sector, the tables or a fixed root
        // directory, not to a file's clusters. The first test also keeps the unsigned subtraction
        // from wrapping.
        if (sector < hostStart || (sector - hostStart) * diskBps < dataBytes || bpc == 0) return false;
        // Data clusters are numbered from 2. With the host at 63, data at byte 32768 and clusters
        // of 4096 bytes, sector 191 lies 65536 bytes in, so (65536 - 32768) / 4096 + 2 gives
        // cluster 10.
        uint64_t cluster = ((sector - hostStart) * diskBps - dataBytes) / bpc + 2;
        if (!fileHolding(*reader, cluster, found.file)) return false;
        // The same sum backwards: cluster 10 gives 63 + (32768 + 8 * 4096) / 512 = 191, and each
        // cluster covers 8 sectors.
        for (const ClusterRun& r : found.file.runs)
            found.extents.push_back({hostStart + (dataBytes + (r.first - 2) * bpc) / diskBps, r.count * bpc / diskBps});
        return true;
    } catch (const Core::GeneralException& e) {
        // The picture goes on without the file; the text and JSON say what the tree holds.
        traceMessage("disks --svg: the file of a virtual partition was not found: %s\n", e.toString().c_str());
        return false;
    }
}

// A virtual partition's file drawn inside its host partition's box, on the host's row, and named
// beside the virtual partition's own box a row below.
void drawHostFile(SvgWriter& svg, const PartitionNodePtr& host, const PartitionNodePtr& partition, uint64_t diskCount,
                  int64_t left, int64_t top, int hostLevel, int level) {
    BlockDevicePtr device = partition->getBlockDevice();
    // barSpan divides by diskCount, so 0 must not get past this line.
    if (!device || !diskCount) return;
    HostFile found;
    // The file is found by the first sector of the partition alone. The search comes before
    // beginGroup, so a failed one leaves no empty group in the picture.
    if (!hostFileAt(host, device->getAbsoluteLba(0), found)) return;
    svg.beginGroup({{"data-kind", "vp-file"}, {"data-path", found.file.path}, {"data-runs", formatRuns(found.file.runs)}});
    for (const HostFile::Extent& e : found.extents) {
        int64_t x, width;
        barSpan(e.start, e.count, diskCount, left, x, width);
        // A strip along the box's foot, below the host's caption.
        svg.rect(x, top + hostLevel * kSvgRow + 13, width, kSvgRow - 18, "#ffd700",
                 {{"stroke", "#8a6d00"}, {"data-kind", "vp-file-run"}, {"data-start", std::to_string(e.start)},
                  {"data-count", std::to_string(e.count)}});
    }
    int64_t x, width;
    barSpan(device->getAbsoluteLba(0), device->getBlockCount(), diskCount, left, x, width);
    // Widths are estimated at 7 pixels a character, so 20 characters need 140. For a box at x =
    // 500, 100 wide, with left = 10, the text would end at 744, past the bar's end at 650, and
    // goes to the left instead.
    std::string caption = "in " + found.file.path;
    // Right of the box where the bar leaves room, else left of it.
    if (x + width + 4 + static_cast<int64_t>(caption.size()) * 7 <= left + static_cast<int64_t>(kSvgBar))
        svg.text(x + width + 4, top + level * kSvgRow + 13, caption, {{"font-size", "11"}});
    else
        svg.text(x - 4, top + level * kSvgRow + 13, caption, {{"font-size", "11"}, {"text-anchor", "end"}});
    svg.endGroup();
}

// Draws one node and then its children. `depth` is the true nesting and guards the recursion,
// while the row is capped separately. `deepest` is raised to the lowest row used and is never
// lowered, so the caller must set it to 0 first. `withFiles` turns off the lookup of host files,
// which mounts volumes.
void drawSvgTree(SvgWriter& svg, const PartitionNodePtr& node, int depth, uint64_t diskCount, int64_t left,
                 int64_t top, int& deepest, bool withFiles) {
    if (depth > kMaxPrintedDepth) return;
    BlockDevicePtr device = node->getBlockDevice();
    uint64_t start = device ? device->getAbsoluteLba(0) : 0;
    uint64_t count = device ? device->getBlockCount() : 0;
    const int level = depth < kSvgLevels ? depth : kSvgLevels;
    if (level > deepest) deepest = level;
    const char* kind = kindOf(*node);
    // Without a size there is no scale, so nothing is drawn for the node, but the walk goes on and
    // the rows are still counted.
    if (diskCount) {
        int64_t x, width;
        barSpan(start, count, diskCount, left, x, width);
        // The exact sector numbers travel as data- attributes, because a pixel stands for many
        // sectors and the box alone cannot give them back.
        SvgAttributes extra = {{"stroke", svgLook(kind).stroke}, {"data-kind", kind},
                               {"data-start", std::to_string(start)}, {"data-count", std::to_string(count)}};
        PartitionNodeBiosPartition* p = dynamic_cast<PartitionNodeBiosPartition*>(node.get());
        std::string caption;
        if (p && !dynamic_cast<PartitionNodeBiosPartitionContainerMaster*>(p)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%02x", p->getType());
            extra.push_back({"data-slot", std::to_string(p->getSlot())});
            extra.push_back({"data-type", hex});
            caption = hex;
        }
        if (node->isActive()) {
            extra.push_back({"data-active", "true"});
            extra.push_back({"stroke-width", "3"});
            caption += " active";
        }
        std::string label = labelOf(node);
        if (!label.empty()) caption += " " + label;
        // SVG paints in document order, so the caption has to follow its box or it would be
        // covered.
        svg.rect(x, top + level * kSvgRow, width, kSvgRow - 4, svgLook(kind).fill, extra);
        // A caption only where it fits, about 7 pixels a character.
        if (!caption.empty() && static_cast<int64_t>(caption.size()) * 7 + 4 <= width)
            svg.text(x + 3, top + level * kSvgRow + 13, caption,
                     {{"fill", std::string(kind) == "partition" ? "#ffffff" : "#000000"}, {"font-size", "11"}});
    }
    // An entry that lies inside another data partition of the same table (a virtual partition
    // inside its host) is drawn a row below it, with the host's file that holds it.
    auto span = [](const PartitionNodePtr& n, uint64_t& from, uint64_t& to) {
        BlockDevicePtr d = n->getBlockDevice();
        from = d ? d->getAbsoluteLba(0) : 0;
        to = from + (d ? d->getBlockCount() : 0);
    };
    for (uint32_t i = 0; i < node->getChildCount(); ++i) {
        PartitionNodePtr child = node->getChild(i);
        if (!child) continue;
        PartitionNodePtr host;
        uint64_t from, to;
        // `to` is one past the last sector, so a partition that ends where another begins does not
        // overlap it.
        span(child, from, to);
        // The kind of the child is part of the loop condition: for free space, containers and the
        // like no host is looked for. The first enclosing entry wins.
        for (uint32_t j = 0; j < node->getChildCount() && !host && std::string(kindOf(*child)) == "partition"; ++j) {
            PartitionNodePtr candidate = node->getChild(j);
            if (!candidate || j == i || std::string(kindOf(*candidate)) != "partition") continue;
            uint64_t hostFrom, hostTo;
            span(candidate, hostFrom, hostTo);
            // The host must be strictly larger; otherwise two entries with the same range would
            // each count as the other's host. A partition at sectors 5000 to 25000 inside one at
            // 63 to 1000063 passes all three tests.
            if (hostFrom <= from && to <= hostTo && (hostTo - hostFrom) > (to - from)) host = candidate;
        }
        // One extra level for a hosted entry: under the disk at depth 0 its host stands on row 1
        // and the entry itself on row 2.
        const int childDepth = depth + 1 + (host ? 1 : 0);
        drawSvgTree(svg, child, childDepth, diskCount, left, top, deepest, withFiles);
        if (host && withFiles)
            drawHostFile(svg, host, child, diskCount, left, top, std::min(depth + 1, kSvgLevels),
                         std::min(childDepth, kSvgLevels));
    }
}

// Works in two passes because the picture's height must be known before the writer is made.
// `depths` runs parallel to `drives`, one entry for each, and the second pass reads it by the same
// index.
std::string drivesSvg() {
    DiskManager& manager = getDiskManager();
    struct Drive {
        std::string name;
        DiskDrivePtr drive;
    };
    std::vector<Drive> drives;
    for (uint32_t i = 0; i < manager.getDriveCount(); ++i) drives.push_back({"disk " + std::to_string(i), manager.getDrive(i)});
    // Floppies follow the fixed disks in one list, so the "drive-N" ids count on across both,
    // while the shown names start again at 0.
    for (uint32_t i = 0; i < manager.getFloppyCount(); ++i) drives.push_back({"floppy " + std::to_string(i), manager.getFloppy(i)});
    // Each drive's rows are drawn into a scratch picture first, to learn how deep its tree goes.
    const unsigned margin = 10, width = 2 * margin + kSvgBar;
    std::vector<int> depths;
    for (const Drive& d : drives) {
        SvgWriter scratch(width, 1, "");
        int deepest = 0;
        drawSvgTree(scratch, getRootPartitionNodeManager().getRootNode(d.drive), 0, 1, margin, 0, deepest, false);
        depths.push_back(deepest);
    }
    unsigned height = 34 + 3 * 18 + margin;
    // One drive whose deepest row is 2 takes 20 + 3 * 22 + 10 = 96 pixels. The same sum moves
    // `top` on in the drawing loop, and the two must be changed together or the drives and the
    // legend run past the picture's end.
    for (int deepest : depths) height += 20 + (deepest + 1) * kSvgRow + 10;
    SvgWriter svg(width, height, "the machine's drives and their partitions");
    svg.text(margin, 20, "the machine's drives and their partitions", {{"font-size", "14"}, {"font-weight", "bold"}});
    int64_t top = 34;
    for (size_t i = 0; i < drives.size(); ++i) {
        PartitionNodePtr root = getRootPartitionNodeManager().getRootNode(drives[i].drive);
        BlockDevicePtr device = root ? root->getBlockDevice() : BlockDevicePtr();
        // A drive without a root or device gets size 0: its name and "0 sectors" still appear, but
        // no boxes.
        uint64_t count = device ? device->getBlockCount() : 0;
        svg.beginGroup({{"id", "drive-" + std::to_string(i)}, {"data-name", drives[i].name},
                        {"data-sectors", std::to_string(count)}});
        svg.text(margin, top + 12, drives[i].name + ": " + std::to_string(count) + " sectors");
        int deepest = 0;
        if (root) drawSvgTree(svg, root, 0, count, margin, top + 18, deepest, true);
        svg.endGroup();
        top += 20 + (depths[i] + 1) * kSvgRow + 10;
    }
    // The box colours are taken from svgLook so that they follow a change there. The file colour
    // is written out and has to match the one in drawHostFile.
    svg.legend(margin, top, {{"disk", svgLook("disk").fill}, {"partition", svgLook("partition").fill},
                             {"extended", svgLook("extended").fill}, {"extended chain link", svgLook("chained").fill},
                             {"free", svgLook("free").fill}, {"boot record", svgLook("boot-record").fill},
                             {"a virtual partition's file", "#ffd700"}, {"active: thick border", "#ffffff"}},
               4, 160);
    return svg.finish();
}

int run(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("disks", arguments, {"svg"}, {"json"}, args)) return kUsageError;
    if (!checkCount("disks", args.positional, 0, 0)) return kUsageError;
    // An empty name is refused here as a usage error, before any drive is read.
    if (args.has("svg") && args.value("svg").empty()) return usageError("disks", "--svg needs a file name");
    // Declared outside the try block, so it still exists while the handler prints the error and
    // goes only when the function returns.
    Core::AtExitManager atExit;
    try {
        DiskManager& manager = getDiskManager();
        std::ostringstream out;
        // The picture comes first: if it cannot be written, the command ends before anything
        // reaches stdout. Otherwise the text or JSON follows as usual, so --svg adds to the
        // listing and does not replace it.
        if (args.has("svg")) {
            std::string problem;
            if (!writeHostFile(args.value("svg"), drivesSvg(), problem)) {
                std::fprintf(stderr, "varnovp: %s\n", problem.c_str());
                return Service::Result::targetNotWritten;
            }
        }
        if (args.has("json")) {
            out << "{";
            printJsonDrives("fixed", manager.getDriveCount(), &DiskManager::getDrive, out);
            out << ",";
            printJsonDrives("floppy", manager.getFloppyCount(), &DiskManager::getFloppy, out);
            out << ",";
            printJsonDynamicVolumes(out);
            out << "}\n";
            // Written with fwrite and a length, so a zero byte in a label or diagnostic would not
            // cut the output short. The return keeps the text form from following the JSON.
            std::fwrite(out.str().data(), 1, out.str().size(), stdout);
            return 0;
        }
        out << "Fixed Drives\n\n";
        for (uint32_t i = 0; i < manager.getDriveCount(); ++i) printDrive(manager.getDrive(i), out);
        out << "Floppy Drives\n\n";
        for (uint32_t i = 0; i < manager.getFloppyCount(); ++i) printDrive(manager.getFloppy(i), out);
        printDynamicVolumes(out);
        std::fwrite(out.str().data(), 1, out.str().size(), stdout);
    } catch (const Core::GeneralException& error) {
        std::ostringstream text;
        error.print(text);
        std::fprintf(stderr, "varnovp: disks: %s\n", text.str().c_str());
        return Service::Result::abortReported;
    }
    return 0;
}

const Subcommand kDisks = {
    "disks", "[--json] [--svg OUT.svg]",
    "list the machine's drives, their access methods and partition trees",
    "Prints, for every fixed disk and floppy drive that the library finds on the machine, the\n"
    "drive's diagnostic text (access methods, sizes, geometry, transfer and error counts) and its\n"
    "partition tree: one line per node with its kind, slot, absolute start sector, sector count,\n"
    "partition type, role and format codes, and the FAT volume label where there is one.\n"
    "\n"
    "  --json  the same as one JSON object: \"fixed\" and \"floppy\" (each drive's \"index\",\n"
    "          \"diagnostic\" text and \"tree\", every node with kind, slot, type (two hex\n"
    "          digits; null off a table entry), start, count, role, format, active, hidden,\n"
    "          volume and label where there are, and its \"children\"), and \"dynamicVolumes\"\n"
    "  --svg OUT.svg  also draw every drive as a bar of its partition tree to scale in OUT.svg: one\n"
    "          row per level (containers of an extended chain nested, to eight rows), free gaps,\n"
    "          the active entry with a thick border, an entry inside another partition (a virtual\n"
    "          partition in its host) a row below it, with the host's file that holds it drawn\n"
    "          inside the host's box and named; each box carries its kind, start, count,\n"
    "          slot and type as data- attributes. 17 when OUT.svg cannot be written.\n",
    run};

SubcommandRegistration g_registration(kDisks);

}  // namespace
}  // namespace Cli
}  // namespace Varno
