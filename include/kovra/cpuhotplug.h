// CPU hot-plug states: the steps a CPU passes through on its way up.
#pragma once

// Only the states bring-up walks are named.
enum cpuhp_state {
    CPUHP_OFFLINE = 0,
    CPUHP_BRINGUP_CPU = 1,
    CPUHP_AP_ONLINE_IDLE_STATE = 2,
    CPUHP_ONLINE = 3,
};
