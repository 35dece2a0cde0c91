#include "service/ConfigurationLoading.h"

#include "dosenv/DosBootConfiguration.h"
#include "service/ProcessState.h"
#include "service/ResultCodes.h"

namespace Varno {
namespace Service {

int generationFailureCode(int reason) {
    switch (reason) {
    case GenerateReason::unreadableFile: return Result::configurationReason1;
    case GenerateReason::badTemplate: return Result::configurationReason2;
    case GenerateReason::unlistableDirectory: return Result::configurationReason3;
    case GenerateReason::imageFileUnusable: return Result::configurationReason4;
    case GenerateReason::networkPathWithoutShare: return Result::configurationReason5;
    default: return Result::configurationOtherReason;
    }
}

int loadConfiguration(DosBootConfiguration& configuration, const std::string& configurationFile) {
    if (configuration.load(configurationFile)) return Result::success;
    setLastErrorText(configurationFile);
    return Result::configurationNotLoaded;
}

int generateConfiguration(DosBootConfiguration& configuration) {
    int reason = 0;
    std::string message;
    if (!configuration.generate(reason, message)) {
        setLastErrorText(message);
        return generationFailureCode(reason);
    }
    return Result::success;
}

int loadAndGenerateConfiguration(DosBootConfiguration& configuration, const std::string& configurationFile) {
    if (int code = loadConfiguration(configuration, configurationFile)) return code;
    return generateConfiguration(configuration);
}

}  // namespace Service
}  // namespace Varno
