// makeVirtualPartition's last trace line belongs to its last step: a call that fails on the way
// never says it turned the antivirus protection back on after the work.
#include <gtest/gtest.h>

#include <string>

#include "dosenv/DosenvMachine.h"
#include "service/ProcessState.h"
#include "varnovp.h"

using namespace Varno;

namespace {

class AntivirusTrace : public DosenvTest::DosenvMachineTest {};

TEST_F(AntivirusTrace, OnlyTheLastStepSaysTurningOnAv) {
    Service::resetProcessState();
    std::string error;
    ASSERT_TRUE(loadRegistryText("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brelco\\Ostrel Varno]\n"
                                 "\"TraceMode\"=dword:00000001\n\"TraceFile\"=\"C:\\\\trace.txt\"\n",
                                 &error))
        << error;
    // A PC without disks: sector 0 of the boot disk cannot be read.
    EXPECT_EQ(5, makeVirtualPartition(6, "C:\\vp.cfg", false));
    const std::string trace = readFile("trace.txt");
    EXPECT_NE(trace.find("calling readBootDriveMBR()"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("turning on av"), std::string::npos) << trace;
}

}  // namespace
