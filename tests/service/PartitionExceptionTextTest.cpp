// The texts of the virtual partition file's failures, and where they sit in the class tree.
#include <gtest/gtest.h>

#include <sstream>

#include "core/TraceStack.h"
#include "service/XVirtualPartitionException.h"

namespace {

TEST(PartitionExceptionText, NineXFailuresSayWhatAndWhichFile) {
    struct Case {
        int code;
        const char* error;
    } cases[] = {
        {0, "Error: Error returned from interrupt trying to detect doublespace\n"},
        {2, "Error: Unknown error. Code = 2\n"},
    };
    // Code 0 has a text of its own, while 2 stands for a code without one and must show its
    // number.
    for (const Case& c : cases) {
        VARNO_TRACE("PartitionExceptionText", "throwing");
        const XVirtualPartition9xException failure({"VirtualPartition9x", 117}, "C:\\VAVADURE.DAT", c.code);
        std::ostringstream out;
        failure.print(out);
        // rfind with position 0 can match only at the start, so a result of 0 means the output
        // begins with this text. What follows the blank line is left open here, because the trace
        // comes there.
        EXPECT_EQ(out.str().rfind(std::string("An exception occured in the 9x implementation of VirtualPartition\n") +
                                      c.error + "File:C:\\VAVADURE.DAT\nGenerated at VirtualPartition9x:117\n\n",
                                  0),
                  0u)
            << out.str();
        EXPECT_NE(out.str().find("PartitionExceptionText::throwing\n"), std::string::npos) << out.str();
        // Going through the general base proves that a handler holding only that type can still
        // tell this failure apart.
        const Varno::Core::GeneralException& general = failure;
        EXPECT_NE(dynamic_cast<const XVirtualPartitionException*>(&general), nullptr);
        EXPECT_NE(dynamic_cast<const Varno::Core::TracedException*>(&general), nullptr);
        EXPECT_EQ(failure.partitionFile(), "C:\\VAVADURE.DAT");
    }
    // The base class prints no introduction and no error line, so its text starts directly with
    // the file.
    const XVirtualPartitionException plain({"VirtualPartition", 314}, "D:\\X.DAT");
    std::ostringstream out;
    plain.print(out);
    EXPECT_EQ(out.str().rfind("File:D:\\X.DAT\nGenerated at VirtualPartition:314\n\n", 0), 0u) << out.str();
}

}  // namespace
