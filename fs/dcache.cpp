/*
 * The dentry cache: allocation and naming of dentries, the hash table of
 * (parent, name) pairs, the lock-free, locked and parallel lookups, and the
 * start-up of the caches the file-system core allocates from.
 *
 * Lock order: an inode's i_lock, a parent's d_lock, a child's d_lock, then a
 * hash-bucket or in-lookup-bucket lock (raw, preemption off while held).
 */
#include <varno/cdev.h>
#include <varno/export.h>
#include "dcache_priv.h"
#include "internal.h"
#include "namei_hash.h"
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/mount.h>
#include <varno/page_services.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/swait.h>
#include <varno/blkdev.h>

DEFINE_SEQLOCK(rename_lock);

struct kmem_cache *names_cachep;
static struct kmem_cache *dentry_cache;

DEFINE_PER_CPU(long, nr_dentry);
DEFINE_PER_CPU(long, nr_dentry_unused);

static unsigned int d_hash_shift;
static unsigned int d_hash_mask;
static struct hlist_bl_head *dentry_hashtable;
static unsigned long dhash_entries;

#define IN_LOOKUP_SHIFT 10
static struct hlist_bl_head in_lookup_hashtable[1 << IN_LOOKUP_SHIFT];

static inline struct hlist_bl_head *d_hash(unsigned int hash)
{
	return dentry_hashtable + (d_hash_shift ? hash >> (32 - d_hash_shift) : 0);
}

static inline struct hlist_bl_head *in_lookup_hash(const struct dentry *parent, unsigned int hash)
{
	u32 key = (u32)(hash + (unsigned long)parent / 64) * 0x61C88647u;

	return in_lookup_hashtable + (key >> (32 - IN_LOOKUP_SHIFT));
}

/*
 * Allocation.
 */

extern "C" struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name)
{
	static const struct qstr slash_name = { { { 0, 1 } }, (const unsigned char *)"/" };
	struct dentry *dentry = static_cast<struct dentry *>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
	unsigned char *dname;

	if (!dentry)
		return nullptr;
	dentry->d_iname[DNAME_INLINE_LEN - 1] = 0;
	if (!name)
		name = &slash_name;
	if (name->len >= DNAME_INLINE_LEN) {
		size_t size = offsetof(struct external_name, name) + name->len + 1;
		struct external_name *p =
			static_cast<struct external_name *>(kmalloc(size, GFP_KERNEL_ACCOUNT));

		if (!p) {
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
		atomic_set(&p->u.count, 1);
		dname = p->name;
	} else {
		dname = dentry->d_iname;
	}
	dentry->d_name.len = name->len;
	dentry->d_name.hash = name->hash;
	memcpy(dname, name->name, name->len);
	dname[name->len] = 0;
	/* Lock-free readers see the bytes and the NUL before the pointer. */
	__atomic_store_n(&dentry->d_name.name, dname, __ATOMIC_RELEASE);

	dentry->d_lockref.count = 1;
	dentry->d_flags = 0;
	spin_lock_init(&dentry->d_lock);
	seqcount_init(&dentry->d_seq);
	dentry->d_inode = nullptr;
	dentry->d_parent = dentry;
	dentry->d_sb = sb;
	dentry->d_op = nullptr;
	dentry->d_fsdata = nullptr;
	dentry->d_time = 0;
	INIT_HLIST_BL_NODE(&dentry->d_hash);
	INIT_LIST_HEAD(&dentry->d_lru);
	INIT_LIST_HEAD(&dentry->d_subdirs);
	INIT_HLIST_NODE(&dentry->d_u.d_alias);
	INIT_LIST_HEAD(&dentry->d_child);
	/* Without operations there are no flags to set: d_op is already null. */
	if (sb && sb->s_d_op)
		d_set_d_op(dentry, sb->s_d_op);

	if (dentry->d_op && dentry->d_op->d_init) {
		if (dentry->d_op->d_init(dentry)) {
			if (dname_external(dentry))
				kfree(external_name(dentry));
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
	}
	this_cpu_inc(nr_dentry);
	return dentry;
}

/* The dentry object itself; the killer or a shrink list decides when. */
extern "C" void dentry_cache_free_object(struct dentry *dentry);
void dentry_cache_free_object(struct dentry *dentry)
{
	kmem_cache_free(dentry_cache, dentry);
}

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry = __d_alloc(parent->d_sb, name);

	if (!dentry)
		return nullptr;
	dentry->d_flags |= D_RCU_VISIBLE;
	SpinLock guard(parent->d_lock);
	/* The child's reference on its parent; dropped when the child is killed. */
	__dget_dlock(parent);
	dentry->d_parent = parent;
	list_add(&dentry->d_child, &parent->d_subdirs);
	return dentry;
}

struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
	struct qstr q;

	q.name = (const unsigned char *)name;
	q.hash_len = hashlen_string(parent, name);
	return d_alloc(parent, &q);
}

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name)
{
	return __d_alloc(sb, name);
}

