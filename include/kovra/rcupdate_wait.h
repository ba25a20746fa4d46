// Waiting for the tasks flavours of RCU: grace periods that end once every
// task has passed a voluntary switch, user mode or idle (classic), or once
// every CPU has switched tasks (rude).
#pragma once

#include <kovra/rcupdate.h>

void call_rcu_tasks(rcu_callback *rhp, void (*func)(rcu_callback *head));
void synchronize_rcu_tasks();
void rcu_barrier_tasks();

void call_rcu_tasks_rude(rcu_callback *rhp, void (*func)(rcu_callback *head));
void synchronize_rcu_tasks_rude();
void rcu_barrier_tasks_rude();

// Task exit: an exiting task is covered by a read-side section of its own
// until it can no longer run old code.
void exit_tasks_rcu_start();
void exit_tasks_rcu_stop();
void exit_tasks_rcu_finish();

void show_rcu_tasks_classic_gp_kthread();
void show_rcu_tasks_rude_gp_kthread();
void show_rcu_tasks_gp_kthreads();

void rcu_init_tasks_generic();
