/*
 * The generic disk-quota layer: quota records and their cache, the format
 * registry, write-back, the /proc/sys/fs/quota statistics, and the ids
 * records are kept by. File systems and quota formats that use it come as
 * modules and call the exported operations.
 */
#include <varno/quotaops.h>
#include <varno/quota.h>
#include <varno/fs.h>
#include <varno/blkdev.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/shrinker.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/srcu.h>
#include <varno/sysctl.h>
#include <varno/timer.h>
#include <varno/user_namespace.h>
#include "dquot_internal.h"

/* Hash, lists, registry and dq_count transitions. */
constinit DEFINE_SPINLOCK(dq_list_lock);
/* The flags of every quota_info. */
constinit DEFINE_SPINLOCK(dq_state_lock);
/* Usage and limits of every record, and the inodes' record pointers. */
constinit DEFINE_SPINLOCK(dq_data_lock);
// Exported, so modules that change usage or limits can take the same lock as this layer.
EXPORT_SYMBOL(dq_data_lock);
DEFINE_SRCU(dquot_srcu);

constinit struct dqstats dqstats = {};
EXPORT_SYMBOL(dqstats);

namespace {

// Head of a singly linked list chained through qf_next; walked and changed under dq_list_lock.
constinit struct quota_format_type *quota_formats = nullptr;
// Holds the records that dqget has put into the cache, referenced or idle, until they are
// destroyed.
constinit LIST_HEAD(inuse_list);
// Holds the cached records whose dq_count is 0. They stay hashed and on inuse_list too, so a later
// dqget can revive them without reading the file again.
constinit LIST_HEAD(free_dquots);
// Both are computed in dquot_init from the size of the table; the mask is one less than a power of
// two.
constinit unsigned int dq_hash_bits = 0, dq_hash_mask = 0;
constinit struct hlist_head *dquot_hash = nullptr;
constinit struct kmem_cache *dquot_cachep = nullptr;

} // namespace

/* "warnings": print quota warnings on the user's terminal. */
constinit int flag_print_warnings = 1;

/* Ids. */

extern "C" bool qid_eq(struct kqid left, struct kqid right)
{
	// The raw value stands for whichever id type the union holds, so the types must match too:
	// user 5 and group 5 are different ids.
	return left.type == right.type && left.raw == right.raw;
}
EXPORT_SYMBOL(qid_eq);

extern "C" bool qid_lt(struct kqid left, struct kqid right)
{
	// The type decides first and the number only breaks ties, which gives one total order over
	// mixed types.
	if (left.type != right.type)
		return left.type < right.type;
	return left.raw < right.raw;
}
EXPORT_SYMBOL(qid_lt);

// Gives (qid_t)-1 when the id has no mapping in targ; dqget relies on that to refuse such ids. A
// type outside the three cases stops in BUG().
extern "C" qid_t from_kqid(struct user_namespace *targ, struct kqid kqid)
{
	switch (kqid.type) {
	case USRQUOTA:
		return from_kuid(targ, kqid.uid);
	case GRPQUOTA:
		return from_kgid(targ, kqid.gid);
	case PRJQUOTA:
		return from_kprojid(targ, kqid.projid);
	}
	BUG();
}
EXPORT_SYMBOL(from_kqid);

// Unlike from_kqid, an unmapped id comes back as the overflow id rather than -1, so the result
// suits display but cannot be used to detect a missing mapping.
extern "C" qid_t from_kqid_munged(struct user_namespace *targ, struct kqid kqid)
{
	switch (kqid.type) {
	case USRQUOTA:
		return from_kuid_munged(targ, kqid.uid);
	case GRPQUOTA:
		return from_kgid_munged(targ, kqid.gid);
	case PRJQUOTA:
		return from_kprojid_munged(targ, kqid.projid);
	}
	BUG();
}
EXPORT_SYMBOL(from_kqid_munged);

extern "C" bool qid_valid(struct kqid qid)
{
	// All bits set is the reserved invalid id, whatever the type.
	return qid.raw != (u32)-1;
}
EXPORT_SYMBOL(qid_valid);

// The inverse of from_kqid: an id that from does not map yields a kqid that qid_valid rejects.
extern "C" struct kqid make_kqid(struct user_namespace *from, enum quota_type type, qid_t qid)
{
	switch (type) {
	case USRQUOTA:
		return make_kqid_uid(make_kuid(from, qid));
	case GRPQUOTA:
		return make_kqid_gid(make_kgid(from, qid));
	case PRJQUOTA:
		return make_kqid_projid(make_kprojid(from, qid));
	}
	BUG();
}
EXPORT_SYMBOL(make_kqid);

/* Error reports of formats. */

extern "C" void __quota_error(struct super_block *sb, const char *func, const char *fmt, ...)
{
	// Reports beyond the rate limit are dropped, so a damaged quota file cannot flood the log.
	if (printk_ratelimit()) {
		va_list args;
		struct va_format vaf;

		va_start(args, fmt);
		vaf.fmt = fmt;
		vaf.va = &args;
		// %pV expands the caller's format and arguments inside this one printk, so prefix and
		// message stay on one line. It reads args through vaf, hence va_end only afterwards.
		printk(KERN_ERR "Quota error (device %s): %s: %pV\n", sb->s_id, func, &vaf);
		va_end(args);
	}
}
EXPORT_SYMBOL(__quota_error);

