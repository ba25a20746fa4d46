// The lock-free log ring. Every state change is one compare-and-swap with
// full ordering; readers copy, then re-validate the descriptor, so they never
// take a half-written or recycled record for a valid one.

#include "printk_ringbuffer.h"

#include <kovra/bug.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/string.h>
#include <asm/irqflags.h>

namespace {

constexpr unsigned int DESC_FLAGS_SHIFT = 62;
constexpr unsigned long DESC_ID_MASK = (1UL << DESC_FLAGS_SHIFT) - 1;

// The id a data block starts with; the text follows.
struct prb_data_block {
    unsigned long id;
    char data[];
};

unsigned long DESC_ID(unsigned long sv)
{
    return sv & DESC_ID_MASK;
}

unsigned long DESC_SV(unsigned long id, desc_state state)
{
    return (static_cast<unsigned long>(state) << DESC_FLAGS_SHIFT) | DESC_ID(id);
}

desc_state get_desc_state(unsigned long id, unsigned long sv)
{
    if (id != DESC_ID(sv))
        return DS_MISS;
    return static_cast<desc_state>(sv >> DESC_FLAGS_SHIFT);
}

unsigned long descs_count(const prb_desc_ring *dr)
{
    return 1UL << dr->count_bits;
}

unsigned long desc_index(const prb_desc_ring *dr, unsigned long n)
{
    return n & (descs_count(dr) - 1);
}

unsigned long desc_id_prev_wrap(const prb_desc_ring *dr, unsigned long id)
{
    return DESC_ID(id - descs_count(dr));
}

prb_desc *to_desc(const prb_desc_ring *dr, unsigned long n)
{
    return &dr->descs[desc_index(dr, n)];
}

printk_info *to_info(const prb_desc_ring *dr, unsigned long n)
{
    return &dr->infos[desc_index(dr, n)];
}

unsigned long data_size(const prb_data_ring *dr)
{
    return 1UL << dr->size_bits;
}

unsigned long data_index(const prb_data_ring *dr, unsigned long lpos)
{
    return lpos & (data_size(dr) - 1);
}

unsigned long data_wraps(const prb_data_ring *dr, unsigned long lpos)
{
    return lpos >> dr->size_bits;
}

unsigned long data_this_wrap_start(const prb_data_ring *dr, unsigned long lpos)
{
    return data_wraps(dr, lpos) << dr->size_bits;
}

prb_data_block *to_block(const prb_data_ring *dr, unsigned long lpos)
{
    return reinterpret_cast<prb_data_block *>(&dr->data[data_index(dr, lpos)]);
}

unsigned long to_blk_size(unsigned long size)
{
    return (size + sizeof(unsigned long) + 7) & ~7UL;
}

bool IS_ALIGNED_8(unsigned long lpos)
{
    return (lpos & 7) == 0;
}

bool blk_dataless(const prb_data_blk_lpos *b)
{
    return LPOS_DATALESS(b->begin) && LPOS_DATALESS(b->next);
}

// A block must leave room for at least the id of another one.
bool data_check_size(const prb_data_ring *dr, unsigned int size)
{
    if (size == 0)
        return true;
    return to_blk_size(size) <= data_size(dr) - sizeof(unsigned long);
}

unsigned long atomic_long_read_u(atomic_long_t *v)
{
    return static_cast<unsigned long>(atomic_long_read_acquire(v));
}

bool cmpxchg_u(atomic_long_t *v, unsigned long *old, unsigned long n)
{
    long o = static_cast<long>(*old);
    const bool ok = atomic_long_try_cmpxchg(v, &o, static_cast<long>(n));
    *old = static_cast<unsigned long>(o);
    return ok;
}

// A copy of a descriptor taken by desc_read.
struct desc_copy {
    unsigned long state_var;
    prb_data_blk_lpos text_blk_lpos;
};

// Reads descriptor `id`: the positions, seq and caller id are meaningful only
// for the committed, final and reusable states, and are re-checked against
// the state read after them.
desc_state desc_read(prb_desc_ring *dr, unsigned long id, desc_copy *out, u64 *seq_out,
                     u32 *caller_id_out)
{
    prb_desc *d = to_desc(dr, id);
    printk_info *info = to_info(dr, id);
    unsigned long sv = atomic_long_read_u(&d->state_var);
    desc_state state = get_desc_state(id, sv);
    if (state != DS_MISS && state != DS_RESERVED) {
        smp_rmb();
        out->text_blk_lpos.begin = READ_ONCE(d->text_blk_lpos.begin);
        out->text_blk_lpos.next = READ_ONCE(d->text_blk_lpos.next);
        if (seq_out)
            *seq_out = READ_ONCE(info->seq);
        if (caller_id_out)
            *caller_id_out = READ_ONCE(info->caller_id);
        smp_rmb();
        sv = atomic_long_read_u(&d->state_var);
        state = get_desc_state(id, sv);
    }
    out->state_var = sv;
    return state;
}

void desc_update_last_finalized(printk_ringbuffer *rb, unsigned long id)
{
    atomic_long_set_release(&rb->desc_ring.latest_final_id, static_cast<long>(id));
}

// Only a committed record can be finalised; in any other state nothing happens.
void desc_make_final(printk_ringbuffer *rb, unsigned long id)
{
    prb_desc *d = to_desc(&rb->desc_ring, id);
    unsigned long prev = DESC_SV(id, DS_COMMITTED);
    if (cmpxchg_u(&d->state_var, &prev, DESC_SV(id, DS_FINAL)))
        desc_update_last_finalized(rb, id);
}

void desc_make_reusable(prb_desc_ring *dr, unsigned long id)
{
    prb_desc *d = to_desc(dr, id);
    unsigned long prev = DESC_SV(id, DS_FINAL);
    cmpxchg_u(&d->state_var, &prev, DESC_SV(id, DS_REUSABLE));
}

// Gives up the blocks from lpos_begin on until lpos_end is free; stops at
// the first block whose record is still owned or was already recycled.
bool data_make_reusable(printk_ringbuffer *rb, unsigned long lpos_begin, unsigned long lpos_end,
                        unsigned long *lpos_out)
{
    prb_data_ring *data_ring = &rb->text_data_ring;
    prb_desc_ring *desc_ring = &rb->desc_ring;
    while (lpos_end - lpos_begin - 1 < data_size(data_ring)) {
        const prb_data_block *blk = to_block(data_ring, lpos_begin);
        const unsigned long id = READ_ONCE(blk->id);
        desc_copy desc;
        switch (desc_read(desc_ring, id, &desc, nullptr, nullptr)) {
        case DS_MISS:
        case DS_RESERVED:
        case DS_COMMITTED:
            return false;
        case DS_FINAL:
            if (desc.text_blk_lpos.begin != lpos_begin)
                return false;
            desc_make_reusable(desc_ring, id);
            break;
        case DS_REUSABLE:
            if (desc.text_blk_lpos.begin != lpos_begin)
                return false;
            break;
        }
        lpos_begin = desc.text_blk_lpos.next;
    }
    *lpos_out = lpos_begin;
    return true;
}

bool data_push_tail(printk_ringbuffer *rb, unsigned long lpos)
{
    prb_data_ring *dr = &rb->text_data_ring;
    if (LPOS_DATALESS(lpos))
        return true;
    unsigned long tail_lpos = atomic_long_read_u(&dr->tail_lpos);
    while (lpos - tail_lpos - 1 < data_size(dr)) {
        unsigned long next_lpos;
        if (!data_make_reusable(rb, tail_lpos, lpos, &next_lpos)) {
            smp_rmb();
            const unsigned long now = atomic_long_read_u(&dr->tail_lpos);
            if (now == tail_lpos)
                return false;
            tail_lpos = now;
            continue;
        }
        if (cmpxchg_u(&dr->tail_lpos, &tail_lpos, next_lpos))
            break;
    }
    return true;
}

bool desc_push_tail(printk_ringbuffer *rb, unsigned long tail_id)
{
    prb_desc_ring *dr = &rb->desc_ring;
    desc_copy desc;
    switch (desc_read(dr, tail_id, &desc, nullptr, nullptr)) {
    case DS_MISS:
        // Recycled by another writer, unless the slot is still one wrap
        // behind: then it is being reserved right now.
        return DESC_ID(desc.state_var) != desc_id_prev_wrap(dr, tail_id);
    case DS_RESERVED:
    case DS_COMMITTED:
        return false;
    case DS_FINAL:
        desc_make_reusable(dr, tail_id);
        break;
    case DS_REUSABLE:
        break;
    }
    if (!data_push_tail(rb, desc.text_blk_lpos.next))
        return false;

    const desc_state next = desc_read(dr, DESC_ID(tail_id + 1), &desc, nullptr, nullptr);
    if (next == DS_FINAL || next == DS_REUSABLE) {
        unsigned long expected = tail_id;
        cmpxchg_u(&dr->tail_id, &expected, DESC_ID(tail_id + 1));
    } else {
        smp_rmb();
        if (atomic_long_read_u(&dr->tail_id) == tail_id)
            return false;
    }
    return true;
}

bool desc_reserve(printk_ringbuffer *rb, unsigned long *id_out)
{
    prb_desc_ring *dr = &rb->desc_ring;
    unsigned long head_id = atomic_long_read_u(&dr->head_id);
    unsigned long id, id_prev_wrap;
    do {
        id = DESC_ID(head_id + 1);
        id_prev_wrap = desc_id_prev_wrap(dr, id);
        if (id_prev_wrap == atomic_long_read_u(&dr->tail_id) && !desc_push_tail(rb, id_prev_wrap))
            return false;
    } while (!cmpxchg_u(&dr->head_id, &head_id, id));

    prb_desc *d = to_desc(dr, id);
    unsigned long prev = atomic_long_read_u(&d->state_var);
    if (WARN_ON_ONCE(prev && get_desc_state(id_prev_wrap, prev) != DS_REUSABLE))
        return false;
    if (WARN_ON_ONCE(!cmpxchg_u(&d->state_var, &prev, DESC_SV(id, DS_RESERVED))))
        return false;
    *id_out = id;
    return true;
}

unsigned long get_next_lpos(const prb_data_ring *dr, unsigned long lpos_begin, unsigned long size)
{
    const unsigned long next = lpos_begin + size;
    if (data_wraps(dr, lpos_begin) == data_wraps(dr, next))
        return next;
    // A block never wraps inside the array: it starts over at the front.
    return data_this_wrap_start(dr, next) + size;
}

char empty_text[1];

char *data_alloc(printk_ringbuffer *rb, unsigned int size, prb_data_blk_lpos *blk_lpos,
                 unsigned long id)
{
    prb_data_ring *dr = &rb->text_data_ring;
    if (size == 0) {
        blk_lpos->begin = LPOS_NONE;
        blk_lpos->next = LPOS_NONE;
        return empty_text;
    }
    const unsigned long blk_size = to_blk_size(size);
    unsigned long begin_lpos = atomic_long_read_u(&dr->head_lpos);
    unsigned long next_lpos;
    do {
        next_lpos = get_next_lpos(dr, begin_lpos, blk_size);
        if (!data_push_tail(rb, next_lpos - data_size(dr))) {
            blk_lpos->begin = LPOS_FAILED;
            blk_lpos->next = LPOS_FAILED;
            return nullptr;
        }
    } while (!cmpxchg_u(&dr->head_lpos, &begin_lpos, next_lpos));

    prb_data_block *blk = to_block(dr, begin_lpos);
    WRITE_ONCE(blk->id, id);
    if (data_wraps(dr, begin_lpos) != data_wraps(dr, next_lpos)) {
        blk = to_block(dr, 0);
        WRITE_ONCE(blk->id, id);
    }
    blk_lpos->begin = begin_lpos;
    blk_lpos->next = next_lpos;
    return blk->data;
}

// The text of a block and its size without the id; null when the record
// has no data or the positions make no sense.
char *get_data(prb_data_ring *dr, const prb_data_blk_lpos *blk_lpos, unsigned int *size_out)
{
    if (blk_lpos->begin == LPOS_NONE && blk_lpos->next == LPOS_NONE) {
        *size_out = 0;
        return empty_text;
    }
    if (blk_dataless(blk_lpos))
        return nullptr;
    prb_data_block *db;
    unsigned long size;
    if (data_wraps(dr, blk_lpos->begin) == data_wraps(dr, blk_lpos->next) &&
        blk_lpos->begin < blk_lpos->next) {
        db = to_block(dr, blk_lpos->begin);
        size = blk_lpos->next - blk_lpos->begin;
    } else if (data_wraps(dr, blk_lpos->begin + data_size(dr)) == data_wraps(dr, blk_lpos->next)) {
        db = to_block(dr, 0);
        size = data_index(dr, blk_lpos->next);
    } else {
        WARN_ON_ONCE(1);
        return nullptr;
    }
    if (WARN_ON_ONCE(!IS_ALIGNED_8(blk_lpos->begin) || !IS_ALIGNED_8(blk_lpos->next)))
        return nullptr;
    if (WARN_ON_ONCE(size < sizeof(db->id)))
        return nullptr;
    *size_out = static_cast<unsigned int>(size - sizeof(db->id));
    return db->data;
}

unsigned int space_used(const prb_data_ring *dr, const prb_data_blk_lpos *b)
{
    if (blk_dataless(b))
        return 0;
    if (data_wraps(dr, b->begin) == data_wraps(dr, b->next))
        return static_cast<unsigned int>(data_index(dr, b->next) - data_index(dr, b->begin));
    // The unused tail of the array belongs to a wrapping block.
    return static_cast<unsigned int>(data_index(dr, b->next) + data_size(dr) -
                                     data_index(dr, b->begin));
}

// Grows the newest block in place; fails when another block follows it.
char *data_realloc(printk_ringbuffer *rb, unsigned int size, prb_data_blk_lpos *blk_lpos,
                   unsigned long id)
{
    prb_data_ring *dr = &rb->text_data_ring;
    unsigned long head_lpos = atomic_long_read_u(&dr->head_lpos);
    if (head_lpos != blk_lpos->next)
        return nullptr;
    unsigned int old_size;
    char *buf = get_data(dr, blk_lpos, &old_size);
    if (!buf)
        return nullptr;
    const unsigned long next_lpos = get_next_lpos(dr, blk_lpos->begin, to_blk_size(size));
    if (head_lpos - next_lpos < data_size(dr))
        return buf;
    if (!data_push_tail(rb, next_lpos - data_size(dr)))
        return nullptr;
    if (!cmpxchg_u(&dr->head_lpos, &head_lpos, next_lpos))
        return nullptr;

    const bool wrapped = data_wraps(dr, blk_lpos->begin) != data_wraps(dr, next_lpos);
    prb_data_block *blk = to_block(dr, wrapped ? 0 : blk_lpos->begin);
    if (wrapped) {
        WRITE_ONCE(blk->id, id);
        // The text moves to the front of the array with the block.
        if (data_wraps(dr, blk_lpos->begin) == data_wraps(dr, blk_lpos->next))
            memcpy(blk->data, buf, old_size);
    }
    blk_lpos->next = next_lpos;
    return blk->data;
}

void prb_commit_state(prb_entry *e, desc_state state)
{
    prb_desc *d = to_desc(&e->rb->desc_ring, e->id);
    unsigned long prev = DESC_SV(e->id, DS_RESERVED);
    if (!cmpxchg_u(&d->state_var, &prev, DESC_SV(e->id, state)))
        WARN_ON_ONCE(1);
    local_irq_restore(e->irqflags);
}

// Reopens the newest record if it is committed and belongs to caller_id.
prb_desc *desc_reopen_last(prb_desc_ring *dr, u32 caller_id, unsigned long *id_out)
{
    const unsigned long id = atomic_long_read_u(&dr->head_id);
    desc_copy desc;
    u32 cid;
    if (desc_read(dr, id, &desc, nullptr, &cid) != DS_COMMITTED || cid != caller_id)
        return nullptr;
    prb_desc *d = to_desc(dr, id);
    unsigned long prev = DESC_SV(id, DS_COMMITTED);
    if (!cmpxchg_u(&d->state_var, &prev, DESC_SV(id, DS_RESERVED)))
        return nullptr;
    *id_out = id;
    return d;
}

unsigned int count_lines(const char *text, unsigned int len)
{
    unsigned int lines = 1;
    for (unsigned int i = 0; i < len; i++)
        lines += text[i] == '\n';
    return lines;
}

int copy_data(prb_data_ring *dr, const prb_data_blk_lpos *blk_lpos, u16 len, char *buf,
              unsigned int buf_size, unsigned int *line_count)
{
    if ((!buf || !buf_size) && !line_count)
        return 0;
    unsigned int size;
    const char *data = get_data(dr, blk_lpos, &size);
    if (!data || size < len)
        return -ENOENT;
    if (line_count)
        *line_count = count_lines(data, len);
    if (buf && buf_size)
        memcpy(buf, data, min(buf_size, static_cast<unsigned int>(len)));
    return 0;
}

int desc_read_finalized_seq(prb_desc_ring *dr, unsigned long id, u64 seq, desc_copy *desc)
{
    u64 s = 0;
    const desc_state state = desc_read(dr, id, desc, &s, nullptr);
    if (state == DS_MISS || state == DS_RESERVED || state == DS_COMMITTED || s != seq)
        return -EINVAL;
    if (state == DS_REUSABLE ||
        (desc->text_blk_lpos.begin == LPOS_FAILED && desc->text_blk_lpos.next == LPOS_FAILED))
        return -ENOENT;
    return 0;
}

int prb_read(printk_ringbuffer *rb, u64 seq, prb_record *r, unsigned int *line_count)
{
    prb_desc_ring *dr = &rb->desc_ring;
    printk_info *info = to_info(dr, seq);
    const unsigned long id = DESC_ID(atomic_long_read_u(&to_desc(dr, seq)->state_var));
    desc_copy desc;
    int err = desc_read_finalized_seq(dr, id, seq, &desc);
    if (err || !r)
        return err;
    if (r->info)
        memcpy(r->info, info, sizeof(*r->info));
    err = copy_data(&rb->text_data_ring, &desc.text_blk_lpos, READ_ONCE(info->text_len),
                    r->text_buf, r->text_buf_size, line_count);
    if (err)
        return err;
    // The writer may have recycled the record while it was copied.
    return desc_read_finalized_seq(dr, id, seq, &desc);
}

u64 prb_first_seq(printk_ringbuffer *rb)
{
    prb_desc_ring *dr = &rb->desc_ring;
    for (;;) {
        const unsigned long id = atomic_long_read_u(&dr->tail_id);
        desc_copy desc;
        u64 seq = 0;
        const desc_state state = desc_read(dr, id, &desc, &seq, nullptr);
        if (state == DS_FINAL || state == DS_REUSABLE)
            return seq;
        smp_rmb();
    }
}

bool read_valid(printk_ringbuffer *rb, u64 *seq, prb_record *r, unsigned int *line_count)
{
    int err;
    while ((err = prb_read(rb, *seq, r, line_count))) {
        const u64 tail_seq = prb_first_seq(rb);
        if (*seq < tail_seq)
            *seq = tail_seq;
        else if (err == -ENOENT)
            (*seq)++;
        else
            return false;
    }
    return true;
}

} // namespace

