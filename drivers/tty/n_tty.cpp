// N_TTY, the default line discipline: line editing, echo, special characters
// on input, and output post-processing.

#define pr_fmt(fmt) "n_tty: " fmt

#include <abi/signal.h>
#include <kovra/errno.h>
#include <kovra/fs.h>
#include <kovra/jiffies.h>
#include <kovra/kernel.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/string.h>
#include <kovra/tty.h>
#include <kovra/tty_flip.h>
#include <kovra/uaccess.h>

#include "n_tty_internal.h"

namespace {

constexpr size_t N_TTY_BUF_SIZE = 4096;
constexpr size_t N_TTY_BUF_MASK = N_TTY_BUF_SIZE - 1;
constexpr size_t ECHO_COMMIT_WATERMARK = 256;
constexpr size_t ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_COMMIT_WATERMARK + 32);
constexpr size_t TTY_THRESHOLD_THROTTLE = 128;
constexpr size_t TTY_THRESHOLD_UNTHROTTLE = 128;
constexpr unsigned long BITS_PER_WORD = 8 * sizeof(unsigned long);

constexpr u8 ECHO_OP_START = 0xff;
constexpr u8 ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr u8 ECHO_OP_SET_CANON_COL = 0x81;
constexpr u8 ECHO_OP_ERASE_TAB = 0x82;

constexpr unsigned POLLIN_RDNORM = 0x41;
constexpr unsigned POLLOUT_WRNORM = 0x104;
constexpr unsigned POLL_HUP = 0x10;

struct n_tty_data {
    size_t read_head;
    size_t commit_head;
    size_t canon_head;
    size_t echo_head;
    size_t echo_commit;
    size_t echo_mark;
    unsigned long char_map[256 / BITS_PER_WORD];
    unsigned long overrun_time;
    unsigned int num_overrun;
    bool no_room;
    bool lnext, erasing, raw, real_raw, icanon;
    bool push;
    u8 read_buf[N_TTY_BUF_SIZE];
    unsigned long read_flags[N_TTY_BUF_SIZE / BITS_PER_WORD];
    u8 echo_buf[N_TTY_BUF_SIZE];
    size_t read_tail;
    size_t line_start;
    size_t lookahead_count;
    unsigned int column;
    unsigned int canon_column;
    size_t echo_tail;
    struct mutex atomic_read_lock;
    struct mutex output_lock;
};

n_tty_data *ldata_of(tty_struct *tty)
{
    return static_cast<n_tty_data *>(tty->disc_data);
}

