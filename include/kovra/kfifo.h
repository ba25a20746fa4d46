// Single-producer single-consumer ring buffer of fixed-size elements, with a
// record mode whose records carry a 1- or 2-byte length prefix.
#pragma once

#include <kovra/gfp.h>
#include <kovra/types.h>

struct kfifo {
    u32 in;        // elements ever written (free-running)
    u32 out;       // elements ever read (free-running)
    u32 mask;      // capacity - 1; 0 marks a FIFO whose set-up failed
    u32 elem_size; // bytes per element
    void *data;
};

int __kfifo_alloc(kfifo *fifo, unsigned int size, size_t elem_size, gfp_t flags);
int __kfifo_init(kfifo *fifo, void *buffer, unsigned int size, size_t elem_size);
void __kfifo_free(kfifo *fifo);

unsigned int __kfifo_in(kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(kfifo *fifo, void *buf, unsigned int len);

unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(kfifo *fifo, size_t recsize);
void __kfifo_skip_r(kfifo *fifo, size_t recsize);
void __kfifo_dma_in_finish_r(kfifo *fifo, unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(kfifo *fifo, size_t recsize);

static inline unsigned int kfifo_size(const kfifo *fifo) { return fifo->mask + 1; }
static inline unsigned int kfifo_len(const kfifo *fifo) { return fifo->in - fifo->out; }
static inline unsigned int kfifo_unused(const kfifo *fifo)
{
    return (fifo->mask + 1) - (fifo->in - fifo->out);
}
