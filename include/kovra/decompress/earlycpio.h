// Finding a file by path prefix in an uncompressed newc cpio image in memory.
#pragma once

#include <kovra/types.h>

#define MAX_CPIO_FILE_NAME 18

struct cpio_file_ref {
    void *data;
    size_t size;
    char name[MAX_CPIO_FILE_NAME];
};

cpio_file_ref find_cpio_data(const char *path, void *data, size_t len, long *nextoff);
