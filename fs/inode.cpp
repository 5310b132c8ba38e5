/*
 * The inode cache: allocating and setting up inodes, the global hash that
 * finds an inode by (super block, number) or by a file system's own key, the
 * get-or-create protocol with I_NEW, the super blocks' inode lists, inode
 * numbers for pseudo file systems, link counting and small helpers.
 *
 * Dropping the last reference and eviction live in fs/inode_lru.cpp,
 * timestamps and privilege stripping in fs/inode_time.cpp.
 *
 * Lock order: inode_hash_lock -> s_inode_list_lock -> i_lock.
 */
#include <varno/lockdep.h>
#include <varno/syslog.h>
#include <varno/cdev.h>
#include <varno/fs.h>
#include <varno/blkdev.h>
#include <varno/radix-tree.h>
#include <varno/fsnotify.h>
#include <varno/dcache.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/wait_bit.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/user_namespace.h>
#include <varno/security.h>
#include <varno/percpu.h>
#include <varno/page_services.h>
#include <varno/rcupdate.h>
#include <varno/kstrtox.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include <varno/string.h>
#include <varno/posix_acl.h>
#include <varno/pipe_fs_i.h>
#include <varno/process_calls.h>
#include "internal.h"

/* The hash's multiplier (a golden-ratio constant, 64 bits). */
#define GOLDEN_RATIO_PRIME 0x61C8864680B583EBUL

namespace {

// Finds inodes through a chained hash table whose links inode_hash_lock guards. Get-or-create
// callers search, allocate with the lock dropped, search again, then hash their fresh inode as
// I_NEW or discard it for the one found. The task that gets an I_NEW inode fills it and calls
// unlock_new_inode, which wakes the tasks in wait_on_inode; these check that it is still hashed
// before using it. s_remove_count follows link counts to and from 0 until the inode is destroyed.
// The table and the slab cache must be set up at boot before the first lookup or allocation.
DEFINE_SPINLOCK(inode_hash_lock);
// The number of buckets minus one, so masking with it yields a valid index and the last bucket is
// i_hash_mask itself.
unsigned int i_hash_mask;
unsigned int i_hash_shift;
struct hlist_head *inode_hashtable;
// Size wanted on the command line; 0 leaves the choice to alloc_large_system_hash.
unsigned long ihash_entries;

struct kmem_cache *inode_cachep;

// Guards iunique_counter. It is held while test_inode_iunique takes inode_hash_lock, so it comes
// before that lock in the order.
DEFINE_SPINLOCK(iunique_lock);
unsigned int iunique_counter;

#define LAST_INO_BATCH 1024
atomic_t shared_last_ino;

// The super block's address is mixed in so that equal numbers on different file systems tend to
// land in different chains. Collisions are harmless because lookups compare i_sb as well as the
// key. With a mask of 1023 the result lies in 0..1023.
unsigned long hash(struct super_block *sb, unsigned long hashval)
{
	unsigned long tmp;

	tmp = (hashval * (unsigned long)sb) ^ (GOLDEN_RATIO_PRIME + hashval) / 64;
	tmp = tmp ^ ((tmp ^ GOLDEN_RATIO_PRIME) >> i_hash_shift);
	return tmp & i_hash_mask;
}

int no_open_impl(struct inode *, struct file *)
{
	return -ENXIO;
}

// Slab constructor: it runs when the cache creates an object, not on every allocation. A freed
// inode must therefore go back with its list heads empty; inode_init_always resets the fields that
// change in use.
void init_once(void *obj)
{
	inode_init_once((struct inode *)obj);
}

// The answer holds only while i_lock is held; callers take their reference or start their wait
// before dropping it.
bool being_freed(const struct inode *inode)
{
	return inode->i_state & (I_FREEING | I_WILL_FREE);
}

/*
 * Called with inode_hash_lock and the inode's i_lock held; returns with
 * both released, after evict has woken the freeing inode's waiters.
 */
void wait_on_freeing_inode(struct inode *inode)
{
	lockdep_assert_held(&inode_hash_lock);
	lockdep_assert_held(&inode->i_lock);
	DEFINE_WAIT_BIT(wait, &inode->i_state, __I_NEW);
	wait_queue_head_t *wq = bit_waitqueue(&inode->i_state, __I_NEW);

	// The task queues itself before dropping the locks. A wake-up that comes between the unlocks
	// and schedule() then makes it runnable again instead of being lost.
	prepare_to_wait(wq, &wait.wait, TASK_UNINTERRUPTIBLE);
	spin_unlock(&inode->i_lock);
	spin_unlock(&inode_hash_lock);
	schedule();
	finish_wait(wq, &wait.wait);
	// Retaken because the caller walks the chain under it. The inode may be gone by now and the
	// chain changed, so the caller has to start again from the head and must not touch the old
	// pointer.
	spin_lock(&inode_hash_lock);
}

// Returns at once if I_NEW is already clear. It may sleep, so no spinlock can be held, and the
// caller needs a reference to keep the inode in place.
void wait_on_inode(struct inode *inode)
{
	wait_on_bit(&inode->i_state, __I_NEW, TASK_UNINTERRUPTIBLE);
}

/* inode_hash_lock held: the first inode in head that match accepts, referenced once no longer being freed. */
template <typename Match>
struct inode *find_inode_by(struct hlist_head *head, Match match)
{
	struct inode *inode;

