/*
 * devpts: the file system of pseudo-terminal slaves. Every mount is an
 * instance with its own numbering, its own "ptmx" node and its own owner
 * and mode settings for new nodes; the pty driver finds the instance of an
 * opened ptmx, takes a number and publishes the slave's node here.
 */
#pragma once
#include <varno/types.h>
#include <varno/uidgid.h>
#include <varno/idr.h>
#include <varno/mutex.h>
#include <varno/fs.h>

struct dentry;
struct file;
struct file_system_type;
struct seq_file;
struct super_block;

#define DEVPTS_SUPER_MAGIC 0x1cd1
/* The largest instance "max=", and the default. */
#define NR_UNIX98_PTY_MAX (1 << 20)
#define DEVPTS_DEFAULT_MODE 0600
/* No one may use an instance's "ptmx" until its mode is set. */
#define DEVPTS_DEFAULT_PTMX_MODE 0000
/* System-wide defaults of kernel.pty.max and kernel.pty.reserve. */
#define NR_UNIX98_PTY_DEFAULT 4096
#define NR_UNIX98_PTY_RESERVE 1024
/* /dev/ptmx is (TTYAUX_MAJOR, PTMX_MINOR); masters and slaves have majors of their own. */
#define PTMX_MINOR 2
#define UNIX98_PTY_MASTER_MAJOR 128
#define UNIX98_PTY_SLAVE_MAJOR 136

struct pts_mount_opts {
	int setuid;
	int setgid;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	umode_t ptmxmode;
	int reserve;
	int max;
};

struct pts_fs_info {
	struct ida allocated_ptys;
	struct pts_mount_opts mount_opts;
	struct super_block *sb;
	struct dentry *ptmx_dentry;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Serialises the pty driver's index allocation and node lookups. */
extern struct mutex devpts_mutex;

/* The system-wide terminal counters (kernel.pty.*), under allocated_ptys_lock. */
extern struct mutex allocated_ptys_lock;
extern int pty_limit;
extern int pty_reserve;
extern int pty_count;

struct pts_fs_info *devpts_acquire(struct file *filp);
void devpts_release(struct pts_fs_info *fsi);
int devpts_new_index(struct pts_fs_info *fsi);
void devpts_kill_index(struct pts_fs_info *fsi, int idx);
struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv);
void *devpts_get_priv(struct dentry *dentry);
void devpts_pty_kill(struct dentry *dentry);

/* The file system's entry points. */
struct dentry *devpts_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
			    void *data);
void devpts_kill_sb(struct super_block *sb);
int devpts_remount(struct super_block *sb, int *flags, char *data);
int devpts_show_options(struct seq_file *seq, struct dentry *root);

#ifdef __cplusplus
}
#endif
