// The abort report as the process sees it: "kalvx.txt" in its current directory, read through
// the Win32 API (on the emulated PC, the machine's current directory), line ends made "\n".
#pragma once

#include <string>

#include "os/win32api.h"

namespace VarnoTest {

inline std::string readAbortReport() {
    HANDLE file = CreateFileA("kalvx.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    std::string text;
    char buffer[4096];
    DWORD done = 0;
    while (ReadFile(file, buffer, sizeof buffer, &done, nullptr) && done > 0) text.append(buffer, done);
    CloseHandle(file);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

}  // namespace VarnoTest
