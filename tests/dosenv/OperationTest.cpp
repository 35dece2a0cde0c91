// Imaging-tool operations: the script format, execution states, Windows-side preparation with
// its reasons, arguments and execution.
#include "DosenvMachine.h"


#include "dosenv/DosPackageVarno.h"
#include "dosenv/VarnoScript.h"

namespace Varno {
namespace DosenvTest {
namespace {

// Follows imaging operations on the Windows side: stored as script text, moved between execution
// states, run through a command runner, and prepared by generateText into script writes.
// operation() builds one from an id and parameter lines, and script() finds the script write in a
// Generated. An operation keeps its state as text in ExecutionStateParam, so tests set and read it
// like other parameters. The command runner and the working directory are process-wide, so the
// test that changes them resets both.
class OperationTest : public DosenvMachineTest {};

// The stream ends with this call, so the parameters must be read before createOperation returns.
// The caller owns the result, which is null for an unknown id.
std::unique_ptr<AbstractVarnoOperation> operation(const std::string& id, const std::string& params) {
    std::istringstream in(params);
    return std::unique_ptr<AbstractVarnoOperation>(OperationCreator::createOperation(id, in));
}

// Each operation gets its own write under this one name, and the first is returned, or null when
// there is none. The pointer leads into g.writes, so g must stay alive.
const FileToWrite* script(const Generated& g) {
    for (const FileToWrite& f : g.writes)
        if (f.name == "\\VARNO\\VSCRIPT.TXT") return &f;
    return nullptr;
}

TEST_F(OperationTest, ScriptFileOnTheHost) {
    VarnoScript script;
    // release() hands the operation over, so from here the script must be its sole owner.
    script.append(operation("StartVarnoOperation", "CompressionParam = 3\n").release());
    ASSERT_TRUE(script.saveTo("C:\\script.txt"));
    EXPECT_EQ(readFile("script.txt"), "[StartVarnoOperation]\nCompressionParam = 3\nExecutionStateParam = ExecutionNotStarted\n\n");
    VarnoScript loaded;
    ASSERT_TRUE(loaded.loadFrom("C:\\script.txt"));
    ASSERT_EQ(loaded.operations().size(), 1u);
    EXPECT_EQ(loaded.operations()[0]->getClassName(), "StartVarnoOperation");
    EXPECT_FALSE(loaded.loadFrom("C:\\none.txt"));
}

TEST_F(OperationTest, ExecutionStateChanges) {
    // The rows agree with the low hex digit choosing the requested state: 0x802 asks for 2,
    // started; 0x104 for 4, complete; 0x788 for 8, failed. Completion needs a started operation,
    // so 4 after ExecutionNotStarted changes nothing. Starting twice counts as a failure, unless
    // VPOP.DAT exists.
    struct Case {
        const char* stored;  // "" for none
        int requested;
        bool vpop;
        const char* result;
        const char* timeParam;
    } cases[] = {
        {"", 2, false, "ExecutionStarted", "BeginTimeParam"},
        {"ExecutionNotStarted", 4, false, "ExecutionNotStarted", ""},
        {"ExecutionNotStarted", 0x802, false, "ExecutionStarted", "BeginTimeParam"},
        {"ExecutionFailed", 2, false, "ExecutionStarted", "BeginTimeParam"},
        {"ExecutionFailed", 8, false, "ExecutionFailed", ""},
        {"ExecutionStarted", 0x104, false, "ExecutionComplete", "EndTimeParam"},
        {"ExecutionStarted", 0x788, false, "ExecutionFailed", "EndTimeParam"},
        {"ExecutionStarted", 2, false, "ExecutionFailed", "EndTimeParam"},
        {"ExecutionStarted", 2, true, "ExecutionStarted", "BeginTimeParam"},
        {"ExecutionComplete", 2, false, "ExecutionComplete", ""},
        {"Whatever", 1, false, "ExecutionNotStarted", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " <- " + std::to_string(c.requested));
        auto op = operation("TestOperation", "");
        // A new operation already carries ExecutionNotStarted, so the row without a stored state
        // has to remove it.
        if (*c.stored) op->setParam("ExecutionStateParam", c.stored);
        else op->removeParam("ExecutionStateParam");
        if (c.vpop) writeFile("VPOP.DAT", "");
        op->setExecutionState(c.requested);
        std::string state, time;
        op->getParam("ExecutionStateParam", state);
        EXPECT_EQ(state, c.result);
        EXPECT_EQ(op->getParam("BeginTimeParam", time), std::string(c.timeParam) == "BeginTimeParam");
        EXPECT_EQ(op->getParam("EndTimeParam", time), std::string(c.timeParam) == "EndTimeParam");
        if (*c.timeParam) {
            op->getParam(c.timeParam, time);
            // One character less than ctime gives: the line feed is cut, as it would split the
            // one-line parameter.
            EXPECT_EQ(time.size(), 24u) << time;  // "Wed Jun 30 21:49:08 1993"
        }
        // The marker is used up by the state change, so it can't affect the next row.
        EXPECT_FALSE(std::filesystem::exists(root_ / "VPOP.DAT"));
    }
    auto op = operation("BackupOperation", "ExecutionStateParam = bogus\n");
    EXPECT_EQ(op->getExecutionState(), AbstractVarnoOperation::Failed);
}

int g_exitStatus = 0;
std::string g_command;
int fakeRunner(const std::string& command) {
    g_command = command;
    return g_exitStatus;
}

TEST_F(OperationTest, ExecuteMapsTheToolsExitStatus) {
    AbstractVarnoOperation::setCommandRunner(fakeRunner);
    // Status 2 maps to 0x802, whose low digit asks to start an operation that is already started,
    // hence ExecutionFailed. StartVarnoOperation reports status 0 as 0x1284 instead of 4, yet ends
    // complete as well.
    struct Case {
        const char* id;
        int status;
        int result;
        const char* state;
    } cases[] = {
        {"CopyOperation", 0, 4, "ExecutionComplete"},     {"CopyOperation", 2, 0x802, "ExecutionFailed"},
        {"CopyOperation", 3, 0x104, "ExecutionComplete"}, {"CopyOperation", 4, 0x804, "ExecutionComplete"},
        {"CopyOperation", 9, 0x788, "ExecutionFailed"},   {"StartVarnoOperation", 0, 0x1284, "ExecutionComplete"},
        {"StartVarnoOperation", 3, 0x104, "ExecutionComplete"},
    };
    std::string previous = std::filesystem::current_path().string();
    // args.txt goes to the working directory, which must be root_ for readFile to find it.
    std::filesystem::current_path(root_);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.status));
        // Both fingerprints are given to make CopyOperation valid; without them execute gives
        // 0x108, as checked below.
        auto op = operation(c.id, "ExecutionStateParam = ExecutionStarted\nSourceFingerprintParam = S\n"
                                  "DestFingerprintParam = D\n");
        g_exitStatus = c.status;
        EXPECT_EQ(op->execute(), c.result);
        std::string state;
        op->getParam("ExecutionStateParam", state);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(g_command, "varno.exe @args.txt");
    }
    // Each run rewrites the file, so this is the last row's: StartVarnoOperation without options.
    EXPECT_EQ(readFile("args.txt"), "-vrwrap\n");
    auto invalid = operation("CopyOperation", "");
    EXPECT_EQ(invalid->execute(), 0x108);
    auto started = operation("StartVarnoOperation", "ExecutionStateParam = ExecutionComplete\n");
    EXPECT_EQ(started->getExecutionState(), 0x1284);
    std::filesystem::current_path(previous);
    AbstractVarnoOperation::setCommandRunner(nullptr);