/* The format registry. */

extern "C" int register_quota_format(struct quota_format_type *fmt)
{
	spin_lock(&dq_list_lock);
	// Pushed at the head, so when two formats share an id, lookups find the one registered last.
	fmt->qf_next = quota_formats;
	quota_formats = fmt;
	spin_unlock(&dq_list_lock);
	return 0;
}
EXPORT_SYMBOL(register_quota_format);

extern "C" void unregister_quota_format(struct quota_format_type *fmt)
{
	// Points at the link that leads to the current entry, not at the entry, so removing the first
	// element needs no special case. A format that is not on the list leaves it unchanged.
	struct quota_format_type **actqf;

	spin_lock(&dq_list_lock);
	for (actqf = &quota_formats; *actqf && *actqf != fmt; actqf = &(*actqf)->qf_next)
		;
	if (*actqf)
		*actqf = (*actqf)->qf_next;
	spin_unlock(&dq_list_lock);
}
EXPORT_SYMBOL(unregister_quota_format);

namespace {

struct quota_module_name {
	int qm_fmt_id;
	const char *qm_mod_name;
};

// Maps a format id to the module that provides it; two ids may share one module. The entry with id
// 0 ends the search, so 0 cannot be a real id here.
constexpr struct quota_module_name module_names[] = {
	{ QFMT_VFS_OLD, "quota_v1" },
	{ QFMT_VFS_V0, "quota_v2" },
	{ QFMT_VFS_V1, "quota_v2" },
	{ 0, nullptr },
};

// Returns null when the id is not registered. The pointer is only good while dq_list_lock is held,
// unless the caller takes a module reference before dropping it.
struct quota_format_type *find_registered_locked(int id)
{
	lockdep_assert_held(&dq_list_lock);
	struct quota_format_type *actqf;
	for (actqf = quota_formats; actqf && actqf->qf_fmt_id != id; actqf = actqf->qf_next)
		;
	return actqf;
}

} // namespace

// Returns the format with a reference on its module, to be given back with put_quota_format, or
// null. May sleep while loading a module, so callers must not hold a spinlock.
struct quota_format_type *find_quota_format(int id)
{
	struct quota_format_type *actqf;

	spin_lock(&dq_list_lock);
	actqf = find_registered_locked(id);
	// Failing to get the module means it is being unloaded; that is handled like a format that was
	// not found.
	if (!actqf || !try_module_get(actqf->qf_owner)) {
		int qm;

		// request_module sleeps, so the spinlock is dropped first. That makes the first lookup's
		// pointer stale, and the search below starts afresh.
		spin_unlock(&dq_list_lock);
		for (qm = 0; module_names[qm].qm_fmt_id && module_names[qm].qm_fmt_id != id; qm++)
			;
		// An id absent from the table, or a module that fails to load, ends here with the lock
		// already released.
		if (!module_names[qm].qm_fmt_id || request_module("%s", module_names[qm].qm_mod_name))
			return nullptr;
		spin_lock(&dq_list_lock);
		// A successful load does not prove that the format registered itself, or that it is still
		// there, so both the lookup and the module reference are tried again.
		actqf = find_registered_locked(id);
		if (actqf && !try_module_get(actqf->qf_owner))
			actqf = nullptr;
	}
	spin_unlock(&dq_list_lock);
	return actqf;
}

void put_quota_format(struct quota_format_type *fmt)
{
	module_put(fmt->qf_owner);
}

/* The record cache. */

