/*
 * /proc/<pid>/mounts, mountinfo and mountstats: opening fixes the namespace
 * and the root the rows are relative to (those of the process at open
 * time); polling reports each change of the namespace's mount table once.
 */
#include "internal.h"
#include "../mount.h"
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs_struct.h>
#include <varno/mnt_namespace.h>
#include <varno/namei.h>
#include <varno/nsproxy.h>
#include <varno/path.h>
#include <varno/poll.h>
#include <varno/sched/task.h>
#include <varno/seq_file.h>

namespace {

// Opens the three mount listings, which differ only in the row function stored at open, and serves
// their polling and release. The open gathers a namespace reference and a root path from the task
// under task_lock, then puts both in the per-open record behind the seq_file. Polling compares
// event numbers through that record, and release drops the two references. Until the record is
// filled they belong to the opening function, whose labels undo them in reverse order when a step
// fails.
int mounts_open_common(struct inode *inode, struct file *file, int (*show)(struct seq_file *, struct vfsmount *))
{
	struct task_struct *task = get_proc_task(inode);
	struct nsproxy *nsp;
	struct mnt_namespace *ns = nullptr;
	struct path root;
	struct proc_mounts *p;
	struct seq_file *m;
	int ret = -EINVAL;

	if (!task)
		goto err;

	task_lock(task);
	nsp = task->nsproxy;
	if (!nsp || !nsp->mnt_ns) {
		task_unlock(task);
		put_task_struct(task);
		goto err;
	}
	ns = nsp->mnt_ns;
	// The reference must be taken before task_unlock: afterwards the task may switch or drop its
	// namespaces and ns could be freed.
	get_mnt_ns(ns);
	if (!task->fs) {
		task_unlock(task);
		put_task_struct(task);
		ret = -ENOENT;
		goto err_put_ns;
	}
	get_fs_root(task->fs, &root);
	task_unlock(task);
	put_task_struct(task);

	ret = -ENOMEM;
	p = static_cast<struct proc_mounts *>(__seq_open_private(file, &mounts_op, sizeof(struct proc_mounts)));
	if (!p)
		goto err_put_path;

	m = static_cast<struct seq_file *>(file->private_data);
	// Taking the present event number as already seen makes the first poll report only changes
	// made after this open.
	m->poll_event = (int)ns->event;
	p->ns = ns;
	p->root = root;
	p->show = show;
	p->cached_event = ~0ULL;
	return 0;

err_put_path:
	path_put(&root);
err_put_ns:
	put_mnt_ns(ns);
err:
	return ret;
}

int mounts_release(struct inode *inode, struct file *file)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	auto *p = static_cast<struct proc_mounts *>(m->private_);

	// Both references go before seq_release_private, which frees the record p points to.
	path_put(&p->root);
	put_mnt_ns(p->ns);
	return seq_release_private(inode, file);
}

unsigned int mounts_poll(struct file *file, poll_table *wait)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	auto *p = static_cast<struct proc_mounts *>(m->private_);
	struct mnt_namespace *ns = p->ns;
	unsigned int res = POLLIN | POLLRDNORM;
	int event;

	// Registering on the wait queue comes before reading the event number, so a change that lands
	// just after the read still wakes the poller.
	poll_wait(file, &ns->poll, wait);

	event = (int)READ_ONCE(ns->event);
	if (m->poll_event != event) {
		// With 7 stored and 9 current, this call adds POLLERR and POLLPRI and stores 9; the next
		// one returns only the readable bits.
		m->poll_event = event;
		res |= POLLERR | POLLPRI;
	}
	return res;
}

int mounts_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_vfsmnt);
}

int mountinfo_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_mountinfo);
}

int mountstats_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_vfsstat);
}

} // namespace

extern "C" {

const struct file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_poll,
	.open = mounts_open,
	.release = mounts_release,
};

const struct file_operations proc_mountinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_poll,
	.open = mountinfo_open,
	.release = mounts_release,
};

const struct file_operations proc_mountstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mountstats_open,
	.release = mounts_release,
};

} // extern "C"