	lockdep_assert_held(&inode_hash_lock);
repeat:
	hlist_for_each_entry(inode, head, i_hash) {
		if (!match(inode))
			continue;
		/* Explicit: wait_on_freeing_inode drops it. */
		spin_lock(&inode->i_lock);
		if (being_freed(inode)) {
			wait_on_freeing_inode(inode);
			goto repeat;
		}
		// Check and reference happen under one hold of i_lock, so the inode cannot be marked as
		// being freed between the two by code that sets those flags under the lock.
		__iget(inode);
		spin_unlock(&inode->i_lock);
		return inode;
	}
	return nullptr;
}

/* inode_hash_lock held. */
struct inode *find_inode(struct super_block *sb, struct hlist_head *head,
			 int (*test)(struct inode *, void *), void *data)
{
	lockdep_assert_held(&inode_hash_lock);
	return find_inode_by(head, [&](struct inode *inode) { return inode->i_sb == sb && test(inode, data); });
}

/* inode_hash_lock held. */
struct inode *find_inode_fast(struct super_block *sb, struct hlist_head *head, unsigned long ino)
{
	lockdep_assert_held(&inode_hash_lock);
	return find_inode_by(head, [&](struct inode *inode) { return inode->i_ino == ino && inode->i_sb == sb; });
}

/*
 * A found inode may still be set up by another task: wait for that. If its
 * set-up failed it is unhashed by then, and the caller looks again.
 */
struct inode *wait_for_setup(struct inode *inode, bool *retry)
{
	wait_on_inode(inode);
	if (inode_unhashed(inode)) {
		// Gives back the reference the lookup took. The null that follows means "search again",
		// not "no such inode"; only *retry tells them apart.
		iput(inode);
		*retry = true;
		return nullptr;
	}
	*retry = false;
	return inode;
}

// Sees hashed inodes only, so a number used by an unhashed inode counts as free. The lock is
// dropped on return, and nothing reserves the number for the caller.
bool test_inode_iunique(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *b = inode_hashtable + hash(sb, ino);
	struct inode *inode;

	SpinLock guard(inode_hash_lock);
	hlist_for_each_entry(inode, b, i_hash) {
		if (inode->i_ino == ino && inode->i_sb == sb)
			return false;
	}
	return true;
}

// Runs after an RCU grace period, when readers that could still hold the pointer have finished.
void i_callback(struct callback_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);
	kmem_cache_free(inode_cachep, inode);
}

void alloc_inode_hash(int flags)
{
	inode_hashtable = (struct hlist_head *)alloc_large_system_hash(
		"Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, flags,
		&i_hash_shift, &i_hash_mask, 0, 0);
	// The bound is inclusive because i_hash_mask is the last index: a mask of 1023 means 1024
	// heads to set up.
	for (unsigned int i = 0; i <= i_hash_mask; i++)
		INIT_HLIST_HEAD(&inode_hashtable[i]);
}

int set_ihash_entries(char *str)
{
	if (!str)
		return 0;
	// Base 0 lets the prefix choose the radix, so 0x10000 and 65536 ask for the same size.
	ihash_entries = simple_strtoull(str, &str, 0);
	return 1;
}
__setup("ihash_entries=", set_ihash_entries);

} // namespace

DEFINE_PER_CPU(long, nr_inodes);
DEFINE_PER_CPU(long, nr_unused);
// The last number this CPU handed out; get_next_ino continues from it without touching the shared
// counter.
DEFINE_PER_CPU(unsigned int, last_ino);

constinit const struct inode_operations empty_iops = {};
EXPORT_SYMBOL(empty_iops);

// The default i_fop of a new inode: opening it fails with -ENXIO until the file system installs
// its own operations.
constinit const struct file_operations no_open_fops = {
	.open = no_open_impl,
};

constinit const struct address_space_operations empty_aops = {};
EXPORT_SYMBOL(empty_aops);

int no_open(struct inode *inode, struct file *file)
{
	return no_open_impl(inode, file);
}

