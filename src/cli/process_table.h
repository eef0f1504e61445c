// What the operating system's process table says about a process, read from /proc.
#pragma once

#include <optional>

#include <sys/types.h>

namespace cedar::cli {

// Whether a process with this ID exists (a zombie counts). IDs below 1 name no process.
bool process_exists(pid_t pid);

// When the process started, in seconds since the Unix epoch: the boot time plus the start
// offset in clock ticks that the kernel records (so the value has the clock tick's resolution,
// 10 ms on Linux). Null when the process does not exist or its entry cannot be read.
std::optional<double> process_start_time(pid_t pid);

}  // namespace cedar::cli
