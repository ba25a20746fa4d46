// Stand-ins for the address-space accounting of the memory tests: the
// commit charge as a plain counter judged against a settable limit, the
// resource limits of the current task, and the right to lock memory.
#pragma once

// Pages committed now, and the most that may be committed (the strict
// policy's limit; "infinite" by default).
long acct_committed();
extern long acct_commit_limit;
// Whether the current task holds every capability (the default).
extern bool acct_capable;
// Sets a resource limit of the current task (both values in bytes).
void acct_set_rlimit(unsigned int resource, unsigned long cur, unsigned long max);
// Every limit infinite, every charge returned, the capabilities held.
void acct_reset();
