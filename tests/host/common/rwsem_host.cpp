/*
 * Host reader/writer semaphores for host tests of rw_semaphore users (such
 * as kernel/notifier.cpp's blocking chains): a real lock across threads on
 * the kernel's record layout, spinning with yields instead of sleeping.
 *
 * The `readers` word keeps the kernel's meaning as far as rwsem_is_locked()
 * can see: READER_BIAS with nobody inside; READER_BIAS + n with n readers
 * inside; 0 while a writer holds it. Readers enter while the bias is there
 * (the word is negative as an int); a writer enters only from the bare bias.
 *
 * Also a default system_state (running) for areas that do not define one;
 * it is weak so an area's own definition wins.
 */
#include <thread>

#include <varno/types.h>
#include <varno/init.h>
#include <varno/rwsem.h>

extern "C" {

[[gnu::weak]] enum system_states system_state = SYSTEM_RUNNING;

namespace {

constexpr int UNLOCKED = (int)READER_BIAS;

int *word(struct rw_semaphore *sem)
{
	return &sem->readers.counter;
}

bool try_read(struct rw_semaphore *sem)
{
	int v = __atomic_load_n(word(sem), __ATOMIC_RELAXED);
	while (v < 0) {
		if (__atomic_compare_exchange_n(word(sem), &v, v + 1, true, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return true;
	}
	return false;
}

bool try_write(struct rw_semaphore *sem)
{
	int v = UNLOCKED;
	return __atomic_compare_exchange_n(word(sem), &v, 0, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

} // namespace

/* init_rwsem() initialises the rt_mutex too, which this semaphore never uses. */
[[gnu::weak]] void __rt_mutex_init(struct rt_mutex *lock, const char *name, void *key) {}

void __rwsem_init(struct rw_semaphore *sem, const char *name, void *key)
{
	__atomic_store_n(word(sem), UNLOCKED, __ATOMIC_RELEASE);
}

void down_read(struct rw_semaphore *sem)
{
	while (!try_read(sem))
		std::this_thread::yield();
}

int down_read_trylock(struct rw_semaphore *sem)
{
	return try_read(sem);
}

void up_read(struct rw_semaphore *sem)
{
	__atomic_fetch_sub(word(sem), 1, __ATOMIC_RELEASE);
}

void down_write(struct rw_semaphore *sem)
{
	while (!try_write(sem))
		std::this_thread::yield();
}

int down_write_killable(struct rw_semaphore *sem)
{
	down_write(sem);
	return 0;
}

int down_write_trylock(struct rw_semaphore *sem)
{
	return try_write(sem);
}

void up_write(struct rw_semaphore *sem)
{
	__atomic_store_n(word(sem), UNLOCKED, __ATOMIC_RELEASE);
}

void downgrade_write(struct rw_semaphore *sem)
{
	__atomic_store_n(word(sem), UNLOCKED + 1, __ATOMIC_RELEASE);
}

} // extern "C"