namespace {

// The result depends only on superblock and id, because the id is always taken in the initial user
// namespace. Callers may therefore compute it before locking.
unsigned int hashfn(const struct super_block *sb, struct kqid qid)
{
	unsigned int id = from_kqid(&init_user_ns, qid);
	int type = qid.type;
	unsigned long tmp;

	tmp = (((unsigned long)sb / 64) ^ id) * (MAXQUOTAS - type);
	// Folds the higher bits into the bucket number. With 9 bits and a mask of 511, tmp 0x1234
	// becomes 0x1234 + 9 = 0x123d, which masks to bucket 0x3d.
	return (tmp + (tmp >> dq_hash_bits)) & dq_hash_mask;
}

// dq_sb and dq_id must be final by now: they choose the bucket, and a later change would leave the
// record where lookups do not search.
void insert_dquot_hash_locked(struct dquot *dquot)
{
	lockdep_assert_held(&dq_list_lock);
	struct hlist_head *head = dquot_hash + hashfn(dquot->dq_sb, dquot->dq_id);
	hlist_add_head(&dquot->dq_hash, head);
}

void remove_dquot_hash_locked(struct dquot *dquot)
{
	lockdep_assert_held(&dq_list_lock);
	hlist_del_init(&dquot->dq_hash);
}

// Takes no reference. The caller must raise dq_count before releasing dq_list_lock, or reclaim may
// destroy the record.
struct dquot *find_dquot_locked(unsigned int hashent, struct super_block *sb, struct kqid qid)
{
	lockdep_assert_held(&dq_list_lock);
	struct hlist_node *node;
	for (node = dquot_hash[hashent].first; node; node = node->next) {
		struct dquot *dquot = hlist_entry(node, struct dquot, dq_hash);
		if (dquot->dq_sb == sb && qid_eq(dquot->dq_id, qid))
			return dquot;
	}
	return nullptr;
}

/* Appended so that reclaim takes the most recently released first from the tail. */
void put_dquot_last_locked(struct dquot *dquot)
{
	lockdep_assert_held(&dq_list_lock);
	list_add_tail(&dquot->dq_free, &free_dquots);
	dqstats_inc(DQST_FREE_DQUOTS);
}

void remove_free_dquot_locked(struct dquot *dquot)
{
	lockdep_assert_held(&dq_list_lock);
	// An unlinked node points to itself, so this tells whether the record is idle. It lets
	// invalidate_dquots call this without checking, and keeps the free counter from being lowered
	// twice.
	if (list_empty(&dquot->dq_free))
		return;
	list_del_init(&dquot->dq_free);
	dqstats_dec(DQST_FREE_DQUOTS);
}

void put_inuse_locked(struct dquot *dquot)
{
	lockdep_assert_held(&dq_list_lock);
	list_add_tail(&dquot->dq_inuse, &inuse_list);
	dqstats_inc(DQST_ALLOC_DQUOTS);
}

void remove_inuse_locked(struct dquot *dquot)
{
	lockdep_assert_held(&dq_list_lock);
	dqstats_dec(DQST_ALLOC_DQUOTS);
	// The node is not reinitialised, so the record must be destroyed next, as both callers do.
	list_del(&dquot->dq_inuse);
}

// Passing through the mutex waits for an acquire or release that is already running. Nothing is
// held on return, so the caller needs its own reference for the state to mean anything.
void wait_on_dquot(struct dquot *dquot)
{
	mutex_lock(&dquot->dq_lock);
	mutex_unlock(&dquot->dq_lock);
}

bool dquot_dirty(struct dquot *dquot)
{
	return test_bit(DQ_MOD_B, &dquot->dq_flags);
}

bool dquot_active(struct dquot *dquot)
{
	return test_bit(DQ_ACTIVE_B, &dquot->dq_flags);
}

/* Clears the dirty bit and takes the record off its dirty list; whether it was set. */
bool clear_dquot_dirty_locked(struct dquot *dquot)
{
	lockdep_assert_held(&dq_list_lock);
	// Bit and list membership change together under dq_list_lock; a bit cleared alone would let
	// the next marking link the node twice.
	if (!test_and_clear_bit(DQ_MOD_B, &dquot->dq_flags))
		return false;
	list_del_init(&dquot->dq_dirty);
	return true;
}

bool info_dirty(struct mem_dqinfo *info)
{
	return test_bit(DQF_INFO_DIRTY_B, &info->dqi_flags);
}

} // namespace

// Returns 0 if this call made the record dirty and 1 if it already was; neither is an error. The
// dirty list holds no reference: dqput cleans a record before its count reaches 0.
extern "C" int dquot_mark_dquot_dirty(struct dquot *dquot)
{
	int ret = 1;

	/* Dirty already: no lock. */
	if (dquot_dirty(dquot))
		return 1;
	spin_lock(&dq_list_lock);
	// Tested again under the lock, since another processor may have set the bit after the check
	// above. Only the one that changes it links the record.
	if (!test_and_set_bit(DQ_MOD_B, &dquot->dq_flags)) {
		list_add(&dquot->dq_dirty, &sb_dqopt(dquot->dq_sb)->info[dquot->dq_id.type].dqi_dirty_list);
		ret = 0;
	}
	spin_unlock(&dq_list_lock);
	return ret;
}
EXPORT_SYMBOL(dquot_mark_dquot_dirty);

/* Marks every record of an inode's array dirty. */
int mark_all_dquot_dirty_array(struct dquot *const *dquot)
{
	int ret = 0;
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		struct dquot *dq = dquot[cnt];
		if (dq) {
			// Goes through the file system's operation, which may do more than the generic
			// marking. A failure does not stop the loop; the first error is the one returned.
			int err = dq->dq_sb->dq_op->mark_dirty(dq);
			if (err < 0 && !ret)
				ret = err;
		}
	}
	return ret;
}

void dqput_all_array(struct dquot **dquot)
{
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		dqput(dquot[cnt]);
}

extern "C" void mark_info_dirty(struct super_block *sb, int type)
{
	spin_lock(&dq_data_lock);
	// A plain read-modify-write of the flags, so the lock is needed to keep concurrent updates
	// from losing bits.
	sb_dqopt(sb)->info[type].dqi_flags |= DQF_INFO_DIRTY;
	spin_unlock(&dq_data_lock);
}
EXPORT_SYMBOL(mark_info_dirty);