/* ---- Allocation and set-up ---- */

void address_space_init_once(struct address_space *mapping)
{
	memset(mapping, 0, sizeof(*mapping));
	/* Tree nodes are added under tree_lock, so they cannot sleep for memory. */
	INIT_RADIX_TREE(&mapping->page_tree, GFP_ATOMIC | __GFP_ACCOUNT);
	spin_lock_init(&mapping->tree_lock);
	init_rwsem(&mapping->i_mmap_rwsem);
	spin_lock_init(&mapping->private_lock);
	INIT_LIST_HEAD(&mapping->private_list);
	mapping->i_mmap = RB_ROOT;
}
EXPORT_SYMBOL(address_space_init_once);

void inode_init_once(struct inode *inode)
{
	/* The whole object zeroed, i_data by address_space_init_once below. */
	size_t data_end = offsetof(struct inode, i_data) + sizeof(inode->i_data);

	memset(inode, 0, offsetof(struct inode, i_data));
	memset((char *)inode + data_end, 0, sizeof(*inode) - data_end);
	// Zeroed memory is not an empty list_head, which has to point to itself. Without these the
	// list_empty checks in destroy_inode and inode_sb_list_del would give the wrong answer.
	INIT_HLIST_NODE(&inode->i_hash);
	INIT_LIST_HEAD(&inode->i_devices);
	INIT_LIST_HEAD(&inode->i_io_list);
	INIT_LIST_HEAD(&inode->i_wb_list);
	INIT_LIST_HEAD(&inode->i_lru);
	INIT_LIST_HEAD(&inode->i_sb_list);
	INIT_HLIST_HEAD(&inode->i_fsnotify_marks);
	address_space_init_once(&inode->i_data);
}
EXPORT_SYMBOL(inode_init_once);

// Runs for each allocation, since a recycled slab object still holds its last user's values. It
// leaves i_state and i_ino alone; those are for the callers to set.
int inode_init_always(struct super_block *sb, struct inode *inode)
{
	struct address_space *const mapping = &inode->i_data;

	inode->i_sb = sb;
	inode->i_blkbits = sb->s_blocksize_bits;
	inode->i_flags = 0;
	atomic_set(&inode->i_count, 1);
	inode->i_op = &empty_iops;
	inode->i_fop = &no_open_fops;
	// Written directly: set_nlink would read the count left by the object's previous user and,
	// finding 0, lower s_remove_count for an inode that was never counted there.
	inode->__i_nlink = 1;
	inode->i_opflags = 0;
	if (sb->s_xattr)
		inode->i_opflags |= I_OPFLAG_HAS_XATTR;
	// ID 0 as seen from the super block's user namespace, which need not be the global root.
	inode->i_uid = make_kuid(sb->s_user_ns ? sb->s_user_ns : &init_user_ns, 0);
	inode->i_gid = make_kgid(sb->s_user_ns ? sb->s_user_ns : &init_user_ns, 0);
	atomic_set(&inode->i_writecount, 0);
	inode->i_size = 0;
	inode->i_blocks = 0;
	inode->i_bytes = 0;
	inode->i_generation = 0;
	inode->i_pipe = nullptr;
	inode->i_rdev = 0;
	inode->dirtied_when = 0;
	inode->i_wb_frn_winner = 0;
	inode->i_wb_frn_avg_time = 0;
	inode->i_wb_frn_history = 0;

	// A failure here comes before nr_inodes is raised, so the caller must not go through
	// __destroy_inode, which lowers it.
	if (security_inode_alloc(inode))
		return -ENOMEM;

	spin_lock_init(&inode->i_lock);
	init_rwsem(&inode->i_rwsem);
	atomic_set(&inode->i_dio_count, 0);

	mapping->a_ops = &empty_aops;
	mapping->host = inode;
	mapping->flags = 0;
	atomic_set(&mapping->i_mmap_writable, 0);
	mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
	mapping->private_data = nullptr;
	inode->i_private = nullptr;
	inode->i_mapping = mapping;
	INIT_HLIST_HEAD(&inode->i_dentry);
	inode->i_acl = ACL_NOT_CACHED;
	inode->i_default_acl = ACL_NOT_CACHED;
	inode->i_fsnotify_mask = 0;
	inode->i_flctx = nullptr;

	this_cpu_inc(nr_inodes);
	return 0;
}
EXPORT_SYMBOL(inode_init_always);

struct inode *alloc_inode(struct super_block *sb)
{
	struct inode *inode;

	if (sb->s_op && sb->s_op->alloc_inode)
		inode = sb->s_op->alloc_inode(sb);
	else
		inode = (struct inode *)kmem_cache_alloc(inode_cachep, GFP_KERNEL);
	if (!inode)
		return nullptr;

