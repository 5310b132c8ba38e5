/*
 * Disk quotas: the in-memory quota record of one (super block, type, id),
 * the per-super-block quota state, the quota formats that move records to
 * and from quota files, and the operation tables file systems install.
 */
#pragma once
#include <varno/types.h>
#include <varno/kdev_t.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/atomic.h>
#include <varno/uidgid.h>
#include <varno/projid.h>
#include <varno/percpu_counter.h>

/* Defines the records and tables that tie file systems, the quota core and quota file formats
   together. A file system's dquot_operations sit above a dquot, and the quota_format_ops kept per
   type in quota_info move that dquot to and from its file. Administration takes a separate path,
   through quotactl_ops and the qc_ structures, whose field masks say which members count. Types
   index every MAXQUOTAS array and also select bits in quota_info.flags, so the enum values, the
   array sizes and the flag layout depend on each other. */
struct super_block;
struct inode;
struct path;
struct module;
struct dentry;
struct user_namespace;

typedef unsigned int qid_t;

/* Sizes the per-type arrays below. The flag layout also relies on it: the usage, limits and
   suspended groups are three bits wide each, so a fourth type would run into the next group. */
#define MAXQUOTAS 3
enum quota_type {
	USRQUOTA = 0,
	GRPQUOTA = 1,
	PRJQUOTA = 2,
};

/* The quota id of a record: an id in the kernel's form and its type. */
struct kqid {
	/* The typed ids share storage, so only the member that matches type may be read; raw gives the
	   bits regardless of type. */
	union {
		kuid_t uid;
		kgid_t gid;
		kprojid_t projid;
		u32 raw;
	};
	enum quota_type type;
};

#ifdef __cplusplus
extern "C" {
#endif
bool qid_eq(struct kqid left, struct kqid right);
bool qid_lt(struct kqid left, struct kqid right);
qid_t from_kqid(struct user_namespace *to, struct kqid qid);
qid_t from_kqid_munged(struct user_namespace *to, struct kqid qid);
bool qid_valid(struct kqid qid);
/* The kqid of (type, id) as seen from a user namespace; invalid when unmapped. */
struct kqid make_kqid(struct user_namespace *from, enum quota_type type, qid_t qid);
#ifdef __cplusplus
}
#endif

static inline struct kqid make_kqid_uid(kuid_t uid)
{
	struct kqid q;
	/* Clear the whole word before storing the typed id, so no undefined bits remain in raw. The
	   order matters: clearing afterwards would wipe the id. */
	q.raw = 0;
	q.uid = uid;
	q.type = USRQUOTA;
	return q;
}
static inline struct kqid make_kqid_gid(kgid_t gid)
{
	struct kqid q;
	q.raw = 0;
	q.gid = gid;
	q.type = GRPQUOTA;
	return q;
}
static inline struct kqid make_kqid_projid(kprojid_t projid)
{
	struct kqid q;
	q.raw = 0;
	q.projid = projid;
	q.type = PRJQUOTA;
	return q;
}
static inline struct kqid make_kqid_invalid(enum quota_type type)
{
	struct kqid q;
	/* All ones marks an id that stands for nobody. The type is still filled in, so the result can
	   be passed on as an invalid id of a known type. */
	q.raw = (u32)-1;
	q.type = type;
	return q;
}

/* Limits and usage of one id; space in bytes, grace deadlines in seconds. */
struct mem_dqblk {
	/* A hard limit may not be passed, while a soft limit may be exceeded until its grace deadline.
	   Values are signed, so usage minus an amount can be tested for going below zero. */
	s64 dqb_bhardlimit;
	s64 dqb_bsoftlimit;
	s64 dqb_curspace;
	/* Space promised to delayed allocation but not yet claimed. It is kept apart from
	   dqb_curspace, so a claim moves bytes from one to the other. */
	s64 dqb_rsvspace;
	s64 dqb_ihardlimit;
	s64 dqb_isoftlimit;
	s64 dqb_curinodes;
	s64 dqb_btime;
	s64 dqb_itime;
};

struct quota_format_type;

/* Per super block and type. */
struct mem_dqinfo {
	struct quota_format_type *dqi_format;
	/* Kept beside the pointer so the format can be looked up again by id when quotas resume. */
	int dqi_fmt_id;
	/* Head of the list that modified dquots of this type join through dq_dirty; DQ_MOD_B tells
	   whether a dquot is on it. */
	struct list_head dqi_dirty_list;
	unsigned long dqi_flags;
	/* A duration in seconds, unlike dqb_btime, which is the point in time when the grace period
	   ends. */
	unsigned int dqi_bgrace;
	unsigned int dqi_igrace;
	/* The largest limits the quota file format can store; they bound what may be set, not what may
	   be used. */
	s64 dqi_max_spc_limit;
	s64 dqi_max_ino_limit;
	void *dqi_priv;
};

