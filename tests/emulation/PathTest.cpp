// Path mapping onto the host, escape attempts, directory searches and 8.3 aliases.
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "EmulationTestSupport.h"

using namespace EmulationTest;

namespace {

// Adds nothing to the shared base and only gives these tests a suite of their own.
class PathTest : public EmulationTestBase {};

// Returns the normalised path, or the error as text, so that a failing case shows its reason in
// the comparison. The result must fit into MAX_PATH, since the returned number is taken as the
// length of the text in the buffer.
std::string fullPath(const char* name) {
    char buffer[MAX_PATH];
    DWORD n = GetFullPathNameA(name, sizeof buffer, buffer, nullptr);
    return n ? std::string(buffer, n) : "error " + std::to_string(GetLastError());
}

TEST_F(PathTest, FullPathsAreNormalised) {
    // C and D may share one host directory, because only the text of the paths is compared here.
    // The current directory lies on C, which is why D:rel starts at the root of D while C:rel
    // starts in C:\Work\Sub.
    loadMachineWithC("[drive D]\npath = " + scratch.path() + "\n", "current_directory = C:\\Work\\Sub\n");
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a.txt", "C:\\Work\\Sub\\a.txt"},
        {"..\\a.txt", "C:\\Work\\a.txt"},
        {"..\\..\\..\\..\\a.txt", "C:\\a.txt"},
        {"\\x\\.\\y/z", "C:\\x\\y\\z"},
        {"c:/x//y\\", "C:\\x\\y\\"},
        {"C:rel", "C:\\Work\\Sub\\rel"},
        {"D:rel", "D:\\rel"},
        {"C:\\name.  ", "C:\\name"},
        {"\\\\server\\share\\dir\\..\\file.txt", "\\\\server\\share\\file.txt"},
        {"\\\\?\\C:\\kept\\..\\as is", "\\\\?\\C:\\kept\\..\\as is"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, fullPath(c.in)) << c.in;
    // Eight bytes are too few for the 17 characters of the path, so the call returns the size it
    // needs, 18 with the terminator, instead of the length.
    char buffer[8];
    LPSTR filePart = nullptr;
    EXPECT_EQ(std::strlen("C:\\Work\\Sub\\a.txt") + 1, GetFullPathNameA("a.txt", sizeof buffer, buffer, &filePart));
    char big[MAX_PATH];
    GetFullPathNameA("a.txt", sizeof big, big, &filePart);
    // The pointer leads into the caller's own buffer, to the part after the last backslash.
    EXPECT_STREQ("a.txt", filePart);
}

// Loads no machine, so the emulation runs on its default set-up, where the whole host tree is
// drive Z.
TEST_F(PathTest, DefaultHostTakesPosixPathsAsTheyAre) {
    scratch.write("Hello.TXT", "hi");
    std::string posix = scratch.sub("hello.txt");  // case differs from the host entry
    HANDLE h = CreateFileA(posix.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // One byte more than the file and the request need, so the text stays terminated.
    char data[4] = {0};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, data, 3, &n, nullptr));
    EXPECT_STREQ("hi", data);
    CloseHandle(h);
    // The host path begins with a slash, so putting Z: before it already makes a full path.
    std::string zPath = "Z:" + scratch.path() + "/HELLO.txt";
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(zPath.c_str()));
    // Bit 0 stands for A, so Z is bit 25. Comparing the whole mask shows that no other drive
    // exists.
    EXPECT_EQ(static_cast<DWORD>(1u << ('Z' - 'A')), GetLogicalDrives());
    char cwd[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryA(sizeof cwd, cwd), 0u);
    // The current directory of the host process is told as a path on Z too.
    EXPECT_EQ('Z', cwd[0]);
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    // Callers append a file name directly, so the path has to end in a backslash.
    EXPECT_EQ('\\', temp[std::strlen(temp) - 1]);
}

