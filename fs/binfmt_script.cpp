// The "#!" format: the interpreter named on the first line runs with the
// script's path as an argument.

#include <kovra/binfmts.h>
#include <kovra/err.h>
#include <kovra/errno.h>
#include <kovra/init.h>

static int load_script(bprm *bprm)
{
    script_line line;
    int retval = parse_script_line(bprm->header_buf, &line);
    if (retval)
        return retval;

    // Through a close-on-exec descriptor the script's path is gone once the
    // interpreter starts, so it could not open the script.
    if (bprm->exec_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
        return -ENOENT;

    retval = remove_arg_zero(bprm);
    if (retval)
        return retval;
    retval = copy_string_kernel(bprm->interp, bprm);
    if (retval < 0)
        return retval;
    bprm->argc++;

    char *buf = bprm->header_buf;
    buf[line.end] = '\0';
    if (line.arg) {
        buf[line.name_end] = '\0';
        retval = copy_string_kernel(buf + line.arg, bprm);
        if (retval < 0)
            return retval;
        bprm->argc++;
    }
    const char *i_name = buf + line.name;
    retval = copy_string_kernel(i_name, bprm);
    if (retval)
        return retval;
    bprm->argc++;
    retval = bprm_change_interp(i_name, bprm);
    if (retval < 0)
        return retval;

    file *f = open_exec(i_name);
    if (IS_ERR(f))
        return PTR_ERR(f);
    bprm->interpreter_file = f;
    return 0;
}

static binfmt script_format = {
    .node = {},
    .owner = nullptr,
    .load = load_script,
    .load_library = nullptr,
    .write_core = nullptr,
    .min_core_size = 0,
};

extern "C" int init_script_binfmt()
{
    register_binfmt(&script_format);
    return 0;
}
core_initcall(init_script_binfmt);