	// The memory goes straight back rather than through destroy_inode, whose counters and security
	// data were never set up. No grace period is needed, since no other task has seen this inode.
	if (unlikely(inode_init_always(sb, inode))) {
		if (sb->s_op && sb->s_op->destroy_inode)
			sb->s_op->destroy_inode(inode);
		else
			kmem_cache_free(inode_cachep, inode);
		return nullptr;
	}
	return inode;
}

void free_inode_nonrcu(struct inode *inode)
{
	kmem_cache_free(inode_cachep, inode);
}
EXPORT_SYMBOL(free_inode_nonrcu);

void __destroy_inode(struct inode *inode)
{
	/* Buffers still listed on the mapping would outlive it. */
	BUG_ON(!list_empty(&inode->i_data.private_list));
	inode_detach_wb(inode);
	security_inode_free(inode);
	fsnotify_inode_delete(inode);
	locks_free_lock_context(inode);
	// A link count of 0 means the inode was added to s_remove_count when it lost its last link;
	// its entry ends here.
	if (!inode->i_nlink) {
		WARN_ON(atomic_long_read(&inode->i_sb->s_remove_count) == 0);
		atomic_long_add(-1, &inode->i_sb->s_remove_count);
	}
	// Bit 0 set marks a placeholder such as ACL_NOT_CACHED rather than a pointer; only real ACLs
	// have a reference to release.
	if (inode->i_acl && !((unsigned long)inode->i_acl & 1))
		posix_acl_release(inode->i_acl);
	if (inode->i_default_acl && !((unsigned long)inode->i_default_acl & 1))
		posix_acl_release(inode->i_default_acl);
	this_cpu_dec(nr_inodes);
}
EXPORT_SYMBOL(__destroy_inode);

void destroy_inode(struct inode *inode)
{
	BUG_ON(!list_empty(&inode->i_lru));
	__destroy_inode(inode);
	// A file system with its own destroy_inode takes over the freeing, including any RCU delay.
	// Otherwise the slab object is freed after a grace period, because RCU readers may still be
	// looking at it.
	if (inode->i_sb->s_op && inode->i_sb->s_op->destroy_inode)
		inode->i_sb->s_op->destroy_inode(inode);
	else
		call_rcu(&inode->i_rcu, i_callback);
}

// The inode is on neither the super block's list nor the hash, so walks over s_inodes do not meet
// it. Its state is 0, not I_NEW, and there is nothing to unlock.
struct inode *new_inode_pseudo(struct super_block *sb)
{
	struct inode *inode = alloc_inode(sb);

	if (inode) {
		spin_lock(&inode->i_lock);
		inode->i_state = 0;
		spin_unlock(&inode->i_lock);
		INIT_LIST_HEAD(&inode->i_sb_list);
	}
	return inode;
}

struct inode *new_inode(struct super_block *sb)
{
	struct inode *inode = new_inode_pseudo(sb);

	if (inode)
		inode_sb_list_add(inode);
	return inode;
}
EXPORT_SYMBOL(new_inode);

void inode_sb_list_add(struct inode *inode)
{
	SpinLock guard(inode->i_sb->s_inode_list_lock);
	list_add(&inode->i_sb_list, &inode->i_sb->s_inodes);
}
EXPORT_SYMBOL_GPL(inode_sb_list_add);

void inode_sb_list_del(struct inode *inode)
{
	// Checked without the lock so that inodes that were never listed, such as those from
	// new_inode_pseudo, do not contend for it.
	if (!list_empty(&inode->i_sb_list)) {
		SpinLock guard(inode->i_sb->s_inode_list_lock);
		list_del_init(&inode->i_sb_list);
	}
}

/* ---- Inode numbers ---- */

unsigned int get_next_ino(void)
{
	// Keeps the task on one CPU from reading last_ino to writing it back; otherwise two tasks
	// could hand out the same number.
	preempt_disable();
	unsigned int *p = this_cpu_ptr(&last_ino);
	unsigned int res = *p;

	// A multiple of 1024 means the batch is used up, or none was taken yet. From a shared counter
	// of 0, the first CPU gets 1024 - 1024 = 0 and hands out 1..1024; the next CPU gets 1024 and
	// hands out 1025..2048.
	if (unlikely((res & (LAST_INO_BATCH - 1)) == 0))
		res = (unsigned int)atomic_add_return(LAST_INO_BATCH, &shared_last_ino) - LAST_INO_BATCH;
	res++;
	/* 0 is not a valid inode number. */
	if (unlikely(!res))
		res++;
	*p = res;
	preempt_enable();
	return res;
}
EXPORT_SYMBOL(get_next_ino);

