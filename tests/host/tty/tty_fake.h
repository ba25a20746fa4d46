// Test helpers from the fake tty core.
#pragma once

struct file;

// A file opened without blocking, so reads of an empty queue return -EAGAIN.
file *nonblocking_file();

// Signals the discipline sent to the foreground group, in order.
constexpr int MAX_SIGNALS_SENT = 8;
extern int g_signals_sent[MAX_SIGNALS_SENT];
extern int g_signal_count;
// What the job-control check answers, and the signal it was last asked with.
extern int g_check_change_result;
extern int g_check_change_signal;
