// Dynamic debug: a descriptor per debug message site, switched on and off
// at run time by queries.
#pragma once

#include <kovra/list.h>
#include <kovra/types.h>

#define DYNDBG_FLAGS_PRINT (1 << 0)
#define DYNDBG_FLAGS_INCL_MODNAME (1 << 1)
#define DYNDBG_FLAGS_INCL_FUNCNAME (1 << 2)
#define DYNDBG_FLAGS_INCL_LINENO (1 << 3)
#define DYNDBG_FLAGS_INCL_TID (1 << 4)
#define DYNDBG_FLAGS_INCL_ANY (DYNDBG_FLAGS_INCL_MODNAME | DYNDBG_FLAGS_INCL_FUNCNAME | DYNDBG_FLAGS_INCL_LINENO | DYNDBG_FLAGS_INCL_TID)
#define DYNDBG_CLASS_DFLT 63

struct dyndbg_site {
    const char *modname;
    const char *function;
    const char *filename;
    const char *format;
    unsigned int lineno : 18;
    unsigned int class_id : 6;
    unsigned int flags : 8;
};

enum dyndbg_map_type {
    DYNDBG_MAP_DISJOINT_BITS = 0,
    DYNDBG_MAP_LEVEL_NUM,
    DYNDBG_MAP_DISJOINT_NAMES,
    DYNDBG_MAP_LEVEL_NAMES,
};

struct module;
struct dyndbg_class_map {
    list_head link;
    module *mod;
    const char *mod_name;
    const char **class_names;
    int length;
    int base;
    enum dyndbg_map_type map_type;
};

// A module's sites and class maps, handed over at registration.
struct dyndbg_info {
    dyndbg_site *descs;
    dyndbg_class_map *classes;
    unsigned int num_descs;
    unsigned int num_classes;
};

struct dyndbg_table {
    list_head link;
    list_head maps;
    const char *mod_name;
    unsigned int num_ddebugs;
    dyndbg_site *ddebugs;
};

struct dyndbg_query {
    const char *filename;
    const char *module;
    const char *function;
    const char *format;
    const char *class_string;
    unsigned int first_lineno, last_lineno;
};

int ddebug_exec_queries(char *query, const char *modname);
int ddebug_add_module(dyndbg_info *di, const char *modname);
int ddebug_remove_module(const char *mod_name);
int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *modname);
extern int dynamic_debug_verbose;