/* dqi_flags */
#define DQF_ROOT_SQUASH_B	0
#define DQF_ROOT_SQUASH		(1UL << DQF_ROOT_SQUASH_B)
#define DQF_SYS_FILE_B		16
#define DQF_SYS_FILE		(1UL << DQF_SYS_FILE_B)
#define DQF_INFO_DIRTY_B	17
#define DQF_INFO_DIRTY		(1UL << DQF_INFO_DIRTY_B)

/* dq_flags bits */
#define DQ_MOD_B	0	/* modified, on its type's dirty list */
#define DQ_BLKS_B	1	/* space warning issued */
#define DQ_INODES_B	2	/* inode warning issued */
#define DQ_FAKE_B	3	/* no limits: usage only */
#define DQ_READ_B	4	/* read from the quota file */
#define DQ_ACTIVE_B	5	/* present in the quota file and usable */
#define DQ_LASTSET_B	6	/* 6..11: fields an administrator set (limits, usage, times) */

enum {
	/* These are bit numbers, not masks: DQ_LASTSET_BTIME is 10, so its mask in dq_flags is 1UL <<
	   10. */
	DQ_LASTSET_BLIMITS = DQ_LASTSET_B,
	DQ_LASTSET_SPACE,
	DQ_LASTSET_ILIMITS,
	DQ_LASTSET_INODES,
	DQ_LASTSET_BTIME,
	DQ_LASTSET_ITIME,
};

/* One cached record, found through dq_hash by super block and id. dq_count counts its users, and
   dq_wait_unused lets a task wait for them to leave. dq_lock serialises reading and writing the
   record, while dq_off remembers its place in the quota file. */
struct dquot {
	struct hlist_node dq_hash;
	struct list_head dq_inuse;
	struct list_head dq_free;
	struct list_head dq_dirty;
	struct mutex dq_lock;
	atomic_t dq_count;
	wait_queue_head_t dq_wait_unused;
	struct super_block *dq_sb;
	struct kqid dq_id;
	loff_t dq_off;
	unsigned long dq_flags;
	struct mem_dqblk dq_dqb;
};

struct quota_format_ops {
	int (*check_quota_file)(struct super_block *sb, int type);
	int (*read_file_info)(struct super_block *sb, int type);
	int (*write_file_info)(struct super_block *sb, int type);
	int (*free_file_info)(struct super_block *sb, int type);
	int (*read_dqblk)(struct dquot *dquot);
	int (*commit_dqblk)(struct dquot *dquot);
	int (*release_dqblk)(struct dquot *dquot);
	int (*get_next_id)(struct super_block *sb, struct kqid *qid);
};

struct dquot_operations {
	int (*write_dquot)(struct dquot *dquot);
	struct dquot *(*alloc_dquot)(struct super_block *sb, int type);
	void (*destroy_dquot)(struct dquot *dquot);
	int (*acquire_dquot)(struct dquot *dquot);
	int (*release_dquot)(struct dquot *dquot);
	int (*mark_dirty)(struct dquot *dquot);
	int (*write_info)(struct super_block *sb, int type);
	/* Returns the address of the inode's reserved-byte counter, not its value, so the quota core
	   can update the counter in place. */
	s64 *(*get_reserved_space)(struct inode *inode);
	int (*get_projid)(struct inode *inode, kprojid_t *projid);
	int (*get_next_id)(struct super_block *sb, struct kqid *qid);
};

/* The internal record exchanged with file systems (no byte layout). */
struct qc_dqblk {
	/* QC_ bits naming the members that carry a value; a member whose bit is clear must not be
	   applied. */
	int d_fieldmask;
	/* Limits are unsigned here but signed in mem_dqblk, so a value above the s64 maximum would
	   turn negative if copied across unchecked. */
	u64 d_spc_hardlimit;
	u64 d_spc_softlimit;
	u64 d_ino_hardlimit;
	u64 d_ino_softlimit;
	u64 d_space;
	u64 d_ino_count;
	s64 d_ino_timer;
	s64 d_spc_timer;
	int d_ino_warns;
	int d_spc_warns;
	u64 d_rt_spc_hardlimit;
	u64 d_rt_spc_softlimit;
	u64 d_rt_space;
	s64 d_rt_spc_timer;
	int d_rt_spc_warns;
};

