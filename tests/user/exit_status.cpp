// Ends at once with the status given as its first argument (default 1): as
// /init it shows what the kernel does when its first process dies.
#include "kv.h"

int main(int argc, char **argv, char **)
{
    int status = 1;
    if (argc > 1) {
        status = 0;
        for (const char *p = argv[1]; *p >= '0' && *p <= '9'; p++)
            status = status * 10 + (*p - '0');
    }
    return status;
}
