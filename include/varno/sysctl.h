/*
 * Sysctl tables: the rows of /proc/sys, their handlers that turn variables
 * into text and back, and the registration engine that hangs tables into
 * one tree per table set (the initial set, and one per namespace that has
 * its own rows, reached from the initial tree through link rows).
 *
 * A table is an array of `ctl_table` rows ended by a row whose `procname`
 * is NULL. Registered tables are entered by readers (`used`), kept in
 * memory by references (`count`, inodes included) and kept in their
 * directory by registrations (`nreg`); `sysctl_lock` guards all three.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/rbtree.h>
#include <varno/wait.h>
#include <varno/uidgid.h>

struct completion;
struct ctl_table;
struct ctl_table_header;
struct ctl_table_root;
struct ctl_table_set;
struct ctl_dir;
struct inode;
struct file;
struct super_block;

/*
 * Handler contract: read (write 0) or write (write 1) the row through the
 * user buffer; *lenp holds the room (read) or the bytes given (write) and
 * comes back as the bytes produced or consumed; *ppos advances by it.
 * Returns 0 or a negative error.
 */
typedef int proc_handler(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
			 loff_t *ppos);

/* Lets readers poll a row for changes: the handler bumps `event` and wakes `wait`. */
struct ctl_table_poll {
	atomic_t event;
	wait_queue_head_t wait;
};

#define __CTL_TABLE_POLL_INITIALIZER(name) \
	{ { 0 }, __WAIT_QUEUE_HEAD_INITIALIZER(name.wait) }

#define DEFINE_CTL_TABLE_POLL(name) \
	struct ctl_table_poll name = __CTL_TABLE_POLL_INITIALIZER(name)

static inline void *proc_sys_poll_event(struct ctl_table_poll *poll)
{
	return (void *)(unsigned long)atomic_read(&poll->event);
}

/* One row. */
struct ctl_table {
	const char *procname;       /* one path component */
	void *data;                 /* the variable (for bitmaps: a pointer to the bitmap pointer) */
	int maxlen;                 /* bytes at data; bits for a bitmap */
	u16 mode;                   /* read/write bits only (0666 at most) when registered */
	struct ctl_table *child;    /* a sub-table: the row is a directory */
	::proc_handler *proc_handler;
	struct ctl_table_poll *poll;
	void *extra1;               /* range handlers: pointer to the minimum */
	void *extra2;               /* range handlers: pointer to the maximum */
};

/* One row's place in its directory's tree. */
struct ctl_node {
	struct rb_node node;
	struct ctl_table_header *header;
};

/* One registration of one flat table in one directory. */
struct ctl_table_header {
	union {
		struct {
			struct ctl_table *ctl_table;
			int used;   /* readers inside the rows */
			int count;  /* references to this memory (inodes included) */
			int nreg;   /* registrations keeping the header in its directory */
		};
		struct rcu_head rcu;
	};
	struct completion *unregistering;
	struct ctl_table *ctl_table_arg;
	struct ctl_table_root *root;
	struct ctl_table_set *set;
	struct ctl_dir *parent;
	struct ctl_node *node;
};

/* A directory: its own one-row header and the tree of every row placed in it. */
struct ctl_dir {
	struct ctl_table_header header;
	struct rb_root root;
};

struct ctl_table_set {
	int (*is_seen)(struct ctl_table_set *set);
	struct ctl_dir dir;
};

struct ctl_table_root {
	struct ctl_table_set default_set;
	struct ctl_table_set *(*lookup)(struct ctl_table_root *root);
	void (*set_ownership)(struct ctl_table_header *head, struct ctl_table *table, kuid_t *uid,
			      kgid_t *gid);
	int (*permissions)(struct ctl_table_header *head, struct ctl_table *table);
};

/* A path for the hierarchical registration: ended by a NULL procname. */
struct ctl_path {
	const char *procname;
};

#ifdef __cplusplus
extern "C" {
#endif

/* ---- handlers ---- */
extern int sysctl_writes_strict;

proc_handler proc_dostring;
proc_handler proc_dointvec;
proc_handler proc_douintvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
proc_handler proc_do_large_bitmap;
/* Handlers of core rows. */
proc_handler proc_taint;
proc_handler proc_do_cad_pid;
proc_handler proc_dointvec_minmax_sysadmin;
proc_handler proc_dointvec_minmax_coredump;
proc_handler proc_dostring_coredump;

/* The engines: `conv` converts one element (write: sign and magnitude into the element; read: back). */
int __do_proc_dointvec(void *tbl_data, struct ctl_table *table, int write, void __user *buffer,
		       size_t *lenp, loff_t *ppos,
		       int (*conv)(bool *negp, unsigned long *lvalp, int *valp, int write, void *data),
		       void *data);
int __do_proc_doulongvec_minmax(void *data, struct ctl_table *table, int write, void __user *buffer,
				size_t *lenp, loff_t *ppos, unsigned long convmul,
				unsigned long convdiv);

/* ---- registration (default set of sysctl_table_root unless a set is given) ---- */
extern struct ctl_table sysctl_mount_point[];
extern struct ctl_table_root sysctl_table_root;

struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
						 struct ctl_table *table);
struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set,
						 const struct ctl_path *path,
						 struct ctl_table *table);
struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table);
struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path,
					       struct ctl_table *table);
struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
void unregister_sysctl_table(struct ctl_table_header *table);
void register_sysctl_root(struct ctl_table_root *root);
void setup_sysctl_set(struct ctl_table_set *p, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *));
void retire_sysctl_set(struct ctl_table_set *set);

/* ---- the /proc/sys side ---- */
/* Called by handlers after a successful change: wakes pollers of the row. */
void proc_sys_poll_notify(struct ctl_table_poll *poll);
/* Start-up: proc_root_init calls proc_sys_init, which calls sysctl_init (the core tables). */
int proc_sys_init(void);
int sysctl_init(void);

/* Header use, for the /proc/sys inodes (all take sysctl_lock). */
struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head);
void sysctl_head_finish(struct ctl_table_header *head);
void sysctl_head_put(struct ctl_table_header *head);

#ifdef __cplusplus
}
#endif
