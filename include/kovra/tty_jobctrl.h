// Sessions and the controlling terminal: which terminal a process answers
// to, who may change its settings, and who gets its signals.
#pragma once

struct file;
struct pid;
struct task_struct;
struct tty_struct;

// The caller's controlling terminal, or null. The terminal stays alive only
// while tty_table_mutex is held or the caller has it open.
tty_struct *get_current_tty();
// The terminal's foreground group with a reference, or null.
pid *tty_get_pgrp(tty_struct *tty);

void proc_clear_tty(task_struct *p);
void session_clear_tty(pid *session);
void tty_open_proc_set_tty(file *filp, tty_struct *tty);
void disassociate_ctty(int on_exit);
void no_tty();

int tty_check_change(tty_struct *tty);
int __tty_check_change(tty_struct *tty, int sig);
int tty_signal_session_leader(tty_struct *tty, int exit_session);
void tty_vhangup_session(tty_struct *tty);

long tty_jobctrl_ioctl(tty_struct *tty, tty_struct *real_tty, file *filp, unsigned int cmd,
                       unsigned long arg);
// The terminal is going away: it stops being anyone's controlling terminal.
void tty_jobctrl_release(tty_struct *tty);
