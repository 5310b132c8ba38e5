/*
 * Directory entries: the (parent, name) -> inode bindings of the dentry cache.
 * A dentry whose parent is itself is the root of its tree.
 */
#pragma once
#include <varno/types.h>
#include <varno/list_bl.h>
#include <varno/lockref.h>
#include <varno/seqlock.h>

struct inode;
struct path;
struct vfsmount;
struct super_block;
struct swait_queue_head;
struct ctl_table;

/*
 * A name with its hash. hash and len can be read together as hash_len
 * (hash in the low half), so a lookup compares both with one load.
 */
struct qstr {
	union {
		struct {
			u32 hash;
			u32 len;
		};
		u64 hash_len;
	};
	const unsigned char *name;
};

/* Names of up to DNAME_INLINE_LEN - 1 bytes live inside the dentry. */
#define DNAME_INLINE_LEN 32

struct dentry {
	unsigned int d_flags;		/* under d_lock */
	seqcount_t d_seq;		/* odd while name, parent or inode change */
	struct hlist_bl_node d_hash;	/* hash bucket link; pprev NULL: unhashed */
	struct dentry *d_parent;	/* itself for a root */
	struct qstr d_name;		/* always NUL-terminated */
	struct inode *d_inode;		/* NULL for a negative dentry */
	unsigned char d_iname[DNAME_INLINE_LEN];

	struct lockref d_lockref;	/* d_lock and the reference count */
	const struct dentry_operations *d_op;
	struct super_block *d_sb;
	unsigned long d_time;
	void *d_fsdata;

	union {
		struct list_head d_lru;
		struct swait_queue_head *d_wait;	/* while in lookup */
	};
	struct list_head d_child;
	struct list_head d_subdirs;
	union {
		struct hlist_node d_alias;
		struct hlist_bl_node d_in_lookup_hash;
		struct callback_head d_rcu;
	} d_u;
};

#define d_lock d_lockref.lock

struct dentry_operations {
	int (*d_revalidate)(struct dentry *, unsigned int);
	int (*d_weak_revalidate)(struct dentry *, unsigned int);
	int (*d_hash)(const struct dentry *, struct qstr *);
	int (*d_compare)(const struct dentry *, unsigned int, const char *, const struct qstr *);
	int (*d_delete)(const struct dentry *);
	int (*d_init)(struct dentry *);
	void (*d_release)(struct dentry *);
	void (*d_prune)(struct dentry *);
	void (*d_iput)(struct dentry *, struct inode *);
	char *(*d_dname)(struct dentry *, char *, int);
	struct vfsmount *(*d_automount)(struct path *);
	int (*d_manage)(struct dentry *, bool);
	struct dentry *(*d_real)(struct dentry *, const struct inode *, unsigned int);
};

/* d_flags */
#define D_HAS_HASH_OP			0x00000001
#define D_HAS_COMPARE_OP		0x00000002
#define D_HAS_REVALIDATE_OP		0x00000004
#define D_HAS_DELETE_OP			0x00000008
#define D_HAS_PRUNE_OP			0x00000010
#define D_DISCONNECTED			0x00000020
#define D_REFERENCED			0x00000040
#define D_RCU_VISIBLE			0x00000080
#define D_NO_MOUNT			0x00000100
#define D_GENOCIDE			0x00000200
#define D_ON_SHRINK_LIST		0x00000400
#define D_HAS_WEAK_REVALIDATE_OP	0x00000800
#define D_HAS_COOKIE			0x00002000
#define D_PARENT_WATCHED		0x00004000
#define D_KILLED			0x00008000
#define D_MOUNTED			0x00010000
#define D_NEED_AUTOMOUNT		0x00020000
/* Path walk: the file system manages the transit (d_manage); any of the three needs follow_managed. */
#define D_MANAGE_TRANSIT		0x00040000
#define D_MANAGED_DENTRY		(D_MOUNTED | D_NEED_AUTOMOUNT | D_MANAGE_TRANSIT)
#define D_ON_LRU			0x00080000
#define D_TYPE_MASK			0x00700000
#define D_TYPE_DIRECTORY		0x00200000
#define D_TYPE_AUTODIR			0x00300000
#define D_TYPE_REGULAR			0x00400000
#define D_TYPE_SPECIAL			0x00500000
#define D_TYPE_SYMLINK			0x00600000
#define D_MAY_FREE			0x00800000
#define D_FALLTHRU			0x01000000
#define D_HAS_REAL_OP			0x04000000
#define D_IN_LOOKUP			0x10000000
#define D_CURSOR			0x20000000

static inline bool IS_ROOT(const struct dentry *dentry)
{
	return dentry == dentry->d_parent;
}

static inline bool d_unhashed(const struct dentry *dentry)
{
	return dentry->d_hash.pprev == nullptr;
}