bool prb_reserve(prb_entry *e, printk_ringbuffer *rb, prb_record *r)
{
    prb_desc_ring *dr = &rb->desc_ring;
    if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
        goto fail;

    // Interrupts stay off until the commit: a reserved descriptor at the
    // tail blocks every writer once the ring has wrapped.
    local_irq_save(e->irqflags);
    unsigned long id;
    if (!desc_reserve(rb, &id)) {
        atomic_long_inc(&rb->fail);
        local_irq_restore(e->irqflags);
        goto fail;
    }
    {
        prb_desc *d = to_desc(dr, id);
        printk_info *info = to_info(dr, id);
        const u64 seq = info->seq;
        memset(info, 0, sizeof(*info));
        if (seq == 0 && desc_index(dr, id) != 0)
            info->seq = desc_index(dr, id);
        else
            info->seq = seq + descs_count(dr);
        // Only the newest record may be extended.
        if (info->seq > 0)
            desc_make_final(rb, DESC_ID(id - 1));

        e->rb = rb;
        e->id = id;
        r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
        if (r->text_buf_size && !r->text_buf) {
            prb_commit(e);
            goto fail;
        }
        r->info = info;
        e->text_space = space_used(&rb->text_data_ring, &d->text_blk_lpos);
        return true;
    }
fail:
    memset(r, 0, sizeof(*r));
    return false;
}

