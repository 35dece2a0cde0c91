// Machine files, the registry, versions, modules and the NT object namespace.
#include <cstring>

#include "EmulationTestSupport.h"
#include "emulation/EmulatedPc.h"

using namespace EmulationTest;
using Varno::Emulation::loadMachineText;
using Varno::Emulation::loadRegistryText;

namespace {

// The tests feed machine descriptions and registry texts to the loaders and then ask the emulated
// Windows about them through version, registry, module, NT object, message and volume calls. A
// loader reports a bad text as "source:line: message", and the tables compare the start of that
// string. A load that succeeds replaces the current PC, so later calls in a test answer for the
// machine loaded last; the fixture resets it before and after each test. One test runs outside the
// fixture in a child process, because the machine is picked at first use.
class MachineTest : public EmulationTestBase {};

TEST_F(MachineTest, ErrorsNameTheLine) {
    std::string c = "[drive C]\npath = " + scratch.path() + "\n";
    struct Case {
        std::string text;
        const char* expected;
    } cases[] = {
        {"[machine]\nwindows = 3.11\n" + c, "machine:2: unknown Windows version '3.11'"},
        {"[machine]\n\n; note\nbogus = 1\n" + c, "machine:4: unknown key 'bogus' in [machine]"},
        {"[machine]\noem_code_page = 866\n" + c, "machine:2: code page 866 is not available"},
        {"[machine]\ntemp = /tmp\n" + c, "machine:2: 'temp' needs a Windows path"},
        {"key = 1\n", "machine:1: 'key' stands before any section"},
        {"[nonsense]\n", "machine:1: unknown section [nonsense]"},
        {"[drive C]\npath = /no/such/dir\n", "machine:2: drive C: directory '/no/such/dir' does not exist"},
        {"[drive C]\npartition = 0 1\n", "machine:2: 'partition' is not a valid number: '0 1'"},
        {"[drive C]\ndisk = 0\npartition = 5\n", "machine:3: 'partition' is not a valid number: '5'"},
        {"[drive C]\ndisk = 0\npartition = 0\n", "machine:3: 'partition' is 1 to 4"},
        {"[drive C]\ndisk = 0\n", "machine:1: drive C: 'disk' needs either 'partition' or 'start' and 'count'"},
        {"[drive C]\ndisk = 0\npartition = 1\nstart = 63\ncount = 9\n", "machine:1: drive C: 'disk' needs either"},
        {"[drive C]\npartition = 1\n", "machine:1: drive C: 'partition', 'start' and 'count' need 'disk'"},
        {c + "disk = 0\npartition = 1\n", "machine:1: drive C: takes either 'path' or 'disk', not both"},
        {"[disk 0]\nbus = usb\n", "machine:2: bus is ata or scsi"},
        {c + "[drive c]\n", "machine:3: drive C: is described twice"},
        {"[drive C]\nlabel = X\n", "machine:1: drive C: has no 'path'"},
        {"[machine]\nwindows = XP\n", "machine:2: the machine has no drives"},
        {"[machine]\nregistry = missing.reg\n" + c, "machine:2: cannot read the registry file"},
        {"[drive C\n", "machine:1: section header without ']'"},
        {c + "serial = XYZ\n", "machine:3: serial must look like 1234-ABCD"},
    };
    for (const auto& k : cases) {
        std::string error;
        EXPECT_FALSE(loadMachineText(k.text, scratch.path(), &error)) << k.text;
        // Position 0 means that the message begins with the expected text, so a row may give just
        // its start. A text not found gives npos, which fails as well.
        EXPECT_EQ(0u, error.find(k.expected)) << error;
    }
    // A failed load leaves the PC as it was.
    EXPECT_EQ(static_cast<DWORD>(1u << ('Z' - 'A')), GetLogicalDrives());
}

// What a machine file points at is checked when it is loaded, each problem at its line.
TEST_F(MachineTest, ReferencesThatPointAtNothingNameTheLine) {
    // A disk with one partition (entry 1: type 06, sectors 63 to 2,047).
    std::string mbr(512, '\0');
    // Partition entry 1 starts at byte 446: its type is at +4, its first sector at +8 and its
    // sector count at +12, both low byte first.
    mbr[446 + 4] = 0x06;
    mbr[446 + 8] = 63;
    // 0x07C1 is 1,985 sectors, and 63 + 1,985 = 2,048, so the partition's last sector is 2,047.
    mbr[446 + 12] = static_cast<char>(0xC1), mbr[446 + 13] = 0x07;
    mbr[510] = 0x55, mbr[511] = static_cast<char>(0xAA);
    // The table sector and 2,047 more make 2,048 sectors, so the partition ends exactly with the
    // image.
    scratch.write("one.img", mbr + std::string(2047 * 512, '\0'));
    std::string c = "[drive C]\npath = " + scratch.path() + "\n";
    std::string disk = "[disk 0]\nimage = one.img\n";
    struct Case {
        std::string text;
        const char* expected;
    } cases[] = {
        {c + "[disk 0]\nimage = nope.img\n", "machine:4: disk 0: image file '"},
        {c + "[disk 1]\nmodel = X\n", "machine:3: [disk 1] needs an 'image'"},
        {disk + "[drive D]\ndisk = 3\npartition = 1\n" + c, "machine:4: drive D: there is no [disk 3]"},
        {disk + "[drive D]\ndisk = 0\npartition = 2\n" + c, "machine:5: drive D: disk 0 has no partition 2"},
        {disk + c + "[volume E]\ndisk = 5\n", "machine:6: volume e: there is no [disk 5]"},
        {disk + c + "[volume E]\nstart = 63\n", "machine:5: [volume e] needs 'disk'"},
        {c + "label = A" + std::string(1, '\0') + "B\n", "machine:3: a NUL byte in the line"},
        {c + "label = \"open\n", "machine:3: the value of 'label' has no closing quote"},
        {c + "label = \"\n", "machine:3: the value of 'label' has no closing quote"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        std::string error;
        EXPECT_FALSE(loadMachineText(k.text, scratch.path(), &error));
        EXPECT_EQ(0u, error.find(k.expected)) << error;
    }
    // The same references, when they are there, load.
    std::string error;
    // The counterpart of the failures above: the same image with partition 1, a properly quoted
    // label and a volume of 100 sectors from 63 loads. It shows that the rows fail for their
    // faults and not for the text around them.
    EXPECT_TRUE(loadMachineText(disk + "[drive D]\ndisk = 0\npartition = 1\n" + c + "label = \"quoted\"\n" +
                                    "[volume E]\ndisk = 0\nstart = 63\ncount = 100\n",
                                scratch.path(), &error))
        << error;
}

// .reg files: what a regedit file cannot hold is an error at its line.
TEST_F(MachineTest, RegistryTextsThatPointAtNothing) {
    // Builds little-endian UTF-16 by putting a zero byte after each character behind the FF FE
    // mark. This is right for ASCII alone.
    auto utf16 = [](const std::string& ascii) {
        std::string bytes = "\xFF\xFE";
        for (char ch : ascii) bytes += std::string(1, ch) + '\0';
        return bytes;
    };
    const std::string v5 = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n";
    // A byte needs both its digits in the "41,0" row. A value that ends in a continuation
    // backslash with nothing after it is reported at the line it begins on. In a version 5 file
    // hex(2) holds UTF-16 text, so its three bytes 41,00,42 are one and a half characters.
    struct Bad {
        std::string text;
        const char* expected;
    } bad[] = {
        {"REGEDIT4\n\"v\"=\"x\"\n[HKLM\\X]\n", "registry:2: a value before any key"},
        {"REGEDIT4\n[HKLM\\X]\n\"v\"=hex(2):41,0\n", "registry:3: bad hex byte list"},
        {"REGEDIT4\n[HKLM\\X]\n\"v\"=hex:01,02,\\\n", "registry:3: the value continues"},
        {utf16(v5 + "\"v\"=hex(2):41,00,42\r\n"), "registry:4: text of UTF-16 characters with an odd number"},
        {utf16(v5 + "\"v\"=\"x\"\r\n") + "\x41", "registry:4: UTF-16 file with an odd trailing byte"},
    };
    std::string error;
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        EXPECT_FALSE(loadRegistryText(b.text, &error));
        EXPECT_EQ(0u, error.find(b.expected)) << error;
    }
    // Values under a deleted key are still ignored, and REGEDIT4 text may have an odd length.
    EXPECT_TRUE(loadRegistryText("REGEDIT4\n[-HKLM\\X]\n\"v\"=\"x\"\n[HKLM\\Y]\n\"v\"=hex(2):41,42,43,00\n", &error))
        << error;
}

TEST_F(MachineTest, SystemPartitionIsTheVolumeOfTheWindowsDirectory) {
    // The file gives the value explicitly, with volume 7, a number neither drive has, so it is
    // plain which source an answer came from.
    scratch.write("s.reg", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Setup]\n"
                           "\"SystemPartition\"=\"\\\\Device\\\\HarddiskVolume7\"\n");
    // Volumes are numbered in drive order, so C: is HarddiskVolume1 and D: HarddiskVolume2, even
    // though both show the same host directory.
    std::string drives = "[drive C]\npath = " + scratch.path() + "\n[drive D]\npath = " + scratch.path() + "\n";
    // The drive letter of the Windows directory picks the volume: D:\WINNT gives volume 2. A value
    // from the registry file wins over the derived one, and there is none when the directory's
    // drive E: does not exist or when the machine is Windows 98.
    struct Case {
        std::string machine;
        const char* expected;  // null: no such value
    } cases[] = {
        {"[machine]\nwindows = XP\nwindows_directory = D:\\WINNT\n" + drives, "\\Device\\HarddiskVolume2"},
        {"[machine]\nwindows = 2000\n" + drives, "\\Device\\HarddiskVolume1"},
        {"[machine]\nwindows = XP\nregistry = s.reg\n" + drives, "\\Device\\HarddiskVolume7"},
        {"[machine]\nwindows = XP\nwindows_directory = E:\\WINDOWS\n" + drives, nullptr},
        {"[machine]\nwindows = 98\n" + drives, nullptr},
    };
    for (const auto& c : cases) {
        std::string error;
        ASSERT_TRUE(Varno::Emulation::loadMachineText(c.machine, scratch.path(), &error)) << error;
        HKEY key;
        char value[64] = {0};
        DWORD type = 0, size = sizeof value;
        LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Setup", 0, KEY_READ, &key);
        // `result` keeps the error of whichever call failed, so a missing key and a missing value
        // both count as "no such value".
        if (result == ERROR_SUCCESS) {
            result = RegQueryValueExA(key, "SystemPartition", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
            RegCloseKey(key);
        }
        if (c.expected) {
            EXPECT_EQ(ERROR_SUCCESS, result) << c.machine;
            EXPECT_STREQ(c.expected, value) << c.machine;
        } else {
            EXPECT_NE(ERROR_SUCCESS, result) << c.machine;
        }
    }
}

TEST_F(MachineTest, MachineFileDescribesThePc) {
    scratch.write("m.reg", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\n\"Name\"=\"Value\"\n");
    scratch.makeDirectory("c");
    // The paths `c` and `m.reg` are relative and are resolved from the scratch directory, where
    // pc.ini itself lies.
    scratch.write("pc.ini",
                  "; a Windows 98 PC\n[machine]\nwindows = 98\noem_code_page = 850\nregistry = m.reg\n"
                  "common_appdata = C:\\Data\nmodule = C:\\Tools\\host.exe\n[drive C]\npath = c\n"
                  "[environment]\nFOO = bar\n");
    std::string error;
    ASSERT_TRUE(Varno::Emulation::loadMachine(scratch.sub("pc.ini"), &error)) << error;
    OSVERSIONINFOA v;
    // The caller must fill in the size before the call; GetVersionExA uses it to tell which
    // structure it was given.
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_TRUE(GetVersionExA(&v));
    EXPECT_EQ(4u, v.dwMajorVersion);
    EXPECT_EQ(10u, v.dwMinorVersion);
    // On Windows 98 the upper word of the build number repeats the major and minor version, so the
    // lower word alone is the build.
    EXPECT_EQ(1998u, v.dwBuildNumber & 0xFFFF);
    EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_WIN32_WINDOWS), v.dwPlatformId);
    // The top bit of GetVersion is set on the 9x line and clear on NT.
    EXPECT_NE(0u, GetVersion() & 0x80000000u);
    EXPECT_EQ(850u, GetOEMCP());
    // Setting the OEM code page to 850 leaves the ANSI code page at 1252.
    EXPECT_EQ(1252u, GetACP());
    char buffer[MAX_PATH];
    EXPECT_EQ(std::strlen("C:\\Tools\\host.exe"), GetModuleFileNameA(nullptr, buffer, sizeof buffer));
    EXPECT_STREQ("C:\\Tools\\host.exe", buffer);
    // The variable was written as FOO: names match without regard to case, and the result counts 3
    // characters without the terminator.
    EXPECT_EQ(3u, GetEnvironmentVariableA("foo", buffer, sizeof buffer));
    EXPECT_STREQ("bar", buffer);
    // The machine file sets no PATH, and one in the host's environment must not show through.
    EXPECT_EQ(0u, GetEnvironmentVariableA("PATH", buffer, sizeof buffer));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND), GetLastError());
    HKEY key;
    // Key and value names are asked for in a different case than m.reg has them.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\TEST", 0, KEY_READ, &key));
    DWORD type = 0, size = sizeof buffer;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "name", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size));
    EXPECT_STREQ("Value", buffer);
    RegCloseKey(key);
    // SHFolder answers with the machine's folder.
    HMODULE shell = LoadLibraryA("shfolder");
    ASSERT_NE(nullptr, shell);
    typedef HRESULT (*GetFolder)(HWND, int, HANDLE, DWORD, LPSTR);
    // GetProcAddress returns a generic function pointer. It must be cast to the real signature
    // before the call, and nothing checks that the two agree.
    GetFolder get = reinterpret_cast<GetFolder>(reinterpret_cast<void (*)()>(GetProcAddress(shell, "SHGetFolderPathA")));
    ASSERT_NE(nullptr, get);
    // CSIDL_FLAG_CREATE makes the missing folder. C: is the host directory `c`, so C:\Data appears
    // there as c/Data.
    EXPECT_EQ(S_OK, get(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, buffer));
    EXPECT_STREQ("C:\\Data", buffer);
    EXPECT_TRUE(scratch.exists("c/Data"));
    EXPECT_TRUE(FreeLibrary(shell));
}

