#pragma once
// kelvo-cli --session helped|helper: a whole session without windows, for tests and benchmarks.

namespace kelvo {

// True when the command line asks for a session.
bool IsSessionCommandLine(int argc, char** argv);
// Runs it; returns the exit code.
int RunCliSession(int argc, char** argv);

}  // namespace kelvo