bool prb_reserve_in_last(prb_entry *e, printk_ringbuffer *rb, prb_record *r, u32 caller_id,
                         unsigned int max_size)
{
    prb_desc_ring *dr = &rb->desc_ring;
    prb_data_ring *data = &rb->text_data_ring;
    local_irq_save(e->irqflags);
    unsigned long id;
    prb_desc *d = desc_reopen_last(dr, caller_id, &id);
    if (!d) {
        local_irq_restore(e->irqflags);
        memset(r, 0, sizeof(*r));
        return false;
    }
    printk_info *info = to_info(dr, id);
    e->rb = rb;
    e->id = id;
    if (caller_id != info->caller_id)
        goto fail;

    if (blk_dataless(&d->text_blk_lpos)) {
        if (info->text_len != 0) {
            pr_warn_once("wrong text_len value (%hu, expecting 0)\n", info->text_len);
            info->text_len = 0;
        }
        if (!data_check_size(data, r->text_buf_size) || r->text_buf_size > max_size)
            goto fail;
        r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
    } else {
        unsigned int size;
        if (!get_data(data, &d->text_blk_lpos, &size))
            goto fail;
        if (info->text_len > size) {
            pr_warn_once("wrong text_len value (%hu, expecting <=%u)\n", info->text_len, size);
            info->text_len = static_cast<u16>(size);
        }
        r->text_buf_size += info->text_len;
        if (!data_check_size(data, r->text_buf_size) || r->text_buf_size > max_size)
            goto fail;
        r->text_buf = data_realloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
    }
    if (r->text_buf_size && !r->text_buf)
        goto fail;
    r->info = info;
    e->text_space = space_used(data, &d->text_blk_lpos);
    return true;
fail:
    prb_commit(e);
    memset(r, 0, sizeof(*r));
    return false;
}

