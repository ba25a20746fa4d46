// Stand-ins for the memory-area tests: a current task owning a test address
// space, and a record of the page-table teardown requests.
#pragma once

#include <utility>
#include <vector>

#include <kovra/mm.h>

// A fresh address space installed as the current task's, with the layout
// the mmap code expects (top-down search below `mmap_base`).
mm_struct *uvm_new_mm();
void uvm_free_mm(mm_struct *mm);

// Ranges passed to unmap_vmas since the last reset.
extern std::vector<std::pair<unsigned long, unsigned long>> uvm_unmapped;
