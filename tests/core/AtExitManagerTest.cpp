/*
 * Checks that cleanup functions run newest first when their manager is destroyed, that managers
 * nest, and that functions registered outside a manager wait for process exit. All but the
 * throwing one add a mark to the shared string `calls`, which therefore shows what ran and in
 * which order; each of these tests clears it first. The last test covers configuration lookups.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/AtExitManager.h"
#include "core/ConfigurationServer.h"

using namespace Varno::Core;

namespace {

std::string calls;

void first() { calls += "1"; }
void second() { calls += "2"; }
void third() { calls += "3"; }
void registersAnother() {
    calls += "R";
    registerAtExit(&third);
}
void throws() { throw 42; }

TEST(AtExitManager, DestroysNewestFirstAndIsCurrentWhileAlive) {
    calls.clear();
    EXPECT_EQ(AtExitManager::current(), nullptr);
    {
        AtExitManager manager;
        EXPECT_EQ(AtExitManager::current(), &manager);
        registerAtExit(&first);
        registerAtExit(&second);
        manager.registerFunction(&registersAnother);
    }
    // registersAnother is the newest and runs first. The function it adds during the destruction
    // runs next, ahead of the older 2 and 1.
    EXPECT_EQ(calls, "R321");
    EXPECT_EQ(AtExitManager::current(), nullptr);
}

TEST(AtExitManager, CriticalCleanupEmptiesWithoutCallingOrdinaryEntries) {
    calls.clear();
    {
        AtExitManager manager;
        registerAtExit(&first);
        manager.criticalCleanup();
        EXPECT_EQ(calls, "");
    }
    // The cleanup dropped the entry uncalled, so the destructor finds nothing left to run.
    EXPECT_EQ(calls, "");
}

TEST(AtExitManager, AnInnerStepRestoresTheOuterManager) {
    calls.clear();
    {
        AtExitManager outer;
        registerAtExit(&first);
        {
            AtExitManager inner;
            registerAtExit(&second);
        }
        EXPECT_EQ(calls, "2");
        EXPECT_EQ(AtExitManager::current(), &outer);
        registerAtExit(&third);
    }
    // "2" came from the inner manager; the outer one then adds 3 and 1, its own entries newest
    // first.
    EXPECT_EQ(calls, "231");
}

TEST(AtExitManager, AFailingDestroyFunctionDoesNotKeepTheOthers) {
    calls.clear();
    {
        AtExitManager manager;
        registerAtExit(&first);
        registerAtExit(&throws);
        registerAtExit(&second);
    }
    // The exception is swallowed between 2 and 1 and does not leave the destructor.
    EXPECT_EQ(calls, "21");
    EXPECT_EQ(AtExitManager::current(), nullptr);
}

TEST(AtExitManager, OutsideACallFunctionsWaitForProcessExit) {
    calls.clear();
    registerAtExit(&first);
    registerAtExit(&second);
    EXPECT_EQ(calls, "");
    runProcessExitFunctions();
    EXPECT_EQ(calls, "21");
    // The first run emptied the list, so a second one calls nothing.
    runProcessExitFunctions();
    EXPECT_EQ(calls, "21");
}

TEST(ConfigurationServer, LookupsYieldTheCallSiteDefaultUnlessStored) {
    ConfigurationServer& server = ConfigurationServer::instance();
    server.clear();
    EXPECT_EQ(server.getInt("FATCache:Blocks", 16), 16);
    EXPECT_TRUE(server.getBool("DiskDrive::disableAsyncIo", true));
    server.set("FATCache:Blocks", "0x20");
    server.set("bad", "12abc");
    server.set("huge", "99999999999");
    server.set("flag", "0");
    // "0x20" is read as hexadecimal, 32. Trailing letters in "12abc" and a value too large for an
    // int both give the caller's default, 7.
    EXPECT_EQ(server.getInt("FATCache:Blocks", 16), 32);
    EXPECT_EQ(server.getInt("bad", 7), 7);
    EXPECT_EQ(server.getInt("huge", 7), 7);
    EXPECT_FALSE(server.getBool("flag", true));
    EXPECT_TRUE(server.getBool("bad", true));
    // The server outlives the test, so the stored values are removed before other tests look them
    // up.
    server.clear();
    EXPECT_EQ(server.getInt("FATCache:Blocks", 16), 16);
}

}  // namespace