TEST_F(MachineTest, RegistryFilesOfBothFormats) {
    // Version 5 files are UTF-16 with a byte-order mark.
    std::string v5 =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brand\\Product]\r\n"
        "@=\"default\"\r\n"
        "\"TraceMode\"=dword:00000001\r\n"
        "\"Path\"=\"C:\\\\Program Files\\\\\u00e9t\u00e9 \\\"x\\\"\"\r\n"
        "\"Bin\"=hex:01,02,\\\r\n  03\r\n"
        "\"Expand\"=hex(2):25,00,54,00,00,00\r\n"
        "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
        "\"Gone\"=\"x\"\r\n"
        "\"Gone\"=-\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brand\\Old]\r\n"
        "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Brand\\Old]\r\n";
    // The text is UTF-8 up to here; it has to become UTF-16 before it is split into bytes, or the
    // accented letters would come out as two characters each.
    std::u16string wide = Varno::Emulation::utf8ToUtf16(v5);
    std::string bytes = "\xFF\xFE";
    // Low byte first, to agree with the FF FE mark in front.
    for (char16_t ch : wide) {
        bytes.push_back(static_cast<char>(ch & 0xFF));
        bytes.push_back(static_cast<char>(ch >> 8));
    }
    std::string error;
    ASSERT_TRUE(loadRegistryText(bytes, &error)) << error;
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brand\\Product", 0, KEY_READ, &key));
    BYTE data[64];
    DWORD type = 0, size = sizeof data;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "TraceMode", nullptr, &type, data, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(4u, size);
    // A dword is stored low byte first, so the 1 is in the first of the four bytes.
    EXPECT_EQ(1, data[0]);
    // `size` is both the room offered and the length returned. Each query leaves its own length in
    // it, so it is set again before the next; otherwise the 4 from TraceMode would be too little
    // for the path.
    size = sizeof data;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Path", nullptr, &type, data, &size));
    EXPECT_STREQ("C:\\Program Files\\\xE9t\xE9 \"x\"", reinterpret_cast<char*>(data));  // ANSI 1252
    size = sizeof data;
    // A null name asks for the key's default value, which the file writes as "@".
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, nullptr, nullptr, &type, data, &size));
    EXPECT_STREQ("default", reinterpret_cast<char*>(data));
    size = sizeof data;
    // The list goes on over a line ending in a backslash, and the bytes of both lines make one
    // value of 3.
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Bin", nullptr, &type, data, &size));
    EXPECT_EQ(3u, size);
    EXPECT_EQ(3, data[2]);
    size = sizeof data;
    // The six bytes are the UTF-16 characters "%", "T" and a terminator; the ANSI call turns them
    // into "%T". REG_EXPAND_SZ is returned unexpanded.
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Expand", nullptr, &type, data, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), type);
    EXPECT_STREQ("%T", reinterpret_cast<char*>(data));
    size = sizeof data;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "Multi", nullptr, &type, data, &size));
    // Ten bytes of UTF-16 are five characters: a, NUL, b, NUL, NUL. They are five bytes in ANSI,
    // and memcmp is used because a string compare would stop at the first NUL.
    EXPECT_EQ(5u, size);
    EXPECT_EQ(0, std::memcmp("a\0b\0\0", data, 5));
    // Too little room is an error that still reports the need: 24 characters and a terminator, so
    // 25.
    size = 2;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key, "Path", nullptr, &type, data, &size));
    EXPECT_EQ(std::strlen("C:\\Program Files\\\xE9t\xE9 \"x\"") + 1, size);
    // The file sets this value and then removes it with "=-", so lines take effect in order.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "Gone", nullptr, &type, data, &size));
    char name[32];
    DWORD nameSize = sizeof name;
    // Values are listed in the order of the file: the default value is index 0 and TraceMode index
    // 1.
    EXPECT_EQ(ERROR_SUCCESS, RegEnumValueA(key, 1, name, &nameSize, nullptr, &type, nullptr, nullptr));
    EXPECT_STREQ("TraceMode", name);
    RegCloseKey(key);
    HKEY brand;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brand", 0, KEY_READ, &brand));
    nameSize = sizeof name;
    // The file deletes Old after making it, so Product is the one subkey left and index 1 is
    // already past the end.
    EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyExA(brand, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ("Product", name);
    nameSize = sizeof name;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(brand, 1, name, &nameSize, nullptr, nullptr, nullptr, nullptr));
    // Opening for write is refused, so `key` receives nothing to close here.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyExA(brand, "Product", 0, KEY_WRITE, &key));
    RegCloseKey(brand);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brand\\Old", 0, KEY_READ, &key));

    // REGEDIT4 is 8-bit text in the ANSI code page.
    ASSERT_TRUE(loadRegistryText("REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"N\"=\"\xE9\"\n", &error)) << error;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "a", 0, KEY_READ, &key));
    size = sizeof data;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "N", nullptr, &type, data, &size));
    // The byte goes in and comes out unchanged, since file and ANSI call use the same code page.
    EXPECT_EQ(0xE9, data[0]);
    RegCloseKey(key);

    // Each text has its fault on the line the message names. The dword has nine digits, more than
    // 32 bits can hold; a value name without quotes is unexpected text.
    struct Bad {
        const char* text;
        const char* expected;
    } bad[] = {
        {"REGEDIT5\n", "registry:1: not a registry file"},
        {"REGEDIT4\n[HKEY_NOWHERE\\X]\n", "registry:2: unknown root key"},
        {"REGEDIT4\n[HKLM\\X]\n\"v\"=dword:123456789\n", "registry:3: dword: needs up to eight hex digits"},
        {"REGEDIT4\n[HKLM\\X]\n\"v\"=hex:1,zz\n", "registry:3: bad hex byte list"},
        {"REGEDIT4\n[HKLM\\X]\nv=1\n", "registry:3: unexpected text"},
        {"REGEDIT4\n[HKLM\\X\n", "registry:2: key line without ']'"},
        {"REGEDIT4\n[HKLM\\X]\n\"v\"=\"open\n", "registry:3: bad string value"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(loadRegistryText(b.text, &error)) << b.text;
        EXPECT_EQ(0u, error.find(b.expected)) << error;
    }
}

