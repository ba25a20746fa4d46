// I/O vector iterators: one cursor over user vectors, kernel vectors, page
// vectors, a page-cache xarray, a discarding sink or a single user buffer.
#pragma once

#include <kovra/checksum.h>
#include <kovra/gfp.h>
#include <kovra/types.h>
#include <kovra/uaccess.h>

struct page;
struct xarray;
struct pipe_info;

struct iovec {
    void __user *iov_base;
    size_t iov_len;
};
struct kvec {
    void *iov_base;
    size_t iov_len;
};
struct bvec {
    struct page *bv_page;
    u32 bv_len;
    u32 bv_offset;
};
static_assert(sizeof(iovec) == 16 && sizeof(kvec) == 16 && sizeof(bvec) == 16);

// AArch32 user layout.
struct compat_iovec {
    u32 iov_base;
    s32 iov_len;
};
static_assert(sizeof(compat_iovec) == 8);

#define IOV_DIR_DEST 0
#define IOV_DIR_SOURCE 1

enum : u8 {
    IOV_KIND_IOVEC = 0,
    IOV_KIND_KVEC = 1,
    IOV_KIND_BVEC = 2,
    IOV_KIND_PIPE = 3,
    IOV_KIND_XARRAY = 4,
    IOV_KIND_DISCARD = 5,
    IOV_KIND_UBUF = 6,
};

// The largest byte count one transfer covers.
#define MAX_TRANSFER_BYTES 0x7FFFF000UL
#define UIO_MAXIOV 1024
#define UIO_FASTIOV 8

struct iov_iter {
    u8 kind;
    bool pin_nofault;
    bool is_source;
    bool is_user;
    size_t seg_offset;
    size_t count;
    union {
        const struct iovec *iov;
        const struct kvec *kvec;
        const struct bvec *bvec;
        struct xarray *xarray;
        struct pipe_info *pipe;
        void __user *ubuf;
    };
    union {
        unsigned long seg_count;
        s64 xa_base;
        struct {
            u32 cur_slot;
            u32 first_slot;
        };
    };
};
static_assert(sizeof(iov_iter) == 40);

struct iov_iter_snapshot {
    size_t seg_offset;
    size_t count;
    unsigned long seg_count;
};

static inline bool iter_is_ubuf(const iov_iter *i) { return i->kind == IOV_KIND_UBUF; }
static inline bool iter_is_iovec(const iov_iter *i) { return i->kind == IOV_KIND_IOVEC; }
static inline bool iov_iter_is_kvec(const iov_iter *i) { return i->kind == IOV_KIND_KVEC; }
static inline bool iov_iter_is_bvec(const iov_iter *i) { return i->kind == IOV_KIND_BVEC; }
static inline bool iov_iter_is_pipe(const iov_iter *i) { return i->kind == IOV_KIND_PIPE; }
static inline bool iov_iter_is_xarray(const iov_iter *i) { return i->kind == IOV_KIND_XARRAY; }
static inline bool iov_iter_is_discard(const iov_iter *i) { return i->kind == IOV_KIND_DISCARD; }
static inline bool user_backed_iter(const iov_iter *i) { return i->is_user; }
static inline size_t iov_iter_count(const iov_iter *i) { return i->count; }

static inline void iov_iter_save_state(const iov_iter *i, iov_iter_snapshot *s)
{
    s->seg_offset = i->seg_offset;
    s->count = i->count;
    s->seg_count = i->seg_count;
}

// The single-user-buffer kind is set up inline by its callers.
static inline void iov_iter_ubuf(iov_iter *i, unsigned int direction, void __user *buf, size_t count)
{
    *i = iov_iter{};
    i->kind = IOV_KIND_UBUF;
    i->is_user = true;
    i->is_source = direction != 0;
    i->ubuf = buf;
    i->count = count;
}

void iov_iter_init(iov_iter *i, unsigned int direction, const iovec *iov, unsigned long nr_segs, size_t count);
void iov_iter_kvec(iov_iter *i, unsigned int direction, const kvec *kvec, unsigned long nr_segs, size_t count);
void iov_iter_bvec(iov_iter *i, unsigned int direction, const bvec *bvec, unsigned long nr_segs, size_t count);
void iov_iter_xarray(iov_iter *i, unsigned int direction, xarray *xa, s64 start, size_t count);
void iov_iter_discard(iov_iter *i, unsigned int direction, size_t count);

void iov_iter_advance(iov_iter *i, size_t size);
void iov_iter_revert(iov_iter *i, size_t unroll);
void iov_iter_restore(iov_iter *i, const iov_iter_snapshot *state);

size_t iov_iter_single_seg_count(const iov_iter *i);
int iov_iter_npages(const iov_iter *i, int maxpages);
unsigned long iov_iter_alignment(const iov_iter *i);
unsigned long iov_iter_gap_alignment(const iov_iter *i);
bool iov_iter_is_aligned(const iov_iter *i, unsigned addr_mask, unsigned len_mask);
const void *dup_iter(iov_iter *new_iter, iov_iter *old, gfp_t flags);

// Copies: each returns the bytes moved and advances the iterator by them.
size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter_flushcache(void *addr, size_t bytes, iov_iter *i);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, iov_iter *i);
size_t copy_page_from_iter_atomic(struct page *page, unsigned offset, size_t bytes, iov_iter *i);
size_t iov_iter_zero(size_t bytes, iov_iter *i);

struct csum_copy_state {
    wsum csum;
    size_t off;
};
size_t csum_and_copy_from_iter(void *addr, size_t bytes, wsum *csum, iov_iter *i);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, void *csstate, iov_iter *i);

static inline size_t copy_to_iter(const void *addr, size_t bytes, iov_iter *i) { return _copy_to_iter(addr, bytes, i); }
static inline size_t copy_from_iter(void *addr, size_t bytes, iov_iter *i) { return _copy_from_iter(addr, bytes, i); }

size_t fault_in_iov_iter_readable(const iov_iter *i, size_t size);
size_t fault_in_iov_iter_writeable(const iov_iter *i, size_t size);

ssize_t iov_iter_get_pages2(iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages, size_t *start);
ssize_t iov_iter_get_pages_alloc2(iov_iter *i, struct page ***pages, size_t maxsize, size_t *start);

ssize_t import_iovec(int type, const iovec __user *uvec, unsigned nr_segs, unsigned fast_segs, iovec **iovp,
                     iov_iter *i);
ssize_t __import_iovec(int type, const iovec __user *uvec, unsigned nr_segs, unsigned fast_segs, iovec **iovp,
                       iov_iter *i, bool compat);
iovec *iovec_from_user(const iovec __user *uvec, unsigned long nr_segs, unsigned long fast_segs, iovec *fast_iov,
                       bool compat);
int import_single_range(int type, void __user *buf, size_t len, iovec *iov, iov_iter *i);

// Pinning of user pages: the fault path provides it.
#define FOLL_WRITE 0x01
#define FOLL_NOFAULT 0x80
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
