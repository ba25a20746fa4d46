#pragma once

extern int irq_env_wakeups;
extern int irq_env_threads_created;
