/*
 * Resizable hash tables: the slow insertion path, the resizing worker, set-up,
 * tear-down and the walker. The fast paths are inline in the header.
 *
 * Resizing attaches a new bucket table as future_tbl of the newest one and
 * moves the chains bucket by bucket in the system work queue. Lookups search
 * the old table and then the new one. The slow insertion path locks the
 * entry's bucket in the oldest table that has not moved it yet (which keeps
 * the mover out of that chain) and follows future_tbl under nested bucket
 * locks, so the entry lands in the newest table and is never moved past.
 */
#include <varno/lockdep.h>
#include <varno/rhashtable.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/random.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <asm/page.h>

#define HASH_DEFAULT_SIZE 64U
#define HASH_MIN_SIZE 4U
#define BUCKET_LOCKS_PER_CPU 32U
/* Larger bucket tables come from virtually contiguous memory. */
#define BUCKET_TABLE_SLAB_MAX (32U * 1024)
#define DEFAULT_ELASTICITY 16U

/* The power of two at or above n; 2^31, the largest there is, for any n above it. */
static unsigned int roundup_pow2(unsigned int n)
{
	unsigned int p = 1;

	while (p < n && p < (1U << 31))
		p <<= 1;
	return p;
}

static unsigned int rounddown_pow2(unsigned int n)
{
	unsigned int p = 1;

	if (!n)
		return 0;
	while (p <= n / 2)
		p <<= 1;
	return p;
}

extern "C" u32 rhashtable_jhash2(const void *key, u32 length, u32 seed)
{
	return jhash2((const u32 *)key, length, seed);
}

static u32 default_jhash(const void *key, u32 length, u32 seed)
{
	return jhash(key, length, seed);
}

/* Bucket of an entry, for the out-of-line paths (normalised parameters). */
static unsigned int head_hash(const struct rhashtable *ht, const struct bucket_table *tbl,
			      const struct rhash_head *he)
{
	const char *ptr = (const char *)rht_obj(ht, he);
	u32 h;

	if (ht->p.obj_hashfn)
		h = ht->p.obj_hashfn(ptr, ht->p.key_len, tbl->hash_rnd);
	else
		h = ht->p.hashfn(ptr + ht->p.key_offset, ht->key_len, tbl->hash_rnd);
	return rht_bucket_index(tbl, h);
}

static int compare_key(struct rhashtable *ht, const void *key, const void *obj)
{
	struct rhashtable_compare_arg arg = { ht, key };

	if (ht->p.obj_cmpfn)
		return ht->p.obj_cmpfn(&arg, obj);
	return memcmp((const char *)obj + ht->p.key_offset, key, ht->p.key_len);
}

static void bucket_table_free(struct bucket_table *tbl)
{
	if (tbl) {
		kvfree(tbl->locks);
		kvfree(tbl);
	}
}

static void bucket_table_free_rcu(struct rcu_head *head)
{
	bucket_table_free(container_of(head, struct bucket_table, rcu));
}

static int alloc_bucket_locks(struct rhashtable *ht, struct bucket_table *tbl, gfp_t gfp)
{
	unsigned int cpus = nr_cpu_ids < 64 ? nr_cpu_ids : 64;
	/* In 64 bits: a large locks_mul times the processors passes 32. */
	const u64 want = (u64)cpus * ht->p.locks_mul;
	size_t bytes;

	/* At most half a lock per bucket (a power of two, so the bound rounds alike). */
	unsigned int n = want > (tbl->size >> 1) ? tbl->size >> 1 : roundup_pow2((unsigned int)want);
	bytes = (size_t)n * sizeof(spinlock_t);
	if (bytes > PAGE_SIZE && gfp == GFP_KERNEL)
		tbl->locks = (spinlock_t *)vmalloc(bytes);
	else
		tbl->locks = (spinlock_t *)kmalloc(bytes, gfp == GFP_KERNEL ? gfp
							: gfp | __GFP_NOWARN | __GFP_NORETRY);
	if (!tbl->locks)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++)
		spin_lock_init(&tbl->locks[i]);
	tbl->locks_mask = n - 1;
	return 0;
}