struct dentry *d_alloc_cursor(struct dentry *parent)
{
	struct dentry *dentry = __d_alloc(parent->d_sb, nullptr);

	if (dentry) {
		dentry->d_flags |= D_RCU_VISIBLE | D_CURSOR;
		dentry->d_parent = dget(parent);
	}
	return dentry;
}

struct dentry *d_make_root(struct inode *root_inode)
{
	struct dentry *res = nullptr;

	if (root_inode) {
		res = __d_alloc(root_inode->i_sb, nullptr);
		if (res)
			d_instantiate(res, root_inode);
		else
			iput(root_inode);
	}
	return res;
}
EXPORT_SYMBOL(d_make_root);

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op)
{
	WARN_ON_ONCE(dentry->d_op);
	WARN_ON_ONCE(dentry->d_flags & (D_HAS_HASH_OP | D_HAS_COMPARE_OP | D_HAS_REVALIDATE_OP |
					D_HAS_WEAK_REVALIDATE_OP | D_HAS_DELETE_OP |
					D_HAS_REAL_OP));
	dentry->d_op = op;
	if (op)
		dentry->d_flags |= d_op_flags(op);
}

void d_set_fallthru(struct dentry *dentry)
{
	SpinLock guard(dentry->d_lock);
	dentry->d_flags |= D_FALLTHRU;
}

/*
 * Name snapshots.
 */

void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry)
{
	SpinLock guard(dentry->d_lock);
	if (dname_external(dentry)) {
		struct external_name *p = external_name(dentry);

		atomic_inc(&p->u.count);
		name->name = p->name;
	} else {
		memcpy(name->inline_name, dentry->d_iname, DNAME_INLINE_LEN);
		name->name = name->inline_name;
	}
}

static void free_external_name_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct external_name, u.head));
}

/* Drops one count of an external name; the last frees it after a grace period. */
extern "C" void release_external_name(struct external_name *p)
{
	if (atomic_dec_and_test(&p->u.count))
		call_rcu(&p->u.head, free_external_name_rcu);
}

void release_dentry_name_snapshot(struct name_snapshot *name)
{
	if (name->name != name->inline_name)
		release_external_name(reinterpret_cast<struct external_name *>(
			const_cast<unsigned char *>(name->name) - offsetof(struct external_name, name)));
}

void dentry_update_name_case(struct dentry *dentry, const struct qstr *name)
{
	BUG_ON(!rwsem_is_locked(&dentry->d_parent->d_inode->i_rwsem));
	BUG_ON(dentry->d_name.len != name->len);

	SpinLock guard(dentry->d_lock);
	d_seq_write_begin(dentry);
	memcpy(const_cast<unsigned char *>(dentry->d_name.name), name->name, name->len);
	d_seq_write_end(dentry);
}

/*
 * Name comparison: eight bytes at a time, the last partial word byte by byte
 * so nothing past either name's length is read.
 */
static inline int dentry_string_cmp(const unsigned char *cs, const unsigned char *ct, unsigned tcount)
{
	while (tcount >= sizeof(unsigned long)) {
		unsigned long a, b;

		__builtin_memcpy(&a, cs, sizeof(a));
		__builtin_memcpy(&b, ct, sizeof(b));
		if (a != b)
			return 1;
		cs += sizeof(unsigned long);
		ct += sizeof(unsigned long);
		tcount -= sizeof(unsigned long);
	}
	while (tcount--) {
		if (*cs++ != *ct++)
			return 1;
	}
	return 0;
}

static inline int dentry_cmp(const struct dentry *dentry, const unsigned char *ct, unsigned tcount)
{
	/* Paired with the release store that published the name: its bytes are complete. */
	const unsigned char *cs = __atomic_load_n(&dentry->d_name.name, __ATOMIC_ACQUIRE);

	return dentry_string_cmp(cs, ct, tcount);
}

