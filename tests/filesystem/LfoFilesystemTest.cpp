/*
 * Tests path parsing by itself, then drives the host filesystem adapter against a fresh temporary
 * directory. A full Windows path goes into Win32LfoFilesystem::make, which yields a filesystem for
 * the root and hands back the rest; that rest becomes an LfoPath, through which entries, streams
 * and iterators are obtained. Results are compared with what the host's C++ library sees, so an
 * adapter that agreed only with itself would fail. The base SetUp has to run before any filesystem
 * is made, since it creates the AtExitManager and, off Windows, resets the emulated machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "LfoTestSupport.h"
#include "filesystem/FilesystemError.h"
#include "filesystem/LfoDirectoryIterator.h"
#include "filesystem/LfoPath.h"
#include "filesystem/Win32LfoFilesystem.h"
#include "platform/ErrorWin32.h"
#include "platform/XFileError.h"
#ifndef _WIN32
#include "emulation/Machine.h"
#endif

using namespace Varno;
using namespace Varno::Filesystem;
using Varno::FilesystemTest::HostDirectoryTest;

namespace {

// Widens character by character with no code page involved, which is enough for the ASCII text
// used here.
WString w(const std::string& s) { return WString(s.begin(), s.end()); }

std::vector<std::string> components(const LfoPath& path) {
    std::vector<std::string> out;
    for (const WString& c : path.components()) out.push_back(std::string(c.begin(), c.end()));
    return out;
}

// Dot components are resolved while parsing: in a\.\b\..\c the single dot is dropped and the
// double dot takes b away, leaving a and c. A double dot with nothing before it is simply lost.
// Only one closing quote is removed, so a followed by two quotes keeps one of them. Forward
// slashes separate components too.
TEST(LfoPathTest, SplitsOnBackslashesSkippingEmptyComponentsAndOneTrailingQuote) {
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    } cases[] = {
        {"Program Files\\Template", {"Program Files", "Template"}},
        {"Program Files\\\\Template\"", {"Program Files", "Template"}},
        {"\\Program Files\\Template\\", {"Program Files", "Template"}},
        {"", {}},
        {"\"", {}},
        {"\\\\", {}},
        {"a\"\"", {"a\""}},
        {"dir/file.txt", {"dir", "file.txt"}},
        // Nothing climbs above the root.
        {"a\\.\\b\\..\\c", {"a", "c"}},
        {"..\\..\\windows\\system", {"windows", "system"}},
    };
    for (const Case& c : cases) EXPECT_EQ(components(LfoPath::fromString(w(c.text))), c.expected) << c.text;
}

// The root is put in front exactly as given, with no separator added, so it must already end in a
// backslash. An empty path yields the root alone.
TEST(LfoPathTest, FullPathJoinsComponentsBehindTheRoot) {
    EXPECT_EQ(LfoPath::fromString(w("a\\b")).fullPath(w("C:\\")), w("C:\\a\\b"));
    EXPECT_EQ(LfoPath::fromString(w("x")).fullPath(w("\\\\server\\share\\")), w("\\\\server\\share\\x"));
    EXPECT_EQ(LfoPath().fullPath(w("C:\\")), w("C:\\"));
}

// A drive root needs both the colon and the backslash, as "C:" and "C:dir" depend on a current
// directory. A network root needs a server and a share, neither of them empty. When the share ends
// the path, a backslash is added to the root, because fullPath() expects one there.
TEST(Win32LfoFilesystemTest, SplitsFullPathsIntoRootAndRest) {
    struct Case {
        const char* full;
        bool ok;
        const char* root;
        const char* rest;
    } cases[] = {
        {"C:\\Program Files\\Template", true, "C:\\", "Program Files\\Template"},
        {"C:\\", true, "C:\\", ""},
        {"\\\\server\\share\\dir\\file.txt", true, "\\\\server\\share\\", "dir\\file.txt"},
        {"\\\\server\\share", true, "\\\\server\\share\\", ""},
        {"\\\\?\\C:\\Program Files", false, "", ""},
        {"\\\\server", false, "", ""},
        {"\\\\server\\", false, "", ""},
        {"\\\\server\\\\dir", false, "", ""},
        {"\\\\\\share", false, "", ""},
        {"C:", false, "", ""},
        {"C:dir", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string root, rest;
        EXPECT_EQ(Win32LfoFilesystem::splitRootPath(c.full, root, rest), c.ok) << c.full;
        // What the two output strings hold after a refusal is left open, so callers should look at
        // them only when the result is true.
        if (!c.ok) continue;
        EXPECT_EQ(root, c.root) << c.full;
        EXPECT_EQ(rest, c.rest) << c.full;
    }
}

TEST_F(HostDirectoryTest, MakeFindsTheDriveRootAndTheRest) {
    std::string rest;
    // "sub" is never created: splitting works on the name, and the path need not exist as long as
    // its drive does.
    auto fs = Win32LfoFilesystem::make(windowsPath("sub"), rest);
    ASSERT_TRUE(fs);
    EXPECT_EQ(narrow(fs->getRootPath()), windowsPath().substr(0, 3));
    EXPECT_EQ(rest, restOf("sub"));
    EXPECT_FALSE(fs->isRemote());
#ifndef _WIN32
    // POSIX paths are names on drive Z: to the emulated system.
    std::string posixRest;
    // The host path goes in without a drive and with forward slashes, for example /tmp/x, and has
    // to come out like the rest of Z:\tmp\x, which is tmp\x.
    EXPECT_TRUE(Win32LfoFilesystem::make(host_.string(), posixRest));
    EXPECT_EQ(posixRest, restOf());
#endif

    // The wide overload must split the path just as the narrow one does.
    WString wideRest;
    EXPECT_TRUE(Win32LfoFilesystem::make(wide(windowsPath()), wideRest));
    EXPECT_EQ(narrow(wideRest), restOf());

    EXPECT_FALSE(Win32LfoFilesystem::make("\\\\?\\" + windowsPath(), rest));
    EXPECT_FALSE(Win32LfoFilesystem::make("Q:\\nothing", rest));  // no such drive
}

#ifndef _WIN32
TEST_F(HostDirectoryTest, DriveLettersOfTheMachineAndNetworkPathsWithoutANetwork) {
    std::string error;
    // Drive C is mapped onto the test directory itself, so a file written there lies directly in
    // the drive's root and the rest is the bare file name.
    ASSERT_TRUE(Emulation::loadMachineText("[machine]\nwindows = 98\n[drive C]\npath = " + host_.string() + "\n",
                                           host_.string(), &error))
        << error;
    writeHostFile("VAVADURE.DAT", std::string(2048, 'v'));
    std::string rest;
    auto fs = Win32LfoFilesystem::make("C:\\VAVADURE.DAT", rest);
    ASSERT_TRUE(fs);
    EXPECT_EQ(narrow(fs->getRootPath()), "C:\\");
    EXPECT_EQ(rest, "VAVADURE.DAT");
    EXPECT_TRUE(fs->canUseAsyncIo());  // Windows 9x, local drive
    EXPECT_FALSE(fs->hasSecurity());
    LfoStreamPtr s = fs->openFileIfFound(LfoPath::fromString(wide(rest)), LfoStream::ReadWriteOpenExisting, 0, 0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getLength(), 2048u);
    // Drive letters are not case-sensitive.
    EXPECT_TRUE(Win32LfoFilesystem::make("c:\\vavadure.dat", rest));
    // A share needs a network this PC does not have; a drive it does not have is refused too.
    EXPECT_FALSE(Win32LfoFilesystem::make("\\\\server\\share\\dir\\file.txt", rest));
    EXPECT_FALSE(Win32LfoFilesystem::make("D:\\file.txt", rest));
    // If an ASSERT above returns early this is skipped; the next fixture's SetUp resets the
    // machine as well.
    Emulation::resetMachine();
}
#endif

// The root has no directory record of its own to take a name, size or time from, so these come
// back empty or zero instead of failing. Looking up an empty path must give the very same object
// as getRootDirectory(), hence the comparison of pointers.
TEST_F(HostDirectoryTest, RootEntryHasNoNameSizeOrTimes) {
    std::string rest;
    auto fs = Win32LfoFilesystem::make(windowsPath(), rest);
    ASSERT_TRUE(fs);
    LfoDirectoryEntryPtr root = fs->getRootDirectory();
    EXPECT_EQ(root->getName(), WString());
    EXPECT_EQ(root->getSize(), 0u);
    EXPECT_EQ(root->getModifiedDateTime(), 0u);
    EXPECT_TRUE(root->isDirectory());
    EXPECT_EQ(fs->getDirectoryEntry(LfoPath()).get(), root.get());
    EXPECT_EQ(narrow(root->getFullPath()), windowsPath().substr(0, 3));
    // The volume's real figures differ from machine to machine, so only their relation can be
    // checked.
    EXPECT_GT(fs->getTotalBytes(), 0u);
    EXPECT_LE(fs->getFreeBytes(), fs->getTotalBytes());
}

// Works below the test directory although the filesystem starts at the drive root: base_ leads
// from that root to the directory, and at() and dir() build on it.
class LfoTreeTest : public HostDirectoryTest {
protected:
    void SetUp() override {
        HostDirectoryTest::SetUp();
        std::string rest;
        fs_ = Win32LfoFilesystem::make(windowsPath(), rest);
        ASSERT_TRUE(fs_);
        base_ = LfoPath::fromString(wide(rest));
    }
    // The relative part is parsed alone before it is appended. Leading double dots are therefore
    // lost in that step and cannot climb out of base_: "..\x" ends up as x inside the test
    // directory.
    LfoPath at(const std::string& relative) const {
        LfoPath p = base_;
        const LfoPath tail = LfoPath::fromString(wide(relative));
        for (const WString& c : tail.components()) p.append(c);
        return p;
    }
    LfoDirectoryEntryPtr dir() { return fs_->getDirectoryEntry(base_); }

    Core::CountedPtr<Win32LfoFilesystem> fs_;
    LfoPath base_;
};

// Null stands for "not there", whether the file or a directory on the way to it is missing. The
// forms without IfFound or find in their names must throw in the same situation.
TEST_F(LfoTreeTest, MissingFilesAreNullForTheIfFoundFormsAndThrowOtherwise) {
    EXPECT_TRUE(fs_->openFileIfFound(at("missing.img"), LfoStream::ReadWriteOpenExisting, 0, 0).isNull());
    EXPECT_TRUE(fs_->openFileIfFound(at("nodir\\missing.img"), LfoStream::ReadWriteOpenExisting, 0, 0).isNull());
    EXPECT_TRUE(fs_->findDirectoryEntry(at("missing.img")).isNull());
    try {
        fs_->openFile(at("missing.img"), LfoStream::ReadWriteOpenExisting, 0, 0);
        FAIL() << "opened a missing file";
    } catch (const ExtLib::XFileOpenError& e) {
        // Location and code are compared exactly as the exception carries them, so changing either
        // in the adapter fails this test. LfoFaultTest expects the same locations for a refused
        // open and a refused lookup.
        EXPECT_EQ(std::string(e.location().file), "Win32LfoStream");
        EXPECT_EQ(e.location().line, 154);
        auto* cause = dynamic_cast<Win32::ErrorWin32*>(e.error().get());
        ASSERT_NE(cause, nullptr);
        EXPECT_EQ(cause->code(), 2u);
    }
    try {
        fs_->getDirectoryEntry(at("missing.img"));
        FAIL() << "found a missing entry";
    } catch (const ExtLib::XFileIoError& e) {
        EXPECT_EQ(std::string(e.location().file), "Win32LfoNonRootDirectoryEntry");
        EXPECT_EQ(e.location().line, 98);
    }
    // An existing file cannot be created anew.
    writeHostFile("there", "x");
    // The IfFound form returns null only for absence; other reasons for a failed open still throw,
    // so callers must be ready for both.
    EXPECT_THROW(fs_->openFileIfFound(at("there"), LfoStream::ReadWriteCreateNew, 0, 0), ExtLib::XFileOpenError);
}

TEST_F(LfoTreeTest, StreamReadsWritesAndEndsWhereTold) {
    writeHostFile("image.img", std::string(1000, 'a'));
    LfoStreamPtr s = fs_->openFileIfFound(at("image.img"), LfoStream::ReadWriteOpenExisting, 0, 0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getLength(), 1000u);
    EXPECT_EQ(s->getType(), 1);
    // Writing 3 bytes at 998 covers 998 to 1000, which makes the length 1001 and leaves the
    // position at the end.
    s->setPos(998);
    EXPECT_EQ(s->write("xyz", 3), 3u);  // grows the file
    EXPECT_TRUE(s->isEos());
    EXPECT_EQ(s->getLength(), 1001u);
    char buffer[8] = {};
    s->setPos(997);
    // From 997 only 4 bytes remain, so a request for 8 returns a short count instead of failing:
    // the old 'a' at 997, then xyz.
    EXPECT_EQ(s->read(buffer, 8), 4u);
    EXPECT_EQ(std::string(buffer, 4), "axyz");
    s->setPos(10);
    // Takes no argument: the file is cut at the current position, here 10.
    s->setLength();
    EXPECT_EQ(s->getLength(), 10u);
    // The stream is let go before the host library reads the file back.
    s.reset();
    EXPECT_EQ(readHostFile("image.img"), std::string(10, 'a'));

    // Read-only mode refuses writes.
    LfoStreamPtr r = fs_->openFile(at("image.img"), LfoStream::ReadOpenExisting, 0, 0);
    // The mode is enforced at the write; opening the file and holding the stream are fine.
    EXPECT_THROW(r->write("q", 1), ExtLib::XFileIoError);
}

TEST_F(LfoTreeTest, IterationSkipsDotEntriesAndFindsEveryChild) {
    std::filesystem::create_directories(host_ / "empty");
    LfoDirectoryEntryPtr empty = fs_->getDirectoryEntry(at("empty"));
    LfoDirectoryIteratorPtr it = empty->getIterator(w("*"));
    ASSERT_TRUE(it);
    // An empty directory still gives an iterator, one that starts at its end and returns a null
    // entry. A null iterator means something else: the entry is a file.
    EXPECT_TRUE(it->atEnd());
    EXPECT_TRUE(it->get().isNull());

    writeHostFile("one.txt", "1");
    writeHostFile("two.bin", "22");
    std::set<std::string> names;
    // A new iterator already stands on its first match, so the entry is read before moving on;
    // calling positionAtNext() first would lose one.
    for (it = dir()->getIterator(w("*")); !it->atEnd(); it->positionAtNext()) {
        LfoDirectoryEntryPtr e = it->get();
        names.insert(narrow(e->getName()));
        if (e->getName() == w("two.bin")) {
            EXPECT_EQ(e->getSize(), 2u);
            EXPECT_TRUE(e->isFile());
            EXPECT_EQ(e->getStreamCount(), 1);
        }
        if (e->getName() == w("empty")) {
            EXPECT_TRUE(e->isDirectory());
            EXPECT_EQ(e->getStreamCount(), 0);
            EXPECT_TRUE(e->getIterator(w("*")));
        }
    }
    // The order of a listing is not fixed, so names are gathered in a set. Exact equality also
    // rules out the entries "." and "..".
    EXPECT_EQ(names, (std::set<std::string>{"empty", "one.txt", "two.bin"}));

    it = dir()->getIterator(w("*.txt"));
    ASSERT_FALSE(it->atEnd());
    EXPECT_EQ(it->get()->getName(), w("one.txt"));
    // Only one.txt matches the pattern, so the first step already finds nothing more and says so
    // with false, not with an exception.
    EXPECT_FALSE(it->positionAtNext());
    // A file has no iterator, and a pattern may not reach into another directory.
    EXPECT_TRUE(fs_->getDirectoryEntry(at("one.txt"))->getIterator(w("*")).isNull());
    // Thrown, not null: a pattern holding a separator is a misuse by the caller, whereas asking a
    // file for an iterator is an ordinary question.
    EXPECT_THROW(dir()->getIterator(w("..\\*")), ExtLib::XFileIoError);
}

TEST_F(LfoTreeTest, ChildrenAreCreatedRenamedAndDeletedInsideTheirDirectory) {
    LfoDirectoryEntryPtr d = dir();
    LfoDirectoryEntryPtr file = d->createChildFile(w("new.dat"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->getSize(), 0u);
    EXPECT_TRUE(std::filesystem::exists(host_ / "new.dat"));
    // Creating a child never opens or empties one that is already there.
    EXPECT_THROW(d->createChildFile(w("new.dat")), ExtLib::XFileOpenError);

    LfoDirectoryEntryPtr sub = d->createChildDirectory(w("sub"));
    ASSERT_TRUE(sub && sub->isDirectory());
    // The child name is resolved against sub, not against the directory it was created from, which
    // the host-side read of sub/inner.txt confirms.
    LfoStreamPtr s = sub->openFile(w("inner.txt"), LfoStream::WriteCreateNew, LfoStream::ShareNone, 0);
    s->write("hello", 5);
    s.reset();
    EXPECT_EQ(readHostFile("sub/inner.txt"), "hello");

    d->renameChild(w("new.dat"), w("renamed.dat"));
    EXPECT_TRUE(d->findChild(w("new.dat")).isNull());
    EXPECT_TRUE(d->findChild(w("renamed.dat")));

    // A child name has to be a single plain component. At this point sub\inner.txt really exists,
    // so a null from findChild() shows that the path was refused and not merely missing. Creating
    // throws for these names while finding returns null.
    for (const char* bad : {"..\\escape.txt", "sub\\inner.txt", "..", "", "a/b"}) {
        EXPECT_THROW(d->createChildFile(w(bad)), ExtLib::XFileIoError) << bad;
        EXPECT_TRUE(d->findChild(w(bad)).isNull()) << bad;
    }
    // The new name is held to the same rule as the old one; otherwise a rename could move a file
    // out of its directory.
    EXPECT_THROW(d->renameChild(w("renamed.dat"), w("..\\out.dat")), ExtLib::XFileIoError);
    EXPECT_FALSE(std::filesystem::exists(host_.parent_path() / "escape.txt"));
    EXPECT_FALSE(std::filesystem::exists(host_.parent_path() / "out.dat"));

    d->deleteChild(w("renamed.dat"));
    EXPECT_FALSE(std::filesystem::exists(host_ / "renamed.dat"));
    // Removal is not recursive: sub goes only after inner.txt has gone, and the order of the next
    // two calls matters.
    EXPECT_THROW(fs_->remove(at("sub")), ExtLib::XFileIoError);  // not empty
    fs_->remove(at("sub\\inner.txt"));
    fs_->remove(at("sub"));
    EXPECT_FALSE(std::filesystem::exists(host_ / "sub"));
    // Removing something that is no longer there is an error, unlike looking for it.
    EXPECT_THROW(fs_->remove(at("sub")), ExtLib::XFileIoError);

    LfoDirectoryEntryPtr made = fs_->createDirectory(at("made"));
    EXPECT_TRUE(made->isDirectory());
    EXPECT_THROW(fs_->createDirectory(at("made")), ExtLib::XFileIoError);
}

// Both setters accept the value the entry already has and throw on a real change. Code that copies
// attributes from one entry to another therefore works as long as nothing would differ, and the
// root entry follows the same rule.
TEST_F(LfoTreeTest, ReadableAndExecutableCannotBeChanged) {
    writeHostFile("plain.txt", "p");
    writeHostFile("tool.exe", "MZ");
    LfoDirectoryEntryPtr plain = fs_->getDirectoryEntry(at("plain.txt"));
    LfoDirectoryEntryPtr tool = fs_->getDirectoryEntry(at("tool.exe"));
    LfoDirectoryEntryPtr root = fs_->getRootDirectory();
    EXPECT_FALSE(plain->isExecutable());
    EXPECT_TRUE(tool->isExecutable());
    for (LfoDirectoryEntryPtr e : {plain, tool, root}) {
        EXPECT_NO_THROW(e->setReadable(true));
        EXPECT_NO_THROW(e->setExecutable(e->isExecutable()));
        try {
            e->setReadable(false);
            FAIL() << "made an entry unreadable";
        } catch (const ExtLib::XFileIoError& x) {
            EXPECT_EQ(x.location().line, 354);
            // The cause is the library's own error type and not ErrorWin32: the refusal is decided
            // in the adapter, not reported by a system call.
            auto* cause = dynamic_cast<ErrorFilesystemError*>(x.error().get());
            ASSERT_NE(cause, nullptr);
            EXPECT_EQ(cause->error().code(), 28);
        }
    }
    EXPECT_THROW(plain->setExecutable(true), ExtLib::XFileIoError);
}

// Each setter is checked twice where it matters: on the entry it was called on, whose stored data
// must follow, and on a newly looked-up entry, which shows that the change reached the system.
TEST_F(LfoTreeTest, AttributeAndTimeSettersReachTheSystem) {
    writeHostFile("f.txt", "f");
    LfoDirectoryEntryPtr f = fs_->getDirectoryEntry(at("f.txt"));
    f->setWritable(false);
    EXPECT_FALSE(f->isWritable());
    EXPECT_FALSE(fs_->getDirectoryEntry(at("f.txt"))->isWritable());
    f->setWritable(true);
    EXPECT_TRUE(fs_->getDirectoryEntry(at("f.txt"))->isWritable());

    // 2001-02-03 04:05:06 UTC in 100 ns units since 1601.
    const uint64_t when = 126256191060000000ull;
    f->setModifiedDateTime(when);
    EXPECT_EQ(f->getModifiedDateTime(), when);
    EXPECT_EQ(fs_->getDirectoryEntry(at("f.txt"))->getModifiedDateTime(), when);

    std::error_code ignored;
    // The entry object outlives its file. Its setters must report that rather than update only
    // their stored data. The exceptions differ because a time is set through an opened file, while
    // attributes are set by name.
    std::filesystem::remove(host_ / "f.txt", ignored);
    EXPECT_THROW(f->setModifiedDateTime(when), ExtLib::XFileOpenError);
    EXPECT_THROW(f->setHidden(true), ExtLib::XFileIoError);
}

// The entry must report the name as stored, blank and case included, along with a non-empty
// alternate name. As for streams, a file has its unnamed data stream, while a data stream called x
// is not found.
TEST_F(LfoTreeTest, EntriesKeepTheStoredNameAndAlternateName) {
    writeHostFile("Long Name.text", "x");
    LfoDirectoryEntryPtr e = fs_->findDirectoryEntry(at("Long Name.text"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getName(), w("Long Name.text"));
    EXPECT_EQ(narrow(e->getFullPath()), windowsPath("Long Name.text"));
    EXPECT_FALSE(e->getAlternateName().empty());
    EXPECT_TRUE(e->hasStream(StreamId(StreamId::FileData)));
    EXPECT_FALSE(e->hasStream(StreamId(StreamId::FileData, w("x"))));
    // A wildcard never stands in for a name.
    EXPECT_TRUE(fs_->findDirectoryEntry(at("Long*")).isNull());
    // The search call behind a lookup understands wildcards, and "Long*" would match the file made
    // above. The lookup has to refuse it, or a caller could open or delete a file it never named.
    EXPECT_THROW(fs_->getDirectoryEntry(at("Long*")), ExtLib::XFileIoError);
}

}  // namespace