unsigned long iunique(struct super_block *sb, unsigned long max_reserved)
{
	unsigned long res;

	SpinLock guard(iunique_lock);
	do {
		// Skips the reserved range at the start and again after the 32-bit counter wraps. With
		// max_reserved 10 and the counter at 0, it jumps to 11, tries 11 and leaves 12 for the
		// next call.
		if (iunique_counter <= max_reserved)
			iunique_counter = (unsigned int)max_reserved + 1;
		res = iunique_counter++;
	} while (!test_inode_iunique(sb, res));
	return res;
}
EXPORT_SYMBOL(iunique);

/* ---- The hash ---- */

void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
	struct hlist_head *b = inode_hashtable + hash(inode->i_sb, hashval);

	SpinLock guard(inode_hash_lock);
	SpinLock i_lock_guard(inode->i_lock);
	hlist_add_head(&inode->i_hash, b);
}
EXPORT_SYMBOL(__insert_inode_hash);

void __remove_inode_hash(struct inode *inode)
{
	SpinLock guard(inode_hash_lock);
	SpinLock i_lock_guard(inode->i_lock);
	// Leaves the node marked as unhashed, which is how wait_for_setup and insert_locked learn that
	// an inode they waited for has been given up.
	hlist_del_init(&inode->i_hash);
}
EXPORT_SYMBOL(__remove_inode_hash);

void __iget(struct inode *inode)
{
	atomic_inc(&inode->i_count);
}

// For callers that already hold a reference: the new count must be at least 2. A count going from
// 0 to 1 draws the warning, as the inode could already be on its way out; igrab is the call for
// that case.
void ihold(struct inode *inode)
{
	WARN_ON(atomic_inc_return(&inode->i_count) < 2);
}
EXPORT_SYMBOL(ihold);

// For callers with a pointer but perhaps no reference. The result must be checked: null means
// eviction has begun and no reference was taken.
struct inode *igrab(struct inode *inode)
{
	SpinLock guard(inode->i_lock);
	if (!being_freed(inode)) {
		__iget(inode);
		return inode;
	}
	guard.unlock();
	/* Being freed: the caller must not use it. */
	return nullptr;
}
EXPORT_SYMBOL(igrab);

void unlock_new_inode(struct inode *inode)
{
	SpinLock guard(inode->i_lock);
	WARN_ON(!(inode->i_state & I_NEW));
	inode->i_state &= ~I_NEW;
	// The cleared bit must be visible before wake_up_bit looks for sleepers. Otherwise it could
	// see an empty queue while a task that still read I_NEW as set goes to sleep for good.
	smp_mb();
	wake_up_bit(&inode->i_state, __I_NEW);
}
EXPORT_SYMBOL(unlock_new_inode);

namespace {

/*
 * The found inode, once set up, or a fresh one hashed as I_NEW for the
 * caller to fill. @find looks in @head under inode_hash_lock; @set readies
 * the fresh inode before it is hashed and may refuse it (non-zero).
 */
template <typename Find, typename Set>
struct inode *iget_or_hash_new(struct super_block *sb, struct hlist_head *head, Find find, Set set)
{
	struct inode *inode;
	bool retry;

again:
	spin_lock(&inode_hash_lock);
	inode = find();
	spin_unlock(&inode_hash_lock);
	if (inode) {
		inode = wait_for_setup(inode, &retry);
		if (retry)
			goto again;
		return inode;
	}

	// Allocation may sleep, so it happens with no spinlock held; the price is the second search
	// below.
	struct inode *fresh = alloc_inode(sb);
	if (!fresh)
		return nullptr;

	/* Explicit: find() may drop and retake it while a freed inode goes. */
	spin_lock(&inode_hash_lock);
	/* Another task may have inserted one while we allocated. */
	inode = find();
	if (!inode) {
		// Called under inode_hash_lock, so set must not sleep. When it refuses, the fresh inode is
		// in no list or chain yet and can simply be destroyed.
		if (set(fresh)) {
			spin_unlock(&inode_hash_lock);
			destroy_inode(fresh);
			return nullptr;
		}
		spin_lock(&fresh->i_lock);
		// I_NEW is set before the inode enters the chain, so a task that finds it there waits
		// until it has been filled.
		fresh->i_state = I_NEW;
		hlist_add_head(&fresh->i_hash, head);
		spin_unlock(&fresh->i_lock);
		inode_sb_list_add(fresh);
		spin_unlock(&inode_hash_lock);
		return fresh;
	}
	spin_unlock(&inode_hash_lock);
	// Another task won the race. The unused inode is destroyed after the unlock, and the winner's
	// inode, already referenced by find(), is waited for like any other.
	destroy_inode(fresh);
	inode = wait_for_setup(inode, &retry);
	if (retry)
		goto again;
	return inode;
}

} // namespace

