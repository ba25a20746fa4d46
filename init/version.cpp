// The version banner printed first at boot and shown in /proc/version.

#include <kovra/version.h>

#define KOVRA_RELEASE "6.1.0-0.tmz10.54-rt-arm64"

const char kovra_banner[] = "Kovra version " KOVRA_RELEASE " (kovra@kovra.build) (" KOVRA_COMPILER
                            ", LLD) #1 SMP PREEMPT_RT Kovra " KOVRA_RELEASE "\n";