template <typename T> T load_acquire(const T *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T> void store_release(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

bool map_test(const unsigned long *map, size_t bit)
{
    return map[bit / BITS_PER_WORD] & (1UL << (bit % BITS_PER_WORD));
}
void map_set(unsigned long *map, size_t bit)
{
    __atomic_fetch_or(&map[bit / BITS_PER_WORD], 1UL << (bit % BITS_PER_WORD), __ATOMIC_RELAXED);
}
void map_clear(unsigned long *map, size_t bit)
{
    __atomic_fetch_and(&map[bit / BITS_PER_WORD], ~(1UL << (bit % BITS_PER_WORD)),
                       __ATOMIC_RELAXED);
}

u8 &read_buf(n_tty_data *ld, size_t i) { return ld->read_buf[i & N_TTY_BUF_MASK]; }
u8 echo_buf(n_tty_data *ld, size_t i) { return ld->echo_buf[i & N_TTY_BUF_MASK]; }

size_t read_cnt(const n_tty_data *ld) { return ld->read_head - ld->read_tail; }

// Latin-1 classes: control characters are 0-31 and 127 only.
bool is_cntrl(u8 c) { return c < 32 || c == 127; }
bool is_upper(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 192 && c <= 222 && c != 215); }
bool is_lower(u8 c) { return (c >= 'a' && c <= 'z') || (c >= 223 && c != 247); }
bool is_alnum(u8 c) { return is_upper(c) || is_lower(c) || (c >= '0' && c <= '9'); }
u8 to_lower(u8 c) { return is_upper(c) ? c + 32 : c; }
u8 to_upper(u8 c) { return is_lower(c) && c != 223 && c != 255 ? c - 32 : c; }

bool is_continuation(u8 c, tty_struct *tty)
{
    return I_FLAG(tty, UTF8_CONT) && (c & 0xc0) == 0x80;
}

cc_t cc(tty_struct *tty, unsigned slot) { return tty->termios.c_cc[slot]; }

void put_tty_queue(u8 c, n_tty_data *ld)
{
    read_buf(ld, ld->read_head) = c;
    ld->read_head++;
}

void reset_buffer_flags(n_tty_data *ld)
{
    ld->read_head = ld->canon_head = ld->read_tail = 0;
    store_release(&ld->commit_head, size_t{0});
    ld->line_start = 0;
    ld->lookahead_count = 0;
    ld->erasing = false;
    ld->push = false;
    memset(ld->read_flags, 0, sizeof(ld->read_flags));
}

void n_tty_kick_worker(tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    if (!ld->no_room)
        return;
    ld->no_room = false;
    if (tty->port)
        tty_buffer_restart_work(tty->port);
}

size_t chars_to_read(tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    if (ld->icanon && !L_FLAG(tty, EXT_PROC_MODE))
        return ld->canon_head - ld->read_tail;
    return ld->commit_head - ld->read_tail;
}

void n_tty_check_throttle(tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    if (ld->icanon && ld->canon_head == ld->read_tail)
        return;
    for (;;) {
        tty->flow_change = 1;
        if (N_TTY_BUF_SIZE - read_cnt(ld) >= TTY_THRESHOLD_THROTTLE)
            break;
        if (!tty_throttle_safe(tty))
            break;
    }
    tty->flow_change = 0;
}

void n_tty_check_unthrottle(tty_struct *tty)
{
    for (;;) {
        tty->flow_change = 2;
        if (chars_to_read(tty) > TTY_THRESHOLD_UNTHROTTLE)
            break;
        n_tty_kick_worker(tty);
        if (!tty_unthrottle_safe(tty))
            break;
    }
    tty->flow_change = 0;
}

// Output post-processing of one byte; returns the space used or -1 when the
// driver has no room for it.
int do_output_char(u8 c, tty_struct *tty, int space)
{
    n_tty_data *ld = ldata_of(tty);
    if (!space)
        return -1;
    switch (c) {
    case '\n':
        if (O_FLAG(tty, ONLRET))
            ld->column = 0;
        if (O_FLAG(tty, ONLCR)) {
            if (space < 2)
                return -1;
            ld->canon_column = ld->column = 0;
            tty->ops->write(tty, reinterpret_cast<const u8 *>("\r\n"), 2);
            return 2;
        }
        ld->canon_column = ld->column;
        break;
    case '\r':
        if (O_FLAG(tty, ONOCR) && ld->column == 0)
            return 0;
        if (O_FLAG(tty, OCRNL)) {
            c = '\n';
            if (O_FLAG(tty, ONLRET))
                ld->canon_column = ld->column = 0;
            break;
        }
        ld->canon_column = ld->column = 0;
        break;
    case '\t': {
        const int spaces = 8 - (ld->column & 7);
        if (O_FLAG(tty, TABDLY) == XTABS) {
            if (space < spaces)
                return -1;
            ld->column += spaces;
            tty->ops->write(tty, reinterpret_cast<const u8 *>("        "), spaces);
            return spaces;
        }
        ld->column += spaces;
        break;
    }
    case '\b':
        if (ld->column > 0)
            ld->column--;
        break;
    default:
        if (!is_cntrl(c)) {
            if (O_FLAG(tty, OLCUC))
                c = to_upper(c);
            if (!is_continuation(c, tty))
                ld->column++;
        }
        break;
    }
    tty_put_char(tty, c);
    return 1;
}

int process_output(u8 c, tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    mutex_guard g(&ld->output_lock);
    return do_output_char(c, tty, static_cast<int>(tty_write_room(tty)));
}

// Hands a run of bytes that need no translation to the driver in one call.
ssize_t process_output_block(tty_struct *tty, const u8 *buf, size_t nr)
{
    n_tty_data *ld = ldata_of(tty);
    mutex_guard g(&ld->output_lock);
    const int space = static_cast<int>(tty_write_room(tty));
    if (space <= 0)
        return space;
    nr = min(nr, static_cast<size_t>(space));
    size_t i = 0;
    for (; i < nr; i++) {
        const u8 c = buf[i];
        if (c == '\n') {
            if (O_FLAG(tty, ONLRET))
                ld->column = 0;
            if (O_FLAG(tty, ONLCR))
                break;
            ld->canon_column = ld->column;
        } else if (c == '\r') {
            if ((O_FLAG(tty, ONOCR) && ld->column == 0) || O_FLAG(tty, OCRNL))
                break;
            ld->canon_column = ld->column = 0;
        } else if (c == '\t') {
            break;
        } else if (c == '\b') {
            if (ld->column > 0)
                ld->column--;
        } else if (!is_cntrl(c)) {
            if (O_FLAG(tty, OLCUC))
                break;
            if (!is_continuation(c, tty))
                ld->column++;
        }
    }
    if (!i)
        return 0;
    return tty->ops->write(tty, buf, i);
}

size_t echo_op_len(n_tty_data *ld, size_t tail)
{
    if (echo_buf(ld, tail) != ECHO_OP_START)
        return 1;
    return echo_buf(ld, tail + 1) == ECHO_OP_ERASE_TAB ? 3 : 2;
}

// Runs committed echo text and operations through output processing; an
// operation whose bytes are not all committed yet is left for later.
size_t __process_echoes(tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    int space = static_cast<int>(tty_write_room(tty));
    const int old_space = space;
    size_t tail = ld->echo_tail;
    while (ld->echo_commit > tail) {
        const u8 c = echo_buf(ld, tail);
        if (c != ECHO_OP_START) {
            if (O_FLAG(tty, OPOST)) {
                const int retval = do_output_char(c, tty, space);
                if (retval < 0)
                    break;
                space -= retval;
            } else {
                if (!space)
                    break;
                tty_put_char(tty, c);
                space--;
            }
            tail++;
            continue;
        }
        if (ld->echo_commit == tail + 1)
            break;
        const u8 op = echo_buf(ld, tail + 1);
        if (op == ECHO_OP_ERASE_TAB) {
            if (ld->echo_commit <= tail + 2)
                break;
            unsigned num_chars = echo_buf(ld, tail + 2);
            if (!(num_chars & 0x80))
                num_chars += ld->canon_column;
            int num_bs = 8 - (num_chars & 7);
            if (num_bs > space)
                break;
            space -= num_bs;
            while (num_bs--) {
                tty_put_char(tty, '\b');
                if (ld->column > 0)
                    ld->column--;
            }
            tail += 3;
        } else if (op == ECHO_OP_SET_CANON_COL) {
            ld->canon_column = ld->column;
            tail += 2;
        } else if (op == ECHO_OP_MOVE_BACK_COL) {
            if (ld->column > 0)
                ld->column--;
            tail += 2;
        } else if (op == ECHO_OP_START) {
            if (space < 1)
                break;
            tty_put_char(tty, ECHO_OP_START);
            ld->column++;
            space--;
            tail += 2;
        } else {
            if (space < 2)
                break;
            tty_put_char(tty, '^');
            tty_put_char(tty, op ^ 0100);
            ld->column += 2;
            space -= 2;
            tail += 2;
        }
    }
    // Keep room for the next commit: drop the oldest pending echoes.
    while (ld->echo_commit > tail && ld->echo_commit - tail >= ECHO_DISCARD_WATERMARK)
        tail += echo_op_len(ld, tail);
    ld->echo_tail = tail;
    return static_cast<size_t>(old_space - space);
}

void flush_chars(tty_struct *tty)
{
    if (tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

void commit_echoes(tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    size_t echoed;
    {
        mutex_guard g(&ld->output_lock);
        const size_t head = ld->echo_head;
        ld->echo_mark = head;
        const size_t old = ld->echo_commit - ld->echo_tail;
        const size_t nr = head - ld->echo_tail;
        if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_COMMIT_WATERMARK > old % ECHO_COMMIT_WATERMARK))
            return;
        ld->echo_commit = head;
        echoed = __process_echoes(tty);
    }
    if (echoed)
        flush_chars(tty);
}

void process_echoes(tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    if (ld->echo_mark == ld->echo_tail)
        return;
    size_t echoed;
    {
        mutex_guard g(&ld->output_lock);
        ld->echo_commit = ld->echo_mark;
        echoed = __process_echoes(tty);
    }
    if (echoed)
        flush_chars(tty);
}

void flush_echoes(tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    if ((!L_FLAG(tty, ECHO) && !L_FLAG(tty, ECHONL)) || ld->echo_commit == ld->echo_head)
        return;
    mutex_guard g(&ld->output_lock);
    ld->echo_commit = ld->echo_head;
    __process_echoes(tty);
}

void add_echo_byte(u8 c, n_tty_data *ld)
{
    ld->echo_buf[ld->echo_head & N_TTY_BUF_MASK] = c;
    __atomic_store_n(&ld->echo_head, ld->echo_head + 1, __ATOMIC_RELEASE);
}

void echo_move_back_col(n_tty_data *ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_MOVE_BACK_COL, ld);
}