TEST_F(PathTest, NothingLeadsOutOfADrive) {
    ScratchDirectory outside;
    outside.write("secret.txt", "no");
    scratch.makeDirectory("inner");
    loadMachineWithC();
    // Put there on the host side: a link in the root of C that leads to a directory outside it.
    ASSERT_EQ(0, symlink(outside.path().c_str(), scratch.sub("link").c_str()));
    // The leading slash is cut off so that the host path can follow the steps up. Were they to
    // climb out of the drive, this would name the real file. Stopped at the root, it names
    // something below scratch that does not exist.
    std::string up = "C:\\..\\..\\..\\" + outside.path().substr(1) + "\\secret.txt";
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(up.c_str()));
    // One step up returns from inner to the root and the second has nowhere to go, so the file is
    // created in scratch itself.
    HANDLE h = CreateFileA("C:\\inner\\..\\..\\x.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
    EXPECT_TRUE(scratch.exists("x.txt"));  // ".." stopped at the root of C:
    // The link exists, but its target lies outside the directory of the drive. This is answered as
    // denied, not as missing.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("C:\\link\\secret.txt"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    struct Case {
        const char* name;
        DWORD error;
    } refused[] = {
        {"\\\\server\\share\\file", ERROR_BAD_NETPATH},
        {"\\\\?\\UNC\\server\\share\\file", ERROR_BAD_NETPATH},
        {"Q:\\file", ERROR_PATH_NOT_FOUND},
        {"C:\\a<b", ERROR_INVALID_NAME},
        {"C:\\a*", ERROR_INVALID_NAME},
        {"C:\\nodir\\file", ERROR_PATH_NOT_FOUND},
        {"\\\\.\\PhysicalDrive0", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\VWIN32", ERROR_FILE_NOT_FOUND},
        {"", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA(c.name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) << c.name;
        EXPECT_EQ(c.error, GetLastError()) << c.name;
    }
    // 303 characters, well over MAX_PATH, which is 260 with the terminator.
    std::string longName = "C:\\" + std::string(300, 'a');
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(longName.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), GetLastError());
    // Lengths count UTF-16 units, not bytes: two-byte characters near both limits.
    struct {
        std::u16string name;
        DWORD error;
    } lengths[] = {
        {u"C:\\" + std::u16string(250, u'\u00E9'), ERROR_FILE_NOT_FOUND},
        {u"C:\\" + std::u16string(257, u'\u00E9'), ERROR_FILENAME_EXCED_RANGE},
        {u"\\\\?\\C:\\" + std::u16string(255, u'\u00E9'), ERROR_FILE_NOT_FOUND},
        {u"\\\\?\\C:\\" + std::u16string(256, u'\u00E9'), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto& c : lengths) {
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(c.name.c_str())) << c.name.size();
        EXPECT_EQ(c.error, GetLastError()) << c.name.size();
    }
}