static struct bucket_table *bucket_table_alloc(struct rhashtable *ht, unsigned int nbuckets,
					       gfp_t gfp)
{
	struct bucket_table *tbl = nullptr;
	size_t size = sizeof(*tbl) + (size_t)nbuckets * sizeof(tbl->buckets[0]);

	if (size <= BUCKET_TABLE_SLAB_MAX || gfp != GFP_KERNEL)
		tbl = (struct bucket_table *)kzalloc(size, gfp | __GFP_NOWARN | __GFP_NORETRY);
	if (!tbl && gfp == GFP_KERNEL)
		tbl = (struct bucket_table *)vzalloc(size);
	if (!tbl)
		return nullptr;

	tbl->size = nbuckets;
	if (alloc_bucket_locks(ht, tbl, gfp) < 0) {
		kvfree(tbl);
		return nullptr;
	}
	INIT_LIST_HEAD(&tbl->walkers);
	get_random_bytes(&tbl->hash_rnd, sizeof(tbl->hash_rnd));
	for (unsigned int i = 0; i < nbuckets; i++)
		tbl->buckets[i] = rht_nulls_marker(ht, i);
	return tbl;
}

static struct bucket_table *last_table(struct bucket_table *tbl)
{
	struct bucket_table *next;

	while ((next = rcu_dereference(tbl->future_tbl)))
		tbl = next;
	return tbl;
}

/* Publish new_tbl as tbl's successor: from now on insertions go there. */
static int rehash_attach(struct bucket_table *tbl, struct bucket_table *new_tbl)
{
	int err = 0;

	rht_lock(&tbl->locks[0]);
	if (tbl->future_tbl)
		err = -EEXIST;
	else
		rcu_assign_pointer(tbl->future_tbl, new_tbl);
	rht_unlock(&tbl->locks[0]);
	return err;
}

/*
 * Move the last entry of an old chain to the newest table. Taking the last
 * keeps the order of entries that land in the same new bucket, and a reader
 * on the old chain always meets either the entry or the end marker.
 */
static int rehash_one(struct rhashtable *ht, struct bucket_table *old_tbl, unsigned int old_hash)
{
	struct bucket_table *new_tbl = last_table(old_tbl);
	struct rhash_head **pprev = &old_tbl->buckets[old_hash];
	struct rhash_head *entry = *pprev, *next;
	unsigned int new_hash;
	spinlock_t *new_lock;

	if (rht_is_a_nulls(entry))
		return -ENOENT;
	for (next = entry->next; !rht_is_a_nulls(next); next = entry->next) {
		pprev = &entry->next;
		entry = next;
	}

	new_hash = head_hash(ht, new_tbl, entry);
	new_lock = rht_bucket_lock(new_tbl, new_hash);
	rht_lock(new_lock);
	entry->next = new_tbl->buckets[new_hash];
	rcu_assign_pointer(new_tbl->buckets[new_hash], entry);
	rht_unlock(new_lock);

	rcu_assign_pointer(*pprev, next);
	return 0;
}

static void rehash_chain(struct rhashtable *ht, unsigned int old_hash)
{
	struct bucket_table *old_tbl = ht->tbl;
	spinlock_t *lock = rht_bucket_lock(old_tbl, old_hash);

	rht_lock(lock);
	while (!rehash_one(ht, old_tbl, old_hash))
		;
	old_tbl->rehash++;
	rht_unlock(lock);
}

/* ht->mutex held: move everything to the next table and retire the old one: 0 or -11 (go again). */
static int rehash_table(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = ht->tbl;
	struct bucket_table *new_tbl = old_tbl->future_tbl;
	struct rhashtable_walker *walker;

	lockdep_assert_held(&ht->mutex);
	if (!new_tbl)
		return 0;
	for (unsigned int h = 0; h < old_tbl->size; h++)
		rehash_chain(ht, h);

	rcu_assign_pointer(ht->tbl, new_tbl);

	spin_lock(&ht->lock);
	list_for_each_entry(walker, &old_tbl->walkers, list)
		walker->tbl = nullptr;
	spin_unlock(&ht->lock);

	call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
	return new_tbl->future_tbl ? -EAGAIN : 0;
}

static void rht_deferred_worker(struct work_struct *work)
{
	struct rhashtable *ht = container_of(work, struct rhashtable, run_work);
	struct bucket_table *tbl, *new_tbl;
	int err;

	MutexGuard guard(ht->mutex);
	tbl = last_table(ht->tbl);
	if (rht_grow_above_75(ht, tbl)) {
		new_tbl = bucket_table_alloc(ht, tbl->size * 2, GFP_KERNEL);
		if (new_tbl && rehash_attach(tbl, new_tbl))
			bucket_table_free(new_tbl);
	} else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)) {
		unsigned int nelems = (unsigned int)atomic_read(&ht->nelems);
		unsigned int size = nelems ? roundup_pow2(nelems * 3 / 2) : 0;
		struct bucket_table *cur = ht->tbl;

		if (size < ht->p.min_size)
			size = ht->p.min_size;
		if (size < cur->size && !cur->future_tbl) {
			new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
			if (new_tbl && rehash_attach(cur, new_tbl))
				bucket_table_free(new_tbl);
		}
	}
	err = rehash_table(ht);
	guard.unlock();
	if (err)
		schedule_work(&ht->run_work);
}