void echo_set_canon_col(n_tty_data *ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_SET_CANON_COL, ld);
}

void echo_erase_tab(unsigned num_chars, bool after_tab, n_tty_data *ld)
{
    add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(ECHO_OP_ERASE_TAB, ld);
    num_chars &= 7;
    if (after_tab)
        num_chars |= 0x80;
    add_echo_byte(static_cast<u8>(num_chars), ld);
}

void echo_char_raw(u8 c, n_tty_data *ld)
{
    if (c == ECHO_OP_START)
        add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(c, ld);
}

void echo_char(u8 c, tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ld);
        add_echo_byte(ECHO_OP_START, ld);
        return;
    }
    if (L_FLAG(tty, ECHO_CARET) && is_cntrl(c) && c != '\t')
        add_echo_byte(ECHO_OP_START, ld);
    add_echo_byte(c, ld);
}

void finish_erasing(n_tty_data *ld)
{
    if (ld->erasing) {
        echo_char_raw('/', ld);
        ld->erasing = false;
    }
}

void eraser(u8 c, tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    if (ld->read_head == ld->canon_head)
        return;
    enum { ERASE, WERASE, KILL } kind;
    if (c == cc(tty, VERASE))
        kind = ERASE;
    else if (c == cc(tty, VWERASE))
        kind = WERASE;
    else
        kind = KILL;
    if (kind == KILL) {
        if (!L_FLAG(tty, ECHO)) {
            ld->read_head = ld->canon_head;
            return;
        }
        if (!L_FLAG(tty, ECHOK) || !L_FLAG(tty, ECHO_KILL_WIPE) || !L_FLAG(tty, ECHOE)) {
            ld->read_head = ld->canon_head;
            finish_erasing(ld);
            echo_char(cc(tty, VKILL), tty);
            if (L_FLAG(tty, ECHOK))
                echo_char_raw('\n', ld);
            return;
        }
    }

    bool seen_alnums = false;
    while (ld->read_head != ld->canon_head) {
        size_t head = ld->read_head;
        // Step back over one whole character, never over part of one.
        u8 ch;
        do {
            head--;
            ch = read_buf(ld, head);
        } while (is_continuation(ch, tty) && head != ld->canon_head);
        if (is_continuation(ch, tty))
            break;
        if (kind == WERASE) {
            if (is_alnum(ch) || ch == '_')
                seen_alnums = true;
            else if (seen_alnums)
                break;
        }
        const size_t cnt = ld->read_head - head;
        ld->read_head = head;
        if (L_FLAG(tty, ECHO)) {
            if (L_FLAG(tty, ECHO_HARDCOPY)) {
                if (!ld->erasing) {
                    echo_char_raw('\\', ld);
                    ld->erasing = true;
                }
                echo_char(ch, tty);
                for (size_t i = 1; i < cnt; i++) {
                    echo_char_raw(read_buf(ld, head + i), ld);
                    echo_move_back_col(ld);
                }
            } else if (kind == ERASE && !L_FLAG(tty, ECHOE)) {
                echo_char(cc(tty, VERASE), tty);
            } else if (ch == '\t') {
                unsigned num_chars = 0;
                bool after_tab = false;
                for (size_t tail = ld->read_head; tail != ld->canon_head;) {
                    const u8 p = read_buf(ld, --tail);
                    if (p == '\t') {
                        after_tab = true;
                        break;
                    }
                    if (is_cntrl(p)) {
                        if (L_FLAG(tty, ECHO_CARET))
                            num_chars += 2;
                    } else if (!is_continuation(p, tty)) {
                        num_chars++;
                    }
                }
                echo_erase_tab(num_chars, after_tab, ld);
            } else {
                if (is_cntrl(ch) && L_FLAG(tty, ECHO_CARET)) {
                    echo_char_raw('\b', ld);
                    echo_char_raw(' ', ld);
                    echo_char_raw('\b', ld);
                }
                if (!is_cntrl(ch) || L_FLAG(tty, ECHO_CARET)) {
                    echo_char_raw('\b', ld);
                    echo_char_raw(' ', ld);
                    echo_char_raw('\b', ld);
                }
            }
        }
        if (kind == ERASE)
            break;
    }
    if (ld->read_head == ld->canon_head && L_FLAG(tty, ECHO))
        finish_erasing(ld);
}