// The first part runs on the default machine, and the Windows 95 one is loaded near the end.
// Module handles are asked for again after that load instead of being reused.
TEST_F(MachineTest, ModulesAsOnARealPc) {
    EXPECT_NE(nullptr, GetModuleHandleA("KERNEL32.DLL"));
    EXPECT_NE(nullptr, GetModuleHandleA("ntdll"));
    EXPECT_EQ(nullptr, GetModuleHandleA("SHFolder.dll"));  // not loaded yet
    // These libraries must fail to load with ERROR_MOD_NOT_FOUND, as on a PC where they are not
    // installed.
    for (const char* absent : {"KSVRT32.DLL", "MACHCONF.DLL", "DBGHELP.DLL", "wnaspi32.dll", "Int86_32.dll"}) {
        EXPECT_EQ(nullptr, LoadLibraryA(absent)) << absent;
        EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
    }
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    EXPECT_NE(nullptr, GetProcAddress(kernel, "GlobalMemoryStatusEx"));
    EXPECT_NE(nullptr, GetProcAddress(kernel, "CancelIo"));
    // Entry point names are matched exactly, unlike module names, so the lower-case spelling is
    // not found.
    EXPECT_EQ(nullptr, GetProcAddress(kernel, "globalmemorystatusex"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    EXPECT_NE(nullptr, GetProcAddress(ntdll, "NtQuerySymbolicLinkObject"));
    EXPECT_NE(nullptr, GetProcAddress(ntdll, "NtFsControlFile"));
    EXPECT_EQ(nullptr, GetProcAddress(ntdll, "NtWriteFile"));
    char name[MAX_PATH];
    EXPECT_GT(GetModuleFileNameA(ntdll, name, sizeof name), 0u);
    EXPECT_STREQ("C:\\WINDOWS\\system32\\ntdll.dll", name);
    // A Windows 95 machine lacks the newer entry points, and 9x has none of ntdll's.
    loadMachineWithC("", "windows = 95\n");
    EXPECT_EQ(nullptr, GetProcAddress(GetModuleHandleA("kernel32"), "GlobalMemoryStatusEx"));
    EXPECT_EQ(nullptr, GetProcAddress(GetModuleHandleA("kernel32"), "CancelIo"));
    EXPECT_EQ(nullptr, GetProcAddress(GetModuleHandleA("ntdll"), "NtClose"));
}

// Finds an ntdll entry point on the machine loaded now and gives it the type F. A missing one
// comes back as null, so callers test the pointer before they call it, and F must match the
// function's real signature.
template <class F>
F entry(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name)));
}