static inline bool d_unlinked(const struct dentry *dentry)
{
	return d_unhashed(dentry) && !IS_ROOT(dentry);
}

static inline bool d_in_lookup(const struct dentry *dentry)
{
	return dentry->d_flags & D_IN_LOOKUP;
}

static inline bool d_mountpoint(const struct dentry *dentry)
{
	return dentry->d_flags & D_MOUNTED;
}

static inline unsigned int __d_entry_type(const struct dentry *dentry)
{
	return READ_ONCE(dentry->d_flags) & D_TYPE_MASK;
}

static inline bool d_is_miss(const struct dentry *dentry) { return __d_entry_type(dentry) == 0; }
static inline bool d_is_negative(const struct dentry *dentry) { return d_is_miss(dentry); }
static inline bool d_is_positive(const struct dentry *dentry) { return !d_is_negative(dentry); }
static inline bool d_can_lookup(const struct dentry *dentry)
{
	return __d_entry_type(dentry) == D_TYPE_DIRECTORY;
}
static inline bool d_is_autodir(const struct dentry *dentry)
{
	return __d_entry_type(dentry) == D_TYPE_AUTODIR;
}
static inline bool d_is_dir(const struct dentry *dentry)
{
	return d_can_lookup(dentry) || d_is_autodir(dentry);
}
static inline bool d_is_symlink(const struct dentry *dentry)
{
	return __d_entry_type(dentry) == D_TYPE_SYMLINK;
}
static inline bool d_is_reg(const struct dentry *dentry)
{
	return __d_entry_type(dentry) == D_TYPE_REGULAR;
}
static inline bool d_is_special(const struct dentry *dentry)
{
	return __d_entry_type(dentry) == D_TYPE_SPECIAL;
}
static inline bool d_is_file(const struct dentry *dentry)
{
	return d_is_reg(dentry) || d_is_special(dentry);
}
static inline bool d_is_fallthru(const struct dentry *dentry)
{
	return dentry->d_flags & D_FALLTHRU;
}
static inline bool d_really_is_negative(const struct dentry *dentry) { return !dentry->d_inode; }
static inline bool d_really_is_positive(const struct dentry *dentry) { return dentry->d_inode; }
static inline struct inode *d_inode(const struct dentry *dentry) { return dentry->d_inode; }
static inline struct inode *d_inode_rcu(const struct dentry *dentry) { return READ_ONCE(dentry->d_inode); }
static inline struct inode *d_backing_inode(const struct dentry *dentry) { return dentry->d_inode; }

/* The real dentry behind one of a stacking file system (its d_real op), else the dentry itself. */
static inline struct dentry *d_real(struct dentry *dentry, const struct inode *inode)
{
	if (unlikely(dentry->d_flags & D_HAS_REAL_OP))
		return dentry->d_op->d_real(dentry, inode, 0);
	return dentry;
}

/* The inode a dentry stands for, through a stacking file system's d_real. */
static inline struct inode *d_real_inode(struct dentry *dentry)
{
	return d_real(dentry, nullptr)->d_inode;
}

/* Has the dentry changed (renamed, dropped, rebound) since seq was sampled? */
static inline bool d_seq_retry(const struct dentry *dentry, unsigned seq)
{
	return read_seqcount_retry(&dentry->d_seq, seq);
}

/* A stable copy of a dentry's name (notification code reads it unlocked). */
struct name_snapshot {
	const unsigned char *name;
	unsigned char inline_name[DNAME_INLINE_LEN];
};

/* The tree walk's callback results. */
enum d_walk_ret {
	D_WALK_CONTINUE = 0,
	D_WALK_QUIT = 1,
	D_WALK_NORETRY = 2,
	D_WALK_SKIP = 3,
};

/* The "dentry-state" counters. */
struct dentry_stat_t {
	long nr_dentry;
	long nr_unused;
	long age_limit;
	long want_pages;
	long dummy[2];
};

struct shrink_control;
struct kmem_cache;

#ifdef __cplusplus
extern "C" {
#endif
char *d_path(const struct path *path, char *buf, int buflen);
/* Path names of dentries (fs/d_path.cpp). */
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);
char *d_absolute_path(const struct path *path, char *buf, int buflen);
char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen);
char *dentry_path(struct dentry *dentry, char *buf, int buflen);
char *simple_dname(struct dentry *dentry, char *buffer, int buflen);
/* A d_dname operation's name formatted into the end of buf (at most 64 bytes). */
__printf(4, 5) char *dynamic_dname(struct dentry *dentry, char *buf, int buflen, const char *fmt, ...);

/* Renames, moves and splices of directory aliases make this odd; parent-chain readers retry. */
extern seqlock_t rename_lock;
/* Path-name buffers (4096 bytes each). */
extern struct kmem_cache *names_cachep;
extern struct dentry_stat_t dentry_stat;