    // RC is the simulated outcome and is 0 again afterwards. In the last row RC = 0 still fails
    // with 0x208, because the operation was not started.
    struct TestCase {
        const char* params;
        int result;
        const char* rc;
    } tests[] = {
        {"ExecutionStateParam = ExecutionStarted\nRC = 0\n", 4, "0"},
        {"ExecutionStateParam = ExecutionStarted\nRC = 1\n", 0x208, "0"},
        {"ExecutionStateParam = ExecutionStarted\nRC = 2\n", 0x802, "0"},
        {"RC = 0\n", 0x208, "0"},
    };
    for (const TestCase& t : tests) {
        auto op = operation("TestOperation", t.params);
        EXPECT_EQ(op->execute(), t.result) << t.params;
        std::string rc;
        op->getParam("RC", rc);
        EXPECT_EQ(rc, t.rc);
    }
}

TEST_F(OperationTest, BackupTagAndRestoreReadBack) {
    std::filesystem::create_directories(root_ / "images");
    Generated backup = generateText("[BackupOperation]\nWindowsPathParam = C:\\images\\disk.img\nFileIdParam = 5\n");
    ASSERT_TRUE(backup.ok) << backup.reason << " " << backup.message;
    // The last four bytes hold FileIdParam 5 with the low byte first. The length is given because
    // the text contains zero bytes.
    EXPECT_EQ(readFile("images/disk.img"), std::string("\xEF\xFE\x00\x00\x05\x00\x00\x00", 8));
    ASSERT_TRUE(script(backup));
    EXPECT_TRUE(script(backup)->append);
    EXPECT_EQ(script(backup)->content,
              "[BackupOperation]\nAlreadyProcessedFile = YES\nExecutionStateParam = ExecutionNotStarted\nFileIdParam = 5\n"
              "PathParam = \\images\\disk.img\nWindowsPathParam = C:\\images\\disk.img\n\n");

    // Bytes five to eight, FE FF FF FF with the low byte first, are 4294967294 as an unsigned
    // number; they replace the FileIdParam = 1 of the section.
    writeFile("images/other.img", std::string("\x01\x02\x03\x04\xFE\xFF\xFF\xFF rest", 13));
    Generated restore = generateText("[RestoreOperation]\nWindowsPathParam = C:\\images\\other.img\nFileIdParam = 1\n\n"
                                     "[ImageCheckOperation]\nWindowsPathParam = C:\\images\\disk.img\n");
    ASSERT_TRUE(restore.ok) << restore.message;
    ASSERT_TRUE(script(restore));
    EXPECT_EQ(restore.writes.size(), 2u);
    EXPECT_NE(restore.writes[0].content.find("FileIdParam = 4294967294\n"), std::string::npos) << restore.writes[0].content;
    EXPECT_NE(restore.writes[1].content.find("FileIdParam = 5\n"), std::string::npos);
    EXPECT_EQ(restore.writes[0].content.rfind("[RestoreOperation]", 0), 0u);
    EXPECT_EQ(restore.writes[1].content.rfind("[ImageCheckOperation]", 0), 0u);
}

