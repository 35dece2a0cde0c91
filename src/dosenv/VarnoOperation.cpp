/*
 * Turns a set of named text parameters into a command line for varno.exe and records the outcome
 * among the same parameters. execute calls runTool, which relies on the isValid and buildArguments
 * of the concrete operation, writes the arguments to args.txt and maps the tool's exit status to a
 * result code; setExecutionState then stores the state if the transition is allowed. The clone
 * operations supply mode, source and destination, which shared code joins into one argument.
 * TestOperation takes its result from a parameter and starts no tool. write and read move the
 * parameters, state included, to and from a script section.
 */
#include "dosenv/VarnoOperation.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "core/TraceStack.h"
#include "dosenv/TextLineSource.h"
#include "os/win32api.h"

namespace Varno {

namespace {

const char* const kStateParam = "ExecutionStateParam";

int defaultRunner(const std::string& commandLine) {
#ifdef _WIN32
    return std::system(commandLine.c_str());
#else
    // The emulated PC has no command processor to start the tool with.
    (void)commandLine;
    // runTool has no case for -1, so it reports 0x788, as for an unknown exit status.
    return -1;
#endif
}

// One runner serves all operations of the process; while it is null, defaultRunner is used.
AbstractVarnoOperation::CommandRunner g_runner = nullptr;

// The C library's fixed time text: "Wed Jun 30 21:49:08 1993".
std::string localTimeText() {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[64];
    // The remainders keep both indexes inside their tables. wMonth counts from 1, so June is (6 +
    // 11) % 12 = 5, "Jun". The day is padded to three places, which puts two blanks before a
    // one-digit day.
    std::snprintf(text, sizeof text, "%.3s %.3s%3u %.2u:%.2u:%.2u %u", days[now.wDayOfWeek % 7],
                  months[(now.wMonth + 11) % 12], unsigned(now.wDay), unsigned(now.wHour), unsigned(now.wMinute),
                  unsigned(now.wSecond), unsigned(now.wYear));
    return text;
}

// -1 for a text that is no state.
int parseState(const std::string& text) {
    // Compares with the texts of stateText, so the stored names are defined in one place and a
    // changed name is recognised here too.
    for (int state : {AbstractVarnoOperation::NotStarted, AbstractVarnoOperation::Started,
                      AbstractVarnoOperation::Complete, AbstractVarnoOperation::Failed})
        if (text == AbstractVarnoOperation::stateText(state)) return state;
    return -1;
}

}  // namespace

bool readScriptLine(std::istream& in, std::string& line) {
    line.clear();
    std::streambuf* buffer = in.rdbuf();
    // A last line without a line feed sets eofbit, so the stream is no longer good and the
    // following call ends here.
    if (!buffer || !in.good()) return false;
    bool any = false;
    for (;;) {
        // Taking single characters from the buffer leaves the stream right behind the line feed,
        // so another reader can go on from there. It also allows an overlong line to be consumed
        // to its end while only the first part is kept.
        int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            break;
        }
        any = true;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        if (line.size() < TextLineSource::kMaxLineLength) line += static_cast<char>(c);
    }
    return any;
}

// The state is an ordinary parameter, so it is written and read back with the others.
AbstractVarnoOperation::AbstractVarnoOperation() { params_[kStateParam] = stateText(NotStarted); }

AbstractVarnoOperation::~AbstractVarnoOperation() = default;

const char* AbstractVarnoOperation::stateText(int state) {
    switch (state) {
    case NotStarted: return "ExecutionNotStarted";
    case Started: return "ExecutionStarted";
    case Complete: return "ExecutionComplete";
    case Failed: return "ExecutionFailed";
    default: return nullptr;
    }
}

void AbstractVarnoOperation::setCommandRunner(CommandRunner runner) { g_runner = runner; }

void AbstractVarnoOperation::setParam(const std::string& name, const std::string& value) { params_[name] = value; }

bool AbstractVarnoOperation::getParam(const std::string& name, std::string& value) const {
    VARNO_TRACE("AbstractVarnoOperation", "getParam");
    auto it = params_.find(name);
    // value is left as it was when the name is missing; callers that ignore the result depend on
    // having passed an empty string.
    if (it == params_.end()) return false;
    value = it->second;
    return true;
}

bool AbstractVarnoOperation::isYes(const std::string& name) const {
    auto it = params_.find(name);
    // The match is exact: "yes" or a missing parameter counts as no.
    return it != params_.end() && it->second == "YES";
}

int AbstractVarnoOperation::getExecutionState() const {
    VARNO_TRACE("AbstractVarnoOperation", "getExecutionState");
    std::string text;
    // No state at all gives 0, whereas a text that is no known state is reported as Failed.
    if (!getParam(kStateParam, text)) return 0;
    int state = parseState(text);
    return state < 0 ? Failed : state;
}