// Makes a record usable in up to three steps: read it, give it a place in the quota file, mark it
// active. On failure DQ_ACTIVE_B stays clear and the error is returned. dq_lock is taken before
// dqio_mutex, as in dquot_release.
extern "C" int dquot_acquire(struct dquot *dquot)
{
	int ret = 0, ret2 = 0;
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);

	mutex_lock(&dquot->dq_lock);
	mutex_lock(&dqopt->dqio_mutex);
	// A record read by an earlier attempt is not read again, so a retry after a failed allocation
	// continues with the commit.
	if (!test_bit(DQ_READ_B, &dquot->dq_flags))
		ret = dqopt->ops[dquot->dq_id.type]->read_dqblk(dquot);
	if (ret < 0)
		goto out_iolock;
	/* The record contents before the flag that publishes them. */
	smp_mb();
	set_bit(DQ_READ_B, &dquot->dq_flags);
	/* Allocated in the file when it was not there yet. */
	if (!dquot_active(dquot) && !dquot->dq_off) {
		// Finding a place may change the format's file-wide information, so that is written too if
		// it became dirty. The commit's error takes precedence over the one from that write.
		ret = dqopt->ops[dquot->dq_id.type]->commit_dqblk(dquot);
		if (info_dirty(&dqopt->info[dquot->dq_id.type]))
			ret2 = dqopt->ops[dquot->dq_id.type]->write_file_info(dquot->dq_sb, dquot->dq_id.type);
		if (ret < 0)
			goto out_iolock;
		if (ret2 < 0) {
			ret = ret2;
			goto out_iolock;
		}
	}
	// Everything stored above must be visible before the active bit; dqget has the matching read
	// barrier for callers that see the bit without taking part here.
	smp_mb();
	set_bit(DQ_ACTIVE_B, &dquot->dq_flags);
out_iolock:
	mutex_unlock(&dqopt->dqio_mutex);
	mutex_unlock(&dquot->dq_lock);
	return ret;
}
EXPORT_SYMBOL(dquot_acquire);

// Writes one record if it is dirty and returns 0 without writing if it is clean. dqio_mutex is the
// outer lock, with dq_list_lock taken briefly inside it.
extern "C" int dquot_commit(struct dquot *dquot)
{
	int ret = 0;
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);

	mutex_lock(&dqopt->dqio_mutex);
	spin_lock(&dq_list_lock);
	// Cleaned before writing, so a change made during the write marks the record dirty again and
	// is not lost. It also means a failed write leaves the record clean.
	if (!clear_dquot_dirty_locked(dquot)) {
		spin_unlock(&dq_list_lock);
		goto out;
	}
	spin_unlock(&dq_list_lock);
	if (dquot_active(dquot))
		ret = dqopt->ops[dquot->dq_id.type]->commit_dqblk(dquot);
	else
		ret = -EIO;
out:
	mutex_unlock(&dqopt->dqio_mutex);
	return ret;
}
EXPORT_SYMBOL(dquot_commit);

// Called by dqput with the last reference still counted, so an undisturbed count is 1. It ends the
// record's active state but leaves it in the cache.
extern "C" int dquot_release(struct dquot *dquot)
{
	int ret = 0, ret2 = 0;
	struct quota_info *dqopt = sb_dqopt(dquot->dq_sb);

	mutex_lock(&dquot->dq_lock);
	/* Someone came meanwhile. */
	if (atomic_read(&dquot->dq_count) > 1)
		goto out_dqlock;
	mutex_lock(&dqopt->dqio_mutex);
	if (dqopt->ops[dquot->dq_id.type]->release_dqblk) {
		ret = dqopt->ops[dquot->dq_id.type]->release_dqblk(dquot);
		if (info_dirty(&dqopt->info[dquot->dq_id.type]))
			ret2 = dqopt->ops[dquot->dq_id.type]->write_file_info(dquot->dq_sb, dquot->dq_id.type);
		if (ret >= 0)
			ret = ret2;
	}
	// Cleared even when the format reported an error; otherwise dqput would find the record active
	// and call release again without end.
	clear_bit(DQ_ACTIVE_B, &dquot->dq_flags);
	mutex_unlock(&dqopt->dqio_mutex);
out_dqlock:
	mutex_unlock(&dquot->dq_lock);
	return ret;
}
EXPORT_SYMBOL(dquot_release);

extern "C" void dquot_destroy(struct dquot *dquot)
{
	kmem_cache_free(dquot_cachep, dquot);
}
EXPORT_SYMBOL(dquot_destroy);

extern "C" struct dquot *dquot_alloc(struct super_block *, int)
{
	// Zeroed memory gives clear flags and a dq_off of 0, the state dquot_acquire takes for "not
	// read, no place in the file". GFP_NOFS keeps the allocation from re-entering the file system
	// during memory reclaim.
	return static_cast<struct dquot *>(kmem_cache_zalloc(dquot_cachep, GFP_NOFS));
}
EXPORT_SYMBOL(dquot_alloc);

namespace {

void do_destroy_dquot(struct dquot *dquot)
{
	// Uses the operation matching alloc_dquot, as the file system may have its own allocator.
	// Quota off and reclaim call this under dq_list_lock, so the operation must neither sleep nor
	// take that lock.
	dquot->dq_sb->dq_op->destroy_dquot(dquot);
}

// The new record has one reference, the caller's, and an invalid id. It is on no list until dqget
// publishes it, so it can be destroyed directly if it turns out not to be needed.
struct dquot *get_empty_dquot(struct super_block *sb, int type)
{
	struct dquot *dquot = sb->dq_op->alloc_dquot(sb, type);
	if (!dquot)
		return nullptr;