TEST_F(OperationTest, AlreadyProcessedSkipsTheImageFile) {
    // Without AlreadyProcessedFile a missing image would be reason 1; with it the file is neither
    // read nor created.
    Generated g = generateText("[RestoreOperation]\nAlreadyProcessedFile = YES\nWindowsPathParam = C:\\missing.img\n"
                               "UseLFOParam = YES\n");
    ASSERT_TRUE(g.ok);
    EXPECT_NE(script(g)->content.find("PathParam = \\missing.img\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(root_ / "missing.img"));
}

TEST_F(OperationTest, PreparationReasons) {
    // Four bytes are too few to hold the id at offset 4, so reading it back gives reason 1.
    writeFile("short.img", "1234");
    struct Case {
        const char* section;
        int reason;
        const char* message;
    } cases[] = {
        {"[RestoreOperation]\nWindowsPathParam = C:\\missing.img\n", 1, "C:\\missing.img"},
        {"[ImageCheckOperation]\nWindowsPathParam = C:\\short.img\n", 1, "C:\\short.img"},
        {"[BackupOperation]\nWindowsPathParam = C:\\no\\dir\\disk.img\n", 4, "C:\\no\\dir\\disk.img"},
        {"[StartVarnoOperation]\nWindowsPathParam = C:\\absent.img\n", 4, "C:\\absent.img"},
        {"[StartVarnoOperation]\nWindowsPathParam = C:\\short.img\nRealNetworkPath = \\\\srv\\share\\short.img\n", 6,
         "C:\\short.img"},
    };
    for (const Case& c : cases) {
        Generated g = generateText(std::string("[CD_ROM]\n\n") + c.section + "\n[EXTERNAL_STORAGE_GUEST]\n");
        EXPECT_FALSE(g.ok) << c.section;
        EXPECT_EQ(g.reason, c.reason) << c.section;
        EXPECT_EQ(g.message, c.message) << c.section;
    }
    // With UseCDParam no tag is written to the image path, so the absent directory is no obstacle.
    Generated cd = generateText("[BackupOperation]\nUseCDParam = YES\nUseLFOParam = YES\nWindowsPathParam = C:\\no\\x.img\n");
    EXPECT_TRUE(cd.ok);
    // The same file passes with this RealNetworkPath, so reason 6 in the table comes from the
    // network path given there.
    Generated real = generateText("[StartVarnoOperation]\nWindowsPathParam = C:\\short.img\nRealNetworkPath = \\short.img\n");
    EXPECT_TRUE(real.ok) << real.message;
}

TEST_F(OperationTest, ShortAndLongNamePaths) {
    writeFile("Images/My Backup Image.img", "");
    Generated shortName = generateText("[StartVarnoOperation]\nWindowsPathParam = C:\\Images\\My Backup Image.img\n");
    ASSERT_TRUE(shortName.ok) << shortName.message;
    std::string content = script(shortName)->content;
    // The backslash in the search text keeps it from matching inside WindowsPathParam = C:.
    // PathParam = with its blanks is 12 characters, so the cut starts at the backslash and stops
    // before the line feed.
    size_t at = content.find("PathParam = \\");
    ASSERT_NE(at, std::string::npos) << content;
    std::string path = content.substr(at + 12, content.find('\n', at) - at - 12);
    EXPECT_EQ(path.find(' '), std::string::npos) << path;
    EXPECT_NE(path.find('~'), std::string::npos) << path;

    // UseLFOParam keeps the long name and needs no file on disk; the ANSI byte E9 becomes C3 A9,
    // its UTF-8 form.
    Generated longName =
        generateText("[StartVarnoOperation]\nUseLFOParam = YES\nWindowsPathParam = C:\\Images\\Caf\xE9 image.img\n");
    ASSERT_TRUE(longName.ok);
    EXPECT_NE(script(longName)->content.find("PathParam = \\Images\\Caf\xC3\xA9 image.img\n"), std::string::npos);
}

TEST_F(OperationTest, VarnoPackage) {
    // Without FLOPPY the wrapper is started and four files are copied; with FLOPPY = YES VARNO.EXE
    // alone is copied and started directly.
    Generated hard = generateText("[VARNO]\n");
    EXPECT_EQ(hard.autoexec, "CD \\VARNO\nVRWRAP.EXE\n");
    ASSERT_EQ(hard.copies.size(), 4u);
    EXPECT_EQ(hard.copies[3].source, std::string(kInstall) + "VRWRAP.EXE");
    EXPECT_EQ(hard.copies[3].destination, "\\VARNO\\VRWRAP.EXE");
    Generated floppy = generateText("[VARNO]\nFLOPPY = YES\n");
    EXPECT_EQ(floppy.autoexec, "CD \\VARNO\nVARNO.EXE\n");
    ASSERT_EQ(floppy.copies.size(), 1u);
    EXPECT_EQ(floppy.copies[0].source, std::string(kInstall) + "VARNO.EXE");
}

}  // namespace
}  // namespace DosenvTest
}  // namespace Varno
