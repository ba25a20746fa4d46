// Stand-ins for what the RCU tree code takes from the grace-period thread.
#pragma once

extern int rcu_env_gp_wakeups;