/*
 * Called when an insertion found its chain too long or the table over full:
 * attach a bigger table (or one of the same size with a new seed). 0 means
 * "try the insertion again".
 */
static int insert_rehash(struct rhashtable *ht, struct bucket_table *tbl)
{
	struct bucket_table *old_tbl = rcu_dereference(ht->tbl);
	struct bucket_table *new_tbl;
	unsigned int size = tbl->size;
	int err = -EBUSY;

	if (rht_grow_above_75(ht, tbl))
		size *= 2;
	else if (old_tbl != tbl)
		goto fail;

	err = -ENOMEM;
	new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC);
	if (!new_tbl)
		goto fail;

	err = rehash_attach(tbl, new_tbl);
	if (err) {
		bucket_table_free(new_tbl);
		if (err == -EEXIST)
			err = 0;
	} else {
		schedule_work(&ht->run_work);
	}
	return err;

fail:
	/* Someone else attached a table meanwhile: just retry. */
	if (rcu_dereference(tbl->future_tbl))
		return 0;
	if (err == -ENOMEM)
		schedule_work(&ht->run_work);
	return err;
}

/*
 * Under the bucket lock: the object with an equal key (plain table), null
 * when a list table took the new entry as the key's first, else -11 (chain
 * too long) or -2 (no match).
 */
static void *lookup_one(struct rhashtable *ht, struct bucket_table *tbl, unsigned int hash,
			const void *key, struct rhash_head *obj)
{
	struct rhash_head *head, **pprev = &tbl->buckets[hash];
	int budget = (int)ht->elasticity;

	rht_for_each_from(head, tbl->buckets[hash]) {
		if (!key || compare_key(ht, key, rht_obj(ht, head))) {
			budget--;
			pprev = &head->next;
			continue;
		}
		if (!ht->rhlist)
			return rht_obj(ht, head);

		struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
		list->next = container_of(head, struct rhlist_head, rhead);
		obj->next = head->next;
		rcu_assign_pointer(*pprev, obj);
		return nullptr;
	}
	/*
	 * A table without elasticity has no chain limit: counting an
	 * exhausted budget there would send every insertion into a rehash.
	 */
	if (ht->elasticity && budget <= 0)
		return ERR_PTR(-EAGAIN);
	return ERR_PTR(-ENOENT);
}

/* Given lookup_one's answer: null (done), a further table to try, or an error. */
static struct bucket_table *insert_one(struct rhashtable *ht, struct bucket_table *tbl,
				       unsigned int hash, struct rhash_head *obj, void *data)
{
	struct bucket_table *next;

	if (!IS_ERR_OR_NULL(data))
		return (struct bucket_table *)ERR_PTR(-EEXIST);
	if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)
		return (struct bucket_table *)data;

	next = rcu_dereference(tbl->future_tbl);
	if (next)
		return next;
	if (PTR_ERR(data) != -ENOENT)
		return (struct bucket_table *)data;
	if (unlikely(rht_grow_above_max(ht, tbl)))
		return (struct bucket_table *)ERR_PTR(-E2BIG);
	if (unlikely(rht_grow_above_100(ht, tbl)))
		return (struct bucket_table *)ERR_PTR(-EAGAIN);

	obj->next = tbl->buckets[hash];
	if (ht->rhlist)
		container_of(obj, struct rhlist_head, rhead)->next = nullptr;
	rcu_assign_pointer(tbl->buckets[hash], obj);
	atomic_inc(&ht->nelems);
	if (rht_grow_above_75(ht, tbl))
		schedule_work(&ht->run_work);
	return nullptr;
}