extern "C" bool d_same_name(const struct dentry *dentry, const struct dentry *parent,
			    const struct qstr *name)
{
	if (!(parent->d_flags & D_HAS_COMPARE_OP)) {
		if (dentry->d_name.len != name->len)
			return false;
		return dentry_cmp(dentry, name->name, name->len) == 0;
	}
	return parent->d_op->d_compare(dentry, dentry->d_name.len,
				       (const char *)dentry->d_name.name, name) == 0;
}

/*
 * Hashing.
 */

static struct hlist_bl_head *d_hash_list_of(struct dentry *dentry)
{
	return IS_ROOT(dentry) ? &dentry->d_sb->s_anon : d_hash(dentry->d_name.hash);
}

void __d_drop(struct dentry *dentry)
{
	if (d_unhashed(dentry))
		return;
	struct hlist_bl_head *b = d_hash_list_of(dentry);

	hlist_bl_lock(b);
	hlist_bl_del_rcu_init(&dentry->d_hash);
	hlist_bl_unlock(b);
	/* Every lock-free reader that sampled d_seq before this now fails its check. */
	preempt_disable();
	write_seqcount_begin(&dentry->d_seq);
	write_seqcount_end(&dentry->d_seq);
	preempt_enable();
}

void d_drop(struct dentry *dentry)
{
	SpinLock guard(dentry->d_lock);
	__d_drop(dentry);
}

void __d_rehash(struct dentry *dentry)
{
	struct hlist_bl_head *b = d_hash(dentry->d_name.hash);

	BUG_ON(!d_unhashed(dentry));
	hlist_bl_lock(b);
	hlist_bl_add_head_rcu(&dentry->d_hash, b);
	hlist_bl_unlock(b);
}

void d_rehash(struct dentry *dentry)
{
	SpinLock guard(dentry->d_lock);
	__d_rehash(dentry);
}

/*
 * Lookup.
 */

/* __d_lookup_rcu for a parent whose file system compares names itself. */
static noinline struct dentry *__d_lookup_rcu_op_compare(const struct dentry *parent, const struct qstr *name,
						unsigned *seqp)
{
	u64 hashlen = name->hash_len;
	struct hlist_bl_head *b = d_hash(hashlen_hash(hashlen));
	struct hlist_bl_node *node;

	hlist_bl_for_each_rcu(node, b) {
		struct dentry *dentry = container_of(node, struct dentry, d_hash);
		unsigned seq;

	seqretry:
		seq = raw_seqcount_begin(&dentry->d_seq);
		if (READ_ONCE(dentry->d_parent) != parent)
			continue;
		if (d_unhashed(dentry))
			continue;
		if (READ_ONCE(dentry->d_name.hash) != hashlen_hash(hashlen))
			continue;
		unsigned tlen = READ_ONCE(dentry->d_name.len);
		const unsigned char *tname = READ_ONCE(dentry->d_name.name);

		if (read_seqcount_retry(&dentry->d_seq, seq)) {
			cpu_relax();
			goto seqretry;
		}
		if (parent->d_op->d_compare(dentry, tlen, (const char *)tname, name) != 0)
			continue;
		*seqp = seq;
		return dentry;
	}
	return nullptr;
}

/*
 * The path walk's lookup: no reference and no lock taken, the dentry's
 * d_seq sampled first so that the caller's later check of it covers its
 * parent, name and inode. Hash and length are compared as one word before
 * any name byte is.
 */
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned *seqp)
{
	if (unlikely(parent->d_flags & D_HAS_COMPARE_OP))
		return __d_lookup_rcu_op_compare(parent, name, seqp);

	const u64 hashlen = name->hash_len;
	struct hlist_bl_head *b = d_hash(hashlen_hash(hashlen));
	struct hlist_bl_node *node;

	hlist_bl_for_each_rcu(node, b) {
		struct dentry *dentry = container_of(node, struct dentry, d_hash);
		unsigned seq = raw_seqcount_begin(&dentry->d_seq);

		if (READ_ONCE(dentry->d_parent) != parent)
			continue;
		if (d_unhashed(dentry))
			continue;
		if (READ_ONCE(dentry->d_name.hash_len) != hashlen)
			continue;
		if (dentry_cmp(dentry, name->name, hashlen_len(hashlen)) != 0)
			continue;
		*seqp = seq;
		return dentry;
	}
	return nullptr;
}

/*
 * The locked lookup's walk, from the first dentry of the bucket whose hash
 * matches: under its d_lock, the parent, hashed and name tests, and the
 * reference of an accepted one; otherwise on along the bucket. It runs in
 * the caller's RCU read section and ends it.
 */