void wake_readers(tty_struct *tty)
{
    wake_up_interruptible(&tty->read_wait);
}

// The foreground group gets the signal; unless NOFLSH, everything typed
// or waiting to be echoed before it is thrown away.
void isig(int sig, tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    n_tty_signal_pgrp(tty, sig);
    if (L_FLAG(tty, NOFLSH))
        return;
    {
        mutex_guard g(&ld->output_lock);
        ld->echo_head = ld->echo_tail = 0;
        ld->echo_mark = ld->echo_commit = 0;
    }
    tty_driver_flush_buffer(tty);
    reset_buffer_flags(ld);
}

void n_tty_receive_signal_char(tty_struct *tty, int sig, u8 c)
{
    isig(sig, tty);
    if (I_FLAG(tty, IXON))
        start_tty(tty);
    if (L_FLAG(tty, ECHO)) {
        echo_char(c, tty);
        commit_echoes(tty);
    } else {
        process_echoes(tty);
    }
}

bool stopped_by_input_flow(tty_struct *tty)
{
    return tty->flow.stopped && !tty->flow.tco_stopped;
}

bool n_tty_receive_char_flow_ctrl(tty_struct *tty, u8 c, bool lookahead_done)
{
    if (c != cc(tty, VSTART) && c != cc(tty, VSTOP))
        return false;
    if (lookahead_done)
        return true;
    if (c == cc(tty, VSTART)) {
        start_tty(tty);
        process_echoes(tty);
    } else {
        stop_tty(tty);
    }
    return true;
}

void n_tty_end_line(tty_struct *tty, u8 c)
{
    n_tty_data *ld = ldata_of(tty);
    map_set(ld->read_flags, ld->read_head & N_TTY_BUF_MASK);
    put_tty_queue(c, ld);
    store_release(&ld->canon_head, ld->read_head);
    wake_readers(tty);
}

void n_tty_receive_char_special(tty_struct *tty, u8 c, bool lookahead_done)
{
    n_tty_data *ld = ldata_of(tty);
    if (I_FLAG(tty, IXON) && n_tty_receive_char_flow_ctrl(tty, c, lookahead_done))
        return;
    if (L_FLAG(tty, ISIG)) {
        const int sig = c == cc(tty, VINTR)   ? SIGINT
                        : c == cc(tty, VQUIT) ? SIGQUIT
                        : c == cc(tty, VSUSP) ? SIGTSTP
                                              : 0;
        if (sig) {
            n_tty_receive_signal_char(tty, sig, c);
            return;
        }
    }
    if (stopped_by_input_flow(tty) && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
        start_tty(tty);
        process_echoes(tty);
    }
    if (c == '\r') {
        if (I_FLAG(tty, IGNCR))
            return;
        if (I_FLAG(tty, ICRNL))
            c = '\n';
    } else if (c == '\n' && I_FLAG(tty, INLCR)) {
        c = '\r';
    }

    if (ld->icanon) {
        if (c == cc(tty, VERASE) || c == cc(tty, VKILL) ||
            (c == cc(tty, VWERASE) && L_FLAG(tty, IEXTEN))) {
            eraser(c, tty);
            commit_echoes(tty);
            return;
        }
        if (c == cc(tty, VLNEXT) && L_FLAG(tty, IEXTEN)) {
            ld->lnext = true;
            if (L_FLAG(tty, ECHO)) {
                finish_erasing(ld);
                if (L_FLAG(tty, ECHO_CARET)) {
                    echo_char_raw('^', ld);
                    echo_char_raw('\b', ld);
                    commit_echoes(tty);
                }
            }
            return;
        }
        if (c == cc(tty, VREPRINT) && L_FLAG(tty, ECHO) && L_FLAG(tty, IEXTEN)) {
            finish_erasing(ld);
            echo_char(c, tty);
            echo_char_raw('\n', ld);
            for (size_t tail = ld->canon_head; tail != ld->read_head; tail++)
                echo_char(read_buf(ld, tail), tty);
            commit_echoes(tty);
            return;
        }
        if (c == '\n') {
            if (L_FLAG(tty, ECHO) || L_FLAG(tty, ECHONL)) {
                echo_char_raw('\n', ld);
                commit_echoes(tty);
            }
            n_tty_end_line(tty, c);
            return;
        }
        if (c == cc(tty, VEOF)) {
            n_tty_end_line(tty, 0);
            return;
        }
        if (c == cc(tty, VEOL) || (c == cc(tty, VEOL2) && L_FLAG(tty, IEXTEN))) {
            if (L_FLAG(tty, ECHO)) {
                if (ld->canon_head == ld->read_head)
                    echo_set_canon_col(ld);
                echo_char(c, tty);
                commit_echoes(tty);
            }
            if (c == 0xff && I_FLAG(tty, PARMRK))
                put_tty_queue(c, ld);
            n_tty_end_line(tty, c);
            return;
        }
    }

    if (L_FLAG(tty, ECHO)) {
        finish_erasing(ld);
        if (c == '\n') {
            echo_char_raw('\n', ld);
        } else {
            if (ld->canon_head == ld->read_head)
                echo_set_canon_col(ld);
            echo_char(c, tty);
        }
        commit_echoes(tty);
    }
    if (c == 0xff && I_FLAG(tty, PARMRK))
        put_tty_queue(c, ld);
    put_tty_queue(c, ld);
}

