/*
 * Resizable hash tables of intrusive entries.
 *
 * Readers run under RCU and take no lock; writers lock one bucket (locks
 * are striped over the buckets). The table grows above 75 % and may shrink
 * below 30 % by attaching a second bucket table (future_tbl) and moving the
 * chains over in a work item while lookups and insertions go on: a lookup
 * that misses in a table goes on to its future_tbl, an insertion into a
 * table that has one takes the slow path, which inserts in the newest.
 *
 * Each bucket table has its own random seed, and a chain longer than the
 * elasticity forces a rehash with a new seed, so that chosen keys cannot
 * keep chains long.
 *
 * A chain ends in a "nulls" marker, an odd value naming the bucket, so a
 * reader that was carried onto another chain by a concurrent move still
 * finds an end.
 *
 * The lookup, insertion and removal fast paths below are inline: called
 * with the constant parameters the table was set up with, the hash and the
 * comparison are compiled into the caller.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jhash.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/workqueue.h>

struct rhash_head {
	struct rhash_head *next;
};

struct rhlist_head {
	struct rhash_head rhead;
	struct rhlist_head *next;
};

struct rhashtable;

struct rhashtable_compare_arg {
	struct rhashtable *ht;
	const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
	unsigned int nelem_hint;
	unsigned int key_len;
	unsigned int key_offset;
	unsigned int head_offset;
	unsigned int insecure_max_entries;
	unsigned int max_size;
	unsigned int min_size;
	u32 nulls_base;
	bool insecure_elasticity;
	bool automatic_shrinking;
	unsigned int locks_mul;
	rht_hashfn_t hashfn;
	rht_obj_hashfn_t obj_hashfn;
	rht_obj_cmpfn_t obj_cmpfn;
};

struct bucket_table {
	unsigned int size;
	unsigned int rehash;
	u32 hash_rnd;
	unsigned int locks_mask;
	spinlock_t *locks;
	struct list_head walkers;
	struct rcu_head rcu;
	struct bucket_table *future_tbl;
	struct rhash_head *buckets[];
};

struct rhashtable {
	struct bucket_table *tbl;
	atomic_t nelems;
	unsigned int key_len;
	unsigned int elasticity;
	struct rhashtable_params p;
	bool rhlist;
	struct work_struct run_work;
	struct mutex mutex;
	spinlock_t lock;
};

struct rhltable {
	struct rhashtable ht;
};

struct rhashtable_walker {
	struct list_head list;
	struct bucket_table *tbl;
};

struct rhashtable_iter {
	struct rhashtable *ht;
	struct rhash_head *p;
	struct rhlist_head *list;
	struct rhashtable_walker walker;
	unsigned int slot;
	unsigned int skip;
};

/* Nulls markers below this base would collide with the bucket numbers' range. */
#define RHT_BASE_SHIFT 27
#define RHT_HASH_RESERVED_SPACE 5

#ifdef __cplusplus
extern "C" {
#endif
int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params);
int rhltable_init(struct rhltable *hlt, const struct rhashtable_params *params);
void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj);
void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
int rhashtable_walk_start(struct rhashtable_iter *iter);
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg),
				 void *arg);
void rhashtable_destroy(struct rhashtable *ht);
u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);
#ifdef __cplusplus
}
#endif

/* The end-of-chain marker of bucket hash. */
static inline struct rhash_head *rht_nulls_marker(const struct rhashtable *ht, unsigned int hash)
{
	return (struct rhash_head *)((((unsigned long)ht->p.nulls_base + hash) << 1) | 1UL);
}

static inline bool rht_is_a_nulls(const struct rhash_head *ptr)
{
	return (unsigned long)ptr & 1;
}

static inline void *rht_obj(const struct rhashtable *ht, const struct rhash_head *he)
{
	return (char *)he - ht->p.head_offset;
}

static inline unsigned int rht_bucket_index(const struct bucket_table *tbl, u32 hash)
{
	return (hash >> RHT_HASH_RESERVED_SPACE) & (tbl->size - 1);
}

