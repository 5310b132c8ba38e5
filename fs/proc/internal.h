/*
 * Inside the proc file system: the proc inode, the rows of the per-process
 * directories and the operations the per-process files supply.
 */
#pragma once
#include <varno/proc_fs.h>
#include <varno/fs.h>
#include <varno/pid.h>
#include <varno/sched.h>
#include <varno/dcache.h>

struct ctl_table_header;
struct ctl_table;
struct proc_ns_operations;
struct seq_file;
struct pid_namespace;
struct mm_struct;
struct path;

/* What a per-process inode does: the target of a link, or the text of a one-record file. */
union proc_op {
	int (*proc_get_link)(struct dentry *dentry, struct path *path);
	int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			 struct task_struct *task);
};

/* Every inode of a proc super block is embedded in one. */
struct proc_inode {
	struct pid *pid;                 /* per-process inodes: the process identifier (counted) */
	unsigned int fd;                 /* fd/ and fdinfo/ entries: the descriptor number */
	union proc_op op;
	struct proc_dir_entry *pde;      /* static entries (counted) */
	struct ctl_table_header *sysctl; /* /proc/sys inodes (counted) */
	struct ctl_table *sysctl_entry;
	const struct proc_ns_operations *ns_ops; /* ns/ links: the namespace kind */
	struct inode vfs_inode;
};

static inline struct proc_inode *PROC_I(const struct inode *inode)
{
	return container_of(const_cast<struct inode *>(inode), struct proc_inode, vfs_inode);
}

static inline struct proc_dir_entry *PDE(const struct inode *inode)
{
	return PROC_I(inode)->pde;
}

static inline struct pid *proc_pid(const struct inode *inode)
{
	return PROC_I(inode)->pid;
}

/* The task the inode's process identifier names now, with a reference; NULL once it is gone. */
static inline struct task_struct *get_proc_task(const struct inode *inode)
{
	return get_pid_task(proc_pid(inode), PIDTYPE_PID);
}

/* The pid namespace of the proc mount that holds inode. */
static inline struct pid_namespace *proc_inode_pid_ns(const struct inode *inode)
{
	return static_cast<struct pid_namespace *>(inode->i_sb->s_fs_info);
}

/* Reports "." and ".." at positions 0 and 1; false when the listing buffer is full. */
static inline bool proc_emit_dots(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		struct dentry *parent = READ_ONCE(file->f_path.dentry->d_parent);

		if (!dir_emit(ctx, "..", 2, d_inode(parent)->i_ino, DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

/* One row of a per-process directory. */
struct pid_entry {
	const char *name;
	int len;
	umode_t mode;
	const struct inode_operations *iop;
	const struct file_operations *fop;
	union proc_op op;
};

#define PROC_NOD(NAME, MODE, IOP, FOP, OP) \
	{ .name = (NAME), .len = sizeof(NAME) - 1, .mode = (umode_t)(MODE), .iop = IOP, .fop = FOP, .op = OP }
#define PROC_DIR(NAME, MODE, iops, fops) PROC_NOD(NAME, (S_IFDIR | (MODE)), &iops, &fops, {})
#define PROC_LNK(NAME, get_link) \
	PROC_NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, nullptr, \
		 { .proc_get_link = get_link })
#define PROC_REG(NAME, MODE, fops) PROC_NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, {})
#define PROC_ONE(NAME, MODE, show) \
	PROC_NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_single_file_operations, { .proc_show = show })

/* Per-process inodes, their dentries and the link operations (base.cpp). */
extern "C" {
extern const struct inode_operations proc_def_inode_operations;
extern const struct inode_operations proc_pid_link_inode_operations;
extern const struct file_operations proc_single_file_operations;
extern const struct dentry_operations pid_dentry_operations;

struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task);
int pid_revalidate(struct dentry *dentry, unsigned int flags);
int pid_delete_dentry(const struct dentry *dentry);
int pid_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int proc_setattr(struct dentry *dentry, struct iattr *attr);
void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
void pid_update_inode(struct task_struct *task, struct inode *inode);
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, int len,
		     int (*instantiate)(struct inode *, struct dentry *, struct task_struct *, const void *),
		     struct task_struct *task, const void *ptr);
unsigned int name_to_int(const struct qstr *qstr);
/* True when the caller may see task under the mount's hidepid rule at level hide_pid_min. */
bool has_pid_permissions(struct pid_namespace *pid, struct task_struct *task, int hide_pid_min);
int task_dumpable(struct task_struct *task);

/* The address space of the inode's task for a reader allowed mode (ptrace access); error pointer or NULL. */
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode);

/* fd/, fdinfo/ and ns/ (fd.cpp, namespaces.cpp). */
extern const struct inode_operations proc_fd_inode_operations;
extern const struct file_operations proc_fd_operations;
extern const struct inode_operations proc_fdinfo_inode_operations;
extern const struct file_operations proc_fdinfo_operations;
extern const struct inode_operations proc_ns_dir_inode_operations;
extern const struct file_operations proc_ns_dir_operations;
int proc_fd_permission(struct inode *inode, int mask);

