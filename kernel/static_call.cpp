// The targets every static call slot may share.

#include <kovra/static_call.h>

void __static_call_nop() {}

long __static_call_return0() { return 0; }