static inline spinlock_t *rht_bucket_lock(const struct bucket_table *tbl, unsigned int hash)
{
	return &tbl->locks[hash & tbl->locks_mask];
}

/*
 * Bucket locks are taken with softirqs disabled, as tables are changed from
 * softirq handlers too; with sleeping locks that keeps this task's softirqs
 * from running on its processor until it lets go.
 */
static inline void rht_lock(spinlock_t *lock) { spin_lock_bh(lock); }
static inline void rht_unlock(spinlock_t *lock) { spin_unlock_bh(lock); }

/* Above 75 %, and still allowed to grow. */
static inline bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > tbl->size / 4 * 3 &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}

/* Below 30 %, and still allowed to shrink. */
static inline bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) < tbl->size * 3 / 10 &&
	       tbl->size > ht->p.min_size;
}

/* Above 100 %, and still allowed to grow. */
static inline bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > tbl->size &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}

/* The hard limit on entries reached. */
static inline bool rht_grow_above_max(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return ht->p.insecure_max_entries &&
	       (unsigned int)atomic_read(&ht->nelems) >= ht->p.insecure_max_entries;
}

/*
 * Hash of a key. params are the caller's constants; with the default hash
 * the choice between the byte and the word form is made at compile time,
 * the same choice rhashtable_init() made for the out-of-line paths.
 */
static __always_inline u32 rht_key_get_hash(const struct rhashtable *ht, const void *key,
					    const struct rhashtable_params params, u32 seed)
{
	if (params.hashfn)
		return params.hashfn(key, params.key_len ? params.key_len : ht->key_len, seed);
	if (params.key_len) {
		if (params.key_len & 3)
			return jhash(key, params.key_len, seed);
		return jhash2((const u32 *)key, params.key_len / 4, seed);
	}
	return ht->p.hashfn(key, ht->key_len, seed);
}

static __always_inline unsigned int rht_key_hashfn(const struct rhashtable *ht,
						   const struct bucket_table *tbl, const void *key,
						   const struct rhashtable_params params)
{
	return rht_bucket_index(tbl, rht_key_get_hash(ht, key, params, tbl->hash_rnd));
}

static __always_inline unsigned int rht_head_hashfn(const struct rhashtable *ht,
						    const struct bucket_table *tbl,
						    const struct rhash_head *he,
						    const struct rhashtable_params params)
{
	const char *ptr = (const char *)rht_obj(ht, he);

	if (params.obj_hashfn)
		return rht_bucket_index(tbl, params.obj_hashfn(ptr, params.key_len ? params.key_len
										  : ht->p.key_len,
								tbl->hash_rnd));
	return rht_key_hashfn(ht, tbl, ptr + params.key_offset, params);
}

/* 0 when the object's key equals arg->key. */
static __always_inline int rht_compare(struct rhashtable_compare_arg *arg, const void *obj,
				       const struct rhashtable_params params)
{
	if (params.obj_cmpfn)
		return params.obj_cmpfn(arg, obj);
	/* The builtin lets a constant key length compile to a few compares. */
	if (params.key_len)
		return __builtin_memcmp((const char *)obj + params.key_offset, arg->key, params.key_len);
	return memcmp((const char *)obj + arg->ht->p.key_offset, arg->key, arg->ht->p.key_len);
}

#define rht_for_each_from(pos, first) \
	for ((pos) = (first); !rht_is_a_nulls(pos); (pos) = READ_ONCE((pos)->next))

/* The first entry with an equal key; the caller holds the RCU read lock. */
static __always_inline struct rhash_head *__rhashtable_lookup(struct rhashtable *ht,
							      const void *key,
							      const struct rhashtable_params params)
{
	struct rhashtable_compare_arg arg = { ht, key };
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	struct rhash_head *he;

	do {
		unsigned int hash = rht_key_hashfn(ht, tbl, key, params);

		rht_for_each_from(he, rcu_dereference(tbl->buckets[hash]))
			if (!rht_compare(&arg, rht_obj(ht, he), params))
				return he;
		/*
		 * A miss during a resize: the entry may already have moved.
		 * The next table was attached before any entry moved.
		 */
		smp_rmb();
		tbl = rcu_dereference(tbl->future_tbl);
	} while (tbl);
	return nullptr;
}

