/*
 * The disk-quota operations file systems call: attaching records to inodes,
 * charging and releasing inodes and space, owner changes, turning quotas on
 * and off, and the generic quotactl operations.
 */
#pragma once
#include <varno/fs.h>
#include <varno/quota.h>

/* Gives file systems their interface to the quota core, with inline wrappers that fix the flags of
   __dquot_alloc_space() and __dquot_free_space(). The usual path is to attach records with
   dquot_initialize(), charge or reserve space, then free it or claim the reservation, and finally
   drop the records. The state tests read the per-type bits of quota_info.flags in the super block.
   Names ending in _nodirty leave it to the caller to mark the inode dirty. */
struct file;

/* Flags of __dquot_alloc_space / __dquot_free_space. */
#define DQUOT_SPACE_WARN	0x1
/* Directs the amount to the reserved counter instead of current usage. Allocation and release must
   agree on this bit, or one counter keeps bytes the other has lost. */
#define DQUOT_SPACE_RESERVE	0x2
#define DQUOT_SPACE_NOFAIL	0x4

static inline struct quota_info *sb_dqopt(struct super_block *sb)
{
	/* The state is embedded in the super block, so it needs no lookup and lives exactly as long as
	   sb. */
	return &sb->s_dquot;
}

static inline bool sb_has_quota_usage_enabled(struct super_block *sb, int type)
{
	/* The bool return type turns whichever bit is set into true; for type 2 the tested value is 4. */
	return sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_USAGE_ENABLED, type);
}
static inline bool sb_has_quota_limits_enabled(struct super_block *sb, int type)
{
	return sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_LIMITS_ENABLED, type);
}
static inline bool sb_has_quota_suspended(struct super_block *sb, int type)
{
	return sb_dqopt(sb)->flags & dquot_state_flag(DQUOT_SUSPENDED, type);
}
static inline unsigned int sb_any_quota_suspended(struct super_block *sb)
{
	/* Returns a mask with bit t for type t, not a count: flags 0x80 shift down to 2, meaning only
	   group quota is suspended. */
	return (sb_dqopt(sb)->flags >> 6) & 7;
}
static inline bool sb_has_quota_loaded(struct super_block *sb, int type)
{
	/* Loaded means usage tracking is on, even while suspended. With flags 0x41 user quota is
	   loaded but not active, since bit 6 marks it suspended. */
	return sb_has_quota_usage_enabled(sb, type);
}
static inline bool sb_has_quota_active(struct super_block *sb, int type)
{
	return sb_has_quota_loaded(sb, type) && !sb_has_quota_suspended(sb, type);
}
static inline unsigned int sb_any_quota_loaded(struct super_block *sb)
{
	/* Usage bits are the lowest three, so no shift is needed and the result is again a mask by
	   type. */
	return sb_dqopt(sb)->flags & 7;
}
static inline bool sb_any_quota_active(struct super_block *sb)
{
	for (int t = 0; t < MAXQUOTAS; t++)
		if (sb_has_quota_active(sb, t))
			return true;
	return false;
}

static inline bool is_quota_modification(struct inode *inode, struct iattr *ia)
{
	/* A size change counts even when the new size equals the old one, whereas an owner or group
	   counts only if it really differs. Each id is compared only after its ia_valid bit is seen,
	   since otherwise the field may hold nothing meaningful. */
	return (ia->ia_valid & IATTR_SIZE) || (ia->ia_valid & IATTR_UID && !uid_eq(ia->ia_uid, inode->i_uid)) ||
	       (ia->ia_valid & IATTR_GID && !gid_eq(ia->ia_gid, inode->i_gid));
}

