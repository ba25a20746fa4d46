// Segmented callback lists. Callbacks move between segments by moving tail
// pointers only, so every operation is constant time in the number of
// callbacks.

#include "rcu_segcblist.h"

#include "rcu.h"

#include <kovra/bug.h>

void rcu_cblist_init(rcu_cblist *list)
{
    list->head = nullptr;
    list->tail = &list->head;
    list->count = 0;
}

void rcu_cblist_enqueue(rcu_cblist *list, rcu_callback *rhp)
{
    rhp->next = nullptr;
    *list->tail = rhp;
    list->tail = &rhp->next;
    WRITE_ONCE(list->count, list->count + 1);
}

void rcu_cblist_flush_enqueue(rcu_cblist *target, rcu_cblist *source, rcu_callback *rhp)
{
    WARN_ON_ONCE(target->head);
    target->head = source->head;
    target->tail = source->head ? source->tail : &target->head;
    WRITE_ONCE(target->count, source->count);
    if (rhp) {
        rhp->next = nullptr;
        source->head = rhp;
        source->tail = &rhp->next;
        WRITE_ONCE(source->count, 1);
    } else {
        rcu_cblist_init(source);
    }
}

rcu_callback *rcu_cblist_dequeue(rcu_cblist *list)
{
    rcu_callback *rhp = list->head;
    if (!rhp)
        return nullptr;
    list->count--;
    list->head = rhp->next;
    if (!list->head)
        list->tail = &list->head;
    return rhp;
}

void rcu_segcblist_init(rcu_segcblist *l)
{
    l->head = nullptr;
    for (int i = 0; i < SEG_COUNT; i++) {
        l->seg_tail[i] = &l->head;
        l->gp_seq[i] = 0;
        l->seg_count[i] = 0;
    }
    atomic_long_set(&l->count, 0);
    WRITE_ONCE(l->flags, static_cast<u8>(SEGF_ENABLED));
}

void rcu_segcblist_disable(rcu_segcblist *l)
{
    WARN_ON_ONCE(l->head);
    WARN_ON_ONCE(rcu_segcblist_n_cbs(l));
    WRITE_ONCE(l->flags, static_cast<u8>(l->flags & ~SEGF_ENABLED));
}

void rcu_segcblist_offload(rcu_segcblist *l, bool on)
{
    if (on)
        WRITE_ONCE(l->flags, static_cast<u8>(l->flags | SEGF_LOCKING | SEGF_OFFLOADED));
    else
        WRITE_ONCE(l->flags, static_cast<u8>(l->flags & ~SEGF_OFFLOADED));
}

// Lockless readers (rcu_barrier) must see the count change ordered against
// the list changes around it on both sides.
void rcu_segcblist_add_len(rcu_segcblist *l, long n)
{
    smp_mb__before_atomic();
    atomic_long_add(n, &l->count);
    smp_mb__after_atomic();
}

void rcu_segcblist_inc_len(rcu_segcblist *l)
{
    rcu_segcblist_add_len(l, 1);
}

bool rcu_segcblist_ready_cbs(const rcu_segcblist *l)
{
    return rcu_segcblist_is_enabled(l) && &l->head != READ_ONCE(l->seg_tail[SEG_DONE]);
}

bool rcu_segcblist_pend_cbs(const rcu_segcblist *l)
{
    return rcu_segcblist_is_enabled(l) && !rcu_segcblist_restempty(l, SEG_DONE);
}

rcu_callback *rcu_segcblist_first_cb(const rcu_segcblist *l)
{
    return rcu_segcblist_is_enabled(l) ? l->head : nullptr;
}

rcu_callback *rcu_segcblist_first_pend_cb(const rcu_segcblist *l)
{
    return rcu_segcblist_is_enabled(l) ? *l->seg_tail[SEG_DONE] : nullptr;
}