void n_tty_receive_char(tty_struct *tty, u8 c)
{
    n_tty_data *ld = ldata_of(tty);
    if (stopped_by_input_flow(tty) && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
        start_tty(tty);
        process_echoes(tty);
    }
    if (L_FLAG(tty, ECHO)) {
        finish_erasing(ld);
        if (ld->canon_head == ld->read_head)
            echo_set_canon_col(ld);
        echo_char(c, tty);
        commit_echoes(tty);
    }
    if (c == 0xff && I_FLAG(tty, PARMRK))
        put_tty_queue(c, ld);
    put_tty_queue(c, ld);
}

void n_tty_receive_overrun(tty_struct *tty)
{
    n_tty_data *ld = ldata_of(tty);
    ld->num_overrun++;
    if (jiffies - ld->overrun_time >= 250 || jiffies < ld->overrun_time) {
        pr_warn("%s %s: %d input overrun(s)\n", tty_driver_name(tty), tty_name(tty),
                ld->num_overrun);
        ld->overrun_time = jiffies;
        ld->num_overrun = 0;
    }
}

void n_tty_receive_char_flagged(tty_struct *tty, u8 c, u8 flag)
{
    n_tty_data *ld = ldata_of(tty);
    switch (flag) {
    case TTY_BREAK:
        if (I_FLAG(tty, IGNBRK))
            return;
        if (I_FLAG(tty, BRKINT)) {
            n_tty_receive_signal_char(tty, SIGINT, 0);
            return;
        }
        if (I_FLAG(tty, PARMRK)) {
            put_tty_queue(0xff, ld);
            put_tty_queue(0, ld);
        }
        put_tty_queue(0, ld);
        return;
    case TTY_PARITY:
    case TTY_FRAME:
        if (I_FLAG(tty, INPCK)) {
            if (I_FLAG(tty, IGNPAR))
                return;
            if (I_FLAG(tty, PARMRK)) {
                put_tty_queue(0xff, ld);
                put_tty_queue(0, ld);
                put_tty_queue(c, ld);
            } else {
                put_tty_queue(0, ld);
            }
            return;
        }
        put_tty_queue(c, ld);
        return;
    case TTY_OVERRUN:
        n_tty_receive_overrun(tty);
        return;
    default:
        pr_err("%s %s: unknown flag %d\n", tty_driver_name(tty), tty_name(tty), flag);
    }
}

u8 input_translate(tty_struct *tty, u8 c)
{
    if (I_FLAG(tty, ISTRIP))
        c &= 0x7f;
    if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
        c = to_lower(c);
    return c;
}

void n_tty_receive_char_lnext(tty_struct *tty, u8 c, u8 flag)
{
    n_tty_data *ld = ldata_of(tty);
    ld->lnext = false;
    if (flag == TTY_NORMAL)
        n_tty_receive_char(tty, input_translate(tty, c));
    else
        n_tty_receive_char_flagged(tty, c, flag);
}

void n_tty_receive_buf_standard(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
                                bool lookahead_done)
{
    n_tty_data *ld = ldata_of(tty);
    for (; count; count--, cp++) {
        const u8 flag = fp ? *fp++ : TTY_NORMAL;
        if (ld->lnext) {
            n_tty_receive_char_lnext(tty, *cp, flag);
            continue;
        }
        if (flag != TTY_NORMAL) {
            n_tty_receive_char_flagged(tty, *cp, flag);
            continue;
        }
        const u8 c = input_translate(tty, *cp);
        if (L_FLAG(tty, EXT_PROC_MODE)) {
            put_tty_queue(c, ld);
            continue;
        }
        if (map_test(ld->char_map, c))
            n_tty_receive_char_special(tty, c, lookahead_done);
        else
            n_tty_receive_char(tty, c);
    }
}

void n_tty_receive_buf_closing(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
                               bool lookahead_done)
{
    for (; count; count--, cp++) {
        const u8 flag = fp ? *fp++ : TTY_NORMAL;
        if (flag != TTY_NORMAL)
            continue;
        const u8 c = input_translate(tty, *cp);
        if (!I_FLAG(tty, IXON))
            continue;
        if (!n_tty_receive_char_flow_ctrl(tty, c, lookahead_done) && stopped_by_input_flow(tty) &&
            I_FLAG(tty, IXANY) && c != cc(tty, VINTR) && c != cc(tty, VQUIT) &&
            c != cc(tty, VSUSP)) {
            start_tty(tty);
            process_echoes(tty);
        }
    }
}

void n_tty_receive_buf_real_raw(tty_struct *tty, const u8 *cp, size_t count)
{
    n_tty_data *ld = ldata_of(tty);
    for (int chunk = 0; chunk < 2 && count; chunk++) {
        const size_t head = ld->read_head & N_TTY_BUF_MASK;
        const size_t n = min(N_TTY_BUF_SIZE - head, count);
        memcpy(&ld->read_buf[head], cp, n);
        ld->read_head += n;
        cp += n;
        count -= n;
    }
}

void __receive_buf(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    n_tty_data *ld = ldata_of(tty);
    const size_t la_count = min(ld->lookahead_count, count);
    if (ld->real_raw) {
        n_tty_receive_buf_real_raw(tty, cp, count);
    } else if (ld->raw || (L_FLAG(tty, EXT_PROC_MODE) && !I_FLAG(tty, ISTRIP) &&
                           !(I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN)))) {
        for (size_t i = 0; i < count; i++) {
            const u8 flag = fp ? fp[i] : TTY_NORMAL;
            if (flag == TTY_NORMAL)
                put_tty_queue(cp[i], ld);
            else
                n_tty_receive_char_flagged(tty, cp[i], flag);
        }
    } else if (tty->closing && !L_FLAG(tty, EXT_PROC_MODE)) {
        n_tty_receive_buf_closing(tty, cp, fp, la_count, true);
        n_tty_receive_buf_closing(tty, cp + la_count, fp ? fp + la_count : nullptr,
                                  count - la_count, false);
    } else {
        n_tty_receive_buf_standard(tty, cp, fp, la_count, true);
        n_tty_receive_buf_standard(tty, cp + la_count, fp ? fp + la_count : nullptr,
                                   count - la_count, false);
        flush_echoes(tty);
        flush_chars(tty);
    }
    ld->lookahead_count -= la_count;
    if (ld->icanon && !L_FLAG(tty, EXT_PROC_MODE))
        return;
    store_release(&ld->commit_head, ld->read_head);
    if (read_cnt(ld))
        wake_readers(tty);
}