// Names are found without regard to case in large directories too, and changes made on the
// host behind the emulation's back (rename, delete, a directory put in another's place) are
// seen by the next lookup.
TEST_F(PathTest, CaseInsensitiveLookupsFollowHostChanges) {
    scratch.makeDirectory("big");
    // Numbered 0 to 299, so FILE300 below is the first name that must not be found.
    for (int i = 0; i < 300; ++i) scratch.write("big/File" + std::to_string(i) + ".txt", "x");
    loadMachineWithC();
    // Asks for attributes only, so it tells that a name leads somewhere but not to which file.
    auto found = [](const std::string& name) { return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES; };
    // Returns the content, which tells an old file from a new one of the same name. On failure it
    // leaves the last error as CreateFileA set it, for the caller to check.
    auto opened = [](const std::string& name) {
        char buffer[16] = {0};
        HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::string("missing");
        DWORD n = 0;
        ReadFile(h, buffer, sizeof buffer - 1, &n, nullptr);
        CloseHandle(h);
        return std::string(buffer, n);
    };
    // Every name, so that the lookups are past the first few, which ask the filesystem
    // directly, and the rest of the test runs on the listings.
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(found("C:\\BIG\\FILE" + std::to_string(i) + ".TXT")) << i;
    EXPECT_FALSE(found("C:\\BIG\\FILE300.TXT"));
    // Made through the emulation, then on the host.
    HANDLE h = CreateFileA("C:\\big\\Made.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
    // A listing taken before the file was created must not hide it.
    EXPECT_TRUE(found("C:\\BIG\\MADE.TXT"));
    scratch.write("big/Later.txt", "later");
    EXPECT_EQ("later", opened("C:\\big\\LATER.TXT"));
    // Both sides of the rename are checked: the old name has to go, and the new one has to lead to
    // the same content.
    ASSERT_EQ(0, rename(scratch.sub("big/Later.txt").c_str(), scratch.sub("big/Renamed.txt").c_str()));
    EXPECT_FALSE(found("C:\\big\\LATER.TXT"));
    EXPECT_EQ("later", opened("C:\\big\\RENAMED.TXT"));
    ASSERT_EQ(0, unlink(scratch.sub("big/File7.txt").c_str()));
    EXPECT_FALSE(found("C:\\BIG\\FILE7.TXT"));
    // A new file beside an existing one of another case is not created twice.
    h = CreateFileA("C:\\big\\FILE8.TXT", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
    // Asked for on the host, where names that differ in case are different files, so a second one
    // would show up here.
    EXPECT_TRUE(scratch.exists("big/File8.txt"));
    EXPECT_FALSE(scratch.exists("big/FILE8.TXT"));
    // The directory itself replaced: the lookup reads the new one.
    ASSERT_EQ(0, rename(scratch.sub("big").c_str(), scratch.sub("old").c_str()));
    scratch.makeDirectory("big");
    // The new directory holds this file alone. Finding FILE9 in it could only come from the
    // listing of the old one.
    scratch.write("big/Other.txt", "other");
    EXPECT_FALSE(found("C:\\BIG\\FILE9.TXT"));
    EXPECT_EQ("other", opened("C:\\BIG\\OTHER.TXT"));
    // The old directory is still complete and is reached under its new name.
    EXPECT_EQ("x", opened("C:\\OLD\\FILE9.TXT"));
    // Reached through its parent moved away: the old path no longer leads to it.
    scratch.makeDirectory("top");
    scratch.makeDirectory("top/Inner");
    scratch.write("top/Inner/Deep.txt", "deep");
    EXPECT_EQ("deep", opened("C:\\TOP\\INNER\\DEEP.TXT"));
    // Only the entry in the root changes. Inner and its file stay as they were, so looking at
    // Inner alone would not show that the path to it is gone.
    ASSERT_EQ(0, rename(scratch.sub("top").c_str(), scratch.sub("moved").c_str()));
    EXPECT_FALSE(found("C:\\TOP\\INNER\\DEEP.TXT"));
    EXPECT_EQ("deep", opened("C:\\MOVED\\INNER\\DEEP.TXT"));
    // Another tree moved into its place, with the same directory names and other content.
    scratch.makeDirectory("next");
    scratch.makeDirectory("next/Inner");
    scratch.write("next/Inner/Deep.txt", "new");
    scratch.write("next/Inner/Only.txt", "only");
    // Walks the old tree once more right before the swap, so the lookups have just used an Inner
    // with the same name and the same file in it.
    EXPECT_EQ("deep", opened("C:\\moved\\Inner\\Deep.txt"));
    ASSERT_EQ(0, rename(scratch.sub("next").c_str(), scratch.sub("top").c_str()));
    EXPECT_EQ("new", opened("C:\\top\\Inner\\Deep.txt"));
    // No other tree has this name, so the answer must come from the listing of the new Inner.
    EXPECT_EQ("only", opened("C:\\TOP\\INNER\\ONLY.TXT"));
    // A directory replaced by a file of its name.
    ASSERT_EQ(0, system(("rm -rf '" + scratch.sub("moved") + "'").c_str()));
    scratch.write("moved", "file");
    // The path now runs through a file, so it is the path that is not found, not the file.
    EXPECT_EQ("missing", opened("C:\\moved\\Inner\\Deep.txt"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
    EXPECT_EQ("file", opened("C:\\MOVED"));
}

// Files of one directory looked up one after another, as a copy does, spelled exactly as the
// host has them: every change on the way to that directory is seen by the next lookup.
TEST_F(PathTest, LookupsInOneDirectoryFollowChangesOnTheWayToIt) {
    // Makes each directory before the one inside it. The content marks which tree a later read has
    // reached.
    auto tree = [&](const std::string& top, const std::string& content) {
        scratch.makeDirectory(top);
        scratch.makeDirectory(top + "/Mid");
        scratch.makeDirectory(top + "/Mid/Low");
        scratch.write(top + "/Mid/Low/a.txt", content);
        scratch.write(top + "/Mid/Low/b.txt", content);
    };
    // Gives either the content or the error as one string, so a step can expect both kinds of
    // result in the same field. The error is read at once, before another call can replace it.
    auto read = [](const char* name) {
        char buffer[16] = {0};
        HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return "error " + std::to_string(GetLastError());
        DWORD n = 0;
        ReadFile(h, buffer, sizeof buffer - 1, &n, nullptr);
        CloseHandle(h);
        return std::string(buffer, n);
    };
    tree("top", "one");
    loadMachineWithC();
    const std::string file = "C:\\top\\Mid\\Low\\a.txt";
    // Past the first few lookups, which ask the filesystem directly, so that the rest runs on
    // the listings.
    for (int i = 0; i < 20; ++i) EXPECT_EQ("one", read("C:\\top\\Mid\\Low\\b.txt"));
    EXPECT_EQ("one", read(file.c_str()));
    // The steps build on one another: each changes the tree the one before it has left. They
    // cannot be reordered, or run alone.
    struct Step {
        const char* what;
        std::function<void()> change;
        std::string expected;
    } steps[] = {
        {"the top directory replaced",
         [&] {
             // Renamed rather than deleted, so the old tree still exists with its old content and
             // a lookup that clings to it would read "one".
             ASSERT_EQ(0, rename(scratch.sub("top").c_str(), scratch.sub("gone1").c_str()));
             tree("top", "two");
         },
         "two"},
        {"a middle directory replaced",
         [&] {
             // The top directory remains the same one, so a check of the first level alone would
             // miss this change.
             ASSERT_EQ(0, rename(scratch.sub("top/Mid").c_str(), scratch.sub("gone2").c_str()));
             scratch.makeDirectory("top/Mid");
             scratch.makeDirectory("top/Mid/Low");
             scratch.write("top/Mid/Low/a.txt", "three");
         },
         "three"},
        {"the last directory replaced by a file",
         [&] {
             // Every directory above stays in place. The name Low still exists, but a file cannot
             // have a.txt below it.
             ASSERT_EQ(0, rename(scratch.sub("top/Mid/Low").c_str(), scratch.sub("gone3").c_str()));
             scratch.write("top/Mid/Low", "file");
         },
         "error " + std::to_string(ERROR_PATH_NOT_FOUND)},
        {"a directory put back, in another case",
         [&] {
             // The file must go first to leave only one entry of that name in any case. The path
             // asked for is still spelled Low\a.txt, so it no longer matches the host exactly and
             // has to be found without regard to case.
             ASSERT_EQ(0, unlink(scratch.sub("top/Mid/Low").c_str()));
             scratch.makeDirectory("top/Mid/LOW");
             scratch.write("top/Mid/LOW/A.TXT", "four");
         },
         "four"},
        {"the whole path removed",
         [&] { ASSERT_EQ(0, system(("rm -rf '" + scratch.sub("top") + "'").c_str())); },
         "error " + std::to_string(ERROR_PATH_NOT_FOUND)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Read twice on purpose: the first lookup has to notice the change, and the second may use
        // what the first has learned and must agree with it.
        EXPECT_EQ(step.expected, read(file.c_str()));
        EXPECT_EQ(step.expected, read(file.c_str()));
    }
}

TEST_F(PathTest, VWin32OpensOnlyOnWindows9x) {
    // The second argument sets the Windows version. Without it the same name is refused in
    // NothingLeadsOutOfADrive.
    loadMachineWithC("", "windows = 98\n");
    // Zero is not a valid creation disposition for a file, yet the device opens with it and with
    // no access rights asked for.
    HANDLE h = CreateFileA("\\\\.\\VWIN32", 0, 0, nullptr, 0, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    BYTE block[28] = {0};
    DWORD returned = 0;
    // An open device does not mean that each request is served: this code is answered as an
    // invalid function. The block is both input and output.
    EXPECT_FALSE(DeviceIoControl(h, 1, block, sizeof block, block, sizeof block, &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError());
    CloseHandle(h);
}

// Collects the names in the order the search gives them, and the aliases, if wanted, at the same
// positions. An empty result also stands for a search that could not start, so tests that care
// about the error call FindFirstFileA themselves.
std::vector<std::string> findAll(const std::string& pattern, std::vector<std::string>* aliases = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(data.cFileName);
        // Empty for a name that needs no alias, but added all the same to keep both lists in step.
        if (aliases) aliases->push_back(data.cAlternateFileName);
    } while (FindNextFileA(h, &data));
    // Proves that the loop stopped at the end of the listing and not on another error. It has to
    // be asked before FindClose, which may change the value.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
    FindClose(h);
    return names;
}

TEST_F(PathTest, WildcardsFollowTheDosRules) {
    for (const char* name : {"README", "a.txt", "ab.txt", "abc.TXT", "b.doc", "archive.tar.gz", "x"})
        scratch.write(std::string("d/") + name, "");
    scratch.makeDirectory("d");
    for (const char* name : {"README", "a.txt", "ab.txt", "abc.TXT", "b.doc", "archive.tar.gz", "x"})
        scratch.write(std::string("d/") + name, "");
    loadMachineWithC();
    typedef std::vector<std::string> Names;
    struct Case {
        const char* pattern;
        Names names;
    } cases[] = {
        {"*.*", {".", "..", "a.txt", "ab.txt", "abc.TXT", "archive.tar.gz", "b.doc", "README", "x"}},
        {"*", {".", "..", "a.txt", "ab.txt", "abc.TXT", "archive.tar.gz", "b.doc", "README", "x"}},
        {"*.txt", {"a.txt", "ab.txt", "abc.TXT"}},
        {"?.txt", {"a.txt"}},
        {"??.txt", {"a.txt", "ab.txt"}},
        {"*.", {".", "..", "README", "x"}},
        {"a*", {"a.txt", "ab.txt", "abc.TXT", "archive.tar.gz"}},
        {"*.gz", {"archive.tar.gz"}},
        {"x?", {"x"}},
        {"readme", {"README"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.names, findAll("C:\\d\\" + std::string(c.pattern))) << c.pattern;
    EXPECT_TRUE(findAll("C:\\*.*").size() > 0);
    WIN32_FIND_DATAA data;
    // The directory exists but nothing in it fits, which is a file not found. In a missing
    // directory, as below, it is the path.
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA("C:\\d\\*.none", &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA("C:\\nodir\\*", &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
    // A trailing backslash leaves no name to search for. It does not mean everything in the
    // directory.
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA("C:\\d\\", &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    HANDLE h = FindFirstFileA("C:\\d\\*", &data);
    EXPECT_FALSE(CloseHandle(h));  // search handles belong to FindClose
    EXPECT_TRUE(FindClose(h));
}

// A search and a lookup by name tell the same of every kind of entry: a link is a reparse
// point with what it points at, a dangling one a normal file; a read-only file stays so.
TEST_F(PathTest, SearchesAndLookupsSeeLinksAndReadOnlyFiles) {
    scratch.makeDirectory("k");
    scratch.makeDirectory("k/dir");
    scratch.write("k/file.txt", "12345");
    scratch.write("k/locked.txt", "1");
    // Removes write permission on the host, which is where the read-only attribute comes from. It
    // is given back at the end of the test.
    ASSERT_EQ(0, chmod(scratch.sub("k/locked.txt").c_str(), 0444));
    ASSERT_EQ(0, symlink("file.txt", scratch.sub("k/tofile").c_str()));
    // The targets are relative and so are resolved inside k, wherever scratch lies.
    ASSERT_EQ(0, symlink("dir", scratch.sub("k/todir").c_str()));
    ASSERT_EQ(0, symlink("nowhere", scratch.sub("k/dangling").c_str()));
    loadMachineWithC();
    const DWORD link = FILE_ATTRIBUTE_REPARSE_POINT;
    // The two attribute fields differ for the dangling link only: a listing can show the entry,
    // but a lookup follows it and fails. The size is that of the target, 5 for tofile, but a
    // dangling link has none, so its own length is told, the 7 characters of "nowhere".
    struct Case {
        const char* name;
        DWORD searched;  // in a listing of the directory
        DWORD looked;    // GetFileAttributes, or INVALID_FILE_ATTRIBUTES
        DWORD size;
    } cases[] = {
        {"dir", FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY, 0},
        {"file.txt", FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE, 5},
        {"locked.txt", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY,
         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, 1},
        {"tofile", FILE_ATTRIBUTE_ARCHIVE | link, FILE_ATTRIBUTE_ARCHIVE | link, 5},
        {"todir", FILE_ATTRIBUTE_DIRECTORY | link, FILE_ATTRIBUTE_DIRECTORY | link, 0},
        {"dangling", FILE_ATTRIBUTE_NORMAL, INVALID_FILE_ATTRIBUTES, 7},
    };
    // Kept by name, because the order of the listing is not the subject here.
    std::map<std::string, WIN32_FIND_DATAA> listed;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA("C:\\K\\*", &data);
    ASSERT_NE(INVALID_HANDLE_VALUE, find);
    do listed[data.cFileName] = data;
    while (FindNextFileA(find, &data));
    FindClose(find);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come first, since listed[c.name] would add an empty record for a missing name and
        // blur the cause.
        ASSERT_EQ(1u, listed.count(c.name));
        EXPECT_EQ(c.searched, listed[c.name].dwFileAttributes);
        EXPECT_EQ(c.size, listed[c.name].nFileSizeLow);
        EXPECT_EQ(c.looked, GetFileAttributesA(("C:\\k\\" + std::string(c.name)).c_str()));
        // A search for one exact name takes no wildcard but must report the same attributes as the
        // full listing.
        HANDLE h = FindFirstFileA(("C:\\K\\" + std::string(c.name)).c_str(), &data);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        EXPECT_EQ(c.searched, data.dwFileAttributes);
        FindClose(h);
    }
    // Read-only, known from the lookup alone: no handle for writing, one for reading.
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileA("C:\\K\\LOCKED.TXT", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    HANDLE h = CreateFileA("C:\\K\\LOCKED.TXT", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // A short read is the end; the next one says so.
    char buffer[64];
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(1u, n);
    // On a handle without overlapped transfers the end of the file is a success with no bytes,
    // whereas an overlapped read past the end fails with ERROR_HANDLE_EOF.
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(0u, n);
    CloseHandle(h);
    chmod(scratch.sub("k/locked.txt").c_str(), 0644);
}

TEST_F(PathTest, ShortNamesAreDeterministicPerDirectory) {
    scratch.makeDirectory("Program Files");
    scratch.makeDirectory("Program Files/Long Name Directory");
    for (const char* name : {"Program Files/a long name.text", "Program Files/a long name.txt",
                             "Program Files/ALONGN~1.TXT", "Program Files/short.txt", "Program Files/.hidden",
                             "Program Files/x+y.c"})
        scratch.write(name, "");
    loadMachineWithC();
    std::vector<std::string> aliases;
    std::vector<std::string> names = findAll("C:\\Program Files\\*", &aliases);
    // Pairs each name with its alias, which relies on findAll filling both lists in step.
    std::map<std::string, std::string> byName;
    for (size_t i = 0; i < names.size(); ++i) byName[names[i]] = aliases[i];
    EXPECT_EQ("", byName["short.txt"]);
    EXPECT_EQ("", byName["ALONGN~1.TXT"]);  // already a valid 8.3 name
    // Only a whole alias can collide: ~1 is free with another extension.
    EXPECT_EQ("ALONGN~1.TEX", byName["a long name.text"]);
    // Without its spaces and in capitals the name begins with ALONGN, the six characters kept
    // before the number. A real file already holds ALONGN~1.TXT, so this one gets ~2. The .text
    // file above has its extension cut to TEX and meets no such rival.
    EXPECT_EQ("ALONGN~2.TXT", byName["a long name.txt"]);
    // The leading dot is dropped and starts no extension. A number is added although HIDDEN alone
    // would be short enough.
    EXPECT_EQ("HIDDEN~1", byName[".hidden"]);
    // A plus sign is not allowed in an 8.3 name, so it becomes an underscore, and the altered name
    // gets a number.
    EXPECT_EQ("X_Y~1.C", byName["x+y.c"]);
    EXPECT_EQ("LONGNA~1", byName["Long Name Directory"]);
    char shortPath[MAX_PATH];
    // Each part is found without regard to case and replaced by its own alias, and the drive
    // letter is raised.
    ASSERT_GT(GetShortPathNameA("c:\\program files\\a long name.txt", shortPath, sizeof shortPath), 0u);
    EXPECT_STREQ("C:\\PROGRA~1\\ALONGN~2.TXT", shortPath);
    EXPECT_EQ(names, findAll("C:\\PROGRA~1\\*"));  // aliases name the entries too
    // The file has to exist, as an alias depends on the entries of its directory.
    EXPECT_EQ(0u, GetShortPathNameA("C:\\Program Files\\missing", shortPath, sizeof shortPath));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    char tiny[4];
    // Four bytes cannot hold the 11 characters, so the needed size of 12 comes back, terminator
    // included.
    EXPECT_EQ(std::strlen("C:\\PROGRA~1") + 1, GetShortPathNameA("C:\\Program Files", tiny, sizeof tiny));
}

TEST_F(PathTest, DrivesAndVolumes) {
    // The first two lines still belong to drive C, as the label check below shows. The section
    // after them opens drive E.
    loadMachineWithC("label = SYSTEM\nserial = 1234-ABCD\n[drive E]\npath = " + scratch.path() +
                     "\ntype = cdrom\nfilesystem = CDFS\n");
    char list[16];
    // Each root takes four characters with its terminator, so two make 8. The last terminator that
    // closes the list is not counted.
    EXPECT_EQ(8u, GetLogicalDriveStringsA(sizeof list, list));
    // Compares 9 bytes to include that closing terminator.
    EXPECT_EQ(0, std::memcmp("C:\\\0E:\\\0\0", list, 9));
    // When the buffer is too small the answer is the needed size, which does count it, hence 9 and
    // not 8.
    EXPECT_EQ(9u, GetLogicalDriveStringsA(4, list));
    EXPECT_EQ(static_cast<UINT>(DRIVE_FIXED), GetDriveTypeA("C:\\"));
    EXPECT_EQ(static_cast<UINT>(DRIVE_CDROM), GetDriveTypeA("e:\\"));
    EXPECT_EQ(static_cast<UINT>(DRIVE_NO_ROOT_DIR), GetDriveTypeA("Q:\\"));
    char label[32], fs[16];
    DWORD serial = 0, maxComponent = 0, flags = 0;
    ASSERT_TRUE(GetVolumeInformationA("C:\\", label, sizeof label, &serial, &maxComponent, &flags, fs, sizeof fs));
    EXPECT_STREQ("SYSTEM", label);
    // The serial is read as hexadecimal digits, and the dash only separates its halves.
    EXPECT_EQ(0x1234ABCDu, serial);
    EXPECT_STREQ("NTFS", fs);
    EXPECT_FALSE(GetVolumeInformationA("Q:\\", label, sizeof label, &serial, nullptr, nullptr, fs, sizeof fs));
    DWORD perCluster = 0, bytes = 0, freeClusters = 0, total = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA("C:\\", &perCluster, &bytes, &freeClusters, &total));
    EXPECT_EQ(512u, bytes);
    // The size of the host disk is not known to the test, so it can only ask for more than
    // nothing.
    EXPECT_GT(total, 0u);
}

}  // namespace