// hashval only picks the chain and may be shared by different keys; test makes the decision. Both
// callbacks run under inode_hash_lock and must not sleep. If I_NEW is set in the result, the
// caller must fill the inode and call unlock_new_inode.
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval,
			   int (*test)(struct inode *, void *), int (*set)(struct inode *, void *),
			   void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);

	return iget_or_hash_new(
		sb, head, [&] { return find_inode(sb, head, test, data); },
		[&](struct inode *fresh) { return set(fresh, data); });
}
EXPORT_SYMBOL(iget5_locked);

struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + hash(sb, ino);

	return iget_or_hash_new(
		sb, head, [&] { return find_inode_fast(sb, head, ino); },
		[&](struct inode *fresh) {
			// Set before hashing, because find_inode_fast compares i_ino as soon as the inode is
			// in the chain.
			fresh->i_ino = ino;
			return 0;
		});
}
EXPORT_SYMBOL(iget_locked);

// Does not wait for set-up: the inode comes back referenced but may still be I_NEW, with fields
// not yet filled. It can still sleep when a match is being freed.
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
			      int (*test)(struct inode *, void *), void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);
	struct inode *inode;

	SpinLock guard(inode_hash_lock);
	inode = find_inode(sb, head, test, data);
	return inode;
}
EXPORT_SYMBOL(ilookup5_nowait);

// Loops when the inode found was unhashed during its set-up: the next search then returns null or
// a newer inode with the same key.
struct inode *ilookup5(struct super_block *sb, unsigned long hashval,
		       int (*test)(struct inode *, void *), void *data)
{
	bool retry;

	for (;;) {
		struct inode *inode = ilookup5_nowait(sb, hashval, test, data);
		if (!inode)
			return nullptr;
		inode = wait_for_setup(inode, &retry);
		if (!retry)
			return inode;
	}
}
EXPORT_SYMBOL(ilookup5);

struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + hash(sb, ino);
	bool retry;

	for (;;) {
		spin_lock(&inode_hash_lock);
		struct inode *inode = find_inode_fast(sb, head, ino);
		spin_unlock(&inode_hash_lock);
		if (!inode)
			return nullptr;
		inode = wait_for_setup(inode, &retry);
		if (!retry)
			return inode;
	}
}
EXPORT_SYMBOL(ilookup);

// Takes no reference and does not skip inodes being freed, so match must check the state and take
// a reference itself before accepting. It returns 0 to go on, 1 to accept this inode, and any
// other value to stop with null. It runs under inode_hash_lock and must not sleep.
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
				int (*match)(struct inode *, unsigned long, void *), void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);
	struct inode *inode, *ret_inode = nullptr;

	SpinLock guard(inode_hash_lock);
	hlist_for_each_entry(inode, head, i_hash) {
		if (inode->i_sb != sb)
			continue;
		int mval = match(inode, hashval, data);
		if (mval == 0)
			continue;
		if (mval == 1)
			ret_inode = inode;
		break;
	}
	return ret_inode;
}
EXPORT_SYMBOL(find_inode_nowait);

namespace {

// Wraps the number so that match_ino fits the test callback's void pointer.
struct ino_key {
	unsigned long ino;
};

int match_ino(struct inode *inode, void *data)
{
	return inode->i_ino == ((struct ino_key *)data)->ino;
}

/*
 * insert_inode_locked and insert_inode_locked4: the key is free, or taken
 * by an inode being freed (then the new inode may go in), or by a live one.
 */
int insert_locked(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
		  void *data)
{
	struct super_block *sb = inode->i_sb;
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);

	for (;;) {
		struct inode *old = nullptr;

		{
			SpinLock hash_guard(inode_hash_lock);
			hlist_for_each_entry(old, head, i_hash) {
				if (old->i_sb != sb || !test(old, data))
					continue;
				SpinLock old_guard(old->i_lock);
				if (being_freed(old))
					continue;
				/* A live one holds the key: referenced, and waited for below. */
				__iget(old);
				break;
			}
			// The loop leaves old null when it reaches the end of the chain, that is, when no live
			// inode holds the key. Search and insertion share one hold of inode_hash_lock, so no
			// second inode with this key can slip in between.
			if (likely(!old)) {
				SpinLock guard(inode->i_lock);
				// Added to the state rather than replacing it, as the inode was allocated earlier
				// and may carry other flags.
				inode->i_state |= I_NEW;
				hlist_add_head(&inode->i_hash, head);
				return 0;
			}
		}
		wait_on_inode(old);
		// Still hashed after its set-up means the key is really in use. If it was unhashed
		// instead, its set-up failed, and the loop searches again because yet another inode may
		// have taken the key.
		if (unlikely(!inode_unhashed(old))) {
			iput(old);
			return -EBUSY;
		}
		iput(old);
	}
}

} // namespace