size_t n_tty_receive_buf_common(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
                                bool flow)
{
    n_tty_data *ld = ldata_of(tty);
    size_t rcvd = 0;
    long room;
    bool overflow;
    mutex_guard g(&tty->termios_rwsem);
    for (;;) {
        const size_t tail = load_acquire(&ld->read_tail);
        room = static_cast<long>(N_TTY_BUF_SIZE - (ld->read_head - tail));
        if (I_FLAG(tty, PARMRK))
            room = (room + 2) / 3;
        room--;
        if (room <= 0) {
            // A canonical line that fills the buffer keeps overwriting its last
            // slot so erase, kill and newline still work.
            overflow = ld->icanon && ld->canon_head == tail;
            if (overflow && room < 0)
                ld->read_head--;
            room = overflow;
            ld->no_room = flow && !room;
        } else {
            overflow = false;
        }
        const size_t n = min(count, static_cast<size_t>(room));
        if (!n)
            break;
        if (!overflow || !fp || *fp != TTY_PARITY)
            __receive_buf(tty, cp, fp, n);
        cp += n;
        if (fp)
            fp += n;
        count -= n;
        rcvd += n;
        if (tty_flag(tty, TTY_LDISC_CHANGING))
            break;
    }
    tty->receive_room = static_cast<unsigned>(room);
    n_tty_check_throttle(tty);
    if (ld->no_room) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (!chars_to_read(tty))
            n_tty_kick_worker(tty);
    }
    return rcvd;
}

void n_tty_receive_buf(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    n_tty_receive_buf_common(tty, cp, fp, count, false);
}

size_t n_tty_receive_buf2(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

void n_tty_lookahead_flow_ctrl(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    n_tty_data *ld = ldata_of(tty);
    ld->lookahead_count += count;
    if (!I_FLAG(tty, IXON))
        return;
    for (; count--; cp++) {
        const u8 flag = fp ? *fp++ : TTY_NORMAL;
        if (flag == TTY_NORMAL)
            n_tty_receive_char_flow_ctrl(tty, *cp, false);
    }
}

constexpr unsigned canon_slots[] = {VERASE, VKILL, VEOF, VEOL};
constexpr unsigned iexten_slots[] = {VWERASE, VLNEXT, VEOL2};
constexpr unsigned signal_slots[] = {VINTR, VQUIT, VSUSP};

void n_tty_set_termios(tty_struct *tty, const ktermios *old)
{
    n_tty_data *ld = ldata_of(tty);
    if (!old || (old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXT_PROC_MODE)) {
        memset(ld->read_flags, 0, sizeof(ld->read_flags));
        ld->line_start = ld->read_tail;
        if (!L_FLAG(tty, ICANON) || !read_cnt(ld)) {
            ld->canon_head = ld->read_tail;
            ld->push = false;
        } else {
            map_set(ld->read_flags, (ld->read_head - 1) & N_TTY_BUF_MASK);
            ld->canon_head = ld->read_head;
            ld->push = true;
        }
        ld->commit_head = ld->read_head;
        ld->erasing = false;
        ld->lnext = false;
    }
    ld->icanon = L_FLAG(tty, ICANON);

    if (I_FLAG(tty, ISTRIP | IUCLC | IGNCR | ICRNL | INLCR | IXON | PARMRK) || L_FLAG(tty, ICANON | ISIG | ECHO)) {
        memset(ld->char_map, 0, sizeof(ld->char_map));
        if (I_FLAG(tty, IGNCR | ICRNL))
            map_set(ld->char_map, '\r');
        if (I_FLAG(tty, INLCR))
            map_set(ld->char_map, '\n');
        if (L_FLAG(tty, ICANON)) {
            for (unsigned slot : canon_slots)
                map_set(ld->char_map, cc(tty, slot));
            map_set(ld->char_map, '\n');
            if (L_FLAG(tty, IEXTEN)) {
                for (unsigned slot : iexten_slots)
                    map_set(ld->char_map, cc(tty, slot));
                if (L_FLAG(tty, ECHO))
                    map_set(ld->char_map, cc(tty, VREPRINT));
            }
        }
        if (I_FLAG(tty, IXON)) {
            map_set(ld->char_map, cc(tty, VSTART));
            map_set(ld->char_map, cc(tty, VSTOP));
        }
        if (L_FLAG(tty, ISIG)) {
            for (unsigned slot : signal_slots)
                map_set(ld->char_map, cc(tty, slot));
        }
        map_clear(ld->char_map, 0);
        ld->raw = ld->real_raw = false;
    } else {
        ld->raw = true;
        ld->real_raw = (I_FLAG(tty, IGNBRK) || !I_FLAG(tty, BRKINT | PARMRK)) &&
                       (I_FLAG(tty, IGNPAR) || !I_FLAG(tty, INPCK)) &&
                       (tty->driver->flags & TTY_DRIVER_REAL_RAW);
    }
    if (!I_FLAG(tty, IXON) && old && (old->c_iflag & IXON) && !tty->flow.tco_stopped) {
        start_tty(tty);
        process_echoes(tty);
    }
    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->read_wait);
}

void n_tty_flush_buffer(tty_struct *tty)
{
    mutex_guard g(&tty->termios_rwsem);
    reset_buffer_flags(ldata_of(tty));
    n_tty_kick_worker(tty);
}

