// The texts that need no host: the script format, operation arguments, DOS paths of short paths
// and driver templates. These run on every host.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "dosenv/DosPackageVarno.h"
#include "dosenv/DriverTemplate.h"
#include "dosenv/TextLineSource.h"
#include "dosenv/VarnoScript.h"

namespace Varno {
namespace {

// Checks the parts that work on text alone: reading and writing operation scripts, building the
// imaging tool's arguments, turning short paths into DOS paths, and parsing driver templates.
// Operations are made from an id and parameter lines through OperationCreator and owned by the
// caller; arguments() then flattens the argument list for comparison. Input comes from string
// streams and MemoryTextLines, and each parse gets its own, since reading moves through them. The
// tests share no state and can run in any order.
std::unique_ptr<AbstractVarnoOperation> operation(const std::string& id, const std::string& params) {
    std::istringstream in(params);
    return std::unique_ptr<AbstractVarnoOperation>(OperationCreator::createOperation(id, in));
}

// A refused build gives (none), which keeps it apart from a list that is merely empty. Arguments
// are joined with blanks, so one that contains a blank can't be told from two.
std::string arguments(const AbstractVarnoOperation& op) {
    std::vector<std::string> list;
    if (!op.buildArguments(list)) return "(none)";
    std::string text;
    for (const std::string& a : list) text += (text.empty() ? "" : " ") + a;
    return text;
}

TEST(OperationScript, WriteReadAndIdentifiers) {
    std::string id;
    // Text behind the closing bracket is ignored, but the opening bracket must be the first
    // character and the closing one must be there.
    EXPECT_TRUE(OperationCreator::getObjectId("[BackupOperation] trailing", id));
    EXPECT_EQ(id, "BackupOperation");
    EXPECT_FALSE(OperationCreator::getObjectId("[BackupOperation", id));
    EXPECT_FALSE(OperationCreator::getObjectId("x[BackupOperation]", id));
    std::istringstream unknown("A = 1\n");
    EXPECT_EQ(OperationCreator::createOperation("FormatOperation", unknown), nullptr);

    // [Junk] names no known operation, so it is dropped with its parameters and reading goes on at
    // [CopyOperation]. Blanks around names and values are cut too.
    std::istringstream in("# comment\n[TestOperation]\nRC = 2\n  Name  =  some value  \n\n[Junk]\nX = 1\n\n"
                          "[CopyOperation]\nSourceFingerprintParam = A\n");
    VarnoScript script;
    script.readFrom(in);
    ASSERT_EQ(script.operations().size(), 2u);
    std::ostringstream out;
    EXPECT_TRUE(script.write(out));
    // Parameters come out sorted by name, not in input order, with the default execution state
    // added; a blank line ends each section.
    EXPECT_EQ(out.str(),
              "[TestOperation]\nExecutionStateParam = ExecutionNotStarted\nName = some value\nRC = 2\n\n"
              "[CopyOperation]\nExecutionStateParam = ExecutionNotStarted\nSourceFingerprintParam = A\n\n");
    // Read back, the script is the same.
    std::istringstream again(out.str());
    VarnoScript second;
    second.readFrom(again);
    std::ostringstream out2;
    second.write(out2);
    EXPECT_EQ(out2.str(), out.str());
}

TEST(OperationArguments, BuildAndValidity) {
    // @GF is followed by the fingerprint itself, so S1 gives @GFS1. Rows with a partition offset
    // use the partition mode, such as pcopy for copy, and add the offset behind a colon, as in
    // @GFS1:63. DestPartitionIsUnusedSpace wins over the given offset 9 and writes -1. An image is
    // addressed as @CD[ID:3] with UseCDParam, by destination fingerprint and path with
    // UseLFOParam, and otherwise as @FIND[ID:7] plus path.
    struct Case {
        const char* id;
        const char* params;
        bool valid;
        const char* arguments;
    } cases[] = {
        {"CopyOperation", "SourceFingerprintParam = S1\nDestFingerprintParam = D1\nMiscParam = -a -b x /c\n", true,
         "-igb -sgb -wizard -clone,mode=copy,src=@GFS1,dst=@GFD1 -vrwrap -a -b x /c"},
        {"CopyOperation", "SourceFingerprintParam = S1\nSourcePartitionOffsetParam = 63\nDestFingerprintParam = D1\n"
                          "DestPartitionIsUnusedSpace = YES\nDestPartitionOffsetParam = 9\n",
         true, "-igb -sgb -wizard -clone,mode=pcopy,src=@GFS1:63,dst=@GFD1:-1 -vrwrap"},
        {"CopyOperation", "SourceFingerprintParam = S1\n", false, "(none)"},
        {"BackupOperation", "SourceFingerprintParam = S\nFileIdParam = 7\nPathParam = \\IMG\\A.IMG\nCompressionParam = 2\n"
                            "PasswordPromptParam = YES\nSpanningParam = YES\nUseImageDescriptionParam = YES\n",
         true, "-igb -z2 -pwd -span -imgdescfile=\\varno\\imgdescp.txt -wizard "
               "-clone,mode=create,src=@GFS,dst=@FIND[ID:7]\\IMG\\A.IMG -vrwrap"},
        {"BackupOperation", "SourceFingerprintParam = S\nUseCDParam = YES\nFileIdParam = 3\n", true,
         "-igb -bootcd=\\varno\\bootcd.dat -wizard -clone,mode=create,src=@GFS,dst=@CD[ID:3] -vrwrap"},
        {"BackupOperation", "SourceFingerprintParam = S\nSourcePartitionOffsetParam = 1\nUseLFOParam = YES\n"
                            "DestFingerprintParam = D\nPathParam = \\long name.img\n",
         true, "-igb -wizard -clone,mode=pcreate,src=@GFS:1,dst=@GFD\\long name.img -vrwrap"},
        {"BackupOperation", "SourceFingerprintParam = S\n", false, "(none)"},
        {"RestoreOperation", "FileIdParam = 9\nPathParam = \\A.IMG\nSourcePartitionNumber = 2\nDestFingerprintParam = D\n"
                             "DestPartitionOffsetParam = 63\nImageOnRemovableMedia = YES\n",
         true, "-removableMedia -sgt -sgb -wizard -clone,mode=prestore,src=@FIND[ID:9]\\A.IMG:2,dst=@GFD:63 -vrwrap"},
        {"RestoreOperation", "UseCDParam = YES\nDestFingerprintParam = D\n", true,
         "-sgt -sgb -wizard -clone,mode=restore,src=@CD[ID:],dst=@GFD -vrwrap"},
        {"ImageCheckOperation", "FileIdParam = 4\nPathParam = \\A.IMG\n", true, "-wizard -chkimg,@FIND[ID:4]\\A.IMG -vrwrap"},
        {"ImageCheckOperation", "UseLFOParam = YES\nDestFingerprintParam = D\nPathParam = \\A.IMG\n", true,
         "-wizard -chkimg,@GFD\\A.IMG -vrwrap"},
        {"ImageCheckOperation", "UseLFOParam = YES\nPathParam = \\A.IMG\n", false, "(none)"},
        {"StartVarnoOperation", "CompressionParam = 1\nPasswordPromptParam = YES\nMiscParam =  -x\n", true, "-z1 -pwd -vrwrap -x"},
        {"PeerToPeerOperation", "", true, "-vrwrap"},
        {"TestOperation", "MiscParam = /q\n", true, "-vrwrap /q -igb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + ": " + c.params);
        auto op = operation(c.id, c.params);
        ASSERT_TRUE(op);
        // isValid and buildArguments have to agree: the rows expected to be invalid are the ones
        // giving (none).
        EXPECT_EQ(op->isValid(), c.valid);
        EXPECT_EQ(arguments(*op), c.arguments);
    }
}

TEST(OperationPaths, DosPathOfShortPaths) {
    // A drive path loses its drive, and a network path its server and share, so
    // \\server\share\dir\A.IMG gives \dir\A.IMG. A network path with nothing behind the share is
    // refused, whereas C: is accepted with an empty result.
    struct Case {
        const char* shortPath;
        bool ok;
        const char* dosPath;
    } cases[] = {
        {"C:\\IMAGES\\DISK.IMG", true, "\\IMAGES\\DISK.IMG"},
        {"\\\\server\\share\\dir\\A.IMG", true, "\\dir\\A.IMG"},
        {"\\\\server\\share", false, ""},
        {"\\\\server", false, ""},
        {"\\\\", false, ""},
        {"C:", true, ""},
    };
    for (const Case& c : cases) {
        std::string dosPath;
        EXPECT_EQ(DosPackageVarnoOperation::dosPathOf(c.shortPath, dosPath), c.ok) << c.shortPath;
        if (c.ok) {
            EXPECT_EQ(dosPath, c.dosPath) << c.shortPath;
        }
    }
}

TEST(DriverTemplate, McassistAndProtocolIni) {
    // The type is compared with case, so ndis gives no template, and the first DRIVER-TYPE line
    // decides: OTHER is not rescued by the NDIS line after it.
    struct Case {
        const char* mcassist;
        const char* protocolIni;
        const char* kind;  // "", "ndis" or "packet"
    } cases[] = {
        {"DRIVER-TYPE = ndis\nDRIVER-NAME = X\n", "", ""},
        {"DRIVER-NAME = X\n", "", ""},
        {"FILE = A\nDRIVER-TYPE = OTHER\nDRIVER-TYPE = NDIS\n", "", ""},
        {"# first\n\nDRIVER-TYPE = PACKET\n", "", "packet"},
        {"DRIVER-NAME = D.DOS\nDRIVER-TYPE=NDIS\nNDIS-NAME = N$\nRECEIVE-MODE = 4x\n",
         "[protman]\nA = 1\n  [nic]  \n drivername = N$\nDriverName = kept\n\nIRQ = 3\n[next]\nLOST = 1\n", "ndis"},
    };
    for (const Case& c : cases) {
        MemoryTextLines mcassist(c.mcassist), ini(c.protocolIni);
        Core::CountedPtr<DriverTemplate> t = DriverTemplate::create("tpl", mcassist, &ini);
        std::string kind = !t ? "" : dynamic_cast<DriverTemplateNdis*>(t.get()) ? "ndis" : "packet";
        EXPECT_EQ(kind, c.kind) << c.mcassist;
    }
    MemoryTextLines mcassist(cases[4].mcassist), ini(cases[4].protocolIni);
    auto t = Core::CountedPtr<DriverTemplateNdis>::dynamicCast(DriverTemplate::create("tpl", mcassist, &ini));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->name, "tpl");
    EXPECT_EQ(t->driverName, "D.DOS");
    EXPECT_EQ(t->ndisName, "N$");
    // 4x yields 4: the digits before the first other character count.
    EXPECT_EQ(t->receiveMode, 4);
    // The section ends at [next], and empty lines are dropped. drivername is removed in lower
    // case, whereas DriverName stays, so the match minds case.
    EXPECT_EQ(t->nicLines, (std::vector<std::string>{"DriverName = kept", "IRQ = 3"}));
    // [NIC] in capitals is not taken for the section: the template is still made, but without
    // lines.
    MemoryTextLines lowerNic("[NIC]\nIRQ = 3\n"), again(cases[4].mcassist);
    t = Core::CountedPtr<DriverTemplateNdis>::dynamicCast(DriverTemplate::create("tpl", again, &lowerNic));
    EXPECT_TRUE(t->nicLines.empty());
}

}  // namespace
}  // namespace Varno