/* Name hashing; salt is the parent dentry's address. */
unsigned int full_name_hash(const void *salt, const char *name, unsigned int len);
/* Whether the len bytes at name hold a "/" or a zero byte. */
bool name_has_slash_or_nul(const char *name, unsigned int len);
u64 hashlen_string(const void *salt, const char *name);
/* The hash and length of the path component at name (up to a "/" or the end). */
u64 hash_name(const void *salt, const char *name);
#define hashlen_hash(hashlen) ((u32)(hashlen))
#define hashlen_len(hashlen) ((u32)((hashlen) >> 32))
#define hashlen_create(hash, len) ((u64)(len) << 32 | (u32)(hash))

/* Allocation and naming. */
struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
struct dentry *d_alloc_cursor(struct dentry *parent);
struct dentry *d_make_root(struct inode *root_inode);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);
void d_set_fallthru(struct dentry *dentry);
unsigned int d_flags_for_inode(struct inode *inode);
void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry);
void release_dentry_name_snapshot(struct name_snapshot *name);
void dentry_update_name_case(struct dentry *dentry, const struct qstr *name);

/* Lookup. */
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned *seqp);
struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name,
				struct swait_queue_head *wq);
/* d_lock held: waiters test the in-lookup state and queue under it. */
void __d_lookup_done(struct dentry *dentry);
/*
 * Ends the in-lookup state of a dentry whose lookup is over (whether it
 * succeeded or not) and wakes the tasks waiting for it.
 */
static inline void d_lookup_done(struct dentry *dentry)
{
	if (unlikely(d_in_lookup(dentry))) {
		spin_lock(&dentry->d_lock);
		__d_lookup_done(dentry);
		spin_unlock(&dentry->d_lock);
	}
}
struct dentry *dget_parent(struct dentry *dentry);
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2);
bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);

/* Hashing. */
void __d_rehash(struct dentry *dentry);
void d_rehash(struct dentry *dentry);
void __d_drop(struct dentry *dentry);
void d_drop(struct dentry *dentry);

/* References, killing, the LRU and shrinking. */
void dput(struct dentry *dentry);
void d_delete(struct dentry *dentry);
void d_invalidate(struct dentry *dentry);
void d_prune_aliases(struct inode *inode);
long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc);
void shrink_dcache_sb(struct super_block *sb);
void shrink_dcache_parent(struct dentry *parent);
void shrink_dcache_for_umount(struct super_block *sb);
int have_submounts(struct dentry *parent);
void d_genocide(struct dentry *parent);
void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *),
	    void (*finish)(void *));
/* How hard reclaim presses the dentry and inode caches: 100 is even with the page cache. */
extern int sysctl_vfs_cache_pressure;
/* A reclaimable object count scaled by the cache pressure, without overflow. */
static inline unsigned long vfs_pressure_ratio(unsigned long val)
{
	unsigned long p = (unsigned long)sysctl_vfs_cache_pressure;

	return (val / 100) * p + ((val % 100) * p) / 100;
}
/* The "dentry-state" file's handler: stores the current sums into dentry_stat. */
int proc_nr_dentry(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* Sums of the per-processor counters, never negative. */
long get_nr_dentry(void);
long get_nr_dentry_unused(void);

/* Binding inodes and renaming. */
void d_instantiate(struct dentry *dentry, struct inode *inode);
int d_instantiate_no_diralias(struct dentry *dentry, struct inode *inode);
void d_add(struct dentry *dentry, struct inode *inode);
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name);
struct dentry *d_exact_alias(struct dentry *entry, struct inode *inode);
struct dentry *d_obtain_alias(struct inode *inode);
struct dentry *d_obtain_root(struct inode *inode);
struct dentry *d_find_alias(struct inode *inode);
struct dentry *d_find_any_alias(struct inode *inode);
void d_move(struct dentry *dentry, struct dentry *target);
void d_exchange(struct dentry *dentry1, struct dentry *dentry2);
int d_set_mounted(struct dentry *dentry);
void d_tmpfile(struct dentry *dentry, struct inode *inode);

/* Start-up. */
void vfs_caches_init_early(void);
void vfs_caches_init(void);
#ifdef __cplusplus
}
#endif

/* A reference on a dentry the caller already holds one on (or holds d_lock of). */
static inline struct dentry *dget_dlock(struct dentry *dentry)
{
	if (dentry)
		dentry->d_lockref.count++;
	return dentry;
}

static inline struct dentry *dget(struct dentry *dentry)
{
	if (dentry)
		lockref_get(&dentry->d_lockref);
	return dentry;
}

static inline unsigned d_count(const struct dentry *dentry)
{
	return dentry->d_lockref.count;
}