int n_tty_open(tty_struct *tty)
{
    auto *ld = static_cast<n_tty_data *>(kzalloc(sizeof(n_tty_data), GFP_KERNEL));
    if (!ld)
        return -ENOMEM;
    ld->overrun_time = jiffies;
    mutex_init(&ld->atomic_read_lock);
    mutex_init(&ld->output_lock);
    tty->disc_data = ld;
    tty->closing = 0;
    tty->flags &= ~(1UL << TTY_LDISC_HALTED);
    n_tty_set_termios(tty, nullptr);
    tty_unthrottle(tty);
    return 0;
}

void n_tty_close(tty_struct *tty)
{
    mutex_guard g(&tty->termios_rwsem);
    kfree(tty->disc_data);
    tty->disc_data = nullptr;
}

// Copies from the read buffer without crossing its wrap; zeroes what it took
// when input was not echoed, so passwords do not linger in memory.
void tty_copy(tty_struct *tty, u8 *to, size_t tail, size_t n)
{
    n_tty_data *ld = ldata_of(tty);
    u8 *from = &read_buf(ld, tail);
    memcpy(to, from, n);
    if (L_FLAG(tty, ICANON) && !L_FLAG(tty, ECHO))
        memset(from, 0, n);
}

bool copy_from_read_buf(tty_struct *tty, u8 **kbp, size_t *nr)
{
    n_tty_data *ld = ldata_of(tty);
    const size_t head = load_acquire(&ld->commit_head);
    const size_t tail = ld->read_tail & N_TTY_BUF_MASK;
    size_t n = min(head - ld->read_tail, N_TTY_BUF_SIZE - tail);
    n = min(*nr, n);
    if (!n)
        return false;
    const u8 first = ld->read_buf[tail];
    tty_copy(tty, *kbp, tail, n);
    store_release(&ld->read_tail, ld->read_tail + n);
    if (L_FLAG(tty, EXT_PROC_MODE) && ld->icanon && n == 1 && first == cc(tty, VEOF) &&
        head == ld->read_tail)
        return false;
    *kbp += n;
    *nr -= n;
    return head != ld->read_tail;
}

size_t find_line_end(n_tty_data *ld, size_t tail, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (map_test(ld->read_flags, (tail + i) & N_TTY_BUF_MASK))
            return i;
    return n;
}

bool canon_copy_from_read_buf(tty_struct *tty, u8 **kbp, size_t *nr)
{
    n_tty_data *ld = ldata_of(tty);
    if (!*nr)
        return false;
    const size_t canon_head = load_acquire(&ld->canon_head);
    const size_t n = min(*nr, canon_head - ld->read_tail);
    const size_t eol_off = find_line_end(ld, ld->read_tail, n);
    const bool found = eol_off < n;
    size_t c = found ? eol_off + 1 : n;
    const size_t eol = ld->read_tail + eol_off;
    if (found && read_buf(ld, eol) == 0)
        c--; // the end-of-file marker is consumed but never copied
    for (size_t done = 0; done < c;) {
        const size_t tail = (ld->read_tail + done) & N_TTY_BUF_MASK;
        const size_t chunk = min(c - done, N_TTY_BUF_SIZE - tail);
        tty_copy(tty, *kbp + done, ld->read_tail + done, chunk);
        done += chunk;
    }
    *kbp += c;
    *nr -= c;
    if (!found) {
        store_release(&ld->read_tail, ld->read_tail + n);
        return ld->canon_head != ld->read_tail;
    }
    map_clear(ld->read_flags, eol & N_TTY_BUF_MASK);
    store_release(&ld->read_tail, eol + 1);
    if (ld->push)
        ld->push = false;
    else
        ld->line_start = ld->read_tail;
    return false;
}

bool input_available(tty_struct *tty)
{
    return chars_to_read(tty) != 0;
}

bool read_wait_done(tty_struct *tty)
{
    return input_available(tty) || tty_flag(tty, TTY_HUPPED) || tty_flag(tty, TTY_OTHER_CLOSED);
}

// A read that leaves the cookie set keeps atomic_read_lock until the call
// that finishes it, which the lock analysis cannot follow.
ssize_t n_tty_read(tty_struct *tty, file *filp, u8 *kbuf, size_t nr, void **cookie,
                   unsigned long) KOVRA_NO_TSA
{
    n_tty_data *ld = ldata_of(tty);
    u8 *kb = kbuf;

    if (*cookie) {
        // A read left open by the previous call continues under its lock.
        const bool more = (ld->icanon && !L_FLAG(tty, EXT_PROC_MODE))
                              ? canon_copy_from_read_buf(tty, &kb, &nr)
                              : copy_from_read_buf(tty, &kb, &nr);
        if (more)
            return kb - kbuf;
        n_tty_kick_worker(tty);
        n_tty_check_unthrottle(tty);
        mutex_unlock(&ld->atomic_read_lock);
        *cookie = nullptr;
        return kb - kbuf;
    }

    if (const int err = n_tty_check_change(tty, SIGTTIN))
        return err;
    const bool nonblock = filp && (filp->f_flags & O_NONBLOCK);
    if (nonblock) {
        if (!mutex_trylock(&ld->atomic_read_lock))
            return -EAGAIN;
    } else {
        mutex_lock(&ld->atomic_read_lock);
    }

    size_t minimum = 0;
    if (!ld->icanon) {
        // VTIME timing is not kept yet: VMIN = 0 reads whatever is queued.
        minimum = cc(tty, VMIN) ? cc(tty, VMIN) : 1;
        minimum = min(minimum, nr);
    }
    const bool poll_only = !ld->icanon && !cc(tty, VMIN) && !cc(tty, VTIME);
    const size_t tail = ld->read_tail;
    ssize_t retval = 0;

    while (nr) {
        if (!input_available(tty)) {
            if (tty->port)
                tty_buffer_flush_work(tty->port);
        }
        if (!input_available(tty)) {
            if (tty_flag(tty, TTY_OTHER_CLOSED)) {
                retval = -EIO;
                break;
            }
            if (tty_flag(tty, TTY_HUPPED) || tty_flag(tty, TTY_HUPPING) || poll_only)
                break;
            if (nonblock || tty_flag(tty, TTY_LDISC_CHANGING)) {
                retval = -EAGAIN;
                break;
            }
            if (n_tty_wait_input(tty, read_wait_done)) {
                retval = -ERESTARTSYS;
                break;
            }
            continue;
        }
        if (ld->icanon && !L_FLAG(tty, EXT_PROC_MODE)) {
            if (canon_copy_from_read_buf(tty, &kb, &nr)) {
                *cookie = cookie;
                return kb - kbuf;
            }
        } else {
            if (copy_from_read_buf(tty, &kb, &nr) && static_cast<size_t>(kb - kbuf) >= minimum) {
                *cookie = cookie;
                return kb - kbuf;
            }
        }
        n_tty_check_unthrottle(tty);
        if (static_cast<size_t>(kb - kbuf) >= minimum)
            break;
    }
    if (tail != ld->read_tail) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        n_tty_kick_worker(tty);
    }
    mutex_unlock(&ld->atomic_read_lock);
    if (kb - kbuf)
        return kb - kbuf;
    return retval;
}

