/*
 * Derives the volume's device name from the path's first character: "C:\X" gives "\\.\C:".
 */
#include "service/DefragmentFile.h"

#include "core/TraceStack.h"

DefragmentFile::DefragmentFile(const std::string& path) : path_(path) {
    VARNO_TRACE("DefragmentFile", "constructor");
    volumePath_ = "\\\\.\\" + path.substr(0, 1) + ":";
}

DefragmentFile::~DefragmentFile() { VARNO_TRACE("DefragmentFile", "destructor"); }
