// Process-wide start-up and starting other programs safely.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace glimmerframe {

// Ignores SIGPIPE: a peer that went away must give EPIPE, not kill us.
void ignore_sigpipe();

// Blocks of 12 MiB and more are mapped on their own and unmapped when freed,
// and more than 24 MiB free at the top of a heap goes back to the system.
// glibc would otherwise raise both limits (to 32 and 64 MiB) once such
// blocks come and go, and a phone or a file that makes us hold hundreds of
// megabytes for a moment would leave much of it with the process for good.
void return_large_blocks_to_the_system();

// What a finished program left behind.
struct ProgramOutput {
    int exit_status = -1;  // exit code, or -1 when killed by a signal
    int signal = 0;        // the signal that killed it, 0 when it exited
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs a program with an argument vector (no shell), standard input from
// /dev/null, only descriptors 0-2 inherited; waits at most `timeout` (then
// kills and reaps it and fails). The program is looked up on PATH.
// A missing program gives an Io error with ENOENT.
Result<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// How a program ended, for messages: "exited with status 3" or "was killed
// by signal 9 (Killed)".
std::string program_end_text(const ProgramOutput& output);

// Starts a program detached from us (xdg-open and the like): argument
// vector, our standard input, output and error (so its complaints reach our
// log) and no other descriptor, reaped by a helper so no zombie stays.
Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace glimmerframe
