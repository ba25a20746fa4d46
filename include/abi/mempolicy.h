// NUMA memory policies as user space passes them: modes, mode flags and the
// flags of the policy calls.
#pragma once

// Modes.
#define POLICY_DEFAULT 0
#define POLICY_PREFERRED 1
#define POLICY_BIND 2
#define POLICY_INTERLEAVE 3
#define POLICY_LOCAL 4
#define POLICY_PREFERRED_MANY 5
#define POLICY_MAX 6

// Mode flags, or-ed into the mode argument.
#define POLICY_F_STATIC_NODES 0x8000
#define POLICY_F_RELATIVE_NODES 0x4000
#define POLICY_F_BALANCING 0x2000
#define POLICY_MODE_FLAGS (POLICY_F_STATIC_NODES | POLICY_F_RELATIVE_NODES | POLICY_F_BALANCING)

// get_mempolicy flags.
#define GETPOLICY_NODE 0x1
#define GETPOLICY_ADDR 0x2
#define GETPOLICY_MEMS_ALLOWED 0x4

// mbind flags.
#define MBIND_STRICT 0x1
#define MBIND_MOVE 0x2
#define MBIND_MOVE_ALL 0x4