	mutex_init(&dquot->dq_lock);
	INIT_LIST_HEAD(&dquot->dq_free);
	INIT_LIST_HEAD(&dquot->dq_inuse);
	INIT_HLIST_NODE(&dquot->dq_hash);
	INIT_LIST_HEAD(&dquot->dq_dirty);
	init_waitqueue_head(&dquot->dq_wait_unused);
	dquot->dq_sb = sb;
	dquot->dq_id = make_kqid_invalid(static_cast<enum quota_type>(type));
	atomic_set(&dquot->dq_count, 1);
	return dquot;
}

} // namespace

// Drops one reference; null is ignored. The last one takes the record through write, release and
// the free list, one step per pass. Each step sleeps without the spinlock, so the state is
// examined anew afterwards. The count stays at 1 meanwhile, which keeps reclaim away. May sleep.
extern "C" void dqput(struct dquot *dquot)
{
	int ret;

	if (!dquot)
		return;
	dqstats_inc(DQST_DROPS);
we_slept:
	spin_lock(&dq_list_lock);
	if (atomic_read(&dquot->dq_count) > 1) {
		atomic_dec(&dquot->dq_count);
		/* Quota-off waits for the last other user. */
		if (!sb_has_quota_active(dquot->dq_sb, dquot->dq_id.type) && atomic_read(&dquot->dq_count) == 1)
			wake_up(&dquot->dq_wait_unused);
		spin_unlock(&dq_list_lock);
		return;
	}
	/* The last user: write it first if it changed. */
	if (dquot_active(dquot) && dquot_dirty(dquot)) {
		spin_unlock(&dq_list_lock);
		ret = dquot->dq_sb->dq_op->write_dquot(dquot);
		if (ret < 0) {
			quota_error(dquot->dq_sb, "Can't write quota structure (error %d). Quota may get out of sync!",
				    ret);
			/* Clean it, or the loop never ends. */
			spin_lock(&dq_list_lock);
			// Only the dirty bit goes; the next pass then finds an active, clean record and
			// releases it.
			clear_dquot_dirty_locked(dquot);
			spin_unlock(&dq_list_lock);
		}
		goto we_slept;
	}
	// Only an inactive record can still be dirty here; its change is discarded, since it cannot be
	// written.
	clear_dquot_dirty_locked(dquot);
	if (dquot_active(dquot)) {
		spin_unlock(&dq_list_lock);
		dquot->dq_sb->dq_op->release_dquot(dquot);
		goto we_slept;
	}
	// The count reaches 0 and the record joins the free list under one hold of the lock, so no one
	// sees an idle record that is missing from that list.
	atomic_dec(&dquot->dq_count);
	put_dquot_last_locked(dquot);
	spin_unlock(&dq_list_lock);
}
EXPORT_SYMBOL(dqput);

// Returns a referenced, active record or an ERR_PTR, never null: -EINVAL for an id the
// superblock's namespace cannot express, -ESRCH when quota is off, or the error from acquiring.
// The reference is returned with dqput. May sleep.
extern "C" struct dquot *dqget(struct super_block *sb, struct kqid qid)
{
	unsigned int hashent = hashfn(sb, qid);
	struct dquot *dquot, *empty = nullptr;

	if (from_kqid(sb->s_user_ns, qid) == (qid_t)-1)
		return static_cast<struct dquot *>(ERR_PTR(-EINVAL));
	if (!sb_has_quota_active(sb, qid.type))
		return static_cast<struct dquot *>(ERR_PTR(-ESRCH));
we_slept:
	spin_lock(&dq_list_lock);
	spin_lock(&dq_state_lock);
	// Checked again under the locks, because quota may have been turned off since the first check
	// or while this call slept. dq_state_lock nests inside dq_list_lock.
	if (!sb_has_quota_active(sb, qid.type)) {
		spin_unlock(&dq_state_lock);
		spin_unlock(&dq_list_lock);
		dquot = static_cast<struct dquot *>(ERR_PTR(-ESRCH));
		goto out;
	}
	spin_unlock(&dq_state_lock);

	dquot = find_dquot_locked(hashent, sb, qid);
	if (!dquot) {
		if (!empty) {
			// Allocation may sleep, so it happens unlocked and the lookup is repeated: another
			// caller may have inserted the same id meanwhile. Then the spare record goes unused
			// and is destroyed at the end.
			spin_unlock(&dq_list_lock);
			empty = get_empty_dquot(sb, qid.type);
			if (!empty)
				schedule_timeout_uninterruptible(1); /* try again soon */
			goto we_slept;
		}
		dquot = empty;
		empty = nullptr;
		// The id must be set before hashing, which uses it. The count is already 1 from
		// get_empty_dquot.
		dquot->dq_id = qid;
		put_inuse_locked(dquot);
		insert_dquot_hash_locked(dquot);
		spin_unlock(&dq_list_lock);
		dqstats_inc(DQST_LOOKUPS);
	} else {
		// Going from idle to used takes the record off the free list under the same lock, so
		// reclaim cannot pick it.
		if (!atomic_read(&dquot->dq_count))
			remove_free_dquot_locked(dquot);
		atomic_inc(&dquot->dq_count);
		spin_unlock(&dq_list_lock);
		dqstats_inc(DQST_CACHE_HITS);
		dqstats_inc(DQST_LOOKUPS);
	}
	/* A release in progress finishes, or sees our reference. */
	wait_on_dquot(dquot);
	// True for a new record and for one released earlier. Several callers may arrive together;
	// dquot_acquire runs them one after another and skips the steps already done.
	if (!dquot_active(dquot)) {
		int err = sb->dq_op->acquire_dquot(dquot);
		if (err < 0) {
			// The inactive record stays hashed and goes to the free list; a later dqget for the id
			// tries to acquire it again.
			dqput(dquot);
			dquot = static_cast<struct dquot *>(ERR_PTR(err));
			goto out;
		}
	}
	/* Pairs with the barrier before the flags are set in dquot_acquire. */
	smp_rmb();
out:
	if (empty)
		do_destroy_dquot(empty);
	return dquot;
}
EXPORT_SYMBOL(dqget);

