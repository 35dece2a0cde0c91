/*
 * Gathers what is known about a partition's disk and position, and prints it as one attribute
 * string. Each setter stores a value and raises its bit in mask_, and toAttributeString prints
 * just the fields whose bits are set, so zero can be a known value. Both collect overloads go
 * through the setters, the node one by way of its device's first extent. Nothing clears a bit, so
 * a reused record keeps earlier values that a later collect does not supply.
 */
#include "disk/IdentityAttributeRecord.h"

#include <vector>

#include "core/TraceStack.h"
#include "disk/BlockDevice.h"
#include "disk/DiskDrive.h"
#include "disk/PartitionNode.h"

namespace Varno {
namespace Disk {

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

void IdentityAttributeRecord::setModelNumber(const std::string& model) {
    model_ = model;
    mask_ |= ModelNumber | DiskKnown;
}

void IdentityAttributeRecord::setSerialNumber(const std::string& serial) {
    serial_ = serial;
    mask_ |= SerialNumber | DiskKnown;
}

void IdentityAttributeRecord::setBiosId(uint32_t unit) {
    biosId_ = unit;
    mask_ |= BiosId | DiskKnown;
}

void IdentityAttributeRecord::setSignature9x(uint32_t signature) {
    signature9x_ = signature;
    mask_ |= Signature9x | DiskKnown;
}

void IdentityAttributeRecord::setSignatureNt(uint32_t signature) {
    signatureNt_ = signature;
    mask_ |= SignatureNt | DiskKnown;
}

void IdentityAttributeRecord::setPartitionOffset(uint64_t offset) {
    partitionOffset_ = offset;
    mask_ |= PartitionOffset | VolumeKnown;
}

void IdentityAttributeRecord::collect(const DiskExtentInfo& extent) {
    VARNO_TRACE("IdentityAttributeRecord", "collect");
    if (DiskDriveDescriptor* drive = extent.drive) {
        if (drive->hasModelNumber()) setModelNumber(drive->getModelNumber());
        if (drive->hasSerialNumber()) setSerialNumber(drive->getSerialNumber());
    }
    // Zero may be a real id, so the extent's flag decides, not the number.
    if (extent.hasNumericId) setBiosId(extent.numericId);
    setPartitionOffset(extent.startBlock);
}

void IdentityAttributeRecord::collect(PartitionNode& node, bool hasSignature, uint32_t diskSignature) {
    BlockDevicePtr device = node.getBlockDevice();
    // Without a device nothing is recorded, not even a signature that was passed in.
    if (!device) return;
    std::vector<DiskExtentInfo> extents = device->getExtents();
    if (!extents.empty()) collect(extents[0]);
    if (hasSignature) {
        setSignature9x(diskSignature);
        setSignatureNt(diskSignature);
    }
}

std::string IdentityAttributeRecord::toAttributeString() const {
    std::string disk;
    if (has(ModelNumber)) disk += "DiskModelNumber=" + quoted(model_) + ",";
    // SerialNumber is a plain constant outside the Bit enum, so has() would not accept it.
    if (mask_ & SerialNumber) disk += "DiskSerialNumber=" + quoted(serial_) + ",";
    if (has(BiosId)) disk += "DiskBiosId=" + std::to_string(biosId_) + ",";
    if (has(Signature9x)) disk += "DiskSignature9x=" + std::to_string(signature9x_) + ",";
    if (has(SignatureNt)) disk += "DiskSignatureNt=" + std::to_string(signatureNt_) + ",";
    // Every field ends in a comma, so the last one goes; pop_back on an empty string would be
    // undefined.
    if (!disk.empty()) disk.pop_back();
    // With just BIOS id 128 and offset 63 the result is
    // <Volume=<Disk=<DiskBiosId=128>,PartitionOffset=63>>.
    std::string text = "<Volume=<Disk=<" + disk + ">";
    if (has(PartitionOffset)) text += ",PartitionOffset=" + std::to_string(partitionOffset_);
    return text + ">>";
}

}  // namespace Disk
}  // namespace Varno