static void *try_insert(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	struct bucket_table *new_tbl;
	unsigned int hash;
	spinlock_t *lock;
	void *data;

	/* The oldest table whose bucket for this entry has not been moved yet. */
	for (;;) {
		hash = head_hash(ht, tbl, obj);
		lock = rht_bucket_lock(tbl, hash);
		rht_lock(lock);
		if (tbl->rehash <= hash)
			break;
		rht_unlock(lock);
		tbl = rcu_dereference(tbl->future_tbl);
	}

	data = lookup_one(ht, tbl, hash, key, obj);
	new_tbl = insert_one(ht, tbl, hash, obj, data);
	if (PTR_ERR(new_tbl) != -EEXIST)
		data = new_tbl;

	while (!IS_ERR_OR_NULL(new_tbl)) {
		unsigned int h;
		spinlock_t *nested;

		tbl = new_tbl;
		h = head_hash(ht, tbl, obj);
		nested = rht_bucket_lock(tbl, h);
		rht_lock(nested);
		data = lookup_one(ht, tbl, h, key, obj);
		new_tbl = insert_one(ht, tbl, h, obj, data);
		if (PTR_ERR(new_tbl) != -EEXIST)
			data = new_tbl;
		rht_unlock(nested);
	}
	rht_unlock(lock);

	if (PTR_ERR(data) == -EAGAIN) {
		int err = insert_rehash(ht, tbl);
		data = ERR_PTR(err ? err : -EAGAIN);
	}
	return data;
}

extern "C" void *rhashtable_insert_slow(struct rhashtable *ht, const void *key,
				       struct rhash_head *obj)
{
	void *data;

	do {
		rcu_read_lock();
		data = try_insert(ht, key, obj);
		rcu_read_unlock();
	} while (PTR_ERR(data) == -EAGAIN);
	return data;
}
EXPORT_SYMBOL_GPL(rhashtable_insert_slow);

extern "C" void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter)
{
	iter->ht = ht;
	iter->p = nullptr;
	iter->list = nullptr;
	iter->slot = 0;
	iter->skip = 0;

	SpinLock guard(ht->lock);
	iter->walker.tbl = ht->tbl;
	list_add(&iter->walker.list, &iter->walker.tbl->walkers);
}
EXPORT_SYMBOL_GPL(rhashtable_walk_enter);