// i_ino must be set beforehand, as it serves as both hash value and key. On success the inode is
// I_NEW and needs unlock_new_inode; on -EBUSY it is left unhashed.
int insert_inode_locked(struct inode *inode)
{
	struct ino_key key = { inode->i_ino };
	return insert_locked(inode, inode->i_ino, match_ino, &key);
}
EXPORT_SYMBOL(insert_inode_locked);

int insert_inode_locked4(struct inode *inode, unsigned long hashval,
			 int (*test)(struct inode *, void *), void *data)
{
	return insert_locked(inode, hashval, test, data);
}
EXPORT_SYMBOL(insert_inode_locked4);

/* ---- Link counts ---- */

void drop_nlink(struct inode *inode)
{
	/*
	 * A count already at 0 stays there: wrapped round it would keep an
	 * unlinked file for good and leave its place in s_remove_count behind.
	 */
	if (WARN_ON(inode->i_nlink == 0))
		return;
	inode->__i_nlink--;
	// Only the step from 1 to 0 counts: going from 2 to 1 leaves s_remove_count alone, while from
	// 1 to 0 adds one, which __destroy_inode or a new link takes off again.
	if (!inode->i_nlink)
		atomic_long_add(1, &inode->i_sb->s_remove_count);
}
EXPORT_SYMBOL(drop_nlink);

void clear_nlink(struct inode *inode)
{
	// An inode already at 0 has been counted, so a second call must not add it again.
	if (inode->i_nlink) {
		inode->__i_nlink = 0;
		atomic_long_add(1, &inode->i_sb->s_remove_count);
	}
}
EXPORT_SYMBOL(clear_nlink);

void set_nlink(struct inode *inode, unsigned int nlink)
{
	if (!nlink) {
		clear_nlink(inode);
	} else {
		// Leaving 0 takes the inode out of s_remove_count; going from 2 to 3 changes only the link
		// count.
		if (inode->i_nlink == 0)
			atomic_long_add(-1, &inode->i_sb->s_remove_count);
		inode->__i_nlink = nlink;
	}
}
EXPORT_SYMBOL(set_nlink);

void inc_nlink(struct inode *inode)
{
	// Going from 0 back to 1 is expected only for inodes marked I_RELINKABLE; others draw a
	// warning, but the link is still added and the count kept in balance.
	if (unlikely(inode->i_nlink == 0)) {
		WARN_ON(!(inode->i_state & I_RELINKABLE));
		atomic_long_add(-1, &inode->i_sb->s_remove_count);
	}
	inode->__i_nlink++;
}
EXPORT_SYMBOL(inc_nlink);

/* ---- Helpers ---- */

void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode)
{
	inode->i_uid = current_fsuid();
	if (dir && (dir->i_mode & S_ISGID)) {
		inode->i_gid = dir->i_gid;
		/*
		 * A directory passes the group on; an executable set-group-ID
		 * file in a group its creator is not in would run with that
		 * group's rights, which the creator never had.
		 */
		if (S_ISDIR(mode))
			mode |= S_ISGID;
		else if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) && !in_group_p(inode->i_gid) &&
			 !capable_wrt_inode_uidgid(dir, CAP_FSETID))
			mode &= ~S_ISGID;
	} else {
		inode->i_gid = current_fsgid();
	}
	inode->i_mode = mode;
}
EXPORT_SYMBOL(inode_init_owner);

bool inode_owner_or_capable(const struct inode *inode)
{
	if (uid_eq(current_fsuid(), inode->i_uid))
		return true;
	struct user_namespace *ns = current_user_ns();
	// The capability counts only if the owner's ID is mapped in the caller's namespace, so root in
	// a container gains no rights over files of users outside it.
	return ns_capable(ns, CAP_FOWNER) && kuid_has_mapping(ns, inode->i_uid);
}
EXPORT_SYMBOL(inode_owner_or_capable);

bool inode_needs_sync(struct inode *inode)
{
	if ((inode->i_sb->s_flags & SB_SYNCHRONOUS) || (inode->i_flags & IFL_SYNC))
		return true;
	// The dirsync settings matter for directories only; a regular file on such a mount is still
	// written back lazily.
	if (S_ISDIR(inode->i_mode) &&
	    ((inode->i_sb->s_flags & SB_DIRSYNC) || (inode->i_flags & IFL_DIRSYNC)))
		return true;
	return false;
}
EXPORT_SYMBOL(inode_needs_sync);

