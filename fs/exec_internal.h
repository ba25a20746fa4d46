// Steps of program execution shared by the execution core, the image
// replacement and the loaders.
#pragma once

#include <kovra/binfmts.h>

struct path;

#ifndef RLIMIT_STACK
#define RLIMIT_STACK 3
#endif
#ifndef SIGSEGV
#define SIGSEGV 11
#endif

void free_bprm(bprm *bprm);
void allow_write_access(file *f);
bool path_noexec(const path *p);
bool fd_is_close_on_exec(int fd);
void do_close_on_exec_files();
