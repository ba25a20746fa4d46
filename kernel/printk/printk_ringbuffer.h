// The log store: a lock-free ring of fixed-size descriptors (one per record,
// with its metadata) beside a ring of variable-size text blocks. Any context
// may write, several readers read independently, and a writer never waits:
// the oldest records are overwritten.
#pragma once

#include <kovra/atomic.h>
#include <kovra/types.h>

struct dev_printk_info {
    char subsystem[16];
    char device[48];
};

// Record flags.
enum printk_info_flags : u8 {
    LOGF_NEWLINE = 2, // the text ended with a newline: the record is complete
    LOGF_CONT = 8,    // the text is a continuation fragment
};

// Metadata of one record. Dump analysers read this layout from memory.
struct printk_info {
    u64 seq;
    u64 ts_nsec;
    u16 text_len;
    u8 facility;
    u8 flags : 5;
    u8 level : 3;
    u32 caller_id;
    dev_printk_info dev_info;
};
static_assert(sizeof(printk_info) == 88);
static_assert(__builtin_offsetof(printk_info, caller_id) == 20);
static_assert(__builtin_offsetof(printk_info, dev_info) == 24);

// Logical positions of a text block; two odd values mark data-less records.
struct prb_data_blk_lpos {
    unsigned long begin;
    unsigned long next;
};

#define LPOS_FAILED 0x1UL
#define LPOS_NONE 0x3UL
#define LPOS_DATALESS(lpos) ((lpos) & 1UL)

struct prb_desc {
    atomic_long_t state_var; // id in bits 0-61, state in bits 62-63
    prb_data_blk_lpos text_blk_lpos;
};

struct prb_data_ring {
    u32 size_bits;
    char *data;
    atomic_long_t head_lpos;
    atomic_long_t tail_lpos;
};

struct prb_desc_ring {
    u32 count_bits;
    prb_desc *descs;
    printk_info *infos;
    atomic_long_t head_id;
    atomic_long_t tail_id;
    atomic_long_t latest_final_id;
};

struct printk_ringbuffer {
    prb_desc_ring desc_ring;
    prb_data_ring text_data_ring;
    atomic_long_t fail;
};

static_assert(sizeof(prb_desc) == 24);
static_assert(sizeof(prb_data_ring) == 32);
static_assert(sizeof(prb_desc_ring) == 48);
static_assert(sizeof(printk_ringbuffer) == 88);

// Descriptor states, in bits 63-62 of state_var.
enum desc_state : int {
    DS_MISS = -1,     // the slot holds another id than the one asked for
    DS_RESERVED = 0,  // a writer owns it
    DS_COMMITTED = 1, // complete, may still be extended by its writer
    DS_FINAL = 2,     // complete and readable, never changes again
    DS_REUSABLE = 3,  // given up, the slot may be recycled
};

// A sequence number readable in any context without a lock.
struct latched_seq {
    u32 latch;
    u64 val[2];
};
static_assert(sizeof(latched_seq) == 24);

// A writer's handle between reservation and commit.
struct prb_entry {
    printk_ringbuffer *rb;
    unsigned long irqflags;
    unsigned long id;
    unsigned int text_space;
};

// A record view: writers get both pointers from a reservation, readers pass
// their own buffers (either may be absent).
struct prb_record {
    printk_info *info;
    char *text_buf;
    unsigned int text_buf_size;
};

static inline void prb_rec_init_wr(prb_record *r, unsigned int text_buf_size)
{
    r->info = nullptr;
    r->text_buf = nullptr;
    r->text_buf_size = text_buf_size;
}

static inline void prb_rec_init_rd(prb_record *r, printk_info *info, char *text_buf,
                                   unsigned int text_buf_size)
{
    r->info = info;
    r->text_buf = text_buf;
    r->text_buf_size = text_buf_size;
}

bool prb_reserve(prb_entry *e, printk_ringbuffer *rb, prb_record *r);
bool prb_reserve_in_last(prb_entry *e, printk_ringbuffer *rb, prb_record *r, u32 caller_id,
                         unsigned int max_size);
void prb_commit(prb_entry *e);
void prb_final_commit(prb_entry *e);
unsigned int prb_record_text_space(prb_entry *e);

bool prb_read_valid(printk_ringbuffer *rb, u64 seq, prb_record *r);
bool prb_read_valid_info(printk_ringbuffer *rb, u64 seq, printk_info *info,
                         unsigned int *line_count);
u64 prb_first_valid_seq(printk_ringbuffer *rb);
u64 prb_next_seq(printk_ringbuffer *rb);

void prb_init(printk_ringbuffer *rb, char *text_buf, unsigned int text_buf_size_bits,
              prb_desc *descs, unsigned int descs_count_bits, printk_info *infos);

// The bootstrap ids: -(count + 1) in 32-bit unsigned arithmetic, widened.
constexpr unsigned long prb_desc0_id(unsigned int count_bits)
{
    return static_cast<unsigned long>(0U - ((1U << count_bits) + 1U));
}

u64 latched_seq_read_nolock(const latched_seq *ls);
void latched_seq_write(latched_seq *ls, u64 val);
