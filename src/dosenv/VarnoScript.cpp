/*
 * Turns a script's section text into operation objects and back. Reading scans for header lines,
 * creates the operation that the bracketed identifier names, and lets it read its own parameters
 * from the same stream, so the stream position passes back and forth between script and operation.
 * Writing sends the operations out in stored order and stops at the first stream failure. The
 * host-file methods run the same two paths over a string held in memory.
 */
#include "dosenv/VarnoScript.h"

#include <sstream>

#include "core/TraceStack.h"
#include "dosenv/TextLineSource.h"

namespace Varno {

bool OperationCreator::getObjectId(const std::string& line, std::string& objectId) {
    VARNO_TRACE("OperationCreator", "getObjectId");
    if (line.empty() || line[0] != '[') return false;
    size_t close = line.find(']');
    if (close == std::string::npos) return false;
    objectId = line.substr(1, close - 1);
    return true;
}

AbstractVarnoOperation* OperationCreator::createOperation(const std::string& objectId, std::istream& in) {
    VARNO_TRACE("OperationCreator", "createOperation");
    AbstractVarnoOperation* operation = nullptr;
    if (objectId == "CopyOperation") operation = new CopyOperation;
    else if (objectId == "BackupOperation") operation = new BackupOperation;
    else if (objectId == "RestoreOperation") operation = new RestoreOperation;
    else if (objectId == "ImageCheckOperation") operation = new ImageCheckOperation;
    else if (objectId == "StartVarnoOperation") operation = new StartVarnoOperation;
    else if (objectId == "PeerToPeerOperation") operation = new PeerToPeerOperation;
    else if (objectId == "TestOperation") operation = new TestOperation;
    if (operation) operation->read(in);
    return operation;
}

AbstractVarnoScript::~AbstractVarnoScript() = default;

const char* const VarnoScript::kPartitionPath = "\\VARNO\\VSCRIPT.TXT";

bool VarnoScript::writeOperation(std::ostream& out, const AbstractVarnoOperation& operation) const {
    operation.write(out);
    return out.good();
}

bool VarnoScript::write(std::ostream& out) const {
    VARNO_TRACE("VarnoScript", "write");
    for (const auto& operation : operations_)
        if (!writeOperation(out, *operation)) return false;
    return true;
}

void VarnoScript::readFrom(std::istream& in) {
    VARNO_TRACE("VarnoScript", "readFrom");
    operations_.clear();
    std::string line, objectId;
    while (readScriptLine(in, line)) {
        // Lines outside a recognised section fail this test and are passed over, which is also how
        // the parameters of an unknown section are skipped.
        if (!OperationCreator::getObjectId(line, objectId)) continue;
        if (AbstractVarnoOperation* operation = OperationCreator::createOperation(objectId, in))
            operations_.emplace_back(operation);
    }
}

bool VarnoScript::saveTo(const std::string& hostPath) const {
    VARNO_TRACE("VarnoScript", "saveTo");
    std::ostringstream out;
    // The script is formed in memory first, so a failed write leaves the host file untouched.
    return write(out) && HostFile::writeAll(hostPath, out.str());
}

bool VarnoScript::loadFrom(const std::string& hostPath) {
    VARNO_TRACE("VarnoScript", "loadFrom");
    HostTextFile file;
    if (!file.open(hostPath)) return false;
    std::string text, line;
    while (text.size() < kMaxFileSize && file.readLine(line)) text += line + "\n";
    // Checked before readFrom clears the list, so a failed load keeps the operations already held.
    if (file.failed()) return false;
    std::istringstream in(text);
    readFrom(in);
    return true;
}

}  // namespace Varno