#define QC_INO_SOFT	(1 << 0)
#define QC_INO_HARD	(1 << 1)
#define QC_SPC_SOFT	(1 << 2)
#define QC_SPC_HARD	(1 << 3)
#define QC_RT_SPC_SOFT	(1 << 4)
#define QC_RT_SPC_HARD	(1 << 5)
/* The groups don't overlap: limits cover 0x003f, timers 0x01c0, warnings 0x0e00 and accounting
   0x7000, with QC_FLAGS next at 0x8000. A request can thus be tested against one group at a time. */
#define QC_LIMIT_MASK	(QC_INO_SOFT | QC_INO_HARD | QC_SPC_SOFT | QC_SPC_HARD | QC_RT_SPC_SOFT | QC_RT_SPC_HARD)
#define QC_SPC_TIMER	(1 << 6)
#define QC_INO_TIMER	(1 << 7)
#define QC_RT_SPC_TIMER	(1 << 8)
#define QC_TIMER_MASK	(QC_SPC_TIMER | QC_INO_TIMER | QC_RT_SPC_TIMER)
#define QC_SPC_WARNS	(1 << 9)
#define QC_INO_WARNS	(1 << 10)
#define QC_RT_SPC_WARNS	(1 << 11)
#define QC_WARNS_MASK	(QC_SPC_WARNS | QC_INO_WARNS | QC_RT_SPC_WARNS)
#define QC_SPACE	(1 << 12)
#define QC_INO_COUNT	(1 << 13)
#define QC_RT_SPACE	(1 << 14)
#define QC_ACCT_MASK	(QC_SPACE | QC_INO_COUNT | QC_RT_SPACE)
#define QC_FLAGS	(1 << 15)

struct qc_info {
	int i_fieldmask;
	unsigned int i_flags;
	unsigned int i_spc_timelimit;
	unsigned int i_ino_timelimit;
	unsigned int i_rt_spc_timelimit;
	unsigned int i_spc_warnlimit;
	unsigned int i_ino_warnlimit;
	unsigned int i_rt_spc_warnlimit;
};

#define QCI_SYSFILE		(1 << 0)
#define QCI_ROOT_SQUASH		(1 << 1)
#define QCI_ACCT_ENABLED	(1 << 2)
#define QCI_LIMITS_ENFORCED	(1 << 3)

struct qc_type_state {
	unsigned int flags;
	unsigned int spc_timelimit;
	unsigned int ino_timelimit;
	unsigned int rt_spc_timelimit;
	unsigned int spc_warnlimit;
	unsigned int ino_warnlimit;
	unsigned int rt_spc_warnlimit;
	unsigned long long ino;
	u64 blocks;
	u64 nextents;
};

struct qc_state {
	unsigned int s_incoredqs;
	struct qc_type_state s_state[MAXQUOTAS];
};

/* The quotactl operations of a file system (its s_qcop). */
struct quotactl_ops {
	int (*quota_on)(struct super_block *sb, int type, int format_id, struct path *path);
	int (*quota_off)(struct super_block *sb, int type);
	int (*quota_enable)(struct super_block *sb, unsigned int flags);
	int (*quota_disable)(struct super_block *sb, unsigned int flags);
	int (*quota_sync)(struct super_block *sb, int type);
	int (*set_info)(struct super_block *sb, int type, struct qc_info *ii);
	int (*get_dqblk)(struct super_block *sb, struct kqid qid, struct qc_dqblk *di);
	/* Takes qid by pointer, unlike get_dqblk, because the id found is handed back through it along
	   with the record. */
	int (*get_nextdqblk)(struct super_block *sb, struct kqid *qid, struct qc_dqblk *di);
	int (*set_dqblk)(struct super_block *sb, struct kqid qid, struct qc_dqblk *di);
	int (*get_state)(struct super_block *sb, struct qc_state *state);
	int (*rm_xquota)(struct super_block *sb, unsigned int flags);
};

struct quota_format_type {
	int qf_fmt_id;
	const struct quota_format_ops *qf_ops;
	struct module *qf_owner;
	/* Links the registered formats through the objects themselves, so a format must stay in place
	   until unregister_quota_format() has taken it off. */
	struct quota_format_type *qf_next;
};

/* Format ids. */
#define QFMT_VFS_OLD	1
#define QFMT_VFS_V0	2
#define QFMT_OCFS2	3
#define QFMT_VFS_V1	4

/* quota_info.flags, per type t: usage bit t, limits bit 3 + t, suspended bit 6 + t. */
#define DQUOT_USAGE_ENABLED	(1 << 0)
#define DQUOT_LIMITS_ENABLED	(1 << 1 << 2)
/* The shifts group from the left: 1 << 2 << 4 is 64, bit 6, and the limits flag above is 8, bit 3.
   These are the values for type 0. */