TEST_F(MachineTest, NtNamespaceFollowsTheDriveMap) {
    // C: comes from the helper and D: is added here as the second drive, which makes it
    // HarddiskVolume2.
    loadMachineWithC("[drive D]\npath = " + scratch.path() + "\n");
    auto init = entry<void (*)(PUNICODE_STRING, const WCHAR*)>("RtlInitUnicodeString");
    auto openLink = entry<NTSTATUS (*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES)>("NtOpenSymbolicLinkObject");
    auto queryLink = entry<NTSTATUS (*)(HANDLE, PUNICODE_STRING, PULONG)>("NtQuerySymbolicLinkObject");
    auto queryObject = entry<NTSTATUS (*)(HANDLE, ULONG, PVOID, ULONG, PULONG)>("NtQueryObject");
    auto close = entry<NTSTATUS (*)(HANDLE)>("NtClose");
    auto openDirectory = entry<NTSTATUS (*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES)>("NtOpenDirectoryObject");
    auto queryDirectory =
        entry<NTSTATUS (*)(HANDLE, PVOID, ULONG, BOOLEAN, BOOLEAN, PULONG, PULONG)>("NtQueryDirectoryObject");
    // Stops the test before any call through a null pointer.
    ASSERT_TRUE(init && openLink && queryLink && queryObject && close && openDirectory && queryDirectory);

    // `s` refers to the characters of `name` and holds no copy, which is fine because `name` lives
    // until openLink returns. OBJ_CASE_INSENSITIVE lets "d:" find D:.
    auto open = [&](const WString& name, HANDLE* handle) {
        UNICODE_STRING s;
        init(&s, name.c_str());
        OBJECT_ATTRIBUTES a = {sizeof a, nullptr, &s, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
        return openLink(handle, SYMBOLIC_LINK_QUERY, &a);
    };
    HANDLE link = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, open(VARNO_W("\\GLOBAL??\\d:"), &link));
    WCHAR target[64];
    // Lengths in a UNICODE_STRING count bytes: the current length is 0 and the room is the whole
    // array. This is why later lines divide Length by 2 to get characters.
    UNICODE_STRING t = {0, sizeof target, target};
    ULONG length = 0;
    ASSERT_EQ(STATUS_SUCCESS, queryLink(link, &t, &length));
    EXPECT_EQ(WString(VARNO_W("\\Device\\HarddiskVolume2")), WString(t.Buffer, t.Length / 2));
    BYTE info[608];
    ASSERT_EQ(STATUS_SUCCESS, queryObject(link, ObjectTypeInformation, info, sizeof info, &length));
    // The reply begins with the type's name as a UNICODE_STRING, so the start of the buffer is
    // read as one.
    const UNICODE_STRING* type = reinterpret_cast<const UNICODE_STRING*>(info);
    EXPECT_EQ(WString(VARNO_W("SymbolicLink")), WString(type->Buffer, type->Length / 2));
    EXPECT_EQ(STATUS_SUCCESS, close(link));
    // No drive Q: is on this machine, so the name is not found.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, open(VARNO_W("\\??\\Q:"), &link));
    EXPECT_NE(STATUS_SUCCESS, open(VARNO_W("\\Device\\HarddiskVolume1"), &link));  // not a link
    // Links on the way are followed: \DosDevices is \??.
    ASSERT_EQ(STATUS_SUCCESS, open(VARNO_W("\\DosDevices\\C:"), &link));
    close(link);

    UNICODE_STRING s;
    // Kept in a variable of its own because `s` goes on pointing at its characters until the
    // directory is opened.
    WString dirName = VARNO_W("\\??");
    init(&s, dirName.c_str());
    OBJECT_ATTRIBUTES a = {sizeof a, nullptr, &s, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
    HANDLE directory = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, openDirectory(&directory, DIRECTORY_QUERY, &a));
    BYTE buffer[1024];
    ULONG context = 0;
    std::vector<WString> names;
    // Asks for one entry per call. The restart argument is true while no name has been stored, so
    // just the first call starts from the beginning and the rest go on from `context`. Any status
    // other than success ends the loop.
    while (queryDirectory(directory, buffer, sizeof buffer, TRUE, names.empty(), &context, &length) == STATUS_SUCCESS) {
        const UNICODE_STRING* entryName = reinterpret_cast<const UNICODE_STRING*>(buffer);
        // The name is copied out, as the next call writes over `buffer`.
        names.push_back(WString(entryName->Buffer, entryName->Length / 2));
    }
    EXPECT_EQ((std::vector<WString>{VARNO_W("C:"), VARNO_W("D:")}), names);
    close(directory);

    auto guidText = entry<NTSTATUS (*)(const GUID&, PUNICODE_STRING)>("RtlStringFromGUID");
    // The first three fields print as numbers and the last eight bytes one by one, with a dash
    // after the second: 0102-030405060708.
    GUID g = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    UNICODE_STRING text;
    ASSERT_EQ(STATUS_SUCCESS, guidText(g, &text));
    EXPECT_EQ(WString(VARNO_W("{12345678-9ABC-DEF0-0102-030405060708}")), WString(text.Buffer, text.Length / 2));
    // RtlStringFromGUID allocated the text, so it is given back with the matching ntdll call.
    entry<void (*)(PUNICODE_STRING)>("RtlFreeUnicodeString")(&text);
}

