/*
 * Reader-writer locks.
 *
 * STAND-IN until the priority-inheriting sleeping locks land: in this system an rwlock_t has
 * one owner at a time whether it is taken for reading or for writing, so it is a mutex under
 * both names.
 */
#pragma once
#include <varno/mutex.h>

typedef struct {
	struct mutex lock;
} rwlock_t;

#define __RW_LOCK_UNLOCKED(name) { __MUTEX_INITIALIZER(name.lock) }
#define DEFINE_RWLOCK(name) rwlock_t name = __RW_LOCK_UNLOCKED(name)

static inline void rwlock_init(rwlock_t *l) { mutex_init(&l->lock); }
static inline void read_lock(rwlock_t *l) { mutex_lock(&l->lock); }
static inline void read_unlock(rwlock_t *l) { mutex_unlock(&l->lock); }
static inline void write_lock(rwlock_t *l) { mutex_lock(&l->lock); }
static inline void write_unlock(rwlock_t *l) { mutex_unlock(&l->lock); }
