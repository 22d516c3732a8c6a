#pragma once
// The build progress of kelvor::progress, shown on the caller's sys.stderr
// (standard output keeps only the builders' own lines). The setting comes
// from KELVOR_BUILD_PROGRESS (auto, bar, plain, none), NO_COLOR and TERM.
#include "kelvor/progress.hpp"

namespace kelvor_py {

// Call with the GIL held; the reporter's sink takes the GIL itself, so it may
// be fed from code that has released it.
kelvor::progress::Reporter stderr_reporter(kelvor::progress::Work work = kelvor::progress::Work::compile);

// One line of a build's summary on sys.stderr (a wheel built), unless
// progress is turned off.
void summary_line(std::string_view text);

// Writes one piece of text to sys.stderr and flushes it (GIL taken here).
void write_stderr(std::string_view text);

}  // namespace kelvor_py