static noinline struct dentry *__d_lookup_from(struct hlist_bl_node *node, const struct dentry *parent,
						const struct qstr *name)
{
	const unsigned int hash = name->hash;
	struct dentry *found = nullptr;

	for (; node; node = READ_ONCE(node->next)) {
		struct dentry *dentry = container_of(node, struct dentry, d_hash);

		if (READ_ONCE(dentry->d_name.hash) != hash)
			continue;

		SpinLock guard(dentry->d_lock);
		if (dentry->d_parent != parent || d_unhashed(dentry) ||
		    !d_same_name(dentry, parent, name)) {
			continue;
		}
		__dget_dlock(dentry);
		found = dentry;
		break;
	}
	rcu_read_unlock();
	return found;
}

/*
 * __d_lookup's body: the bucket is walked under RCU for a dentry of the
 * same hash, without a frame of its own; one found goes on in
 * __d_lookup_from. A miss (most buckets are empty) ends here.
 */
static __always_inline struct dentry *__d_lookup_inline(const struct dentry *parent, const struct qstr *name)
{
	const unsigned int hash = name->hash;
	struct hlist_bl_node *node;

	rcu_read_lock();
	hlist_bl_for_each_rcu(node, d_hash(hash)) {
		struct dentry *dentry = container_of(node, struct dentry, d_hash);

		if (READ_ONCE(dentry->d_name.hash) == hash)
			return __d_lookup_from(node, parent, name);
	}
	rcu_read_unlock();
	return nullptr;
}

/* d_lookup's body, in line in d_hash_and_lookup. */
static __always_inline struct dentry *d_lookup_inline(const struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry;
	unsigned seq;

	do {
		seq = read_seqbegin(&rename_lock);
		dentry = __d_lookup_inline(parent, name);
		if (dentry)
			break;
	} while (read_seqretry(&rename_lock, seq));
	return dentry;
}

struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name)
{
	return __d_lookup_inline(parent, name);
}

struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name)
{
	return d_lookup_inline(parent, name);
}

/* The name is hashed with full_name_hash's body in line. */
__attribute__((no_sanitize_address)) struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name)
{
	name->hash = name_hash::full_name_hash_inline(dir, (const char *)name->name, name->len);
	if (dir->d_flags & D_HAS_HASH_OP) {
		int err = dir->d_op->d_hash(dir, name);

		if (err < 0)
			return static_cast<struct dentry *>(ERR_PTR(err));
	}
	return d_lookup_inline(dir, name);
}

/* Waits, d_lock held, until the task that looks dentry up ends its lookup. */
static void d_wait_lookup(struct dentry *dentry)
{
	lockdep_assert_held(&dentry->d_lock);
	if (!d_in_lookup(dentry))
		return;
	DECLARE_SWAITQUEUE(wait);
	do {
		prepare_to_swait(dentry->d_wait, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock(&dentry->d_lock);
		schedule();
		spin_lock(&dentry->d_lock);
	} while (d_in_lookup(dentry));
	/* Ending the lookup unlinked every waiter; the queue may be gone already. */
	__set_current_state(TASK_RUNNING);
}

struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name,
				struct swait_queue_head *wq)
{
	unsigned int hash = name->hash;
	struct hlist_bl_head *b = in_lookup_hash(parent, hash);
	struct hlist_bl_node *node;
	struct dentry *dentry;
	struct dentry *new_dentry = d_alloc(parent, name);
	unsigned seq, r_seq, d_seq;

	if (!new_dentry)
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));

