// varnovp boot-path
#include <cstdio>
#include <string>
#include <vector>

#include "cli/LocaleText.h"
#include "cli/CommandArguments.h"
#include "cli/Subcommand.h"
#include "service/ResultCodes.h"
#include "varnovp.h"

namespace Varno {
namespace Cli {

namespace {

// Prints the root path of the boot volume as ReturnBootDriveBuffer gives it, converted to the
// console's character set, or ends with bootPathUnknown.
int runBootPath(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!positionals("boot-path", "", arguments, 0, args)) return kUsageError;
    std::vector<char> buffer(1024, 0);
    // The buffer starts all zero and the call is told of one byte less than it has, so the last
    // byte stays zero and ends the text even when the path fills the rest.
    int length = ReturnBootDriveBuffer(buffer.data(), static_cast<unsigned>(buffer.size() - 1));
    if (length <= 0) {
        printFailure(Service::Result::bootPathUnknown);
        return Service::Result::bootPathUnknown;
    }
    std::printf("%s\n", ansiToLocale(buffer.data()).c_str());
    return 0;
}

const Subcommand bootPath = {
    "boot-path", "", "print the root of the boot volume",
    "Prints the root of the volume the PC booted from, for example C:\\, where make-vp puts\n"
    "VAVADURE.DAT. Exit status 28 when it cannot be determined.\n",
    runBootPath};
SubcommandRegistration registration(bootPath);

}  // namespace

}  // namespace Cli
}  // namespace Varno