// Calls fn for the active records of sb, without a spinlock and with a reference held, so fn may
// sleep. A negative result stops the scan; otherwise the last call's result is returned, or 0 if
// there was none.
extern "C" int dquot_scan_active(struct super_block *sb, int (*fn)(struct dquot *dquot, unsigned long priv),
				 unsigned long priv)
{
	struct dquot *dquot, *old_dquot = nullptr;
	int ret = 0;

	mutex_lock(&sb_dqopt(sb)->dqonoff_mutex);
	spin_lock(&dq_list_lock);
	list_for_each_entry(dquot, &inuse_list, dq_inuse) {
		if (!dquot_active(dquot))
			continue;
		if (dquot->dq_sb != sb)
			continue;
		/* Our reference keeps it in the in-use list. */
		atomic_inc(&dquot->dq_count);
		spin_unlock(&dq_list_lock);
		dqstats_inc(DQST_LOOKUPS);
		// The previous record is let go only now, when the walk has moved past it; its reference
		// kept its list position valid while the lock was dropped. dqput takes dq_list_lock
		// itself, so it must run unlocked.
		dqput(old_dquot);
		old_dquot = dquot;
		wait_on_dquot(dquot);
		// The record may have been released while this waited, so the earlier check no longer
		// counts.
		if (dquot_active(dquot)) {
			ret = fn(dquot, priv);
			if (ret < 0)
				goto out;
		}
		spin_lock(&dq_list_lock);
	}
	spin_unlock(&dq_list_lock);
out:
	dqput(old_dquot);
	mutex_unlock(&sb_dqopt(sb)->dqonoff_mutex);
	return ret;
}
EXPORT_SYMBOL(dquot_scan_active);

// A type of -1 means all types. Writing goes on after a failure, and the first error is returned.
// Takes dqonoff_mutex, so callers must not hold it.
extern "C" int dquot_writeback_dquots(struct super_block *sb, int type)
{
	struct list_head *dirty;
	struct dquot *dquot;
	struct quota_info *dqopt = sb_dqopt(sb);
	int cnt;
	int err, ret = 0;

	mutex_lock(&dqopt->dqonoff_mutex);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_active(sb, cnt))
			continue;
		spin_lock(&dq_list_lock);
		dirty = &dqopt->info[cnt].dqi_dirty_list;
		// Starts from the front each time, as the list may change while unlocked. The loop ends
		// because write_dquot takes the record off the list, as dquot_commit does even when it
		// fails.
		while (!list_empty(dirty)) {
			dquot = list_first_entry(dirty, struct dquot, dq_dirty);
			/* An inactive record is only cleaned. */
			if (!dquot_active(dquot)) {
				clear_dquot_dirty_locked(dquot);
				continue;
			}
			// A dirty record should have a user, since dqput cleans it before going idle. The
			// extra reference then keeps it alive through the write.
			WARN_ON_ONCE(!atomic_read(&dquot->dq_count));
			atomic_inc(&dquot->dq_count);
			spin_unlock(&dq_list_lock);
			dqstats_inc(DQST_LOOKUPS);
			err = sb->dq_op->write_dquot(dquot);
			if (!ret && err)
				ret = err;
			dqput(dquot);
			spin_lock(&dq_list_lock);
		}
		spin_unlock(&dq_list_lock);
	}

	// File-wide information comes after the records, because writing those can make it dirty.
	for (cnt = 0; cnt < MAXQUOTAS; cnt++)
		if ((cnt == type || type == -1) && sb_has_quota_active(sb, cnt) && info_dirty(&dqopt->info[cnt]))
			sb->dq_op->write_info(sb, cnt);
	dqstats_inc(DQST_SYNCS);
	mutex_unlock(&dqopt->dqonoff_mutex);
	return ret;
}
EXPORT_SYMBOL(dquot_writeback_dquots);

