// The version banner printed first at boot and shown in /proc/version.

#include <kovra/version.h>

#define KOVRA_RELEASE "6.1.0-0.tmz10.54-rt-arm64"
#define KOVRA_PACKAGE_VERSION "Kovra 6.1.0-0.tmz10.54"

const char kovra_banner[] = "Kovra version " KOVRA_RELEASE " (kovra@kovra.build) (" KOVRA_COMPILER
                            ", " KOVRA_LINKER ") #1 SMP PREEMPT_RT " KOVRA_PACKAGE_VERSION
                            " (" KOVRA_BUILD_DATE ")\n";
