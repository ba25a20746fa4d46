// Test helpers from the fake tty core.
#pragma once

struct file;

// A file opened without blocking, so reads of an empty queue return -EAGAIN.
file *nonblocking_file();
