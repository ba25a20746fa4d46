// The kernfs tree: names, namespaces, removal with active users, rename and
// relative paths.
#include "sysfs_env.h"
#include "kernel_env.h"
#include <kovra/err.h>
#include <kovra/errno.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

constexpr kernfs_node_ops empty_ops = {};

struct KernfsTree : ::testing::Test {
    kernfs_root *root = nullptr;
    kernfs_node *top = nullptr;

    void SetUp() override
    {
        sysfs_env_init();
        root = kernfs_create_root(nullptr, 0, nullptr);
        ASSERT_FALSE(IS_ERR(root));
        top = kernfs_root_to_node(root);
        kovra_take_log();
    }
    void TearDown() override { kernfs_destroy_root(root); }

    kernfs_node *dir(kernfs_node *parent, const char *name, const void *ns = nullptr)
    {
        return kernfs_create_dir_ns(parent, name, 0755, 0, 0, nullptr, ns);
    }
    kernfs_node *file(kernfs_node *parent, const char *name, const void *ns = nullptr)
    {
        return __kernfs_create_file(parent, name, 0644, 0, 0, 4096, &empty_ops, nullptr, ns, nullptr);
    }
    bool present(kernfs_node *parent, const char *name, const void *ns = nullptr)
    {
        kernfs_node *kn = kernfs_find_and_get_ns(parent, name, ns);
        kernfs_put(kn);
        return kn != nullptr;
    }
};

TEST_F(KernfsTree, FreshRootHasIdOneAndHashesAvoidReservedPositions)
{
    EXPECT_EQ(top->id, 1u);
    for (int i = 0; i < 5000; i++) {
        const std::string name = "n" + std::to_string(i);
        const unsigned h = kernfs_name_hash(name.c_str(), reinterpret_cast<const void *>(uintptr_t(i * 64)));
        EXPECT_GE(h, 2u) << name;
        EXPECT_LE(h, 0x7ffffffeu) << name;
    }
}

TEST_F(KernfsTree, NamesCollideOnlyWithinTheSameTag)
{
    kernfs_node *d = dir(top, "d");
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(PTR_ERR(dir(top, "d")), -EEXIST);
    EXPECT_EQ(PTR_ERR(file(top, "d")), -EEXIST);

    kernfs_node *nsd = dir(top, "net");
    kernfs_enable_ns(nsd);
    int a, b;
    EXPECT_FALSE(IS_ERR(file(nsd, "eth0", &a)));
    EXPECT_FALSE(IS_ERR(file(nsd, "eth0", &b)));
    EXPECT_EQ(PTR_ERR(file(nsd, "eth0", &a)), -EEXIST);
    EXPECT_TRUE(present(nsd, "eth0", &a));
    EXPECT_TRUE(present(nsd, "eth0", &b));
}

TEST_F(KernfsTree, TagMismatchIsRefused)
{
    int tag;
    kernfs_node *plain = dir(top, "plain");
    EXPECT_EQ(PTR_ERR(file(plain, "x", &tag)), -EINVAL);
    EXPECT_NE(kovra_take_log().find("kernfs: ns invalid in 'plain' for 'x'"), std::string::npos);

    kernfs_node *nsd = dir(top, "tagged");
    kernfs_enable_ns(nsd);
    EXPECT_EQ(PTR_ERR(file(nsd, "y")), -EINVAL);
    EXPECT_NE(kovra_take_log().find("kernfs: ns required in 'tagged' for 'y'"), std::string::npos);
}

TEST_F(KernfsTree, AddingBelowFilesOrEmptyOrRemovedDirectoriesFails)
{
    kernfs_node *f = file(top, "f");
    EXPECT_EQ(PTR_ERR(file(f, "child")), -EINVAL);
    kernfs_node *empty = kernfs_create_empty_dir(top, "mnt");
    EXPECT_EQ(PTR_ERR(dir(empty, "x")), -ENOENT);
}

TEST_F(KernfsTree, RemovingADirectoryRemovesItsSubtree)
{
    kernfs_node *a = dir(top, "a");
    kernfs_node *b = dir(a, "b");
    kernfs_node *leaf = file(b, "leaf");
    kernfs_get(leaf);
    kernfs_get(b);
    kernfs_remove(a);
    EXPECT_FALSE(present(top, "a"));
    EXPECT_EQ(kernfs_get_active(leaf), nullptr);
    EXPECT_TRUE(leaf->flags & KERNFS_REMOVING);
    EXPECT_TRUE(RB_EMPTY_NODE(&leaf->rb));
    // Unlinked nodes stay readable until their last reference goes.
    EXPECT_STREQ(leaf->name, "leaf");
    kernfs_put(leaf);
    kernfs_put(b);
    EXPECT_EQ(kernfs_remove_by_name(top, "a"), -ENOENT);
    EXPECT_EQ(kernfs_remove_by_name(nullptr, "a"), -ENOENT);
}

