// stringToAttributeString: the identity string of the partition a volume label or a drive letter
// names.

#include "core/TraceStack.h"
#include "service/AttributeString.h"
#include "service/CallFrame.h"
#include "service/ResultCodes.h"
#include "varnovp.h"

using namespace Varno;
using namespace Varno::Service;

namespace {

constexpr int kOutTooSmall = 2;

}  // namespace

int stringToAttributeString(const varnovp_wchar* text, varnovp_wchar* out, unsigned int* outSize, int kind) {
    return runExport(FrameKind::ownReporter, Result::attributeStringFailed, [&]() -> int {
        VARNO_TRACE("VirtualPartition", "stringToAttributeString");
        if (!text || !out || !outSize) return Result::attributeStringFailed;
        WString key;
        for (const varnovp_wchar* c = text; *c; ++c) key += static_cast<WCHAR>(*c);
        WString result;
        if (int code = findAttributeString(key, kind, result)) return code;
        if (result.size() + 1 > *outSize) {
            // The size needed, so that the caller can ask again with a buffer that holds it.
            *outSize = static_cast<unsigned int>(result.size() + 1);
            return kOutTooSmall;
        }
        for (size_t i = 0; i < result.size(); ++i) out[i] = static_cast<varnovp_wchar>(result[i]);
        out[result.size()] = 0;
        *outSize = static_cast<unsigned int>(result.size() + 1);
        return Result::success;
    });
}