#ifdef __cplusplus
extern "C" {
#endif
extern const struct dquot_operations dquot_operations;
extern const struct quotactl_ops dquot_quotactl_ops;
extern const struct quotactl_ops dquot_quotactl_sysfile_ops;

/* Records and their cache. */
struct dquot *dqget(struct super_block *sb, struct kqid qid);
/* Gives back a reference taken with dqget(); each successful get needs one put. */
void dqput(struct dquot *dquot);
int dquot_scan_active(struct super_block *sb, int (*fn)(struct dquot *dquot, unsigned long priv),
		      unsigned long priv);
struct dquot *dquot_alloc(struct super_block *sb, int type);
void dquot_destroy(struct dquot *dquot);
int dquot_acquire(struct dquot *dquot);
int dquot_release(struct dquot *dquot);
int dquot_commit(struct dquot *dquot);
int dquot_mark_dquot_dirty(struct dquot *dquot);
int dquot_commit_info(struct super_block *sb, int type);
int dquot_get_next_id(struct super_block *sb, struct kqid *qid);
int dquot_writeback_dquots(struct super_block *sb, int type);
int dquot_quota_sync(struct super_block *sb, int type);
void __quota_error(struct super_block *sb, const char *func, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
/* A macro so that __func__ names the caller. The ## before __VA_ARGS__ removes the comma when the
   format has no arguments. */
#define quota_error(sb, fmt, ...) __quota_error((sb), __func__, fmt, ##__VA_ARGS__)

/* Inodes and their records. */
int __dquot_initialize(struct inode *inode, int type);
int dquot_initialize(struct inode *inode);
void __dquot_drop(struct inode *inode);
void dquot_drop(struct inode *inode);
int dquot_file_open(struct inode *inode, struct file *file);
struct dquot *dquot_get_dqptr(struct inode *inode, int type);

/* Charging. */
int __dquot_alloc_space(struct inode *inode, s64 number, int flags);
void __dquot_free_space(struct inode *inode, s64 number, int flags);
int dquot_alloc_inode(struct inode *inode);
void dquot_free_inode(struct inode *inode);
/* Turns bytes reserved earlier into real usage. dquot_reclaim_space_nodirty() goes the other way,
   from usage back to reservation. */
int dquot_claim_space_nodirty(struct inode *inode, s64 number);
void dquot_reclaim_space_nodirty(struct inode *inode, s64 number);
/* transfer_to is indexed by quota type. */
int __dquot_transfer(struct inode *inode, struct dquot **transfer_to);
int dquot_transfer(struct inode *inode, struct iattr *iattr);
void inode_add_rsv_space(struct inode *inode, s64 number);
void inode_sub_rsv_space(struct inode *inode, s64 number);
void inode_claim_rsv_space(struct inode *inode, s64 number);
void inode_reclaim_rsv_space(struct inode *inode, s64 number);
s64 inode_get_rsv_space(struct inode *inode);

/* On and off. */
int dquot_enable(struct inode *inode, int type, int format_id, unsigned int flags);
int dquot_resume(struct super_block *sb, int type);
int dquot_disable(struct super_block *sb, int type, unsigned int flags);
int dquot_quota_off(struct super_block *sb, int type);
int dquot_quota_on(struct super_block *sb, int type, int format_id, struct path *path);
int dquot_quota_on_mount(struct super_block *sb, char *qf_name, int format_id, int type);
int dquot_quota_enable(struct super_block *sb, unsigned int flags);
int dquot_quota_disable(struct super_block *sb, unsigned int flags);
unsigned int qtype_enforce_flag(int type);

/* The generic administration operations. */
int dquot_get_dqblk(struct super_block *sb, struct kqid qid, struct qc_dqblk *di);
int dquot_get_next_dqblk(struct super_block *sb, struct kqid *qid, struct qc_dqblk *di);
int dquot_set_dqblk(struct super_block *sb, struct kqid qid, struct qc_dqblk *di);
int dquot_get_state(struct super_block *sb, struct qc_state *state);
int dquot_set_dqinfo(struct super_block *sb, int type, struct qc_info *ii);

/* The quotactl system call. */
long sys_quotactl(unsigned int cmd, const char __user *special, qid_t id, void __user *addr);
long sys32_quotactl(unsigned int cmd, const char __user *special, qid_t id, void __user *addr);
#ifdef __cplusplus
}
#endif

static inline int dquot_alloc_space_nodirty(struct inode *inode, s64 nr)
{
	return __dquot_alloc_space(inode, nr, DQUOT_SPACE_WARN);
}
static inline int dquot_alloc_space(struct inode *inode, s64 nr)
{
	int ret = dquot_alloc_space_nodirty(inode, nr);
	/* Zero means the charge succeeded. After a refusal nothing was charged to the inode, so it
	   isn't marked dirty. */
	if (!ret)
		mark_inode_dirty_sync(inode);
	return ret;
}
static inline int dquot_prealloc_space_nodirty(struct inode *inode, s64 nr)
{
	/* Passes no DQUOT_SPACE_WARN, so a refused preallocation produces no quota warning; the caller
	   can go on with less space. */
	return __dquot_alloc_space(inode, nr, 0);
}
static inline int dquot_reserve_space(struct inode *inode, s64 nr)
{
	/* Every reservation must end in dquot_claim_space_nodirty() or
	   dquot_release_reservation_space(), otherwise the bytes keep counting against the limits. */
	return __dquot_alloc_space(inode, nr, DQUOT_SPACE_WARN | DQUOT_SPACE_RESERVE);
}
static inline void dquot_free_space_nodirty(struct inode *inode, s64 nr)
{
	__dquot_free_space(inode, nr, 0);
}
static inline void dquot_free_space(struct inode *inode, s64 nr)
{
	dquot_free_space_nodirty(inode, nr);
	/* Freeing returns no status, so the inode is marked dirty unconditionally, and only after its
	   usage has been changed. */
	mark_inode_dirty_sync(inode);
}
static inline void dquot_release_reservation_space(struct inode *inode, s64 nr)
{
	/* Without DQUOT_SPACE_RESERVE the amount would come off current usage and the reservation
	   would remain. */
	__dquot_free_space(inode, nr, DQUOT_SPACE_RESERVE);
}
