// The reader-writer semaphore on host threads: a waiting writer holds back
// new readers, downgrading lets queued readers in, interrupted waits leave
// the count as it was, and mixed readers and writers count exactly.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sched_host.h"

#include <kovra/rwsem.h>

#include "rtmutex_common.h"

namespace {

int readers_of(const struct rwsem *sem)
{
    return __atomic_load_n(&sem->rwbase.readers, __ATOMIC_SEQ_CST);
}

constexpr int BIAS = static_cast<int>(READER_BIAS);
constexpr int WBIAS = static_cast<int>(WRITER_BIAS);

bool queued_on(task_struct *t, struct rwsem *sem)
{
    pi_lock_waiter *w = __atomic_load_n(&t->pi_waiting_on, __ATOMIC_SEQ_CST);
    return w && w->lock == &sem->rwbase.rtmutex && host_task_sleeping(t);
}

// The scenarios take and drop the semaphore across threads and on results
// they check later: the analysis cannot follow them.
int try_read(struct rwsem *sem) KOVRA_NO_TSA
{
    const int r = down_read_trylock(sem);
    if (r)
        up_read(sem);
    return r;
}

int try_write(struct rwsem *sem) KOVRA_NO_TSA
{
    const int r = down_write_trylock(sem);
    if (r)
        up_write(sem);
    return r;
}

int write_killable_and_drop(struct rwsem *sem) KOVRA_NO_TSA
{
    const int r = down_write_killable(sem);
    if (r == 0)
        up_write(sem);
    return r;
}

int read_interruptible_and_drop(struct rwsem *sem) KOVRA_NO_TSA
{
    const int r = down_read_interruptible(sem);
    if (r == 0)
        up_read(sem);
    return r;
}

TEST(RwsemFairness, WaitingWriterHoldsBackNewReaders) KOVRA_NO_TSA
{
    DECLARE_RWSEM(sem);
    down_read(&sem);
    std::atomic<int> seq{0}, writer_at{0}, reader_at{0};

    auto writer = host_task_start("writer", DEFAULT_PRIO, [&] {
        down_write(&sem);
        writer_at = ++seq;
        EXPECT_EQ(readers_of(&sem), WBIAS);
        up_write(&sem);
    });
    // The writer removed the bias and waits for the one reader inside.
    ASSERT_TRUE(host_wait_until([&] { return readers_of(&sem) == 1 && host_task_sleeping(host_task_struct(writer.get())); }));
    EXPECT_EQ(try_read(&sem), 0);
    EXPECT_EQ(try_write(&sem), 0);

    auto reader = host_task_start("reader", DEFAULT_PRIO, [&] {
        down_read(&sem);
        reader_at = ++seq;
        up_read(&sem);
    });
    ASSERT_TRUE(host_wait_until([&] { return queued_on(host_task_struct(reader.get()), &sem); }));
    EXPECT_EQ(reader_at.load(), 0);

    up_read(&sem);
    host_task_join(writer.get());
    host_task_join(reader.get());
    EXPECT_EQ(writer_at.load(), 1);
    EXPECT_EQ(reader_at.load(), 2);
    EXPECT_EQ(readers_of(&sem), BIAS);
}

TEST(RwsemDowngrade, WriterStaysAsReaderAndLetsQueuedReadersIn) KOVRA_NO_TSA
{
    DECLARE_RWSEM(sem);
    down_write(&sem);
    std::atomic<bool> read{false};
    auto reader = host_task_start("reader", DEFAULT_PRIO, [&] {
        down_read(&sem);
        read = true;
        up_read(&sem);
    });
    ASSERT_TRUE(host_wait_until([&] { return queued_on(host_task_struct(reader.get()), &sem); }));

    downgrade_write(&sem);
    host_task_join(reader.get());
    EXPECT_TRUE(read.load());
    EXPECT_EQ(readers_of(&sem), BIAS + 1);
    EXPECT_EQ(try_write(&sem), 0);
    EXPECT_EQ(readers_of(&sem), BIAS + 1);
    up_read(&sem);
    EXPECT_EQ(readers_of(&sem), BIAS);
}

// Interrupted waits: the writer gives the bias back (the readers inside stay
// counted), the reader leaves the count alone; the next writer gets in.
TEST(RwsemSignals, InterruptedWaitsLeaveTheCountAsItWas) KOVRA_NO_TSA
{
    {
        DECLARE_RWSEM(sem);
        down_read(&sem);
        std::atomic<int> ret{1};
        auto writer = host_task_start("writer", DEFAULT_PRIO, [&] {
            ret = write_killable_and_drop(&sem);
        });
        task_struct *w = host_task_struct(writer.get());
        ASSERT_TRUE(host_wait_until([&] { return readers_of(&sem) == 1 && host_task_sleeping(w); }));
        // An ordinary signal does not end a killable wait.
        host_send_signal(w, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(ret.load(), 1);
        host_send_signal(w, true);
        host_task_join(writer.get());
        EXPECT_EQ(ret.load(), -EINTR);
        EXPECT_EQ(readers_of(&sem), BIAS + 1);
        up_read(&sem);
        EXPECT_EQ(try_write(&sem), 1);
        EXPECT_EQ(readers_of(&sem), BIAS);
    }
    {
        DECLARE_RWSEM(sem);
        down_write(&sem);
        std::atomic<int> ret{1};
        auto reader = host_task_start("reader", DEFAULT_PRIO, [&] {
            ret = read_interruptible_and_drop(&sem);
        });
        task_struct *r = host_task_struct(reader.get());
        ASSERT_TRUE(host_wait_until([&] { return queued_on(r, &sem); }));
        host_send_signal(r, false);
        host_task_join(reader.get());
        EXPECT_EQ(ret.load(), -EINTR);
        EXPECT_EQ(readers_of(&sem), WBIAS);
        up_write(&sem);
        EXPECT_EQ(readers_of(&sem), BIAS);
    }
}

// Readers check that they never see a write half done; writers count.
TEST(RwsemContended, ReadersAndWritersCountExactly) KOVRA_NO_TSA
{
    DECLARE_RWSEM(sem);
    constexpr int threads = 4, rounds = 400;
    unsigned long a = 0, b = 0;
    std::atomic<int> torn{0};
    std::vector<host_task_ptr> tasks;
    for (int id = 0; id < threads; id++) {
        tasks.push_back(host_task_start("rw", DEFAULT_PRIO, [&, id] {
            for (int r = 0; r < rounds; r++) {
                if ((r + id) % 4 == 0) {
                    down_write(&sem);
                    __atomic_store_n(&a, a + 1, __ATOMIC_RELAXED);
                    __atomic_store_n(&b, b + 1, __ATOMIC_RELAXED);
                    if (r % 8 == 0) {
                        downgrade_write(&sem);
                        up_read(&sem);
                    } else {
                        up_write(&sem);
                    }
                } else {
                    down_read(&sem);
                    if (__atomic_load_n(&a, __ATOMIC_RELAXED) != __atomic_load_n(&b, __ATOMIC_RELAXED))
                        torn++;
                    up_read(&sem);
                }
            }
        }));
    }
    tasks.clear();
    EXPECT_EQ(a, static_cast<unsigned long>(threads * rounds / 4));
    EXPECT_EQ(b, a);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(readers_of(&sem), BIAS);
}

} // namespace
