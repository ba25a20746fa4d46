// What N_TTY needs from the tty core besides the public interfaces: the
// sleeping primitives live apart so the line processing runs anywhere.
#pragma once

#include <abi/fcntl.h>
#include <kovra/tty.h>

struct poll_wait_table;

// Sleeps on the read queue until done(tty) holds; nonzero when a signal
// interrupted the wait.
int n_tty_wait_input(tty_struct *tty, bool (*done)(tty_struct *));
// Sleeps on the write queue until woken; nonzero when interrupted.
int n_tty_wait_output(tty_struct *tty);
void n_tty_poll_register(tty_struct *tty, file *filp, poll_wait_table *wait);
const ldisc_methods *n_tty_methods();
// Signals the terminal's foreground process group, if it has one.
void n_tty_signal_pgrp(tty_struct *tty, int sig);
// Whether the caller's process group may read (SIGTTIN) or write (SIGTTOU)
// the terminal now: 0, or the error to return after stopping the group.
int n_tty_check_change(tty_struct *tty, int sig);
