// Flip buffers: drivers queue received bytes here from interrupt context; a
// work item hands them to the line discipline.
#pragma once

#include <kovra/tty_port.h>
#include <kovra/types.h>

int tty_buffer_request_room(tty_port *port, size_t size);
size_t tty_insert_flip_string_fixed_flag(tty_port *port, const u8 *chars, u8 flag, size_t size);
size_t tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags,
                                    size_t size);
int __tty_insert_flip_char(tty_port *port, u8 ch, u8 flag);
void tty_flip_buffer_push(tty_port *port);
unsigned int tty_buffer_space_avail(tty_port *port);
void tty_buffer_init(tty_port *port);
void tty_buffer_free_all(tty_port *port);
void tty_buffer_flush(tty_struct *tty, tty_ldisc *ld);
void tty_buffer_flush_work(tty_port *port);
bool tty_buffer_restart_work(tty_port *port);
bool tty_buffer_cancel_work(tty_port *port);
size_t tty_ldisc_receive_buf(tty_ldisc *ld, const u8 *p, const u8 *f, size_t count);

static inline size_t tty_insert_flip_string(tty_port *port, const u8 *chars, size_t size)
{
    return tty_insert_flip_string_fixed_flag(port, chars, 0, size);
}

// The common case of one byte with a normal flag skips the buffer request
// when the current buffer has space.
static inline int tty_insert_flip_char(tty_port *port, u8 ch, u8 flag)
{
    tty_buffer *tb = port->buf.tail;
    if (tb && !flag && tb->used < tb->size) {
        *flag_buf_ptr(tb, tb->used) = 0;
        *char_buf_ptr(tb, tb->used++) = ch;
        return 1;
    }
    return __tty_insert_flip_char(port, ch, flag);
}