/* Caller holds the RCU read lock. */
static __always_inline void *rhashtable_lookup(struct rhashtable *ht, const void *key,
					       const struct rhashtable_params params)
{
	struct rhash_head *he = __rhashtable_lookup(ht, key, params);
	return he ? rht_obj(ht, he) : nullptr;
}

static __always_inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key,
						    const struct rhashtable_params params)
{
	rcu_read_lock();
	void *obj = rhashtable_lookup(ht, key, params);
	rcu_read_unlock();
	return obj;
}

/* The list of entries with the key (first = newest); caller holds RCU. */
static __always_inline struct rhlist_head *rhltable_lookup(struct rhltable *hlt, const void *key,
							   const struct rhashtable_params params)
{
	struct rhash_head *he = __rhashtable_lookup(&hlt->ht, key, params);
	return he ? container_of(he, struct rhlist_head, rhead) : nullptr;
}

/*
 * The insertion fast path. key null: no duplicate check. Returns null
 * (inserted), the object already holding the key (plain tables), or an
 * error pointer.
 */
static __always_inline void *__rhashtable_insert_fast(struct rhashtable *ht, const void *key,
						      struct rhash_head *obj,
						      const struct rhashtable_params params,
						      bool rhlist)
{
	struct rhashtable_compare_arg arg = { ht, key };
	struct bucket_table *tbl;
	struct rhash_head *head, **pprev;
	unsigned int hash, misses = 0;
	spinlock_t *lock;
	void *data = nullptr;

	rcu_read_lock();
	tbl = rcu_dereference(ht->tbl);
	hash = rht_head_hashfn(ht, tbl, obj, params);
	lock = rht_bucket_lock(tbl, hash);
	rht_lock(lock);

	if (unlikely(tbl->future_tbl))
		goto slow_path;

	pprev = &tbl->buckets[hash];
	rht_for_each_from(head, tbl->buckets[hash]) {
		if (!key || rht_compare(&arg, rht_obj(ht, head), params)) {
			misses++;
			pprev = &head->next;
			continue;
		}
		if (!rhlist) {
			data = rht_obj(ht, head);
			goto out;
		}
		/* A list table: the new entry becomes the key's first. */
		{
			struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
			struct rhlist_head *plist = container_of(head, struct rhlist_head, rhead);

			list->next = plist;
			obj->next = head->next;
			rcu_assign_pointer(*pprev, obj);
		}
		goto out;
	}

	if (ht->elasticity && misses >= ht->elasticity)
		goto slow_path;
	if (unlikely(rht_grow_above_max(ht, tbl))) {
		data = ERR_PTR(-E2BIG);
		goto out;
	}
	if (unlikely(rht_grow_above_100(ht, tbl)))
		goto slow_path;

	obj->next = tbl->buckets[hash];
	if (rhlist)
		container_of(obj, struct rhlist_head, rhead)->next = nullptr;
	rcu_assign_pointer(tbl->buckets[hash], obj);
	atomic_inc(&ht->nelems);
	if (rht_grow_above_75(ht, tbl))
		schedule_work(&ht->run_work);
out:
	rht_unlock(lock);
	rcu_read_unlock();
	return data;

slow_path:
	rht_unlock(lock);
	rcu_read_unlock();
	return rhashtable_insert_slow(ht, key, obj);
}

/* Insert without looking for an equal key: 0 or a negative errno. */
static __always_inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
						  const struct rhashtable_params params)
{
	void *ret = __rhashtable_insert_fast(ht, nullptr, obj, params, false);
	return IS_ERR(ret) ? (int)PTR_ERR(ret) : 0;
}

/* Insert unless the key is present: 0, -17 (present) or another negative errno. */
static __always_inline int rhashtable_lookup_insert_fast(struct rhashtable *ht,
							 struct rhash_head *obj,
							 const struct rhashtable_params params)
{
	const char *key = (const char *)rht_obj(ht, obj) + ht->p.key_offset;
	void *ret = __rhashtable_insert_fast(ht, key, obj, params, false);

	if (IS_ERR(ret))
		return (int)PTR_ERR(ret);
	return ret ? -EEXIST : 0;
}