bool rcu_segcblist_nextgp(const rcu_segcblist *l, unsigned long *seq)
{
    if (!rcu_segcblist_pend_cbs(l))
        return false;
    *seq = l->gp_seq[SEG_WAIT];
    return true;
}

long rcu_segcblist_n_segment_cbs(const rcu_segcblist *l)
{
    long len = 0;
    for (int i = SEG_DONE; i < SEG_COUNT; i++)
        len += l->seg_count[i];
    return len;
}

static void seg_count_add(rcu_segcblist *l, int seg, long v)
{
    WRITE_ONCE(l->seg_count[seg], l->seg_count[seg] + v);
}

// Move segment `from`'s count into `to`.
static void seg_count_move(rcu_segcblist *l, int from, int to)
{
    seg_count_add(l, to, l->seg_count[from]);
    WRITE_ONCE(l->seg_count[from], 0L);
}

void rcu_segcblist_enqueue(rcu_segcblist *l, rcu_callback *rhp)
{
    rcu_segcblist_inc_len(l);
    seg_count_add(l, SEG_NEXT, 1);
    rhp->next = nullptr;
    WRITE_ONCE(*l->seg_tail[SEG_NEXT], rhp);
    WRITE_ONCE(l->seg_tail[SEG_NEXT], &rhp->next);
}

// Queue behind everything already queued, in whichever segment the last
// callback sits, so the new one needs no grace period of its own.
bool rcu_segcblist_entrain(rcu_segcblist *l, rcu_callback *rhp)
{
    if (rcu_segcblist_n_cbs(l) == 0)
        return false;
    rcu_segcblist_inc_len(l);
    smp_mb();
    rhp->next = nullptr;
    int i = SEG_NEXT;
    for (; i > SEG_DONE; i--)
        if (!rcu_segcblist_segempty(l, i))
            break;
    seg_count_add(l, i, 1);
    WRITE_ONCE(*l->seg_tail[i], rhp);
    for (; i <= SEG_NEXT; i++)
        WRITE_ONCE(l->seg_tail[i], &rhp->next);
    return true;
}

void rcu_segcblist_extract_done_cbs(rcu_segcblist *l, rcu_cblist *out)
{
    if (!rcu_segcblist_ready_cbs(l))
        return;
    rcu_callback **done_tail = l->seg_tail[SEG_DONE];
    WRITE_ONCE(out->count, l->seg_count[SEG_DONE]);
    *out->tail = l->head;
    WRITE_ONCE(l->head, *done_tail);
    WRITE_ONCE(*done_tail, nullptr);
    out->tail = done_tail;
    for (int i = SEG_DONE; i < SEG_COUNT; i++)
        if (l->seg_tail[i] == done_tail)
            WRITE_ONCE(l->seg_tail[i], &l->head);
    WRITE_ONCE(l->seg_count[SEG_DONE], 0L);
}

void rcu_segcblist_extract_pend_cbs(rcu_segcblist *l, rcu_cblist *out)
{
    if (!rcu_segcblist_pend_cbs(l))
        return;
    long n = 0;
    for (int i = SEG_WAIT; i < SEG_COUNT; i++)
        n += l->seg_count[i];
    WRITE_ONCE(out->count, n);
    *out->tail = *l->seg_tail[SEG_DONE];
    out->tail = l->seg_tail[SEG_NEXT];
    WRITE_ONCE(*l->seg_tail[SEG_DONE], nullptr);
    for (int i = SEG_WAIT; i < SEG_COUNT; i++) {
        WRITE_ONCE(l->seg_tail[i], l->seg_tail[SEG_DONE]);
        WRITE_ONCE(l->seg_count[i], 0L);
    }
}

void rcu_segcblist_insert_count(rcu_segcblist *l, const rcu_cblist *from)
{
    rcu_segcblist_add_len(l, from->count);
}

