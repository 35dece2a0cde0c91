/*
 * Prints the failures of a partition file in layers: the 9x class writes its own lines first, then
 * printFile adds the "File:" line and hands the same stream to TracedException::print for the
 * location and call stack.
 */
#include "service/XVirtualPartitionException.h"

XVirtualPartitionException::XVirtualPartitionException(Varno::Core::SourceLocation where, std::string partitionFile)
    : TracedException(where), partitionFile_(std::move(partitionFile)) {}

std::ostream& XVirtualPartitionException::printFile(std::ostream& out) const {
    out << "File:" << partitionFile_ << std::endl;
    return TracedException::print(out);
}

std::ostream& XVirtualPartitionException::print(std::ostream& out) const { return printFile(out); }

XVirtualPartition9xException::XVirtualPartition9xException(Varno::Core::SourceLocation where, std::string partitionFile,
                                                           int code)
    : XVirtualPartitionException(where, std::move(partitionFile)), code_(code) {}

std::ostream& XVirtualPartition9xException::print(std::ostream& out) const {
    // "occured" kept as written: the text is matched in reports as it has always read.
    out << "An exception occured in the 9x implementation of VirtualPartition" << std::endl;
    out << "Error: ";
    // Only 0 has a text of its own. Any other code is printed as a number, so a failed drive
    // mapping reads "Error: Unknown error. Code = 2".
    if (code_ == 0) out << "Error returned from interrupt trying to detect doublespace";
    else out << "Unknown error. Code = " << code_;
    out << std::endl;
    return printFile(out);
}
