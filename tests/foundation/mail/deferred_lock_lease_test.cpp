/*
 * Exercises a lock lease that takes its TimedLock when asked, frees it at the end of its scope and
 * keeps the outcome of its first attempt. The first test runs on one thread, where a time-out
 * moves the fake clock on. The second sets the clock to manual so that another thread can free the
 * lock in mid-wait.
 */
#include "foundation/mail/deferred_lock_lease.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_root.hpp"

namespace damvex::testing {
namespace {

class DeferredLockLeaseTest : public RootTest {};

TEST_F(DeferredLockLeaseTest, TakesTheLockOnlyOnAcquireAndFreesItWithTheScope) {
  TimedLock lock;
  {
    DeferredLockLease lease(lock, 20);
    EXPECT_FALSE(lease.held());
    EXPECT_TRUE(lease.acquire());
    EXPECT_TRUE(lease.held());
    EXPECT_TRUE(lease.acquire());
    EXPECT_FALSE(lock.try_lock_for(0));
  }
  EXPECT_TRUE(lock.try_lock_for(0));

  // Busy: one wait of the time-out on the platform clock, then the first outcome stays.
  const double start = root.clock().monotonic();
  DeferredLockLease lease(lock, 20);
  EXPECT_FALSE(lease.acquire());
  EXPECT_EQ(root.clock().monotonic() - start, 20.0);
  lock.unlock();
  EXPECT_FALSE(lease.acquire());
  EXPECT_FALSE(lease.held());
  lease.release();
  EXPECT_TRUE(lock.try_lock_for(0));
  lock.unlock();
}

TEST_F(DeferredLockLeaseTest, AWaiterGetsTheLockWhenItIsFreedInTime) {
  root.clock().set_mode(FakeClock::Mode::Manual);
  TimedLock lock;
  lock.lock();
  bool got = false;
  std::jthread waiter([&] {
    DeferredLockLease lease(lock, 20);
    got = lease.acquire();
  });
  // An unlock before the waiter sleeps would let it take the lock without waiting. With one
  // sleeper seen and 5 of its 20 gone, the lease is still inside its time-out.
  ASSERT_TRUE(root.clock().await_sleepers(1));
  root.clock().advance(5);
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(lock.try_lock_for(0));
}

}  // namespace
}  // namespace damvex::testing
