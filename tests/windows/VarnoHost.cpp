// A Windows host program as the imaging product's front ends are: it loads VARNOVP.DLL from its
// own directory at run time, looks the exports up by name and calls them with C types only.
//
//   varnohost COMMAND [ARGS...] [COMMAND [ARGS...]]...
//
// The commands run in order in one process, so state that one export leaves for the next (the
// last-error text, the abort report file) can be checked. Each prints one line "name = result"
// and, where the export fills a buffer, a line "buffer = ..." with the bytes escaped. Exit status:
// 0 when every command ran, 2 for a usage error, 3 when the DLL or an export cannot be found.
#include "os/win32api.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The exports as a host declares them: C types, the default calling convention.
typedef int (*GetErrorStringFn)(char* buffer, unsigned bufferSize);
typedef int (*ReturnBootDriveBufferFn)(char* buffer, unsigned bufferSize);
typedef int (*MakeFloppyImageFn)(const char* imageFile, const char* configurationFile);
typedef int (*ReadBootDriveMbrFn)(unsigned char* mbr);
typedef int (*DetectDynamicDiskFn)();
typedef int (*ConstructVirtualPartitionFn)(const char* partitionFile, const char* registryUpdateFile,
                                           const char* mbrFile);

HMODULE library = nullptr;

std::string moduleDirectory() {
    char path[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string result(path, length);
    std::string::size_type slash = result.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : result.substr(0, slash + 1);
}

FARPROC lookUp(const char* name) {
    FARPROC address = GetProcAddress(library, name);
    if (!address) {
        std::printf("%s: no such export\n", name);
        std::fflush(stdout);
        std::exit(3);
    }
    return address;
}

template <typename Fn>
Fn exportNamed(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(lookUp(name)));
}

// Bytes as C escapes, so that a missing terminator or untouched filler is visible.
std::string escaped(const char* bytes, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

bool parseUnsigned(const char* text, unsigned& value) {
    char* end = nullptr;
    unsigned long parsed = std::strtoul(text, &end, 10);
    if (!*text || *end || parsed > 0xFFFFFFFFul) {
        return false;
    }
    value = static_cast<unsigned>(parsed);
    return true;
}

// A buffer of `size` bytes filled with '#', plus a guard of the same filler behind it that the
// export must never touch. "null" asks with a null pointer and the size 0.
struct Buffer {
    bool null = true;
    unsigned size = 0;
    std::vector<char> bytes;
    static constexpr unsigned guard = 8;

    bool parse(const char* text) {
        if (std::strcmp(text, "null") == 0) {
            return true;
        }
        null = false;
        if (!parseUnsigned(text, size) || size > (1u << 20)) {
            return false;
        }
        bytes.assign(size + guard, '#');
        return true;
    }
    char* data() { return null ? nullptr : bytes.data(); }
    void print() const {
        if (null) {
            std::printf("buffer = null\n");
            return;
        }
        for (unsigned i = size; i < size + guard; ++i) {
            if (bytes[i] != '#') {
                std::printf("buffer overrun at byte %u\n", i);
                break;
            }
        }
        std::printf("buffer = \"%s\"\n", escaped(bytes.data(), size).c_str());
    }
};

struct Command {
    const char* name;
    int arguments;
    int (*run)(char** arguments);
};

int runBufferExport(const char* name, const char* sizeText, int (*call)(FARPROC, char*, unsigned)) {
    Buffer buffer;
    if (!buffer.parse(sizeText)) {
        std::fprintf(stderr, "%s: bad buffer size \"%s\"\n", name, sizeText);
        return 2;
    }
    int result = call(lookUp(name), buffer.data(), buffer.size);
    std::printf("%s = %d\n", name, result);
    buffer.print();
    return 0;
}

const Command commands[] = {
    {"getErrorString", 1,
     [](char** a) {
         return runBufferExport("getErrorString", a[0], [](FARPROC f, char* b, unsigned n) {
             return reinterpret_cast<GetErrorStringFn>(reinterpret_cast<void*>(f))(b, n);
         });
     }},
    {"ReturnBootDriveBuffer", 1,
     [](char** a) {
         return runBufferExport("ReturnBootDriveBuffer", a[0], [](FARPROC f, char* b, unsigned n) {
             return reinterpret_cast<ReturnBootDriveBufferFn>(reinterpret_cast<void*>(f))(b, n);
         });
     }},
    {"makeFloppyImage", 2,
     [](char** a) {
         int result = exportNamed<MakeFloppyImageFn>("makeFloppyImage")(a[0], a[1]);
         std::printf("makeFloppyImage = %d\n", result);
         return 0;
     }},
    {"readBootDriveMBR", 0,
     [](char**) {
         unsigned char mbr[512 + Buffer::guard];
         std::memset(mbr, '#', sizeof mbr);
         int result = exportNamed<ReadBootDriveMbrFn>("readBootDriveMBR")(mbr);
         std::printf("readBootDriveMBR = %d\n", result);
         for (unsigned i = 512; i < sizeof mbr; ++i) {
             if (mbr[i] != '#') {
                 std::printf("buffer overrun at byte %u\n", i);
                 break;
             }
         }
         return 0;
     }},
    {"constructVirtualPartition", 3,
     [](char** a) {
         int result = exportNamed<ConstructVirtualPartitionFn>("constructVirtualPartition")(a[0], a[1], a[2]);
         std::printf("constructVirtualPartition = %d\n", result);
         return 0;
     }},
    {"detectDynamicDisk", 0,
     [](char**) {
         std::printf("detectDynamicDisk = %d\n", exportNamed<DetectDynamicDiskFn>("detectDynamicDisk")());
         return 0;
     }},
};

int usage() {
    std::fprintf(stderr, "usage: varnohost COMMAND [ARGS...]...\n"
                         "       varnohost exports NAME...   (exit 3 unless every NAME is exported)\n"
                         "commands:");
    for (const Command& c : commands) {
        std::fprintf(stderr, " %s/%d", c.name, c.arguments);
    }
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    std::string path = moduleDirectory() + "VARNOVP.DLL";
    library = LoadLibraryA(path.c_str());
    if (!library) {
        std::printf("cannot load %s: error %lu\n", path.c_str(), static_cast<unsigned long>(GetLastError()));
        return 3;
    }

    int status = 0;
    if (std::strcmp(argv[1], "exports") == 0) {
        for (int i = 2; i < argc; ++i) {
            bool found = GetProcAddress(library, argv[i]) != nullptr;
            std::printf("%s: %s\n", argv[i], found ? "found" : "missing");
            if (!found) {
                status = 3;
            }
        }
    } else {
        for (int i = 1; i < argc && status == 0;) {
            const Command* command = nullptr;
            for (const Command& c : commands) {
                if (std::strcmp(c.name, argv[i]) == 0) {
                    command = &c;
                }
            }
            if (!command || i + command->arguments >= argc) {
                std::fprintf(stderr, "varnohost: %s \"%s\"\n", command ? "missing arguments to" : "unknown command",
                             argv[i]);
                status = usage();
                break;
            }
            std::fflush(stdout);
            status = command->run(argv + i + 1);
            std::fflush(stdout);
            i += 1 + command->arguments;
        }
    }
    FreeLibrary(library);
    return status;
}
