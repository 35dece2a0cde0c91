// Whether the process's standard error goes to a terminal, for progress lines that only a person
// watching should see.
#pragma once

namespace Varno {
namespace Win32 {

bool isStandardErrorTerminal();

}  // namespace Win32
}  // namespace Varno