void rcu_segcblist_insert_done_cbs(rcu_segcblist *l, rcu_cblist *from)
{
    if (!from->head)
        return;
    seg_count_add(l, SEG_DONE, from->count);
    *from->tail = l->head;
    WRITE_ONCE(l->head, from->head);
    for (int i = SEG_DONE; i < SEG_COUNT; i++) {
        if (&l->head != l->seg_tail[i])
            break;
        WRITE_ONCE(l->seg_tail[i], from->tail);
    }
    rcu_cblist_init(from);
}

void rcu_segcblist_insert_pend_cbs(rcu_segcblist *l, rcu_cblist *from)
{
    if (!from->head)
        return;
    seg_count_add(l, SEG_NEXT, from->count);
    WRITE_ONCE(*l->seg_tail[SEG_NEXT], from->head);
    WRITE_ONCE(l->seg_tail[SEG_NEXT], from->tail);
    rcu_cblist_init(from);
}

void rcu_segcblist_advance(rcu_segcblist *l, unsigned long seq)
{
    WARN_ON_ONCE(!rcu_segcblist_is_enabled(l));
    if (rcu_segcblist_restempty(l, SEG_DONE))
        return;

    // Segments whose grace period has ended join SEG_DONE.
    int i = SEG_WAIT;
    for (; i < SEG_NEXT; i++) {
        if (rcu_seq_after(l->gp_seq[i], seq))
            break;
        WRITE_ONCE(l->seg_tail[SEG_DONE], l->seg_tail[i]);
        seg_count_move(l, i, SEG_DONE);
    }
    if (i == SEG_WAIT)
        return;

    // Segments emptied by the move end where SEG_DONE now ends.
    for (int j = SEG_WAIT; j < i; j++)
        WRITE_ONCE(l->seg_tail[j], l->seg_tail[SEG_DONE]);

    // Slide the still-waiting segments down; SEG_NEXT stays where it is.
    for (int j = SEG_WAIT; i < SEG_NEXT; i++, j++) {
        if (l->seg_tail[j] == l->seg_tail[SEG_NEXT])
            break;
        WRITE_ONCE(l->seg_tail[j], l->seg_tail[i]);
        seg_count_move(l, i, j);
        l->gp_seq[j] = l->gp_seq[i];
    }
}

bool rcu_segcblist_accelerate(rcu_segcblist *l, unsigned long seq)
{
    WARN_ON_ONCE(!rcu_segcblist_is_enabled(l));
    if (rcu_segcblist_restempty(l, SEG_DONE))
        return false;

    // Find the newest segment that waits for an earlier grace period;
    // everything after it can wait for `seq` together.
    int i = SEG_NEXT_READY;
    for (; i > SEG_DONE; i--)
        if (!rcu_segcblist_segempty(l, i) && rcu_seq_before(l->gp_seq[i], seq))
            break;
    if (rcu_segcblist_restempty(l, i) || ++i >= SEG_NEXT)
        return false;

    for (int j = i + 1; j <= SEG_NEXT; j++)
        seg_count_move(l, j, i);
    for (; i <= SEG_NEXT_READY; i++) {
        WRITE_ONCE(l->seg_tail[i], l->seg_tail[SEG_NEXT]);
        l->gp_seq[i] = seq;
    }
    return true;
}

void rcu_segcblist_merge(rcu_segcblist *target, rcu_segcblist *source)
{
    rcu_cblist done;
    rcu_cblist pend;
    rcu_cblist_init(&done);
    rcu_cblist_init(&pend);
    rcu_segcblist_extract_done_cbs(source, &done);
    rcu_segcblist_extract_pend_cbs(source, &pend);
    // CPU hot-plug is held, so no rcu_barrier can be counting meanwhile.
    atomic_long_set(&source->count, 0);
    rcu_segcblist_insert_count(target, &done);
    rcu_segcblist_insert_count(target, &pend);
    rcu_segcblist_insert_done_cbs(target, &done);
    rcu_segcblist_insert_pend_cbs(target, &pend);
    rcu_segcblist_init(source);
}
