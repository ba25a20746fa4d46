// Dynamic debug: the per-module site tables and the query language that
// selects sites and changes their flags.

#include <kovra/ctype.h>
#include <kovra/dynamic_debug.h>
#include <kovra/errno.h>
#include <kovra/kernel.h>
#include <kovra/kstrtox.h>
#include <kovra/parser.h>
#include <kovra/printk.h>
#include <kovra/slab.h>
#include <kovra/spinlock.h>
#include <kovra/string.h>
#include <kovra/string_helpers.h>

int dynamic_debug_verbose;
static DEFINE_MUTEX(dyndbg_lock);
static LIST_HEAD(dyndbg_tables);

#define v_pr(level, fmt, ...)                                                                                          \
    do {                                                                                                               \
        if (dynamic_debug_verbose >= (level))                                                                          \
            pr_info(fmt, ##__VA_ARGS__);                                                                               \
    } while (0)

struct flag_settings {
    unsigned int flags;
    unsigned int mask;
};

struct flagsbuf {
    char buf[8];
};

static constexpr struct {
    unsigned int flag;
    char opt_char;
} opt_array[] = {
    {DYNDBG_FLAGS_PRINT, 'p'},        {DYNDBG_FLAGS_INCL_MODNAME, 'm'}, {DYNDBG_FLAGS_INCL_FUNCNAME, 'f'},
    {DYNDBG_FLAGS_INCL_LINENO, 'l'}, {DYNDBG_FLAGS_INCL_TID, 't'},     {0, '_'},
};

static char *ddebug_describe_flags(unsigned int flags, flagsbuf *fb)
{
    char *p = fb->buf;
    for (auto &o : opt_array)
        if (flags & o.flag)
            *p++ = o.opt_char;
    if (p == fb->buf)
        *p++ = '_';
    *p = '\0';
    return fb->buf;
}

static const char *ddebug_find_valid_class(const dyndbg_table *dt, const char *class_string, int *class_id)
{
    list_head *pos;
    list_for_each(pos, &dt->maps) {
        auto *map = list_entry(pos, dyndbg_class_map, link);
        for (int idx = 0; idx < map->length; idx++)
            if (!strcmp(map->class_names[idx], class_string)) {
                *class_id = idx + map->base;
                return map->class_names[idx];
            }
    }
    *class_id = -ENOENT;
    return nullptr;
}

static int ddebug_change(const dyndbg_query *query, const flag_settings *modifiers) KOVRA_REQUIRES(dyndbg_lock)
{
    int nfound = 0;
    list_head *pos;
    list_for_each(pos, &dyndbg_tables) {
        auto *dt = list_entry(pos, dyndbg_table, link);
        if (query->module && !match_wildcard(query->module, dt->mod_name))
            continue;
        int valid_class = DYNDBG_CLASS_DFLT;
        if (query->class_string) {
            if (!ddebug_find_valid_class(dt, query->class_string, &valid_class))
                continue;
        }
        for (unsigned int i = 0; i < dt->num_ddebugs; i++) {
            dyndbg_site *dp = &dt->ddebugs[i];
            if (static_cast<int>(dp->class_id) != valid_class)
                continue;
            if (query->filename && !match_wildcard(query->filename, dp->filename)) {
                const char *base = strrchr(dp->filename, '/');
                if (!base || !match_wildcard(query->filename, base + 1))
                    continue;
            }
            if (query->function && !match_wildcard(query->function, dp->function))
                continue;
            if (query->format) {
                if (*query->format == '^') {
                    if (strncmp(dp->format, query->format + 1, strlen(query->format + 1)))
                        continue;
                } else if (!strstr(dp->format, query->format)) {
                    continue;
                }
            }
            if (query->first_lineno && dp->lineno < query->first_lineno)
                continue;
            if (query->last_lineno && dp->lineno > query->last_lineno)
                continue;
            nfound++;
            unsigned int newflags = (dp->flags & modifiers->mask) | modifiers->flags;
            if (newflags == dp->flags)
                continue;
            flagsbuf fbuf, nbuf;
            v_pr(4, "changed %s:%d [%s]%s %s => %s\n", dp->filename, dp->lineno, dt->mod_name, dp->function,
                 ddebug_describe_flags(dp->flags, &fbuf), ddebug_describe_flags(newflags, &nbuf));
            dp->flags = newflags & 0xFF;
        }
    }
    if (!nfound)
        v_pr(1, "no matches for query\n");
    return nfound;
}

// Splits into words, in place; quotes group, '#' starts a comment.
static int ddebug_tokenize(char *buf, char *words[], int maxwords)
{
    int nwords = 0;
    while (*buf) {
        buf = skip_spaces(buf);
        if (!*buf)
            break;
        if (*buf == '#')
            break;
        char *end;
        if (*buf == '"' || *buf == '\'') {
            int quote = *buf++;
            for (end = buf; *end && *end != quote; end++)
                ;
            if (!*end) {
                pr_err("unclosed quote: %s\n", buf);
                return -EINVAL;
            }
        } else {
            for (end = buf; *end && !isspace(*end); end++)
                ;
        }
        if (nwords == maxwords) {
            pr_err("too many words, legal max <=%d\n", maxwords);
            return -EINVAL;
        }
        if (*end)
            *end++ = '\0';
        words[nwords++] = buf;
        buf = end;
    }
    return nwords;
}

static int parse_lineno(const char *str, unsigned int *val)
{
    if (!str || !*str) {
        *val = 0;
        return 0;
    }
    if (kstrtouint(str, 10, val) < 0) {
        pr_err("bad line-number: %s\n", str);
        return -EINVAL;
    }
    return 0;
}

static int parse_linerange(dyndbg_query *query, const char *first)
{
    char *last = const_cast<char *>(strchr(first, '-'));
    if (query->first_lineno || query->last_lineno) {
        pr_err("match-spec: line used 2x\n");
        return -EINVAL;
    }
    if (last)
        *last++ = '\0';
    if (parse_lineno(first, &query->first_lineno) < 0)
        return -EINVAL;
    if (last) {
        if (parse_lineno(last, &query->last_lineno) < 0)
            return -EINVAL;
        if (query->last_lineno == 0)
            query->last_lineno = UINT_MAX;
        if (query->last_lineno < query->first_lineno) {
            pr_err("last-line:%d < 1st-line:%d\n", query->last_lineno, query->first_lineno);
            return -EINVAL;
        }
    } else {
        query->last_lineno = query->first_lineno;
    }
    return 0;
}

static int check_set(const char **dest, char *src, const char *name)
{
    int rc = 0;
    if (*dest) {
        rc = -EINVAL;
        pr_err("match-spec:%s val:%s overridden by %s\n", name, *dest, src);
    }
    *dest = src;
    return rc;
}

static int ddebug_parse_query(char *words[], int nwords, dyndbg_query *query, const char *modname)
{
    if (nwords % 2 != 0) {
        pr_err("expecting pairs of match-spec <value>\n");
        return -EINVAL;
    }
    int rc = 0;
    for (int i = 0; i < nwords; i += 2) {
        char *keyword = words[i], *arg = words[i + 1];
        if (!strcmp(keyword, "func")) {
            rc = check_set(&query->function, arg, "func");
        } else if (!strcmp(keyword, "file")) {
            if (check_set(&query->filename, arg, "file"))
                return -EINVAL;
            char *fline = const_cast<char *>(strchr(query->filename, ':'));
            if (!fline)
                continue;
            *fline++ = '\0';
            if (isalpha(*fline) || *fline == '*' || *fline == '?')
                rc = check_set(&query->function, fline, "func");
            else
                rc = parse_linerange(query, fline);
        } else if (!strcmp(keyword, "module")) {
            rc = check_set(&query->module, arg, "module");
        } else if (!strcmp(keyword, "format")) {
            string_unescape(arg, arg, 0, UNESC_SPACE | UNESC_OCTAL | UNESC_SPECIAL);
            rc = check_set(&query->format, arg, "format");
        } else if (!strcmp(keyword, "line")) {
            rc = parse_linerange(query, arg);
        } else if (!strcmp(keyword, "class")) {
            rc = check_set(&query->class_string, arg, "class");
        } else {
            pr_err("unknown keyword \"%s\"\n", keyword);
            return -EINVAL;
        }
        if (rc)
            return rc;
    }
    if (!query->module && modname)
        query->module = modname;
    return 0;
}

static int ddebug_parse_flags(const char *str, flag_settings *modifiers)
{
    int op;
    switch (*str) {
    case '+':
    case '-':
    case '=':
        op = *str++;
        break;
    default:
        pr_err("bad flag-op %c, at start of %s\n", *str, str);
        return -EINVAL;
    }
    for (; *str; ++str) {
        bool found = false;
        for (auto &o : opt_array)
            if (*str == o.opt_char) {
                modifiers->flags |= o.flag;
                found = true;
                break;
            }
        if (!found) {
            pr_err("unknown flag '%c'\n", *str);
            return -EINVAL;
        }
    }
    switch (op) {
    case '=':
        modifiers->mask = 0;
        break;
    case '+':
        modifiers->mask = ~0U;
        break;
    case '-':
        modifiers->mask = ~modifiers->flags;
        modifiers->flags = 0;
        break;
    }
    return 0;
}

#define MAXWORDS 9

static int ddebug_exec_query(char *query_string, const char *modname)
{
    flag_settings modifiers = {};
    dyndbg_query query = {};
    char *words[MAXWORDS];
    int nwords = ddebug_tokenize(query_string, words, MAXWORDS);
    if (nwords <= 0) {
        pr_err("tokenize failed\n");
        return -EINVAL;
    }
    if (ddebug_parse_flags(words[nwords - 1], &modifiers)) {
        pr_err("flags parse failed\n");
        return -EINVAL;
    }
    if (ddebug_parse_query(words, nwords - 1, &query, modname)) {
        pr_err("query parse failed\n");
        return -EINVAL;
    }
    mutex_guard g(&dyndbg_lock);
    return ddebug_change(&query, &modifiers);
}

int ddebug_exec_queries(char *query, const char *modname)
{
    int i, errs = 0, exitcode = 0, rc, nfound = 0;
    char *split;
    for (i = 0; query; query = split) {
        split = strpbrk(query, ";\n");
        if (split)
            *split++ = '\0';
        query = skip_spaces(query);
        if (!*query || *query == '#')
            continue;
        v_pr(1, "query %d: \"%s\" mod:%s\n", i, query, modname ?: "*");
        rc = ddebug_exec_query(query, modname);
        if (rc < 0) {
            errs++;
            exitcode = rc;
        } else {
            nfound += rc;
        }
        i++;
    }
    if (i)
        v_pr(2, "processed %d queries, with %d matches, %d errs\n", i, nfound, errs);
    return exitcode ? exitcode : nfound;
}

int ddebug_add_module(dyndbg_info *di, const char *modname)
{
    v_pr(3, "add-module: %s.%d sites\n", modname, di->num_descs);
    if (!di->num_descs) {
        v_pr(3, " skip %s\n", modname);
        return 0;
    }
    auto *dt = static_cast<dyndbg_table *>(kzalloc(sizeof(dyndbg_table), GFP_KERNEL));
    if (!dt) {
        pr_err("error adding module: %s\n", modname);
        return -ENOMEM;
    }
    dt->mod_name = modname;
    dt->ddebugs = di->descs;
    dt->num_ddebugs = di->num_descs;
    INIT_LIST_HEAD(&dt->link);
    INIT_LIST_HEAD(&dt->maps);
    for (unsigned int i = 0; i < di->num_classes; i++) {
        dyndbg_class_map *cm = &di->classes[i];
        if (!strcmp(cm->mod_name, dt->mod_name))
            list_add(&cm->link, &dt->maps);
    }
    mutex_guard g(&dyndbg_lock);
    list_add_tail(&dt->link, &dyndbg_tables);
    v_pr(1, "%3u debug prints in module %s\n", di->num_descs, modname);
    return 0;
}

int ddebug_remove_module(const char *mod_name)
{
    mutex_guard g(&dyndbg_lock);
    list_head *pos;
    list_for_each(pos, &dyndbg_tables) {
        auto *dt = list_entry(pos, dyndbg_table, link);
        if (dt->mod_name == mod_name) {
            list_del_init(&dt->link);
            kfree(dt);
            v_pr(2, "removed module \"%s\"\n", mod_name);
            return 0;
        }
    }
    return -ENOENT;
}

int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *modname)
{
    char *sep = strchr(param, '.');
    if (sep) {
        *sep = '\0';
        param = sep + 1;
    }
    if (strcmp(param, "dyndbg"))
        return -ENOENT;
    v_pr(1, "module: %s %s=\"%s\"\n", modname, param, val);
    char plus_p[] = "+p";
    ddebug_exec_queries(val ? val : plus_p, modname);
    return 0;
}