TEST_F(KernfsTree, RemovalWaitsForActiveUsers)
{
    kernfs_node *f = file(top, "busy");
    kernfs_get(f);
    ASSERT_EQ(kernfs_get_active(f), f);
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        kernfs_remove(f);
        removed = true;
    });
    while (!(__atomic_load_n(&f->flags, __ATOMIC_ACQUIRE) & KERNFS_REMOVING))
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(removed.load()) << "removal finished under an active user";
    EXPECT_EQ(kernfs_get_active(f), nullptr);
    kernfs_put_active(f);
    remover.join();
    EXPECT_TRUE(removed.load());
    EXPECT_FALSE(present(top, "busy"));
    kernfs_put(f);
}

TEST_F(KernfsTree, OnlyOneRemoveSelfWins)
{
    kernfs_node *f = file(top, "self");
    kernfs_get(f);
    ASSERT_EQ(kernfs_get_active(f), f);
    ASSERT_EQ(kernfs_get_active(f), f);
    std::atomic<int> wins{0}, done{0};
    auto caller = [&] {
        if (kernfs_remove_self(f))
            wins++;
        // The loser returns only once the node is gone.
        EXPECT_TRUE(RB_EMPTY_NODE(&f->rb));
        done++;
        kernfs_put_active(f);
    };
    std::thread t1(caller), t2(caller);
    t1.join();
    t2.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(done.load(), 2);
    kernfs_put(f);
}

TEST_F(KernfsTree, Rename)
{
    kernfs_node *a = dir(top, "a");
    kernfs_node *b = dir(top, "b");
    kernfs_node *x = file(a, "x");
    file(b, "taken");
    const unsigned long rev = a->dir.rev;
    EXPECT_EQ(kernfs_rename_ns(x, a, "x", nullptr), 0);
    EXPECT_EQ(a->dir.rev, rev) << "a rename to the same place touches nothing";
    EXPECT_EQ(kernfs_rename_ns(x, b, "taken", nullptr), -EEXIST);
    EXPECT_EQ(kernfs_rename_ns(top, b, "r", nullptr), -EINVAL);
    EXPECT_EQ(kernfs_rename_ns(x, b, "y", nullptr), 0);
    EXPECT_FALSE(present(a, "x"));
    EXPECT_TRUE(present(b, "y"));
    EXPECT_EQ(x->parent, b);
    kernfs_get(a);
    kernfs_remove(a);
    EXPECT_EQ(kernfs_rename_ns(x, a, "z", nullptr), -ENOENT) << "no moves into a removed directory";
    kernfs_put(a);
}

TEST_F(KernfsTree, PathsBetweenNodes)
{
    kernfs_node *a = dir(top, "a");
    kernfs_node *b = dir(a, "b");
    kernfs_node *c = dir(b, "c");
    kernfs_node *d = dir(a, "d");
    char buf[128];
    struct {
        kernfs_node *to, *from;
        const char *want;
    } cases[] = {
        {d, c, "/../../d"}, {a, c, "/../.."}, {c, nullptr, "/a/b/c"}, {c, c, "/"}, {nullptr, c, "(null)"},
    };
    for (auto &t : cases) {
        const int len = kernfs_path_from_node(t.to, t.from, buf, sizeof(buf));
        EXPECT_STREQ(buf, t.want);
        EXPECT_EQ(len, static_cast<int>(strlen(t.want)));
    }
    EXPECT_EQ(kernfs_path_from_node(a, c, buf, 4), -E2BIG);
    EXPECT_EQ(kernfs_name(top, buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "/");
}

TEST_F(KernfsTree, WalkSkipsEmptyComponents)
{
    kernfs_node *a = dir(top, "a");
    kernfs_node *b = dir(a, "b");
    kernfs_node *found = kernfs_walk_and_get_ns(top, "//a///b/", nullptr);
    EXPECT_EQ(found, b);
    kernfs_put(found);
    found = kernfs_walk_and_get_ns(top, "", nullptr);
    EXPECT_EQ(found, top);
    kernfs_put(found);
    EXPECT_EQ(kernfs_walk_and_get_ns(top, "a/missing", nullptr), nullptr);
}

TEST_F(KernfsTree, DeactivatedRootsActivateExplicitly)
{
    kernfs_root *r = kernfs_create_root(nullptr, KERNFS_ROOT_CREATE_DEACTIVATED, nullptr);
    kernfs_node *t = kernfs_root_to_node(r);
    kernfs_node *f = file(t, "f");
    EXPECT_EQ(kernfs_get_active(f), nullptr);
    kernfs_activate(t);
    EXPECT_EQ(kernfs_get_active(f), f);
    kernfs_put_active(f);
    kernfs_show(f, false);
    EXPECT_EQ(kernfs_get_active(f), nullptr);
    kernfs_show(f, true);
    EXPECT_EQ(kernfs_get_active(f), f);
    kernfs_put_active(f);
    kernfs_node *found = kernfs_find_and_get_node_by_id(r, f->id);
    EXPECT_EQ(found, f);
    kernfs_put(found);
    kernfs_destroy_root(r);
}

} // namespace