retry:
	rcu_read_lock();
	seq = __atomic_load_n(&parent->d_inode->i_dir_seq, __ATOMIC_ACQUIRE) & ~1u;
	r_seq = read_seqbegin(&rename_lock);
	dentry = __d_lookup_rcu(parent, name, &d_seq);
	if (dentry) {
		if (!lockref_get_not_dead(&dentry->d_lockref)) {
			rcu_read_unlock();
			goto retry;
		}
		if (read_seqcount_retry(&dentry->d_seq, d_seq)) {
			rcu_read_unlock();
			dput(dentry);
			goto retry;
		}
		rcu_read_unlock();
		dput(new_dentry);
		return dentry;
	}
	if (read_seqretry(&rename_lock, r_seq)) {
		rcu_read_unlock();
		goto retry;
	}

	hlist_bl_lock(b);
	if (__atomic_load_n(&parent->d_inode->i_dir_seq, __ATOMIC_ACQUIRE) != seq) {
		hlist_bl_unlock(b);
		rcu_read_unlock();
		goto retry;
	}
	hlist_bl_for_each_rcu(node, b) {
		dentry = container_of(node, struct dentry, d_u.d_in_lookup_hash);
		if (dentry->d_name.hash != hash || dentry->d_parent != parent ||
		    !d_same_name(dentry, parent, name))
			continue;
		/* Someone else looks this name up: wait for the result. */
		hlist_bl_unlock(b);
		if (!lockref_get_not_dead(&dentry->d_lockref)) {
			rcu_read_unlock();
			goto retry;
		}
		rcu_read_unlock();
		bool moved;
		{
			SpinLock guard(dentry->d_lock);
			d_wait_lookup(dentry);
			moved = dentry->d_name.hash != hash || dentry->d_parent != parent ||
				d_unhashed(dentry) || !d_same_name(dentry, parent, name);
		}
		if (moved) {
			dput(dentry);
			goto retry;
		}
		dput(new_dentry);
		return dentry;
	}
	rcu_read_unlock();
	/* Nobody else is on it: the caller looks it up and must end the lookup. */
	new_dentry->d_flags |= D_IN_LOOKUP;
	new_dentry->d_wait = wq;
	hlist_bl_add_head_rcu(&new_dentry->d_u.d_in_lookup_hash, b);
	hlist_bl_unlock(b);
	return new_dentry;
}

void __d_lookup_done(struct dentry *dentry)
{
	struct hlist_bl_head *b = in_lookup_hash(dentry->d_parent, dentry->d_name.hash);
	struct swait_queue_head *wq;

	lockdep_assert_held(&dentry->d_lock);
	hlist_bl_lock(b);
	dentry->d_flags &= ~D_IN_LOOKUP;
	hlist_bl_del_rcu_init(&dentry->d_u.d_in_lookup_hash);
	wq = dentry->d_wait;
	dentry->d_wait = nullptr;
	hlist_bl_unlock(b);
	/* Waiters hold d_lock to queue and to test the flag, so none is missed. */
	if (wq)
		swake_up_all(wq);
	INIT_HLIST_NODE(&dentry->d_u.d_alias);
	INIT_LIST_HEAD(&dentry->d_lru);
}

struct dentry *dget_parent(struct dentry *dentry)
{
	struct dentry *ret;
	int gotref;

	rcu_read_lock();
	ret = READ_ONCE(dentry->d_parent);
	gotref = lockref_get_not_zero(&ret->d_lockref);
	rcu_read_unlock();
	if (gotref) {
		if (ret == READ_ONCE(dentry->d_parent))
			return ret;
		dput(ret);
	}

	/* Explicit calls: the lock is dropped and retaken until the parent holds still. */
	for (;;) {
		rcu_read_lock();
		ret = READ_ONCE(dentry->d_parent);
		spin_lock(&ret->d_lock);
		if (ret == dentry->d_parent)
			break;
		spin_unlock(&ret->d_lock);
		rcu_read_unlock();
	}
	rcu_read_unlock();
	BUG_ON(!ret->d_lockref.count);
	__dget_dlock(ret);
	spin_unlock(&ret->d_lock);
	return ret;
}

struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
	for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent) {
		if (p->d_parent == p1)
			return p;
	}
	return nullptr;
}

/*
 * Start-up.
 */

static int __init set_dhash_entries(char *str)
{
	if (!str)
		return 0;
	dhash_entries = simple_strtoull(str, &str, 0);
	return 1;
}
__setup("dhash_entries=", set_dhash_entries);

static void __init dcache_alloc_hash(int flags)
{
	dentry_hashtable = static_cast<struct hlist_bl_head *>(alloc_large_system_hash(
		"Dentry cache", sizeof(struct hlist_bl_head), dhash_entries, 13, flags, &d_hash_shift,
		&d_hash_mask, 0, 0));
	for (unsigned int i = 0; i <= d_hash_mask; i++)
		INIT_HLIST_BL_HEAD(&dentry_hashtable[i]);
}

void __init vfs_caches_init_early(void)
{
	for (auto &b : in_lookup_hashtable)
		INIT_HLIST_BL_HEAD(&b);
	if (!hashdist)
		dcache_alloc_hash(HASH_EARLY);
	inode_init_early();
}

void __init vfs_caches_init(void)
{
	names_cachep = kmem_cache_create("names_cache", 4096, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					 nullptr);
	dentry_cache = kmem_cache_create("dentry", sizeof(struct dentry), alignof(struct dentry),
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	if (hashdist)
		dcache_alloc_hash(0);

	inode_init();
	files_init();
	files_maxfiles_init();
	mnt_init();
	bdev_cache_init();
	chrdev_init();
}