TEST_F(MachineTest, MessageTexts) {
    char text[256];
    // System messages end in "\r\n", which the expected text includes.
    ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2,
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text, nullptr),
              0u);
    EXPECT_STREQ("The system cannot find the file specified.\r\n", text);
    EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345, 0, text, sizeof text, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND), GetLastError());
    // Five characters cannot hold the message, so the call returns 0 and gives no shortened text.
    EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, text, 5, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    // An NTSTATUS code is looked up in the message table of ntdll instead of the system's.
    // FORMAT_MESSAGE_IGNORE_INSERTS leaves the "%hs" in the text as it is; no arguments are passed
    // that could fill it.
    ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, GetModuleHandleA("NTDLL.DLL"),
                             0xC0000135u, 0, text, sizeof text, nullptr),
              0u);
    EXPECT_NE(nullptr, std::strstr(text, "%hs was not found"));
    // With FORMAT_MESSAGE_ARGUMENT_ARRAY the inserts come from this array, one pointer-sized
    // element each: %1 is taken as a string, %2!d! as a number, and %n becomes "\r\n".
    DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>("disk"), 7};
    ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, "%1 has %2!d! parts%n", 0, 0,
                             text, sizeof text, arguments),
              0u);
    EXPECT_STREQ("disk has 7 parts\r\n", text);
    LPSTR allocated = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the text argument is really the address of a pointer,
    // hence the cast. The call stores a new buffer there, which the caller must release with
    // LocalFree.
    ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 5, 0,
                             reinterpret_cast<LPSTR>(&allocated), 0, nullptr),
              0u);
    EXPECT_STREQ("Access is denied.\r\n", allocated);
    LocalFree(allocated);
}

}  // namespace