extern "C" void rhashtable_walk_exit(struct rhashtable_iter *iter)
{
	SpinLock guard(iter->ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
}
EXPORT_SYMBOL_GPL(rhashtable_walk_exit);

extern "C" int rhashtable_walk_start(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;

	rcu_read_lock();
	spin_lock(&ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&ht->lock);

	if (!iter->walker.tbl) {
		/* The table under the walker was retired: start over on the current one. */
		iter->walker.tbl = rcu_dereference(ht->tbl);
		iter->slot = 0;
		iter->skip = 0;
		iter->p = nullptr;
		iter->list = nullptr;
		return -EAGAIN;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(rhashtable_walk_start);

/* Found an entry: remember it and hand out its object. */
static void *walk_found(struct rhashtable_iter *iter, struct rhash_head *p, struct rhlist_head *list)
{
	iter->skip++;
	iter->p = p;
	iter->list = list;
	return rht_obj(iter->ht, iter->ht->rhlist ? &list->rhead : p);
}

extern "C" void *rhashtable_walk_next(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;
	struct rhashtable *ht = iter->ht;
	bool rhlist = ht->rhlist;
	struct rhash_head *p = iter->p;
	struct rhlist_head *list = iter->list;

	if (p) {
		/* Go on from the saved place: its duplicates first. */
		if (!rhlist || !(list = READ_ONCE(list->next))) {
			p = READ_ONCE(p->next);
			list = container_of(p, struct rhlist_head, rhead);
		}
		if (!rht_is_a_nulls(p))
			return walk_found(iter, p, list);
		iter->skip = 0;
		iter->slot++;
	}

	for (; iter->slot < tbl->size; iter->slot++) {
		unsigned int skip = iter->skip;

		rht_for_each_from(p, rcu_dereference(tbl->buckets[iter->slot])) {
			if (rhlist) {
				for (list = container_of(p, struct rhlist_head, rhead); list;
				     list = READ_ONCE(list->next)) {
					if (!skip)
						return walk_found(iter, p, list);
					skip--;
				}
				continue;
			}
			if (!skip)
				return walk_found(iter, p, nullptr);
			skip--;
		}
		iter->skip = 0;
	}

	iter->p = nullptr;
	smp_rmb();
	iter->walker.tbl = rcu_dereference(tbl->future_tbl);
	if (iter->walker.tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR(-EAGAIN);
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(rhashtable_walk_next);

extern "C" void rhashtable_walk_stop(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;

	if (tbl) {
		struct rhashtable *ht = iter->ht;

		spin_lock(&ht->lock);
		/* Only a table still to be moved can retire under the walker. */
		if (tbl->rehash < tbl->size)
			list_add(&iter->walker.list, &tbl->walkers);
		else
			iter->walker.tbl = nullptr;
		spin_unlock(&ht->lock);
		iter->p = nullptr;
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(rhashtable_walk_stop);

extern "C" int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params)
{
	struct bucket_table *tbl;
	unsigned int size;

	if ((!params->key_len && !params->obj_hashfn) ||
	    (params->obj_hashfn && !params->obj_cmpfn))
		return -EINVAL;
	if (params->nulls_base && params->nulls_base < (1U << RHT_BASE_SHIFT))
		return -EINVAL;

	memset(ht, 0, sizeof(*ht));
	mutex_init(&ht->mutex);
	spin_lock_init(&ht->lock);
	ht->p = *params;

	if (params->min_size)
		ht->p.min_size = roundup_pow2(params->min_size);
	if (params->max_size)
		ht->p.max_size = rounddown_pow2(params->max_size);
	if (params->insecure_max_entries)
		ht->p.insecure_max_entries = rounddown_pow2(params->insecure_max_entries);
	else
		ht->p.insecure_max_entries = ht->p.max_size * 2;
	if (ht->p.min_size < HASH_MIN_SIZE)
		ht->p.min_size = HASH_MIN_SIZE;

	size = HASH_DEFAULT_SIZE;
	if (params->nelem_hint) {
		size = roundup_pow2(params->nelem_hint * 4 / 3);
		if (size < ht->p.min_size)
			size = ht->p.min_size;
	}

	if (!params->insecure_elasticity)
		ht->elasticity = DEFAULT_ELASTICITY;
	ht->p.locks_mul = params->locks_mul ? roundup_pow2(params->locks_mul) : BUCKET_LOCKS_PER_CPU;

	ht->key_len = ht->p.key_len;
	if (!params->hashfn) {
		ht->p.hashfn = default_jhash;
		if (!(ht->key_len & 3)) {
			ht->key_len /= 4;
			ht->p.hashfn = rhashtable_jhash2;
		}
	}

	tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (!tbl)
		return -ENOMEM;
	atomic_set(&ht->nelems, 0);
	rcu_assign_pointer(ht->tbl, tbl);
	INIT_WORK(&ht->run_work, rht_deferred_worker);
	return 0;
}
EXPORT_SYMBOL_GPL(rhashtable_init);

extern "C" int rhltable_init(struct rhltable *hlt, const struct rhashtable_params *params)
{
	int err;

	/* Duplicates are found by walking the key's list, not by nulls values. */
	if (params->nulls_base)
		return -EINVAL;
	err = rhashtable_init(&hlt->ht, params);
	hlt->ht.rhlist = true;
	return err;
}
EXPORT_SYMBOL_GPL(rhltable_init);

static void free_one(struct rhashtable *ht, struct rhash_head *obj,
		     void (*free_fn)(void *ptr, void *arg), void *arg)
{
	if (!ht->rhlist) {
		free_fn(rht_obj(ht, obj), arg);
		return;
	}
	for (struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead); list;) {
		struct rhlist_head *next = list->next;

		free_fn(rht_obj(ht, &list->rhead), arg);
		list = next;
	}
}

extern "C" void rhashtable_free_and_destroy(struct rhashtable *ht,
					    void (*free_fn)(void *ptr, void *arg), void *arg)
{
	struct bucket_table *tbl;

	cancel_work_sync(&ht->run_work);
	MutexGuard guard(ht->mutex);
	/*
	 * With the worker cancelled, a table attached by an insertion may
	 * still hold entries; every table of the chain is emptied and freed.
	 */
	tbl = ht->tbl;
	while (tbl) {
		struct bucket_table *next_tbl = tbl->future_tbl;

		if (free_fn) {
			for (unsigned int i = 0; i < tbl->size; i++) {
				struct rhash_head *pos = tbl->buckets[i];

				while (!rht_is_a_nulls(pos)) {
					struct rhash_head *next = pos->next;

					free_one(ht, pos, free_fn, arg);
					pos = next;
				}
			}
		}
		bucket_table_free(tbl);
		tbl = next_tbl;
	}
}
EXPORT_SYMBOL_GPL(rhashtable_free_and_destroy);

extern "C" void rhashtable_destroy(struct rhashtable *ht)
{
	rhashtable_free_and_destroy(ht, nullptr, nullptr);
}
EXPORT_SYMBOL_GPL(rhashtable_destroy);