/* Insert into a list table; an equal key makes it that key's first entry. */
static __always_inline int rhltable_insert(struct rhltable *hlt, struct rhlist_head *list,
					   const struct rhashtable_params params)
{
	const char *key = (const char *)rht_obj(&hlt->ht, &list->rhead) + hlt->ht.p.key_offset;
	void *ret = __rhashtable_insert_fast(&hlt->ht, key, &list->rhead, params, true);
	return IS_ERR(ret) ? (int)PTR_ERR(ret) : 0;
}

/*
 * Removal from one table: 0 removed, -2 not in this table. nelems counts
 * chain entries, so removing one duplicate of a list table does not
 * change it.
 */
static __always_inline int __rhashtable_remove_fast_one(struct rhashtable *ht,
							struct bucket_table *tbl,
							struct rhash_head *obj,
							const struct rhashtable_params params,
							bool rhlist)
{
	struct rhash_head *he, **pprev;
	unsigned int hash = rht_head_hashfn(ht, tbl, obj, params);
	spinlock_t *lock = rht_bucket_lock(tbl, hash);
	int err = -ENOENT;

	rht_lock(lock);
	pprev = &tbl->buckets[hash];
	rht_for_each_from(he, tbl->buckets[hash]) {
		if (he != obj) {
			if (rhlist) {
				struct rhlist_head *target = container_of(obj, struct rhlist_head, rhead);
				struct rhlist_head **lpprev = &container_of(he, struct rhlist_head, rhead)->next;

				for (struct rhlist_head *l = *lpprev; l; lpprev = &l->next, l = *lpprev)
					if (l == target) {
						WRITE_ONCE(*lpprev, l->next);
						err = 0;
						goto unlock;
					}
			}
			pprev = &he->next;
			continue;
		}

		struct rhash_head *next = he->next;
		err = 1;
		if (rhlist) {
			struct rhlist_head *dup = container_of(he, struct rhlist_head, rhead)->next;

			if (dup) {
				/* The next duplicate takes the chain place. */
				dup->rhead.next = next;
				next = &dup->rhead;
				err = 0;
			}
		}
		rcu_assign_pointer(*pprev, next);
		break;
	}
unlock:
	rht_unlock(lock);

	if (err > 0) {
		atomic_dec(&ht->nelems);
		if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
			schedule_work(&ht->run_work);
		err = 0;
	}
	return err;
}

static __always_inline int __rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
						    const struct rhashtable_params params,
						    bool rhlist)
{
	struct bucket_table *tbl;
	int err;

	rcu_read_lock();
	tbl = rcu_dereference(ht->tbl);
	/* During a resize the entry is in exactly one table of the chain. */
	while ((err = __rhashtable_remove_fast_one(ht, tbl, obj, params, rhlist)) &&
	       (tbl = rcu_dereference(tbl->future_tbl)))
		;
	rcu_read_unlock();
	return err;
}

/* 0, or -2 when the object is not in the table. */
static __always_inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
						  const struct rhashtable_params params)
{
	return __rhashtable_remove_fast(ht, obj, params, false);
}

static __always_inline int rhltable_remove(struct rhltable *hlt, struct rhlist_head *list,
					   const struct rhashtable_params params)
{
	return __rhashtable_remove_fast(&hlt->ht, &list->rhead, params, true);
}

static inline void rhltable_walk_enter(struct rhltable *hlt, struct rhashtable_iter *iter)
{
	rhashtable_walk_enter(&hlt->ht, iter);
}

static inline void rhltable_free_and_destroy(struct rhltable *hlt,
					     void (*free_fn)(void *ptr, void *arg), void *arg)
{
	rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}

static inline void rhltable_destroy(struct rhltable *hlt)
{
	rhltable_free_and_destroy(hlt, nullptr, nullptr);
}