/* map_files/ (base.cpp) and the mount tables (mounts.cpp). */
extern const struct inode_operations proc_map_files_inode_operations;
extern const struct file_operations proc_map_files_operations;
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;

/* /proc/<pid>/net (net.cpp). */
extern const struct inode_operations proc_net_inode_operations;
extern const struct file_operations proc_net_operations;
int proc_net_init(void);
struct net;

/* Static entries (generic.cpp, inode.cpp, root.cpp, self.cpp). */
extern const struct inode_operations proc_link_inode_operations;
extern const struct inode_operations proc_file_inode_operations;
extern const struct inode_operations proc_dir_inode_operations;
extern const struct file_operations proc_dir_operations;
extern const struct super_operations proc_sops;
int proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp);
extern const struct file_operations proc_reg_file_ops;
extern const struct file_operations proc_reg_file_ops_no_compat;
struct proc_dir_entry *pde_get(struct proc_dir_entry *pde);
void pde_put(struct proc_dir_entry *pde);
struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de);
struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
/* The entry named by dentry among de's children, its dentry given dops. */
struct dentry *proc_lookup_de(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *de,
			      const struct dentry_operations *dops);
int proc_readdir(struct file *file, struct dir_context *ctx);
int proc_readdir_de(struct file *file, struct dir_context *ctx, struct proc_dir_entry *de);
/* proc_readdir_de, with *ended set when no child is left to list (not when the emitter refused one). */
int proc_readdir_de_ended(struct file *file, struct dir_context *ctx, struct proc_dir_entry *de, bool *ended);
void proc_entry_rundown(struct proc_dir_entry *de);
struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, struct dir_context *ctx);
int proc_setup_self(struct super_block *s);
int proc_setup_thread_self(struct super_block *s);
void proc_self_init(void);
void proc_thread_self_init(void);
extern unsigned int self_inum;
extern unsigned int thread_self_inum;
void proc_init_inodecache(void);

struct inode *proc_alloc_inode(struct super_block *sb);
void proc_destroy_inode(struct inode *inode);
void proc_evict_inode(struct inode *inode);

/*
 * The per-process files, each a row of /proc/<pid> and/or /proc/<pid>/task/<tid>
 * (array.cpp, task_mmu.cpp, pid_files.cpp).
 */
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_personality(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_limits(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_syscall(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_wchan(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_stack(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_schedstat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_cpuset_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_oom_score(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tgid_io_accounting(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tid_io_accounting(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);

extern const struct file_operations proc_environ_operations;
extern const struct file_operations proc_auxv_operations;
extern const struct file_operations proc_pid_cmdline_ops;
extern const struct file_operations proc_mem_operations;
extern const struct file_operations proc_pid_maps_operations;
extern const struct file_operations proc_tid_maps_operations;
extern const struct file_operations proc_pid_smaps_operations;
extern const struct file_operations proc_tid_smaps_operations;
extern const struct file_operations proc_pid_numa_maps_operations;
extern const struct file_operations proc_tid_numa_maps_operations;
extern const struct file_operations proc_pagemap_operations;
extern const struct file_operations proc_clear_refs_operations;
extern const struct file_operations proc_tid_children_operations;
extern const struct file_operations proc_pid_set_comm_operations;
extern const struct inode_operations proc_tid_comm_inode_operations;
extern const struct file_operations proc_oom_adj_operations;
extern const struct file_operations proc_oom_score_adj_operations;
extern const struct file_operations proc_loginuid_operations;
extern const struct file_operations proc_sessionid_operations;
extern const struct file_operations proc_coredump_filter_operations;
extern const struct inode_operations proc_attr_dir_inode_operations;
extern const struct file_operations proc_attr_dir_operations;
extern const struct file_operations proc_pid_attr_operations;
extern const struct file_operations proc_pid_sched_operations;
extern const struct file_operations proc_pid_sched_autogroup_operations;
extern const struct file_operations proc_timers_operations;
extern const struct file_operations proc_pid_set_timerslack_ns_operations;
extern const struct file_operations proc_uid_map_operations;
extern const struct file_operations proc_gid_map_operations;
extern const struct file_operations proc_projid_map_operations;
extern const struct file_operations proc_setgroups_operations;
} // extern "C"

/*
 * Per-process rows whose files wait for their subsystems: they appear in
 * the tables of base.cpp when the switch is 1.
 */
#define PROC_HAVE_CG_FILES 1       /* cgroup: control groups */
#define PROC_HAVE_CPUSET_FILE 1    /* cpuset: the cpuset controller */
#define PROC_HAVE_SCHED_FILE 1     /* sched: the per-task scheduler report */
#define PROC_HAVE_AUTOGROUP_FILE 1 /* autogroup: automatic session groups */