#define DQUOT_SUSPENDED		(1 << 2 << 4)
#define DQUOT_STATE_FLAGS	(DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED | DQUOT_SUSPENDED)
/* Three groups of three types fill bits 0 to 8, so 9 is the first free bit. The two flags that
   follow, 0x200 and 0x400, belong to no type and must not be shifted by one. */
#define DQUOT_STATE_LAST	(9)
#define DQUOT_QUOTA_SYS_FILE	(1 << DQUOT_STATE_LAST)
#define DQUOT_NEGATIVE_USAGE	(1 << (DQUOT_STATE_LAST + 1))

static inline unsigned int dquot_state_flag(unsigned int flags, int type)
{
	/* For group limits, 8 << 1 gives 16, which is bit 3 + 1. */
	return flags << type;
}
static inline unsigned int dquot_generic_flag(unsigned int flags, int type)
{
	/* Undoes dquot_state_flag(). With flags 0x12 and type 1 the shift gives 0x09, usage and
	   limits; the mask 0x49 drops the bits of other types and the type-independent flags. */
	return (flags >> type) & DQUOT_STATE_FLAGS;
}

/* The quota state of one super block (its s_dquot). */
struct quota_info {
	unsigned int flags;
	struct mutex dqio_mutex;
	struct mutex dqonoff_mutex;
	struct inode *files[MAXQUOTAS];
	struct mem_dqinfo info[MAXQUOTAS];
	const struct quota_format_ops *ops[MAXQUOTAS];
};

/* The file-system-style (system file) flags of quotactl's extended commands. */
#define FS_QUOTA_UDQ_ACCT	(1 << 0)
#define FS_QUOTA_UDQ_ENFD	(1 << 1)
#define FS_QUOTA_GDQ_ACCT	(1 << 2)
#define FS_QUOTA_GDQ_ENFD	(1 << 3)
#define FS_QUOTA_PDQ_ACCT	(1 << 4)
#define FS_QUOTA_PDQ_ENFD	(1 << 5)

/* Statistics (/proc/sys/fs/quota). */
enum {
	DQST_LOOKUPS,
	DQST_DROPS,
	DQST_READS,
	DQST_WRITES,
	DQST_CACHE_HITS,
	DQST_ALLOC_DQUOTS,
	DQST_FREE_DQUOTS,
	DQST_SYNCS,
	_DQST_DQSTAT_LAST
};

struct dqstats {
	int stat[_DQST_DQSTAT_LAST];
	/* The live values. dqstats_inc() and dqstats_dec() change only these, so stat does not follow
	   by itself. */
	struct percpu_counter counter[_DQST_DQSTAT_LAST];
};

/* Warning types (also the netlink values). */
#define QUOTA_NL_NOWARN		0
#define QUOTA_NL_IHARDWARN	1
#define QUOTA_NL_ISOFTLONGWARN	2
#define QUOTA_NL_ISOFTWARN	3
#define QUOTA_NL_BHARDWARN	4
#define QUOTA_NL_BSOFTLONGWARN	5
#define QUOTA_NL_BSOFTWARN	6
#define QUOTA_NL_IHARDBELOW	7
#define QUOTA_NL_ISOFTBELOW	8
#define QUOTA_NL_BHARDBELOW	9
#define QUOTA_NL_BSOFTBELOW	10

/* The quota netlink family. */
enum {
	QUOTA_NL_C_UNSPEC,
	QUOTA_NL_C_WARNING,
};
enum {
	/* Attribute numbers come from position and are seen by user space, so new ones belong at the
	   end. */
	QUOTA_NL_A_UNSPEC,
	QUOTA_NL_A_QTYPE,
	QUOTA_NL_A_EXCESS_ID,
	QUOTA_NL_A_WARNING,
	QUOTA_NL_A_DEV_MAJOR,
	QUOTA_NL_A_DEV_MINOR,
	QUOTA_NL_A_CAUSED_ID,
	QUOTA_NL_A_PAD,
};

#ifdef __cplusplus
extern "C" {
#endif
extern spinlock_t dq_data_lock;
extern struct dqstats dqstats;

static inline void dqstats_inc(unsigned int type)
{
	/* type indexes the array directly and must be below _DQST_DQSTAT_LAST. */
	percpu_counter_inc(&dqstats.counter[type]);
}
static inline void dqstats_dec(unsigned int type)
{
	percpu_counter_dec(&dqstats.counter[type]);
}

int register_quota_format(struct quota_format_type *fmt);
void unregister_quota_format(struct quota_format_type *fmt);
void mark_info_dirty(struct super_block *sb, int type);
void quota_send_warning(struct kqid qid, dev_t dev, const char warntype);
#ifdef __cplusplus
}
#endif