void AbstractVarnoOperation::setExecutionState(int requested) {
    VARNO_TRACE("AbstractVarnoOperation", "setExecutionState");
    // Result codes carry the state in their low four bits: 0x788 and 0x108 both leave 8. The
    // higher bits are not stored.
    int next = requested & 0xF;
    std::string text;
    int current = getParam(kStateParam, text) ? parseState(text) : 0;
    bool store = false;
    // The allowed transitions follow. An unstarted or failed operation accepts Started alone, a
    // started one can complete, fail or restart, and a completed one has no branch, so its state
    // stays for good.
    if (current == 0 || current < 0) {
        store = true;  // none stored, or a text that is no state
    } else if (current == NotStarted || current == Failed) {
        store = next == Started;
    } else if (current == Started) {
        if (next == Complete || next == Failed) {
            store = true;
        } else if (next == Started) {
            // A restart is legitimate only when the tool left its marker for it.
            if (GetFileAttributesA("C:\\VPOP.DAT") != INVALID_FILE_ATTRIBUTES) DeleteFileA("C:\\VPOP.DAT");
            else next = Failed;
            store = true;
        }
    }
    const char* nextText = stateText(next);
    // Low bits that match no state have no text, and the stored state is then left alone.
    if (!store || !nextText) return;
    params_[kStateParam] = nextText;
    // A restart overwrites the begin time. The end time of an earlier attempt stays until the
    // operation completes or fails again.
    if (next == Started) params_["BeginTimeParam"] = localTimeText();
    else if (next == Complete || next == Failed) params_["EndTimeParam"] = localTimeText();
}

// The constructor stores the state, so a newly built operation passes this base check; the clone
// and image check operations replace it with stricter ones.
bool AbstractVarnoOperation::isValid() const { return !params_.empty(); }

bool AbstractVarnoOperation::buildArguments(std::vector<std::string>& arguments) const {
    VARNO_TRACE("AbstractVarnoOperation", "buildArguments");
    appendCommonTail(arguments);
    return true;
}