namespace {

// The machine is chosen at first use, so this runs in a fresh process.
TEST(MachineStartTest, ABrokenMachineFileLeavesAnEmptyPc) {
    // The "threadsafe" style starts the test program anew for the child instead of just forking,
    // so the child has not chosen a machine yet even if earlier tests have.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchDirectory dir;
    dir.write("bad.ini", "[machine]\nwindows = XP\n\nfloppy = yes\n");
    // Set before the child first touches the emulation, since that is when the variable is read.
    setenv("VARNO_MACHINE", dir.sub("bad.ini").c_str(), 1);
    EXPECT_EXIT(
        {
            const std::string& error = Varno::Emulation::machineError();
            bool named = error.find("bad.ini:4: unknown key 'floppy'") != std::string::npos;
            bool empty = GetLogicalDrives() == 0 &&
                         CreateFileA("/tmp/x", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr) == INVALID_HANDLE_VALUE;
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(named && empty ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "bad.ini:4");
    // The variable belongs to the whole test process and would reach whatever child is started
    // later.
    unsetenv("VARNO_MACHINE");
}

}  // namespace

TEST_F(MachineTest, WithoutAFilesystemDriverAPartitionDriveIsNotReady) {
    // The emulation's own tests link no filesystem driver: the files of drive D: cannot be
    // reached, but its volume device can.
    std::string image(64 << 10, '\0');
    // These two bytes end the first sector and mark it as holding a partition table.
    image[510] = '\x55';
    image[511] = '\xAA';
    image[446 + 4] = 0x06;                    // type
    // Sector 16 plus 64 sectors ends at 80, well inside the 128 sectors of the 64 KiB image.
    image[446 + 8] = 16;                      // first sector
    image[446 + 12] = 64;                     // sectors
    scratch.write("d.img", image);
    loadMachineWithC("[disk 0]\nimage = d.img\n[drive D]\ndisk = 0\npartition = 1\n", "windows = XP\n");
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("D:\\A.TXT"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), GetLastError());
    // Creating a file fails with the same error as looking one up, so nothing is written into the
    // partition.
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA("D:\\A.TXT", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), GetLastError());
    EXPECT_FALSE(GetVolumeInformationA("D:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), GetLastError());
    // Opening the volume needs just the partition's place on the disk and no knowledge of the
    // files on it.
    HANDLE volume = CreateFileA("\\\\.\\D:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, volume);
    uint8_t extents[32];
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(volume, 0x00560000, nullptr, 0, extents, sizeof extents, &returned, nullptr));
    uint64_t offset = 0, length = 0;
    // The reply gives the volume's byte offset on the disk at 16 and its length at 24. They are
    // copied out because a byte array need not be aligned for 64-bit reads.
    std::memcpy(&offset, extents + 16, 8);
    std::memcpy(&length, extents + 24, 8);
    // In bytes: 16 sectors are 8,192 and 64 sectors are 32,768, the same figures as in the
    // partition entry above.
    EXPECT_EQ(16u * 512, offset);
    EXPECT_EQ(64u * 512, length);
    CloseHandle(volume);
    // The entry the drive names must be there when the machine is loaded.
    std::string error;
    EXPECT_FALSE(Varno::Emulation::loadMachineText("[disk 0]\nimage = d.img\n[drive D]\ndisk = 0\npartition = 2\n",
                                                   scratch.path(), &error));
    EXPECT_EQ(0u, error.find("machine:5: drive D: disk 0 has no partition 2")) << error;
}
