// ASPI start-up without an ASPI manager: NT tape devices become pass-through adapters.
#include <gtest/gtest.h>

#include <string>

#include "EmulatedMachineTest.h"
#include "core/AtExitManager.h"
#include "core/ConfigurationServer.h"
#include "disk/AspiAdapterNtPassThrough.h"
#include "disk/AspiAdapterWin32.h"
#include "disk/DiskDriveAccessAspi.h"

using namespace Varno;
using namespace Varno::Disk;

namespace {

class AspiStartUp : public DiskTest::EmulatedMachineTest {};

// Number 2 is left out on purpose: a scan from 0 finds tapes 0 and 1 and stops before tape 3.
const char kTapes[] = "[tape 0]\nmodel = ACME    STREAMER\n[tape 1]\nmodel = SECOND\n[tape 3]\nmodel = LOST\n";

}  // namespace

TEST_F(AspiStartUp, NtTapesUpToTheFirstGapBecomePassThroughAdapters) {
    machine("XP", kTapes);
    Core::AtExitManager atExit;
    const auto& tapes = getAspiServer().getPassThroughAdapters();
    EXPECT_TRUE(getAspiServer().getAdapters().empty());
    ASSERT_EQ(2u, tapes.size());
    // A tape is no disk: no access method is made over it.
    EXPECT_FALSE(DiskDriveAccessAspi::make(tapes[0], 0, 0, 0));
}

TEST_F(AspiStartUp, NoTapeAdaptersOnWindows9xOrWhenDisabled) {
    machine("98", kTapes);
    {
        // The block ends this AtExitManager before the machine changes, so the XP half runs under
        // a new one.
        Core::AtExitManager atExit;
        EXPECT_TRUE(getAspiServer().getPassThroughAdapters().empty());
    }
    machine("XP", kTapes);
    // The setting has to be in place before getAspiServer() is first used under the new manager.
    // The same tapes on XP give two adapters in the test above, so the empty list comes from the
    // setting.
    Core::ConfigurationServer::instance().set("AspiServer::disable", "1");
    Core::AtExitManager atExit;
    EXPECT_TRUE(getAspiServer().getPassThroughAdapters().empty());
}
