// What the SRCU grace-period engine and its big layout share: the layout
// policy, the combining tree's construction, the request funnels, the
// fan-out at grace-period end and the size-state steps.
#pragma once

#include "rcu.h"

#include <kovra/gfp.h>
#include <kovra/srcu.h>

// Layout policy: 0 never convert, 1 at init, 2 when the statistics print
// runs, 3 decide at boot; 0x10 converts a small domain on contention.
#define SRCU_SIZING_NONE 0
#define SRCU_SIZING_INIT 1
#define SRCU_SIZING_TORTURE 2
#define SRCU_SIZING_AUTO 3
#define SRCU_SIZING_CONTEND 0x10
#define SRCU_SIZING_IS(x) ((convert_to_big & ~SRCU_SIZING_CONTEND) == (x))
#define SRCU_SIZING_IS_NONE() (SRCU_SIZING_IS(SRCU_SIZING_NONE))
#define SRCU_SIZING_IS_INIT() (SRCU_SIZING_IS(SRCU_SIZING_INIT))
#define SRCU_SIZING_IS_TORTURE() (SRCU_SIZING_IS(SRCU_SIZING_TORTURE))
#define SRCU_SIZING_IS_CONTEND() (convert_to_big & SRCU_SIZING_CONTEND)

extern int convert_to_big;
extern int big_cpu_lim;
extern int small_contention_lim;

// Wrap-aware comparisons of grace-period numbers.
static inline bool ULONG_CMP_LT(unsigned long a, unsigned long b) { return rcu_seq_before(a, b); }
static inline bool ULONG_CMP_GE(unsigned long a, unsigned long b) { return rcu_seq_after_eq(a, b); }

// A slot of a node's have-callbacks array that was never set.
#define SRCU_SNP_INIT_SEQ 0x2

static inline int srcu_size_state_acquire(const srcu_struct *ssp)
{
    return __atomic_load_n(&ssp->srcu_size_state, __ATOMIC_ACQUIRE);
}

bool init_srcu_struct_nodes(srcu_struct *ssp, gfp_t gfp_flags);
// Asks for the big layout; the next grace-period ends build and adopt it.
void srcu_transition_to_big(srcu_struct *ssp);
// One step of the conversion, at the end of every grace period.
void srcu_advance_size_state(srcu_struct *ssp);

// Take the domain or a record lock (released with spin_unlock), counting
// contention on the domain lock.
void spin_lock_irqsave_ssp_contention(srcu_struct *ssp);
void spin_lock_irqsave_sdp_contention(srcu_data *sdp);

// The big layout's part of a request for grace period s from record sdp;
// false when an earlier request already covers it.
bool srcu_funnel_gp_start_walk(srcu_struct *ssp, srcu_data *sdp, unsigned long s, bool do_norm);
void srcu_funnel_exp_start(srcu_struct *ssp, srcu_combining_node *snp, unsigned long s);
// Grace period gpseq ended: wake the records with callbacks, through the tree.
void srcu_gp_end_fanout(srcu_struct *ssp, unsigned long gpseq, unsigned long cbdelay);

// Provided by the engine: run a record's callbacks after a delay in jiffies.
void srcu_schedule_cbs_sdp(srcu_data *sdp, unsigned long delay);