void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask)
{
	WARN_ON_ONCE(flags & ~mask);
	unsigned int old = __atomic_load_n(&inode->i_flags, __ATOMIC_RELAXED);
	unsigned int want;

	// Retries when another task changed i_flags meanwhile; a failed exchange reloads old. With old
	// 0x3, mask 0x6 and flags 0x4, want is 0x1 | 0x4 = 0x5: bits outside the mask survive.
	do {
		want = (old & ~mask) | flags;
	} while (!__atomic_compare_exchange_n(&inode->i_flags, &old, want, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
}
EXPORT_SYMBOL(inode_set_flags);

// GFP_USER excludes high memory, so page cache pages allocated with this mask can be reached
// through the kernel's direct mapping without kmap.
void inode_nohighmem(struct inode *inode)
{
	inode->i_mapping->gfp_mask = GFP_USER;
}
EXPORT_SYMBOL(inode_nohighmem);

void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
	inode->i_mode = mode;
	if (S_ISCHR(mode)) {
		inode->i_fop = &def_chr_fops;
		inode->i_rdev = rdev;
	} else if (S_ISBLK(mode)) {
		inode->i_fop = &def_blk_fops;
		inode->i_rdev = rdev;
	} else if (S_ISFIFO(mode)) {
		inode->i_fop = &pipefifo_fops;
	} else if (S_ISSOCK(mode)) {
		/* Sockets keep no_open_fops. */
	} else {
		printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode,
		       inode->i_sb->s_id, inode->i_ino);
	}
}
EXPORT_SYMBOL(init_special_inode);

u64 bmap(struct inode *inode, u64 block)
{
	const struct address_space_operations *a_ops = inode->i_mapping->a_ops;

	// A result of 0 covers a mapping without a bmap operation, so callers cannot treat it as a
	// usable block number.
	return a_ops && a_ops->bmap ? a_ops->bmap(inode->i_mapping, block) : 0;
}
EXPORT_SYMBOL(bmap);

// Waits for running direct I/O only. The caller has to keep new requests from starting, usually by
// holding the inode's lock, or the count may rise again after the return.
void inode_dio_wait(struct inode *inode)
{
	wait_queue_head_t *wq = bit_waitqueue(&inode->i_state, __I_DIO_WAKEUP);
	DEFINE_WAIT_BIT(q, &inode->i_state, __I_DIO_WAKEUP);

	do {
		// Queued before the count is read, so that a last request finishing between the read and
		// schedule() still wakes this task.
		prepare_to_wait(wq, &q.wait, TASK_UNINTERRUPTIBLE);
		if (atomic_read(&inode->i_dio_count))
			schedule();
	} while (atomic_read(&inode->i_dio_count));
	finish_wait(wq, &q.wait);
}
EXPORT_SYMBOL(inode_dio_wait);

void lock_two_nondirectories(struct inode *a, struct inode *b)
{
	// Locks are taken in address order, so two tasks passing the same pair in opposite order
	// cannot deadlock. A null pointer sorts first and is skipped below.
	if (a > b) {
		struct inode *t = a;
		a = b;
		b = t;
	}
	if (a && !S_ISDIR(a->i_mode))
		inode_lock(a);
	// When both arguments are the same inode it is locked once; a second attempt would deadlock on
	// itself.
	if (b && !S_ISDIR(b->i_mode) && b != a)
		inode_lock(b);
}
EXPORT_SYMBOL(lock_two_nondirectories);

// Needs no sorting, as release order cannot deadlock. It applies the same null, directory and
// equality tests as the locking side, so it must be given the same two inodes.
void unlock_two_nondirectories(struct inode *a, struct inode *b)
{
	if (a && !S_ISDIR(a->i_mode))
		inode_unlock(a);
	if (b && !S_ISDIR(b->i_mode) && b != a)
		inode_unlock(b);
}
EXPORT_SYMBOL(unlock_two_nondirectories);

/* ---- Start-up ---- */

void __init inode_init_early(void)
{
	/* With node-distributed hashes the table waits for inode_init. */
	if (hashdist)
		return;
	alloc_inode_hash(HASH_EARLY);
}

void __init inode_init(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be created, so the result needs no check.
	inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_ACCOUNT,
					 init_once);
	if (!hashdist)
		return;
	// Reached only with hashdist set, when inode_init_early left the table unbuilt; otherwise a
	// second allocation would replace the first table and lose its chains.
	alloc_inode_hash(0);
}
