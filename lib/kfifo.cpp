// Lock-free ring buffer for one producer and one consumer. Both indices run
// freely over 32 bits and are masked only when the buffer is addressed, so
// a full FIFO needs no spare slot.

#include <kovra/atomic.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/kfifo.h>
#include <kovra/slab.h>
#include <kovra/string.h>

static unsigned int roundup_pow_of_two_u32(unsigned int n)
{
    if (n <= 1)
        return 1;
    if (n > 0x80000000u)
        return 0;
    return 1u << (32 - __builtin_clz(n - 1));
}

static unsigned int rounddown_pow_of_two_u32(unsigned int n)
{
    return n ? 1u << (31 - __builtin_clz(n)) : 0;
}

int __kfifo_alloc(kfifo *fifo, unsigned int size, size_t elem_size, gfp_t flags)
{
    size = roundup_pow_of_two_u32(size);
    fifo->in = 0;
    fifo->out = 0;
    fifo->elem_size = static_cast<u32>(elem_size);
    if (size < 2) {
        fifo->data = nullptr;
        fifo->mask = 0;
        return -EINVAL;
    }
    fifo->data = kmalloc_array(size, elem_size, flags);
    if (!fifo->data) {
        fifo->mask = 0;
        return -ENOMEM;
    }
    fifo->mask = size - 1;
    return 0;
}

void __kfifo_free(kfifo *fifo)
{
    kfree(fifo->data);
    fifo->in = 0;
    fifo->out = 0;
    fifo->elem_size = 0;
    fifo->data = nullptr;
    fifo->mask = 0;
}

int __kfifo_init(kfifo *fifo, void *buffer, unsigned int size, size_t elem_size)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->elem_size = static_cast<u32>(elem_size);
    fifo->data = buffer;
    if (!elem_size || size < elem_size) {
        fifo->mask = 0;
        return -EINVAL;
    }
    size = rounddown_pow_of_two_u32(static_cast<unsigned int>(size / elem_size));
    if (size < 2) {
        fifo->mask = 0;
        return -EINVAL;
    }
    fifo->mask = size - 1;
    return 0;
}

static void kfifo_copy_in(kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
    unsigned int size = fifo->mask + 1;
    const unsigned int esize = fifo->elem_size;
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    const unsigned int first = min(len, size - off);
    auto *data = static_cast<u8 *>(fifo->data);
    memcpy(data + off, src, first);
    memcpy(data, static_cast<const u8 *>(src) + first, len - first);
    // The data must be visible before the index that publishes it.
    smp_wmb();
}

static void kfifo_copy_out(kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
    unsigned int size = fifo->mask + 1;
    const unsigned int esize = fifo->elem_size;
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    const unsigned int first = min(len, size - off);
    const auto *data = static_cast<const u8 *>(fifo->data);
    memcpy(dst, data + off, first);
    memcpy(static_cast<u8 *>(dst) + first, data, len - first);
    // The slots must be read before the index that frees them moves.
    smp_wmb();
}

unsigned int __kfifo_in(kfifo *fifo, const void *buf, unsigned int len)
{
    len = min(len, kfifo_unused(fifo));
    kfifo_copy_in(fifo, buf, len, fifo->in);
    fifo->in += len;
    return len;
}

unsigned int __kfifo_out_peek(kfifo *fifo, void *buf, unsigned int len)
{
    len = min(len, fifo->in - fifo->out);
    kfifo_copy_out(fifo, buf, len, fifo->out);
    return len;
}

unsigned int __kfifo_out(kfifo *fifo, void *buf, unsigned int len)
{
    len = __kfifo_out_peek(fifo, buf, len);
    fifo->out += len;
    return len;
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
    const unsigned int max = (1u << ((recsize % 4) << 3)) - 1;
    return len > max ? max : len;
}

// Record prefix: recsize bytes, least significant first, at slot `at`.
static unsigned int kfifo_peek_n(kfifo *fifo, size_t recsize)
{
    const auto *data = static_cast<const u8 *>(fifo->data);
    unsigned int l = data[fifo->out & fifo->mask];
    if (--recsize)
        l |= data[(fifo->out + 1) & fifo->mask] << 8;
    return l;
}

static void kfifo_poke_n(kfifo *fifo, unsigned int n, size_t recsize)
{
    auto *data = static_cast<u8 *>(fifo->data);
    data[fifo->in & fifo->mask] = static_cast<u8>(n);
    if (recsize > 1)
        data[(fifo->in + 1) & fifo->mask] = static_cast<u8>(n >> 8);
}

unsigned int __kfifo_len_r(kfifo *fifo, size_t recsize)
{
    return kfifo_peek_n(fifo, recsize);
}

unsigned int __kfifo_in_r(kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
    // A record is never split: one that does not fit is not written. A
    // length beyond the prefix's range is clamped like every other writer
    // does, so the prefix always tells the truth about the bytes stored.
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > kfifo_unused(fifo))
        return 0;
    kfifo_poke_n(fifo, len, recsize);
    kfifo_copy_in(fifo, buf, len, fifo->in + static_cast<unsigned int>(recsize));
    fifo->in += len + static_cast<unsigned int>(recsize);
    return len;
}

static unsigned int kfifo_out_copy_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize,
                                     unsigned int *n)
{
    *n = kfifo_peek_n(fifo, recsize);
    if (len > *n)
        len = *n;
    kfifo_copy_out(fifo, buf, len, fifo->out + static_cast<unsigned int>(recsize));
    return len;
}

unsigned int __kfifo_out_peek_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    unsigned int n;
    if (fifo->in == fifo->out)
        return 0;
    return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    unsigned int n;
    if (fifo->in == fifo->out)
        return 0;
    len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
    // The whole record is consumed even when the caller took only its head.
    fifo->out += n + static_cast<unsigned int>(recsize);
    return len;
}

void __kfifo_skip_r(kfifo *fifo, size_t recsize)
{
    const unsigned int n = kfifo_peek_n(fifo, recsize);
    fifo->out += n + static_cast<unsigned int>(recsize);
}

void __kfifo_dma_in_finish_r(kfifo *fifo, unsigned int len, size_t recsize)
{
    len = __kfifo_max_r(len, recsize);
    kfifo_poke_n(fifo, len, recsize);
    fifo->in += len + static_cast<unsigned int>(recsize);
}

void __kfifo_dma_out_finish_r(kfifo *fifo, size_t recsize)
{
    __kfifo_skip_r(fifo, recsize);
}
