// Stand-ins for the services the file I/O paths call: a one-task world with
// a small descriptor table, counted wake-ups and user copies that fault in
// a chosen address range.
#pragma once

#include <map>
#include <vector>

#include <kovra/fs.h>

struct fileio_world {
    std::map<unsigned, file *> fds;
    std::map<unsigned, bool> cloexec;
    int wakeups = 0;             // calls that woke a queue
    std::vector<int> signals_sent;
    bool signal_pending = false; // interruptible sleeps end at once
    const char *fault_lo = nullptr, *fault_hi = nullptr;
};

extern fileio_world g_io;
void fileio_reset();
// Boots the page allocator on host memory for the pipe tests (once).
void fileio_boot_pages();
