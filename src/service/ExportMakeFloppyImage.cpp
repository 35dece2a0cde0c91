// makeFloppyImage: the DOS boot environment of a configuration file on a 1.44 MB FAT12 image.
#include <vector>

#include "core/TraceStack.h"
#include "dosenv/DosBootConfiguration.h"
#include "filesystem/FileBasedFilesystem.h"
#include "platform/Win32File.h"
#include "os/win32api.h"
#include "service/CallFrame.h"
#include "service/ConfigurationLoading.h"
#include "service/PartitionFilesystemBuilder.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"
#include "varnovp.h"

namespace Varno {
namespace Service {

namespace {

constexpr uint64_t kFloppyImageBytes = 1474560;
constexpr DWORD kFillBlock = 1024;
const char* const kFloppyVolumeName = "CDBOOT";

// A new image file of zeros, exactly the size of the diskette; an earlier file is replaced.
int createZeroImage(const std::string& imageFile) {
    DeleteFileA(imageFile.c_str());
    Core::CountedPtr<Win32::Win32File> image = Win32::Win32File::attemptOpen(
        imageFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!image) {
        setLastErrorText(imageFile);
        return Result::floppyImageFailed;
    }
    const std::vector<uint8_t> zeros(kFillBlock, 0);
    for (uint64_t position = 0; position < kFloppyImageBytes;) {
        uint64_t left = kFloppyImageBytes - position;
        DWORD count = left < kFillBlock ? static_cast<DWORD>(left) : kFillBlock;
        DWORD done = 0;
        if (image->writeNoThrow(count, zeros.data(), &done) || done != count) {
            setLastErrorText(imageFile);
            return Result::floppyImageFailed;
        }
        position += done;
    }
    return Result::success;
}

int fillImage(const DosBootConfiguration& configuration, const std::string& imageFile) {
    Filesystem::FileBasedFilesystemPtr filesystem;
    if (int code = createAndMountFileSystem(imageFile, filesystem, 0, configuration.getBootSectorFilename(), true))
        return code;
    if (int code = writeConfigurationToPartition(configuration, filesystem->getRootDirectory())) return code;
    Filesystem::FilesystemError error;
    filesystem->setVolumeName(error, WString(VARNO_W("CDBOOT")));
    if (error.failed()) {
        setLastErrorText(kFloppyVolumeName);
        return Result::volumeNameNotSet;
    }
    filesystem->flush();
    return Result::success;
}

}  // namespace

}  // namespace Service
}  // namespace Varno

int makeFloppyImage(const char* imageFile, const char* configurationFile) {
    using namespace Varno::Service;
    if (!configurationFile) {
        setLastErrorText("");
        return Result::configurationNotLoaded;
    }
    if (!imageFile) {
        setLastErrorText("");
        return Result::floppyImageFailed;
    }
    const std::string image(imageFile);
    const std::string configurationPath(configurationFile);
    Varno::DosBootConfiguration configuration;
    // Reading the configuration and laying out the empty image run in a frame of their own, so
    // that nothing they create outlives the call and no failure leaves the library.
    int code = runExport(FrameKind::sharedReporter, Result::abortReported, [&]() -> int {
        VARNO_TRACE("makeFloppyImage", "prepare");
        if (int failed = loadAndGenerateConfiguration(configuration, configurationPath)) return failed;
        return createZeroImage(image);
    });
    if (code != Result::success) return code;
    return runExport(FrameKind::sharedReporter, Result::abortReported, [&]() -> int {
        VARNO_TRACE("makeFloppyImage", "fill");
        return fillImage(configuration, image);
    });
}
