// Reading and generating a DOS boot configuration for an export, with the result codes and the
// last-error text its failures give.
#pragma once

#include <string>

namespace Varno {

class DosBootConfiguration;

namespace Service {

// The result code of a generation that failed with `reason`.
int generationFailureCode(int reason);

// 0, or 32 with the file's path as last-error text when it cannot be loaded.
int loadConfiguration(DosBootConfiguration& configuration, const std::string& configurationFile);

// 0, or the code of the generation's reason with its message as last-error text.
int generateConfiguration(DosBootConfiguration& configuration);

// Both of the above.
int loadAndGenerateConfiguration(DosBootConfiguration& configuration, const std::string& configurationFile);

}  // namespace Service
}  // namespace Varno
