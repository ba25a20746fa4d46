// Stand-ins for the iov tests: user memory is host memory with one
// configurable unreadable/unwritable range; sysfs is a name registry.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// User copies stop at the first byte of [lo, hi).
void iov_host_set_fault_range(const void *lo, const void *hi);
// Boots the page allocator on host memory (64 MiB).
void iov_host_boot_pages();
void iov_host_release_pages();
// Directories currently present, as paths.
std::vector<std::string> iov_host_sysfs_dirs();