ssize_t n_tty_write(tty_struct *tty, file *filp, const u8 *buf, size_t nr)
{
    if (L_FLAG(tty, TOSTOP)) {
        if (const int err = n_tty_check_change(tty, SIGTTOU))
            return err;
    }
    const u8 *b = buf;
    ssize_t retval = 0;
    process_echoes(tty);
    for (;;) {
        if (tty_flag(tty, TTY_HUPPED)) {
            retval = -EIO;
            break;
        }
        if (O_FLAG(tty, OPOST)) {
            while (nr) {
                const ssize_t num = process_output_block(tty, b, nr);
                if (num < 0) {
                    if (num != -EAGAIN)
                        retval = num;
                    break;
                }
                b += num;
                nr -= static_cast<size_t>(num);
                if (!nr)
                    break;
                if (process_output(*b, tty) < 0)
                    break;
                b++;
                nr--;
            }
            if (retval)
                break;
            flush_chars(tty);
        } else {
            while (nr) {
                ssize_t c;
                {
                    mutex_guard g(&ldata_of(tty)->output_lock);
                    c = tty->ops->write(tty, b, nr);
                }
                if (c < 0) {
                    retval = c;
                    break;
                }
                if (!c)
                    break;
                b += c;
                nr -= static_cast<size_t>(c);
            }
            if (retval)
                break;
        }
        if (!nr)
            break;
        if ((filp && (filp->f_flags & O_NONBLOCK)) || tty_flag(tty, TTY_LDISC_CHANGING)) {
            retval = -EAGAIN;
            break;
        }
        if (n_tty_wait_output(tty)) {
            retval = -ERESTARTSYS;
            break;
        }
    }
    return (b - buf) ? b - buf : retval;
}

unsigned n_tty_poll(tty_struct *tty, file *filp, poll_wait_table *wait)
{
    n_tty_data *ld = ldata_of(tty);
    n_tty_poll_register(tty, filp, wait);
    unsigned mask = 0;
    size_t threshold = (!cc(tty, VTIME) && cc(tty, VMIN)) ? cc(tty, VMIN) : 1;
    auto readable = [&] {
        if (ld->icanon && !L_FLAG(tty, EXT_PROC_MODE))
            return ld->canon_head != ld->read_tail;
        return ld->commit_head - ld->read_tail >= threshold;
    };
    if (!readable() && tty->port)
        tty_buffer_flush_work(tty->port);
    if (readable())
        mask |= POLLIN_RDNORM;
    if (tty_flag(tty, TTY_OTHER_CLOSED) || tty_flag(tty, TTY_HUPPED))
        mask |= POLL_HUP;
    if (tty->ops->write && tty_chars_in_buffer(tty) < 256 && tty_write_room(tty))
        mask |= POLLOUT_WRNORM;
    return mask;
}

int n_tty_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    n_tty_data *ld = ldata_of(tty);
    int val;
    switch (cmd) {
    case TIOCOUTQ:
        val = static_cast<int>(tty_chars_in_buffer(tty));
        break;
    case FIONREAD: {
        mutex_guard g(&tty->termios_rwsem);
        if (L_FLAG(tty, ICANON) && !L_FLAG(tty, EXT_PROC_MODE)) {
            size_t n = 0;
            for (size_t t = ld->read_tail; t != ld->canon_head; t++)
                if (!(map_test(ld->read_flags, t & N_TTY_BUF_MASK) && read_buf(ld, t) == 0))
                    n++;
            val = static_cast<int>(n);
        } else {
            val = static_cast<int>(read_cnt(ld));
        }
        break;
    }
    default:
        return n_tty_ioctl_helper(tty, cmd, arg);
    }
    return put_user(val, reinterpret_cast<int __user *>(arg)) ? -EFAULT : 0;
}

void n_tty_write_wakeup(tty_struct *tty)
{
    tty->flags &= ~(1UL << TTY_DO_WRITE_WAKEUP);
}

const ldisc_methods n_tty_ops = {
    .name = "n_tty",
    .num = N_TTY,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .receive_buf2 = n_tty_receive_buf2,
    .lookahead_buf = n_tty_lookahead_flow_ctrl,
};

} // namespace

void n_tty_inherit_ops(ldisc_methods *ops)
{
    *ops = n_tty_ops;
    ops->owner = nullptr;
}

const ldisc_methods *n_tty_methods()
{
    return &n_tty_ops;
}

void n_tty_init()
{
    tty_register_ldisc(&n_tty_ops);
}
