/*
 * /proc/<pid>/ns: one link per namespace kind. Following a link jumps to
 * the namespace file of the task's namespace of that kind; reading it gives
 * "<kind>:[<inode number>]". Both need read access to the task by the
 * ptrace rules.
 */
#include "internal.h"
#include "../mount.h"
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/namei.h>
#include <varno/net_namespace.h>
#include <varno/ipc_namespace.h>
#include <varno/path.h>
#include <varno/proc_ns.h>
#include <varno/cgroup.h>
#include <varno/ptrace.h>
#include <varno/rw.h>
#include <varno/libfs.h>
#include <varno/sched/task.h>
#include <varno/string.h>


namespace {

/* The kinds in listing order (the kinds this system has: net, uts, ipc, pid, user, mnt, cgroup). */
const struct proc_ns_operations *const ns_entries[] = {
	&netns_operations,
	&utsns_operations,
	&ipcns_operations,
	&pidns_operations,
	&userns_operations,
	&mntns_operations,
	&cgroupns_operations,
};

// Resolves the link by moving the path walk itself: on success nd_jump_link takes over ns_path,
// and ERR_PTR(0), a null pointer, tells the walk that there is no link text to follow. A vanished
// task and a refused access both give -EACCES.
const char *proc_ns_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	const struct proc_ns_operations *ns_ops = PROC_I(inode)->ns_ops;
	struct task_struct *task;
	struct path ns_path;
	int error = -EACCES;

	// A null dentry means the walk runs in RCU mode, where sleeping is forbidden; -ECHILD makes it
	// start again with references held.
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);

	task = get_proc_task(inode);
	if (!task)
		return (const char *)ERR_PTR(error);

	if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		error = ns_get_path(&ns_path, task, ns_ops);
		if (!error)
			nd_jump_link(&ns_path);
	}
	put_task_struct(task);
	return (const char *)ERR_PTR(error);
}

// Builds the text in a local buffer first, so only a finished name reaches the caller. A refused
// access leaves res at -EACCES.
int proc_ns_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	const struct proc_ns_operations *ns_ops = PROC_I(inode)->ns_ops;
	struct task_struct *task;
	char name[50];
	int res = -EACCES;

	task = get_proc_task(inode);
	if (!task)
		return res;

	if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		res = ns_get_name(name, sizeof(name), task, ns_ops);
		if (res >= 0)
			res = readlink_copy(buffer, buflen, name);
	}
	put_task_struct(task);
	return res;
}

const struct inode_operations proc_ns_link_inode_operations = {
	.get_link = proc_ns_get_link,
	.readlink = proc_ns_readlink,
	.setattr = proc_setattr,
};

// Serves both lookup and the listing. ptr is an element of ns_entries, and storing it in the inode
// is how the link handlers later know their kind.
int proc_ns_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	const struct proc_ns_operations *ns_ops = static_cast<const struct proc_ns_operations *>(ptr);
	struct inode *inode;
	struct proc_inode *ei;

	inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;

	ei = PROC_I(inode);
	inode->i_mode = S_IFLNK | S_IRWXUGO;
	inode->i_op = &proc_ns_link_inode_operations;
	ei->ns_ops = ns_ops;
	pid_update_inode(task, inode);

	d_set_d_op(dentry, &pid_dentry_operations);
	d_add(dentry, inode);
	// The task may have exited while the inode was being set up, so the entry is checked once more
	// after d_add.
	if (pid_revalidate(dentry, 0))
		return 0;
	return -ENOENT;
}

// Positions 0 and 1 are the dot entries and kind i sits at position i + 2.
int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	const struct proc_ns_operations *const *entry, *const *last;

	if (!task)
		return -ENOENT;

	if (!proc_emit_dots(file, ctx))
		goto out;
	// With seven kinds, position 9 is the end. The test also keeps the index below inside the
	// table.
	if (ctx->pos >= (loff_t)(2 + ARRAY_SIZE(ns_entries)))
		goto out;
	entry = ns_entries + (ctx->pos - 2);
	last = &ns_entries[ARRAY_SIZE(ns_entries) - 1];
	while (entry <= last) {
		const struct proc_ns_operations *ops = *entry;
		// A false result means the entry was not taken; the position stays on it, so the next call
		// resumes there.
		if (!proc_fill_cache(file, ctx, ops->name, (int)strlen(ops->name), proc_ns_instantiate, task, ops))
			break;
		ctx->pos++;
		entry++;
	}
out:
	put_task_struct(task);
	return 0;
}

struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct task_struct *task = get_proc_task(dir);
	const struct proc_ns_operations *const *entry, *const *last;
	unsigned int len = dentry->d_name.len;
	int error = -ENOENT;

	if (!task)
		goto out_no_task;

	// Here last is one past the end, unlike in the listing, so entry == last after the loop means
	// no kind matched.
	last = &ns_entries[ARRAY_SIZE(ns_entries)];
	for (entry = ns_entries; entry < last; entry++) {
		// Comparing lengths first stops a shorter name from matching as a prefix, and keeps memcmp
		// within the table's string.
		if (strlen((*entry)->name) != len)
			continue;
		if (!memcmp(dentry->d_name.name, (*entry)->name, len))
			break;
	}
	if (entry == last)
		goto out;

	error = proc_ns_instantiate(dir, dentry, task, *entry);
out:
	put_task_struct(task);
out_no_task:
	// Success returns null, which tells the caller that the dentry it passed in was the one used.
	return error ? (struct dentry *)ERR_PTR(error) : nullptr;
}

} // namespace

extern "C" {

const struct file_operations proc_ns_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_ns_dir_readdir,
};

const struct inode_operations proc_ns_dir_inode_operations = {
	.lookup = proc_ns_dir_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

} // extern "C"
