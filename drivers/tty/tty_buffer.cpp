// Flip buffers: a chain of chunks per port that drivers fill from interrupt
// context and a work item drains into the line discipline.

#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/tty.h>
#include <kovra/tty_flip.h>

namespace {

constexpr int TTY_BUFFER_PAGE = ((4096 - sizeof(tty_buffer)) / 2) & ~0xFF;
constexpr int TTY_BUFFER_DEFAULT_LIMIT = 640 * 1024;

template <typename T> T load_acquire(const T *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T> void store_release(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

void tty_buffer_reset(tty_buffer *p, int size)
{
    p->used = p->commit = p->lookahead = p->read = 0;
    p->size = size;
    p->next = nullptr;
    p->flags = 0;
}

tty_buffer *tty_buffer_alloc(tty_port *port, int size)
{
    size = (size + 255) & ~255;
    if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit)
        return nullptr;
    auto *p = static_cast<tty_buffer *>(kmalloc(sizeof(tty_buffer) + 2 * size, GFP_ATOMIC | __GFP_NOWARN));
    if (!p)
        return nullptr;
    tty_buffer_reset(p, size);
    atomic_add(size, &port->buf.mem_used);
    return p;
}

void tty_buffer_free(tty_port *port, tty_buffer *b)
{
    if (atomic_sub_return(b->size, &port->buf.mem_used) < 0)
        pr_warn("tty: negative buffer memory use\n");
    if (b->size)
        kfree(b);
}

int __tty_buffer_request_room(tty_port *port, size_t size)
{
    tty_bufhead *buf = &port->buf;
    tty_buffer *b = buf->tail;
    const int left = b->size - b->used;
    if (left >= static_cast<int>(size))
        return static_cast<int>(size);
    tty_buffer *n = tty_buffer_alloc(port, static_cast<int>(size));
    if (!n)
        return left;
    buf->tail = n;
    store_release(&b->commit, b->used);
    store_release(&b->next, n);
    return static_cast<int>(size);
}

void lookahead_bufs(tty_port *port, tty_buffer *head)
{
    head->lookahead = max(head->lookahead, head->read);
    for (; head; head = load_acquire(&head->next)) {
        const int count = load_acquire(&head->commit) - head->lookahead;
        if (count <= 0)
            continue;
        if (port->client_ops->lookahead_buf)
            port->client_ops->lookahead_buf(port, char_buf_ptr(head, head->lookahead),
                                            flag_buf_ptr(head, head->lookahead), count);
        head->lookahead += count;
    }
}

void flush_to_ldisc(work_item *work)
{
    auto *buf = container_of(work, &tty_bufhead::work);
    auto *port = container_of(buf, &tty_port::buf);
    mutex_guard g(&buf->lock);
    while (!atomic_read(&buf->priority)) {
        tty_buffer *head = buf->head;
        tty_buffer *next = load_acquire(&head->next);
        const int count = load_acquire(&head->commit) - head->read;
        if (!count) {
            if (!next)
                break;
            buf->head = next;
            tty_buffer_free(port, head);
            continue;
        }
        const size_t rcvd = port->client_ops->receive_buf(
            port, char_buf_ptr(head, head->read), flag_buf_ptr(head, head->read), count);
        memset(char_buf_ptr(head, head->read), 0, rcvd);
        head->read += static_cast<int>(rcvd);
        if (static_cast<int>(rcvd) < count)
            lookahead_bufs(port, head);
        if (!rcvd)
            break;
    }
}

} // namespace

void tty_buffer_init(tty_port *port)
{
    tty_bufhead *buf = &port->buf;
    mutex_init(&buf->lock);
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = buf->tail = &buf->sentinel;
    buf->free = nullptr;
    atomic_set(&buf->mem_used, 0);
    atomic_set(&buf->priority, 0);
    INIT_WORK(&buf->work, flush_to_ldisc);
    buf->mem_limit = TTY_BUFFER_DEFAULT_LIMIT;
}

void tty_buffer_free_all(tty_port *port)
{
    tty_bufhead *buf = &port->buf;
    while (tty_buffer *p = buf->head) {
        buf->head = p->next;
        if (p->size)
            kfree(p);
    }
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = buf->tail = &buf->sentinel;
    atomic_set(&buf->mem_used, 0);
}

unsigned int tty_buffer_space_avail(tty_port *port)
{
    const int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
    return static_cast<unsigned>(max(space, 0));
}

int tty_buffer_request_room(tty_port *port, size_t size)
{
    return __tty_buffer_request_room(port, size);
}

size_t tty_insert_flip_string_fixed_flag(tty_port *port, const u8 *chars, u8 flag, size_t size)
{
    size_t copied = 0;
    while (copied < size) {
        const size_t goal = min(size - copied, static_cast<size_t>(TTY_BUFFER_PAGE));
        const int space = __tty_buffer_request_room(port, goal);
        if (space <= 0)
            break;
        tty_buffer *tb = port->buf.tail;
        memcpy(char_buf_ptr(tb, tb->used), chars + copied, space);
        memset(flag_buf_ptr(tb, tb->used), flag, space);
        tb->used += space;
        copied += static_cast<size_t>(space);
    }
    return copied;
}

size_t tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, size_t size)
{
    size_t copied = 0;
    while (copied < size) {
        const size_t goal = min(size - copied, static_cast<size_t>(TTY_BUFFER_PAGE));
        const int space = __tty_buffer_request_room(port, goal);
        if (space <= 0)
            break;
        tty_buffer *tb = port->buf.tail;
        memcpy(char_buf_ptr(tb, tb->used), chars + copied, space);
        memcpy(flag_buf_ptr(tb, tb->used), flags + copied, space);
        tb->used += space;
        copied += static_cast<size_t>(space);
    }
    return copied;
}