// Besides writing the records back, drops the cached pages of the quota files, so that later reads
// fetch them from the device. Quota kept in system files needs only the write-back.
extern "C" int dquot_quota_sync(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int cnt;
	int ret;

	ret = dquot_writeback_dquots(sb, type);
	if (ret)
		return ret;
	if (dqopt->flags & DQUOT_QUOTA_SYS_FILE)
		return 0;

	/* Write the file system out, then read around the page cache. */
	if (sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, 1);
	sync_blockdev(sb->s_bdev);

	// Taken only now: dquot_writeback_dquots acquires and releases the same mutex above.
	mutex_lock(&dqopt->dqonoff_mutex);
	for (cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_active(sb, cnt))
			continue;
		inode_lock(dqopt->files[cnt]);
		/* Clean pages only: an in-memory file system's dirty pages are its data. */
		invalidate_mapping_pages(dqopt->files[cnt]->i_mapping, 0, (pgoff_t)-1);
		inode_unlock(dqopt->files[cnt]);
	}
	mutex_unlock(&dqopt->dqonoff_mutex);
	return 0;
}
EXPORT_SYMBOL(dquot_quota_sync);

// Passes qid to the format, which may replace it with the next id it has. Gives -ESRCH when quota
// is off for the type and -ENOSYS when the format cannot enumerate ids.
extern "C" int dquot_get_next_id(struct super_block *sb, struct kqid *qid)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int err;

	mutex_lock(&dqopt->dqonoff_mutex);
	if (!sb_has_quota_active(sb, qid->type)) {
		err = -ESRCH;
		goto out;
	}
	if (!dqopt->ops[qid->type]->get_next_id) {
		err = -ENOSYS;
		goto out;
	}
	mutex_lock(&dqopt->dqio_mutex);
	err = dqopt->ops[qid->type]->get_next_id(sb, qid);
	mutex_unlock(&dqopt->dqio_mutex);
out:
	mutex_unlock(&dqopt->dqonoff_mutex);
	return err;
}
EXPORT_SYMBOL(dquot_get_next_id);

extern "C" int dquot_commit_info(struct super_block *sb, int type)
{
	int ret;
	struct quota_info *dqopt = sb_dqopt(sb);

	// dquot_acquire and dquot_release already hold this mutex, which is why they call
	// write_file_info directly and not this function.
	mutex_lock(&dqopt->dqio_mutex);
	ret = dqopt->ops[type]->write_file_info(sb, type);
	mutex_unlock(&dqopt->dqio_mutex);
	return ret;
}
EXPORT_SYMBOL(dquot_commit_info);

extern "C" const struct dquot_operations dquot_operations = {
	.write_dquot = dquot_commit,
	.alloc_dquot = dquot_alloc,
	.destroy_dquot = dquot_destroy,
	.acquire_dquot = dquot_acquire,
	.release_dquot = dquot_release,
	.mark_dirty = dquot_mark_dquot_dirty,
	.write_info = dquot_commit_info,
	.get_reserved_space = nullptr,
	.get_projid = nullptr,
	.get_next_id = dquot_get_next_id,
};
EXPORT_SYMBOL(dquot_operations);

/* Destroys every record of (sb, type), waiting for their last users (quota off). */
void invalidate_dquots(struct super_block *sb, int type)
{
	struct dquot *dquot, *tmp;

// Quota of this type must already be inactive: dqput wakes the waiter below only then, and dqget
// stops handing out records.
restart:
	spin_lock(&dq_list_lock);
	list_for_each_entry_safe(dquot, tmp, &inuse_list, dq_inuse) {
		if (dquot->dq_sb != sb)
			continue;
		if (dquot->dq_id.type != type)
			continue;
		if (atomic_read(&dquot->dq_count)) {
			// Our own reference keeps the record from being destroyed during the wait. With one
			// user left the count is 2; that user's dqput lowers it to 1 and wakes us.
			atomic_inc(&dquot->dq_count);
			spin_unlock(&dq_list_lock);
			/* Woken by dqput when the count drops to 1 (ours). */
			wait_event(dquot->dq_wait_unused, atomic_read(&dquot->dq_count) == 1);
			// Now the last reference, so this writes and releases the record and leaves it idle.
			// The lock was dropped, so the walk restarts and destroys it on a later pass.
			dqput(dquot);
			goto restart;
		}
		remove_dquot_hash_locked(dquot);
		remove_free_dquot_locked(dquot);
		remove_inuse_locked(dquot);
		do_destroy_dquot(dquot);
	}
	spin_unlock(&dq_list_lock);
}

/* Reclaim of idle records. */

namespace {

// Destroys up to nr_to_scan idle records and returns how many went. Nothing needs writing, since
// dqput cleaned and released them before they became idle.
unsigned long dqcache_shrink_scan(struct shrinker *, struct shrink_control *sc)
{
	struct list_head *head;
	struct dquot *dquot;
	unsigned long freed = 0;

	spin_lock(&dq_list_lock);
	head = free_dquots.prev;
	while (head != &free_dquots && sc->nr_to_scan) {
		dquot = list_entry(head, struct dquot, dq_free);
		remove_dquot_hash_locked(dquot);
		remove_free_dquot_locked(dquot);
		remove_inuse_locked(dquot);
		do_destroy_dquot(dquot);
		sc->nr_to_scan--;
		freed++;
		// Read afresh from the list, as the entry just handled no longer exists.
		head = free_dquots.prev;
	}
	spin_unlock(&dq_list_lock);
	return freed;
}

unsigned long dqcache_shrink_count(struct shrinker *, struct shrink_control *)
{
	/* Summed: a handful of idle records would read as none in the global count alone. */
	return vfs_pressure_ratio((unsigned long)percpu_counter_sum_positive(&dqstats.counter[DQST_FREE_DQUOTS]));
}

constinit struct shrinker dqcache_shrinker = {
	.count_objects = dqcache_shrink_count,
	.scan_objects = dqcache_shrink_scan,
	.seeks = DEFAULT_SEEKS,
	.batch = 0,
	.flags = 0,
	.list = {},
	.nr_deferred = nullptr,
};

} // namespace

