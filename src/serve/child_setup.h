// The one set-up of every process the server starts (the session starter, a session it forks, a
// session started as a program of its own), done in the child between fork and exec (or the
// session's run): its limits, the session's descriptor, every other descriptor closed, the default
// signal dispositions and an empty signal mask. Only async-signal-safe calls.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace kelm::serve {

struct ChildSetup {
    // The process that forked the child: the child ends with it (PR_SET_PDEATHSIG), and ends at once
    // when it is already gone.
    pid_t parent = -1;
    // When set, the process that adopts the child when its parent dies (the server, a child
    // subreaper, for the sessions its starter forks): the child lives on as that one's child, and
    // ends when that one is gone too.
    pid_t adopter = -1;
    // The descriptor that becomes the child's kSessionFd (3) (its close-on-exec flag cleared), or −1.
    int sessionFd = -1;
    // Standard input and output from /dev/null (standard error stays the server's log).
    bool nullStdio = true;
    // When set (by a parent that is root), the child becomes this user and group first, with no
    // supplementary group.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::int64_t memoryBytes = 0;  // RLIMIT_AS, 0: the parent's
    std::int64_t cpuSeconds = 0;   // RLIMIT_CPU (the hard limit 5 s beyond), 0: the parent's
};

// Sets the child up; false when it could not (the child then ends with _exit(127)). Afterwards the
// child holds descriptors 0 to kSessionFd only.
bool setUpChild(const ChildSetup& setup);

}  // namespace kelm::serve
