/*
 * The checks behind lockdep_assert_held() (varno/lockdep.h). They are only
 * called where the image enables them, so they favour plain reads over speed.
 */
#include <varno/lockdep.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/rwsem.h>
#include <varno/bug.h>
#include <varno/kernel.h>
#include <asm/current.h>
#include <varno/atomic.h>

/* The owner word without its has-waiters bit. */
static bool rt_mutex_owned_by_current(const struct rt_mutex *lock)
{
	unsigned long owner = (unsigned long)AtomicRef(lock->owner).load(MemoryOrder::Relaxed);

	return (struct task_struct *)(owner & ~RT_MUTEX_HAS_WAITERS) == current;
}

bool lockdep_is_held(const struct mutex *lock)
{
	return rt_mutex_owned_by_current(&lock->lock);
}

/* Readers are not recorded: held for reading by anyone, or for writing, counts. */
bool lockdep_is_held(const struct rw_semaphore *lock)
{
	return atomic_read(&lock->readers) != (int)READER_BIAS;
}

/* A WARNING at the asserting line, blaming the function that asserted. */
static __printf(4, 5) void warn_at(void *caller, const char *file, int line, const char *fmt, ...)
{
	struct warn_args args;

	args.fmt = fmt;
	va_start(args.args, fmt);
	__warn(file, line, caller, TAINT_WARN, nullptr, &args);
	va_end(args.args);
}

extern "C" void lockdep_assert_failed(const char *lock, const char *file, int line)
{
	warn_at(__builtin_return_address(0), file, line, "lock %s is not held\n", lock);
}