int __tty_insert_flip_char(tty_port *port, u8 ch, u8 flag)
{
    if (__tty_buffer_request_room(port, 1) < 1)
        return 0;
    tty_buffer *tb = port->buf.tail;
    *flag_buf_ptr(tb, tb->used) = flag;
    *char_buf_ptr(tb, tb->used++) = ch;
    return 1;
}

void tty_flip_buffer_push(tty_port *port)
{
    tty_buffer *tail = port->buf.tail;
    store_release(&tail->commit, tail->used);
    schedule_work(&port->buf.work);
}

void tty_buffer_flush(tty_struct *tty, tty_ldisc *ld)
{
    tty_port *port = tty->port;
    tty_bufhead *buf = &port->buf;
    atomic_inc(&buf->priority);
    {
        mutex_guard g(&buf->lock);
        while (tty_buffer *next = buf->head->next) {
            tty_buffer_free(port, buf->head);
            buf->head = next;
        }
        buf->head->read = buf->head->lookahead = buf->head->commit;
        if (ld && ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
    }
    atomic_dec(&buf->priority);
}

bool tty_buffer_restart_work(tty_port *port)
{
    return schedule_work(&port->buf.work);
}

bool tty_buffer_cancel_work(tty_port *port)
{
    // Nothing cancels queued work yet: let it run out instead.
    const bool pending = work_pending(&port->buf.work);
    flush_work(&port->buf.work);
    return pending;
}

void tty_buffer_flush_work(tty_port *port)
{
    flush_work(&port->buf.work);
}

size_t tty_ldisc_receive_buf(tty_ldisc *ld, const u8 *p, const u8 *f, size_t count)
{
    if (ld->ops->receive_buf2)
        return ld->ops->receive_buf2(ld->tty, p, f, count);
    count = min(count, static_cast<size_t>(ld->tty->receive_room));
    if (count && ld->ops->receive_buf)
        ld->ops->receive_buf(ld->tty, p, f, count);
    return count;
}
