// Line-discipline registry and the discipline attached to each terminal.

#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/init.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>
#include <kovra/tty.h>
#include <kovra/tty_flip.h>

namespace {

DEFINE_SPINLOCK(tty_ldiscs_lock);
const ldisc_methods *tty_ldiscs[NR_LDISCS];

tty_ldisc *tty_ldisc_get(tty_struct *tty, int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return ERR_PTR<tty_ldisc>(-EINVAL);
    const ldisc_methods *ops;
    {
        spin_guard g(&tty_ldiscs_lock);
        ops = tty_ldiscs[disc];
    }
    if (!ops)
        return ERR_PTR<tty_ldisc>(-EINVAL);
    auto *ld = static_cast<tty_ldisc *>(kmalloc(sizeof(tty_ldisc), GFP_KERNEL));
    if (!ld)
        return ERR_PTR<tty_ldisc>(-ENOMEM);
    ld->ops = ops;
    ld->tty = tty;
    return ld;
}

void tty_ldisc_close(tty_struct *tty, tty_ldisc *ld)
{
    tty->flags &= ~(1UL << TTY_LDISC_OPEN);
    if (ld->ops->close)
        ld->ops->close(tty);
}

int tty_ldisc_open(tty_struct *tty, tty_ldisc *ld)
{
    tty->flags |= 1UL << TTY_LDISC_OPEN;
    if (!ld->ops->open)
        return 0;
    const int ret = ld->ops->open(tty);
    if (ret)
        tty->flags &= ~(1UL << TTY_LDISC_OPEN);
    return ret;
}

} // namespace

int tty_register_ldisc(const ldisc_methods *new_ldisc)
{
    if (static_cast<unsigned>(new_ldisc->num) >= NR_LDISCS)
        return -EINVAL;
    spin_guard g(&tty_ldiscs_lock);
    tty_ldiscs[new_ldisc->num] = new_ldisc;
    return 0;
}

void tty_unregister_ldisc(const ldisc_methods *ldisc)
{
    spin_guard g(&tty_ldiscs_lock);
    tty_ldiscs[ldisc->num] = nullptr;
}

// Changing disciplines is not supported yet, so the attached one stays put
// for the terminal's life and a reference needs no count.
tty_ldisc *tty_ldisc_ref(tty_struct *tty)
{
    return tty->ldisc;
}

tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty)
{
    return tty->ldisc;
}

void tty_ldisc_deref(tty_ldisc *) {}

void tty_ldisc_flush(tty_struct *tty)
{
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (tty->port)
        tty_buffer_flush(tty, ld);
    else if (ld && ld->ops->flush_buffer)
        ld->ops->flush_buffer(tty);
}

int tty_ldisc_init(tty_struct *tty)
{
    tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld))
        return static_cast<int>(PTR_ERR(ld));
    tty->ldisc = ld;
    return 0;
}

void tty_ldisc_deinit(tty_struct *tty)
{
    kfree(tty->ldisc);
    tty->ldisc = nullptr;
}

int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty)
{
    int ret = tty_ldisc_open(tty, tty->ldisc);
    if (ret)
        return ret;
    if (o_tty) {
        ret = tty_ldisc_open(o_tty, o_tty->ldisc);
        if (ret)
            tty_ldisc_close(tty, tty->ldisc);
    }
    return ret;
}

void tty_ldisc_release(tty_struct *tty)
{
    if (tty->port)
        tty_buffer_cancel_work(tty->port);
    if (tty->ldisc) {
        tty_ldisc_close(tty, tty->ldisc);
        tty_ldisc_deinit(tty);
    }
}

// The default discipline must exist before the first console opens.
extern "C" int n_tty_console_init()
{
    n_tty_init();
    return 0;
}
console_initcall(n_tty_console_init);
