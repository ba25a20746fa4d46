// The operations of the major-1 devices that live outside the device table's
// own file.
#pragma once

#include <kovra/fs.h>

extern const file_operations mem_fops;
extern const file_operations port_fops;
// The kernel log's device operations belong to the log itself.
extern const file_operations kmsg_fops;

loff_t memory_lseek(file *file, loff_t offset, int orig);