void prb_commit(prb_entry *e)
{
    prb_commit_state(e, DS_COMMITTED);
    // A record that is no longer the newest can never be extended.
    if (atomic_long_read_u(&e->rb->desc_ring.head_id) != e->id)
        desc_make_final(e->rb, e->id);
}

void prb_final_commit(prb_entry *e)
{
    prb_commit_state(e, DS_FINAL);
    desc_update_last_finalized(e->rb, e->id);
}

unsigned int prb_record_text_space(prb_entry *e)
{
    return e->text_space;
}

bool prb_read_valid(printk_ringbuffer *rb, u64 seq, prb_record *r)
{
    return read_valid(rb, &seq, r, nullptr);
}

bool prb_read_valid_info(printk_ringbuffer *rb, u64 seq, printk_info *info,
                         unsigned int *line_count)
{
    prb_record r;
    prb_rec_init_rd(&r, info, nullptr, 0);
    return read_valid(rb, &seq, &r, line_count);
}

u64 prb_first_valid_seq(printk_ringbuffer *rb)
{
    u64 seq = 0;
    if (!read_valid(rb, &seq, nullptr, nullptr))
        return 0;
    return seq;
}

u64 prb_next_seq(printk_ringbuffer *rb)
{
    prb_desc_ring *dr = &rb->desc_ring;
    const unsigned long id = atomic_long_read_u(&dr->latest_final_id);
    desc_copy desc;
    u64 seq = 0;
    const desc_state state = desc_read(dr, id, &desc, &seq, nullptr);
    if ((state == DS_FINAL || state == DS_REUSABLE) && seq != 0)
        seq++;
    else
        seq = 0;
    while (read_valid(rb, &seq, nullptr, nullptr))
        seq++;
    return seq;
}

