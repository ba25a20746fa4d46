// Offload groups: by default about the square root of the CPU count share
// one grouping thread.

#include <gtest/gtest.h>

#include <initializer_list>

#include "kernel_env.h"
#include "tree.h"

namespace {

struct stride_case {
    unsigned int cpus;
    int stride;
};

TEST(RcuNocbStride, DefaultIsCpusOverIntegerSquareRoot)
{
    for (const stride_case &c : std::initializer_list<stride_case>{
             {1, 1}, {2, 2}, {3, 3}, {4, 2}, {8, 4}, {15, 5}, {16, 4}, {17, 4}, {256, 16}})
        EXPECT_EQ(rcu_nocb_default_stride(c.cpus), c.stride) << c.cpus;
}

} // namespace
