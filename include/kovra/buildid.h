// GNU build-id notes: the 20-byte identity of the image and of ELF files.
#pragma once

#include <kovra/types.h>

#define BUILD_ID_SIZE_MAX 20

extern unsigned char vmkovra_build_id[BUILD_ID_SIZE_MAX];

int parse_build_id_buf(unsigned char *build_id, u32 *size, const void *note_start, u32 note_size);
int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size);
void init_vmkovra_build_id();
