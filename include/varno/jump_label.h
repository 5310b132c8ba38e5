/*
 * Static keys: branches a rare configuration change flips.
 *
 * This system patches no branches at their sites: a key is a plain counter
 * and the branch a load and a test.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>

struct static_key {
	atomic_t enabled;
};

struct static_key_false {
	struct static_key key;
};

#define STATIC_KEY_FALSE_INIT { { ATOMIC_INIT(0) } }
#define DEFINE_STATIC_KEY_FALSE(name) struct static_key_false name = STATIC_KEY_FALSE_INIT

static inline void static_key_slow_inc(struct static_key *key) { atomic_inc(&key->enabled); }
static inline void static_key_slow_dec(struct static_key *key) { atomic_add(-1, &key->enabled); }
static __always_inline bool static_key_enabled(const struct static_key *key)
{
	return counter_above_zero(&key->enabled.counter);
}

#define static_branch_unlikely(x) unlikely(static_key_enabled(&(x)->key))
#define static_branch_likely(x)   likely(static_key_enabled(&(x)->key))
#define static_branch_inc(x)      static_key_slow_inc(&(x)->key)
#define static_branch_dec(x)      static_key_slow_dec(&(x)->key)
