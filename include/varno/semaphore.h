/*
 * Counting semaphores: a count of free units guarded by a raw spinning lock,
 * with a first-come-first-served list of sleepers. There is no owner, so
 * there is no priority inheritance, and any task or interrupt handler may
 * release a unit another task took.
 *
 * count is non-zero only while wait_list is empty: a release with sleepers
 * present hands its unit straight to the oldest one.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>

struct task_struct;

struct semaphore {
	raw_spinlock_t lock;
	unsigned int count;
	struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) \
	{ __RAW_SPIN_LOCK_UNLOCKED((name).lock), (n), { &(name).wait_list, &(name).wait_list } }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static inline void sema_init(struct semaphore *sem, int val)
{
	raw_spin_lock_init(&sem->lock);
	sem->count = (unsigned int)val;
	sem->wait_list.next = &sem->wait_list;
	sem->wait_list.prev = &sem->wait_list;
}

#ifdef __cplusplus
extern "C" {
#endif
void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);
int down_killable(struct semaphore *sem);
int down_trylock(struct semaphore *sem);
int down_timeout(struct semaphore *sem, long timeout);
void up(struct semaphore *sem);
#ifdef __cplusplus
}
#endif