void prb_init(printk_ringbuffer *rb, char *text_buf, unsigned int text_buf_size_bits,
              prb_desc *descs, unsigned int descs_count_bits, printk_info *infos)
{
    const unsigned long count = 1UL << descs_count_bits;
    memset(descs, 0, count * sizeof(descs[0]));
    memset(infos, 0, count * sizeof(infos[0]));

    rb->desc_ring.count_bits = descs_count_bits;
    rb->desc_ring.descs = descs;
    rb->desc_ring.infos = infos;
    const long id0 = static_cast<long>(prb_desc0_id(descs_count_bits));
    atomic_long_set(&rb->desc_ring.head_id, id0);
    atomic_long_set(&rb->desc_ring.tail_id, id0);
    atomic_long_set(&rb->desc_ring.latest_final_id, id0);

    rb->text_data_ring.size_bits = text_buf_size_bits;
    rb->text_data_ring.data = text_buf;
    const long lpos0 = -(1L << text_buf_size_bits);
    atomic_long_set(&rb->text_data_ring.head_lpos, lpos0);
    atomic_long_set(&rb->text_data_ring.tail_lpos, lpos0);
    atomic_long_set(&rb->fail, 0);

    // The last slot stands for a record given up before the first one, so
    // the first reservation finds a tail it can push; the first slot's seq
    // makes the first record number 0.
    prb_desc *last = &descs[count - 1];
    atomic_long_set(&last->state_var,
                    static_cast<long>(DESC_SV(static_cast<unsigned long>(id0), DS_REUSABLE)));
    last->text_blk_lpos.begin = LPOS_FAILED;
    last->text_blk_lpos.next = LPOS_FAILED;
    infos[0].seq = -static_cast<u64>(count);
    infos[count - 1].seq = 0;
}

u64 latched_seq_read_nolock(const latched_seq *ls)
{
    u32 latch;
    u64 val;
    do {
        latch = __atomic_load_n(&ls->latch, __ATOMIC_ACQUIRE);
        val = __atomic_load_n(&ls->val[latch & 1], __ATOMIC_RELAXED);
        smp_rmb();
    } while (__atomic_load_n(&ls->latch, __ATOMIC_RELAXED) != latch);
    return val;
}

void latched_seq_write(latched_seq *ls, u64 val)
{
    __atomic_fetch_add(&ls->latch, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&ls->val[0], val, __ATOMIC_RELAXED);
    __atomic_fetch_add(&ls->latch, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&ls->val[1], val, __ATOMIC_RELAXED);
}