/* /proc/sys/fs/quota. */

namespace {

int do_proc_dqstats(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	// The row's position in dqstats.stat selects the counter, so a row using this handler must
	// have its data pointer inside that array.
	unsigned int type = (unsigned int)((int *)table->data - dqstats.stat);
	s64 value = percpu_counter_sum(&dqstats.counter[type]);

	/* Never negative, though the per-processor sum may be for a moment. */
	if (value < 0)
		value = 0;
	// proc_dointvec prints a plain int, so the per-processor sum is first stored where table->data
	// points.
	dqstats.stat[type] = (int)value;
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

// The counters are read-only and refreshed on each read; "warnings" is an ordinary int that its
// owner may write. The empty row ends the table.
constinit struct ctl_table fs_dqstats_table[] = {
	{ .procname = "lookups", .data = &dqstats.stat[DQST_LOOKUPS], .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = do_proc_dqstats },
	{ .procname = "drops", .data = &dqstats.stat[DQST_DROPS], .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = do_proc_dqstats },
	{ .procname = "reads", .data = &dqstats.stat[DQST_READS], .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = do_proc_dqstats },
	{ .procname = "writes", .data = &dqstats.stat[DQST_WRITES], .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = do_proc_dqstats },
	{ .procname = "cache_hits", .data = &dqstats.stat[DQST_CACHE_HITS], .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = do_proc_dqstats },
	{ .procname = "allocated_dquots", .data = &dqstats.stat[DQST_ALLOC_DQUOTS], .maxlen = sizeof(int),
	  .mode = 0444, .proc_handler = do_proc_dqstats },
	{ .procname = "free_dquots", .data = &dqstats.stat[DQST_FREE_DQUOTS], .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = do_proc_dqstats },
	{ .procname = "syncs", .data = &dqstats.stat[DQST_SYNCS], .maxlen = sizeof(int), .mode = 0444,
	  .proc_handler = do_proc_dqstats },
	{ .procname = "warnings", .data = &flag_print_warnings, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{},
};

constinit struct ctl_table fs_table[] = {
	{ .procname = "quota", .mode = 0555, .child = fs_dqstats_table },
	{},
};

constinit struct ctl_table sys_table[] = {
	{ .procname = "fs", .mode = 0555, .child = fs_table },
	{},
};

int __init dquot_init(void)
{
	int i, ret;
	unsigned long nr_hash, order;

	printk(KERN_NOTICE "VFS: Disk quotas %s\n", "dquot_6.6.0");
	register_sysctl_table(sys_table);

	// SLAB_PANIC stops the boot if the cache cannot be created, so no null check follows.
	dquot_cachep = kmem_cache_create("dquot", sizeof(struct dquot), sizeof(unsigned long) * 4,
					 SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);

	order = 0;
	dquot_hash = reinterpret_cast<struct hlist_head *>(__get_free_pages(GFP_ATOMIC, order));
	if (!dquot_hash)
		panic("Cannot create dquot hash table");

	for (i = 0; i < _DQST_DQSTAT_LAST; i++) {
		ret = percpu_counter_init(&dqstats.counter[i], 0, GFP_KERNEL);
		if (ret)
			panic("Cannot create dquot stat counters");
	}

	/* One page of bucket heads. */
	nr_hash = (1UL << order) * PAGE_SIZE / sizeof(struct hlist_head);
	// Finds the largest power of two that fits. With 4096-byte pages and 8-byte heads there are
	// 512 buckets; the loop stops at 10 bits, the decrement gives 9, and the mask becomes 511.
	dq_hash_bits = 0;
	do {
		dq_hash_bits++;
	} while (nr_hash >> dq_hash_bits);
	dq_hash_bits--;

	nr_hash = 1UL << dq_hash_bits;
	dq_hash_mask = (unsigned int)nr_hash - 1;
	for (i = 0; i < (int)nr_hash; i++)
		INIT_HLIST_HEAD(dquot_hash + i);

	printk(KERN_INFO "VFS: Dquot-cache hash table entries: %ld (order %ld, %ld bytes)\n", (long)nr_hash,
	       (long)order, (long)(PAGE_SIZE << order));

	// Comes after the counters, cache and table are set up, because its callbacks use them as soon
	// as memory runs short.
	if (register_shrinker(&dqcache_shrinker))
		panic("Cannot register dquot shrinker");
	return 0;
}
fs_initcall(dquot_init);

} // namespace
