#include <cstring>

#include "service/ProcessState.h"
#include "varnovp.h"

// No call frame: it only reads the last-error text and cannot fail.
int getErrorString(char* buffer, unsigned int bufferSize) {
    const std::string& text = Varno::Service::lastErrorText();
    const size_t length = text.size();
    if (buffer && bufferSize > length) {
        std::memcpy(buffer, text.c_str(), length + 1);
        buffer[bufferSize - 1] = '\0';
    }
    return static_cast<int>(length + 1);
}
