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
#define D_PARENT_WATCHED		0x00004000
#define D_KILLED			0x00008000
#define D_MOUNTED			0x00010000
#define D_NEED_AUTOMOUNT		0x00020000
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

#ifdef __cplusplus
extern "C" {
#endif
char *d_path(const struct path *path, char *buf, int buflen);
#ifdef __cplusplus
}
#endif
