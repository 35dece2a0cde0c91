// Device I/O control codes of the disk, volume, storage and SCSI interfaces, and the byte
// layouts of the structures they carry. Kept as our own constants so that both hosts agree.
#pragma once

#include <cstdint>

#include "core/LittleEndian.h"

namespace Varno {
namespace Disk {
namespace IoControl {

const uint32_t kDiskGetDriveGeometry = 0x00070000;
const uint32_t kDiskGetPartitionInfo = 0x00074004;
const uint32_t kDiskVerify = 0x00070014;
const uint32_t kDiskGetDriveGeometryEx = 0x000700A0;
const uint32_t kDiskGetPartitionInfoEx = 0x00070048;
const uint32_t kDiskUpdateProperties = 0x00070140;
const uint32_t kSmartGetVersion = 0x00074080;
const uint32_t kSmartRcvDriveData = 0x0007C088;
const uint32_t kVolumeGetVolumeDiskExtents = 0x00560000;
const uint32_t kStorageQueryProperty = 0x002D1400;
const uint32_t kFsctlLockVolume = 0x00090018;
const uint32_t kFsctlUnlockVolume = 0x0009001C;
const uint32_t kFsctlDismountVolume = 0x00090020;

// DISK_GEOMETRY, 24 bytes.
const unsigned kGeometryCylinders = 0;        // i64
const unsigned kGeometryMediaType = 8;        // u32, 12 = fixed media
const unsigned kGeometryTracksPerCylinder = 12;  // u32
const unsigned kGeometrySectorsPerTrack = 16;    // u32
const unsigned kGeometryBytesPerSector = 20;     // u32
const unsigned kGeometrySize = 24;
// DISK_GEOMETRY_EX: the geometry, then the disk size (i64) at 24.
const unsigned kGeometryExDiskSize = 24;
const unsigned kGeometryExSize = 40;
const uint32_t kMediaFixed = 12;
const uint32_t kMediaRemovable = 11;

// VERIFY_INFORMATION, 16 bytes: starting offset (i64), length (u32).
const unsigned kVerifyOffset = 0;
const unsigned kVerifyLength = 8;
const unsigned kVerifySize = 16;

// GETVERSIONINPARAMS, 24 bytes.
const unsigned kVersionIdeDeviceMap = 3;  // u8
const unsigned kVersionSize = 24;
// SENDCMDINPARAMS: buffer size (u32), IDE registers (8 bytes at 4), drive number (u8 at 12).
const unsigned kCmdInBufferSize = 0;
const unsigned kCmdInRegisters = 4;       // features, count, number, cyl low, cyl high, drive/head, command
const unsigned kCmdInDriveNumber = 12;
const unsigned kCmdInSize = 33;
// SENDCMDOUTPARAMS: buffer size (u32), driver status (12 bytes), then the data at 16.
const unsigned kCmdOutData = 16;
const unsigned kIdentifySize = 512;

}  // namespace IoControl
}  // namespace Disk
}  // namespace Varno
