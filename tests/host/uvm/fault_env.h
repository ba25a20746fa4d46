// Stand-ins of the fault tests: the page-table primitives of the
// architecture and a count of TLB invalidations.
#pragma once

extern unsigned long uvm_tlb_flushes;
