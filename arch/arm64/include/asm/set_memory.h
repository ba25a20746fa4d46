// Permission and validity changes of mapped kernel ranges and of single
// pages of the linear map.
#pragma once

#include <kovra/types.h>

struct page;

int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);
int set_memory_valid(unsigned long addr, int numpages, int enable);

int set_direct_map_invalid_noflush(struct page *page);
int set_direct_map_default_noflush(struct page *page);
bool kernel_page_present(struct page *page);
// Whether single linear-map pages may change: "rodata=full", the default.
bool can_set_direct_map();
extern bool rodata_full;