void AbstractVarnoOperation::appendCommonTail(std::vector<std::string>& arguments) const {
    arguments.push_back("-vrwrap");
    std::string misc;
    if (!getParam("MiscParam", misc)) return;
    size_t start = 0;
    for (size_t i = 0; i + 1 < misc.size(); ++i) {
        // A blank separates arguments only in front of "-" or "/", so a switch keeps words that
        // belong to it. "-a b -c /d" becomes "-a b", "-c" and "/d".
        if (misc[i] == ' ' && (misc[i + 1] == '-' || misc[i + 1] == '/')) {
            if (i > start) arguments.push_back(misc.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < misc.size()) arguments.push_back(misc.substr(start));
}

bool AbstractVarnoOperation::diskLocation(bool source, std::string& location) const {
    std::string fingerprint, offset;
    if (!getParam(source ? "SourceFingerprintParam" : "DestFingerprintParam", fingerprint) || fingerprint.empty())
        return false;
    location = "@GF" + fingerprint;
    // Unused space takes precedence over a destination offset. With the fingerprint 12, unused
    // space gives "@GF12:-1", an offset of 63 gives "@GF12:63", and neither gives the whole
    // "@GF12".
    if (!source && isYes("DestPartitionIsUnusedSpace")) location += ":-1";
    else if (getParam(source ? "SourcePartitionOffsetParam" : "DestPartitionOffsetParam", offset)) location += ":" + offset;
    return true;
}

bool AbstractVarnoOperation::imageLocation(bool source, std::string& location) const {
    std::string id, path;
    // A missing id is accepted and leaves the brackets with nothing after "ID:".
    getParam("FileIdParam", id);
    // The CD form is tried first and needs no PathParam; the other two fail without one. With the
    // id 7 and the path \a.img they give "@CD[ID:7]" and "@FIND[ID:7]\a.img".
    if (isYes("UseCDParam")) {
        location = "@CD[ID:" + id + "]";
        return true;
    }
    if (!getParam("PathParam", path)) return false;
    if (isYes("UseLFOParam")) {
        if (!diskLocation(source, location)) return false;
        // The path follows the disk location directly, as in "@GF12:63\a.img", so source decides
        // here whose fingerprint and offset are used.
        location += path;
        return true;
    }
    location = "@FIND[ID:" + id + "]" + path;
    return true;
}

int AbstractVarnoOperation::runTool() {
    std::vector<std::string> arguments;
    // Arguments collected before buildArguments gave up are discarded with the local vector, so
    // the overrides may add switches before they know whether they can finish.
    if (!isValid() || !buildArguments(arguments)) return 0x108;
    std::string text;
    for (const std::string& argument : arguments) text += argument + "\n";
    // Each run replaces the file in the current directory. It is closed before the tool starts,
    // which has to be able to open it.
    if (!HostFile::writeAll("args.txt", text)) return 0x788;
    int status = (g_runner ? g_runner : defaultRunner)("varno.exe @args.txt");
    switch (status) {
    case 0: return Complete;
    case 2: return 0x802;
    case 3: return 0x104;
    case 4: return 0x804;
    default: return 0x788;
    }
}

int AbstractVarnoOperation::execute() {
    VARNO_TRACE("AbstractVarnoOperation", "execute");
    int result = runTool();
    // The result is recorded only where the transition rules accept it. With the state still
    // NotStarted, Complete or Failed is ignored, so Started has to be set before this call. The
    // caller gets the full code either way.
    setExecutionState(result);
    return result;
}

void AbstractVarnoOperation::write(std::ostream& out) const {
    VARNO_TRACE("AbstractVarnoOperation", "write");
    out << "[" << getObjectId() << "]\n";
    for (const auto& param : params_) out << param.first << " = " << param.second << "\n";
    // The empty line ends the section: read stops at it because it has no "=".
    out << "\n";
}

void AbstractVarnoOperation::read(std::istream& in) {
    VARNO_TRACE("AbstractVarnoOperation", "read");
    std::string line, name, value;
    while (readScriptLine(in, line)) {
        if (!line.empty() && line[0] == '#') continue;
        // The line that stops the reading is consumed. A header such as "[id]" would stop it as
        // well, so the caller has to take the header off the stream first.
        if (!splitKeyValue(line, name, value)) break;
        // Goes around setExecutionState, so a state from the script is taken over without the
        // transition rules. Of two lines with the same name, the later one wins.
        setParam(name, value);
    }
}

// ---- clone operations --------------------------------------------------------------------------

bool AbstractCloneOperation::isValid() const {
    VARNO_TRACE("AbstractCloneOperation", "isValid");
    std::string source, destination;
    // Validity is tested by composing both locations and throwing them away, so it follows the
    // same rules as the command line.
    return getSource(source) && getDestination(destination);
}

bool AbstractCloneOperation::appendCloneArguments(std::vector<std::string>& arguments) const {
    std::string mode, source, destination;
    if (!getMode(mode) || !getSource(source) || !getDestination(destination)) return false;
    arguments.push_back("-wizard");
    // Copying a whole disk with fingerprint 1 to one with fingerprint 2 gives
    // "-clone,mode=copy,src=@GF1,dst=@GF2".
    arguments.push_back("-clone,mode=" + mode + ",src=" + source + ",dst=" + destination);
    appendCommonTail(arguments);
    return true;
}

bool CopyOperation::buildArguments(std::vector<std::string>& arguments) const {
    VARNO_TRACE("CopyOperation", "buildArguments");
    arguments.push_back("-igb");
    arguments.push_back("-sgb");
    return appendCloneArguments(arguments);
}

bool CopyOperation::getMode(std::string& mode) const {
    VARNO_TRACE("CopyOperation", "getMode");
    // The parameter that selects the partition mode also puts the offset into the source location,
    // so the two agree.
    mode = params_.count("SourcePartitionOffsetParam") ? "pcopy" : "copy";
    return true;
}

bool CopyOperation::getSource(std::string& source) const { return diskLocation(true, source); }

bool CopyOperation::getDestination(std::string& destination) const { return diskLocation(false, destination); }

bool BackupOperation::isValid() const {
    VARNO_TRACE("BackupOperation", "isValid");
    std::string source, destination;
    // An image on CD is described without a path, so the disk to be saved is all that has to be
    // known.
    if (isYes("UseCDParam")) return getSource(source);
    return AbstractCloneOperation::isValid();
}

bool BackupOperation::buildArguments(std::vector<std::string>& arguments) const {
    VARNO_TRACE("BackupOperation", "buildArguments");
    std::string compression;
    arguments.push_back("-igb");
    if (isYes("UseCDParam")) arguments.push_back("-bootcd=\\varno\\bootcd.dat");
    // The parameter's text is joined to the switch unchecked: "3" gives "-z3".
    if (getParam("CompressionParam", compression)) arguments.push_back("-z" + compression);
    if (isYes("PasswordPromptParam")) arguments.push_back("-pwd");
    if (isYes("SpanningParam")) arguments.push_back("-span");
    if (isYes("UseImageDescriptionParam")) arguments.push_back("-imgdescfile=\\varno\\imgdescp.txt");
    return appendCloneArguments(arguments);
}

bool BackupOperation::getMode(std::string& mode) const {
    VARNO_TRACE("BackupOperation", "getMode");
    mode = params_.count("SourcePartitionOffsetParam") ? "pcreate" : "create";
    return true;
}

bool BackupOperation::getSource(std::string& source) const { return diskLocation(true, source); }

bool BackupOperation::getDestination(std::string& destination) const { return imageLocation(false, destination); }

bool RestoreOperation::isValid() const {
    VARNO_TRACE("RestoreOperation", "isValid");
    std::string destination;
    // The mirror image of the backup: here the CD is the source, and the disk to be written is
    // what has to be known.
    if (isYes("UseCDParam")) return getDestination(destination);
    return AbstractCloneOperation::isValid();
}

bool RestoreOperation::buildArguments(std::vector<std::string>& arguments) const {
    VARNO_TRACE("RestoreOperation", "buildArguments");
    if (isYes("ImageOnRemovableMedia")) arguments.push_back("-removableMedia");
    arguments.push_back("-sgt");
    arguments.push_back("-sgb");
    return appendCloneArguments(arguments);
}

bool RestoreOperation::getMode(std::string& mode) const {
    VARNO_TRACE("RestoreOperation", "getMode");
    // The partition mode depends on the destination here, since the disk is the side that is
    // written.
    mode = params_.count("DestPartitionOffsetParam") ? "prestore" : "restore";
    return true;
}

bool RestoreOperation::getSource(std::string& source) const {
    VARNO_TRACE("RestoreOperation", "getSource");
    std::string partition;
    if (!imageLocation(true, source)) return false;
    // The number selects a partition within the image and comes after the path:
    // "@FIND[ID:7]\a.img:2".
    if (getParam("SourcePartitionNumber", partition)) source += ":" + partition;
    return true;
}

bool RestoreOperation::getDestination(std::string& destination) const { return diskLocation(false, destination); }

// ---- image check, start, test ------------------------------------------------------------------

bool ImageCheckOperation::image(std::string& location) const {
    // The second attempt matters only with UseLFOParam, when the destination fingerprint is given
    // but the source one is not; the other forms do not depend on the side.
    return imageLocation(true, location) || imageLocation(false, location);
}

bool ImageCheckOperation::isValid() const {
    VARNO_TRACE("ImageCheckOperation", "isValid");
    std::string location;
    return image(location);
}

bool ImageCheckOperation::buildArguments(std::vector<std::string>& arguments) const {
    VARNO_TRACE("ImageCheckOperation", "buildArguments");
    std::string location;
    if (!image(location)) return false;
    if (isYes("ImageOnRemovableMedia")) arguments.push_back("-removableMedia");
    arguments.push_back("-wizard");
    arguments.push_back("-chkimg," + location);
    appendCommonTail(arguments);
    return true;
}

int StartVarnoOperation::getExecutionState() const {
    VARNO_TRACE("StartVarnoOperation", "getExecutionState");
    int state = AbstractVarnoOperation::getExecutionState();
    // The stored text cannot hold 0x1284, so the code is rebuilt from the state at each query.
    return (state & Complete) ? 0x1284 : state;
}

bool StartVarnoOperation::buildArguments(std::vector<std::string>& arguments) const {
    VARNO_TRACE("StartVarnoOperation", "buildArguments");
    std::string compression;
    if (getParam("CompressionParam", compression)) arguments.push_back("-z" + compression);
    if (isYes("PasswordPromptParam")) arguments.push_back("-pwd");
    appendCommonTail(arguments);
    return true;
}

int StartVarnoOperation::execute() {
    VARNO_TRACE("StartVarnoOperation", "execute");
    int result = runTool();
    // Of the codes runTool can return, those for an error or a special exit status carry 0x100 or
    // 0x800 and pass unchanged, 0x104 and 0x804 among them. Plain completion becomes 0x1284.
    if ((result & Complete) && !(result & 0x100) && !(result & 0x800)) result = 0x1284;
    setExecutionState(result);
    return result;
}

bool TestOperation::buildArguments(std::vector<std::string>& arguments) const {
    VARNO_TRACE("TestOperation", "buildArguments");
    appendCommonTail(arguments);
    // Unlike in the other operations, the switch comes after the common tail.
    arguments.push_back("-igb");
    return true;
}

int TestOperation::execute() {
    VARNO_TRACE("TestOperation", "execute");
    int result = 0x208;
    std::string rc;
    // The result stays 0x208 unless the operation was started and RC holds a known value.
    if (AbstractVarnoOperation::getExecutionState() == Started && getParam("RC", rc)) {
        if (rc == "0") {
            result = Complete;
        } else if (rc == "1") {
            // Resetting RC makes the failure happen once: this call returns 0x208, and the next
            // one made in the Started state completes. "2" works the same way with 0x802.
            params_["RC"] = "0";
        } else if (rc == "2") {
            params_["RC"] = "0";
            result = 0x802;
        }
    }
    setExecutionState(result);
    return result;
}

}  // namespace Varno
