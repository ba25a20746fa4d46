// A model file system behind the start-up file operations, for unpacker tests.
#pragma once

#include <map>
#include <memory>
#include <string>

struct model_node {
    unsigned mode = 0;
    std::string data;   // file contents or link target
    unsigned uid = 0, gid = 0, rdev = 0;
    long long mtime = -1;
};

struct model_fs {
    // Hard links share one node.
    std::map<std::string, std::shared_ptr<model_node>> paths;
    int write_failures_after = -1;
};

extern model_fs g_model;
void model_reset();
const char *unpack_to_rootfs(char *buf, unsigned long len);
