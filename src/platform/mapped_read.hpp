#pragma once
// Reading a file through a mapping while another process may shorten the file: a read of a page
// past its new end raises SIGBUS, which kills the process unless the read runs under a guard here.

#include <cstddef>

namespace dm::platform {

// A step that reads the guarded range. A fault leaves it by a long jump, which runs no
// destructor: it and everything it calls may hold only trivially destructible locals (plain
// structs and pointers, C library calls), and whatever state it leaves behind after a jump is
// thrown away by the caller (a decoder context is freed, not reused).
using GuardedStep = void (*)(void* arg);

// Runs step(arg) on this thread; a SIGBUS of a read within [begin, begin + length) ends the step
// at once and gives false, else true. Any other SIGBUS, on any thread, takes the default action
// (the process dies). The first call installs the process-wide handler.
[[nodiscard]] bool run_guarded(const void* begin, std::size_t length, GuardedStep step, void* arg);

}  // namespace dm::platform
