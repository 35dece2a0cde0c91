// varnovp attribute-string (--label L | --drive X)
#include <cstdio>
#include <string>
#include <vector>

#include "cli/ImageVolume.h"
#include "cli/Subcommand.h"
#include "platform/TextEncoding.h"
#include "varnovp.h"

namespace Varno {
namespace Cli {

namespace {

// This export numbers its failures on its own.
constexpr int outTooSmall = 2;

// The same code is also the command's exit status, so these numbers have to agree with the help
// text below.
const char* attributeFailure(int code) {
    switch (code) {
        case 2: return "the output buffer is too small";
        case 3: return "no partition matches";
        case 4: return "more than one partition matches";
        case 5: return "the matching partition lacks the disk identity or its offset";
        case 6: return "a failure was caught and written to the abort report";
        default: return "unknown result code";
    }
}

int runAttributeString(const std::vector<std::string>& arguments) {
    ParsedArguments args;
    if (!parseArguments("attribute-string", arguments, {"label", "drive"}, {}, args)) return kUsageError;
    if (!checkCount("attribute-string", args.positional, 0, 0)) return kUsageError;
    // Equal answers mean that both options were given or neither was, so one comparison refuses
    // both cases.
    if (args.has("label") == args.has("drive"))
        return usageError("attribute-string", "give one of --label and --drive");
    if (args.has("drive") && args.value("drive").empty()) return usageError("attribute-string", "--drive is empty");
    const int kind = args.has("label") ? 1 : 2;
    const WString text = Utilities::utf8ToUtf16(args.value(kind == 1 ? "label" : "drive"));
    std::vector<WCHAR> out(512);
    for (;;) {
        // Set afresh on each pass, since the call gets its address and may have changed it, and
        // out may have grown.
        unsigned size = static_cast<unsigned>(out.size());
        int code = stringToAttributeString(text.c_str(), out.data(), &size, kind);
        // The buffer grows fourfold from 512 characters: 2048, 8192 and so on up to 2097152. At
        // that size the limit stops the retries, and code 2 is reported like the other failures.
        if (code == outTooSmall && out.size() < (1u << 20)) {
            out.resize(out.size() * 4);
            continue;
        }
        if (code != 0) {
            std::fprintf(stderr, "varnovp: failed with code %d (%s)\n", code, attributeFailure(code));
            return code;
        }
        // size is taken to count the terminator, which is dropped here so that it does not end up
        // inside the string. The test for 0 keeps the unsigned subtraction from wrapping.
        out.resize(size > 0 ? size - 1 : 0);
        std::printf("%s\n", Utilities::utf16ToUtf8(WString(out.begin(), out.end())).c_str());
        return 0;
    }
}

const Subcommand attributeString = {
    "attribute-string", "(--label L | --drive X)", "print the identity string of a partition",
    "Prints the attribute string that identifies a partition to the imaging tool:\n"
    "<Volume=<Disk=<model, serial, BIOS unit, signatures>,PartitionOffset=N>>, for the one\n"
    "partition whose volume label is L (case does not matter) or whose drive letter is X.\n"
    "\n"
    "Exit status: 0, 3 when no partition matches, 4 when more than one does, 5 when the\n"
    "partition's disk or offset is not known, 6 on a failure.\n",
    runAttributeString};
// Has to stay below attributeString: statics of one source file are initialised in the order of
// their definitions, and this one is built from it.
SubcommandRegistration registration(attributeString);

}  // namespace

}  // namespace Cli
}  // namespace Varno
