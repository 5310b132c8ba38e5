/*
 * Counting semaphores: a count of free units guarded by a raw spinning lock,
 * with no owner, so any context may release a unit someone else took.
 *
 * Host version of the kernel's sleeping semaphore: host tests have no
 * scheduler, so down() spins (with the lock dropped between attempts)
 * instead of sleeping on wait_list. The record layout is the kernel's.
 */
#pragma once
#include <varno/types.h>
#include <varno/spinlock.h>
#include <varno/list.h>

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

/* 0 when a unit was taken, 1 when none was free (inverted sense). */
static inline int down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	int busy = 1;

	raw_spin_lock_irqsave(&sem->lock, flags);
	if (sem->count > 0) {
		sem->count--;
		busy = 0;
	}
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return busy;
}

static inline void down(struct semaphore *sem)
{
	while (down_trylock(sem))
		cpu_relax();
}

static inline void up(struct semaphore *sem)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&sem->lock, flags);
	sem->count++;
	raw_spin_unlock_irqrestore(&sem->lock, flags);
}
