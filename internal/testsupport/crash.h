// Crashing a process at an exact instant: its first use of one of the given system calls kills
// it (SIGSYS), as a crash or a power cut at that instant would, so a test can check what a write
// leaves behind when it stops after each of its steps.
//
//   pid_t pid = ::fork();
//   if (pid == 0) {
//     testsupport::DieAtSyscalls({SYS_fsync, SYS_fdatasync});
//     (void)save();
//     ::_exit(0);
//   }
//   // waitpid: WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS
#pragma once

#include <vector>

namespace ostrel::testsupport {

// Makes the calling process die at its first use of any of the given system calls (x86-64
// numbers, SYS_...), through a seccomp filter that stays for the rest of the process's life, so
// call it in a child forked for the purpose. On other machines the filter lets every call
// through. The process ends with status 5 or 6 when the filter can't be installed.
void DieAtSyscalls(const std::vector<int>& nrs);

}  // namespace ostrel::testsupport
