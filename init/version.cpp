// The version banner printed first at boot and shown in /proc/version.

#include <kovra/version.h>

const char kovra_banner[] = "Kovra version " KOVRA_UTS_RELEASE " (kovra@kovra.build) (" KOVRA_COMPILER
                            ", " KOVRA_LINKER ") " KOVRA_UTS_VERSION " " KOVRA_UTS_PACKAGE
                            " (" KOVRA_BUILD_DATE ")\n";
