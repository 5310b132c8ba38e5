/*
 * STAND-IN for debugfs until the debugfs file system itself (one of the
 * pseudo file systems) is built on the file-system core: no super block, no
 * mount and no dentry cache. Each created entry is a record holding its
 * own dentry and inode, the way debugfs would leave them after creation
 * (name, parent, mode, i_private = data, i_fop = fops), kept on one list.
 * The tree hangs from a root dentry that is its own parent, so d_path of an
 * entry reads "/dir/name" as it would relative to the debugfs mount.
 * Nothing protects an open file against removal of its entry.
 */
#include <varno/debugfs.h>
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

/* File types of i_mode, where no header of the file-system core gives them yet. */
#ifndef S_IFMT
#endif

namespace {

struct debugfs_entry {
	struct dentry dentry;
	struct inode inode;
	struct list_head link; /* on entries */
	char *name;
};

constinit LIST_HEAD(entries);
/* What an entry's d_hash hangs from, so the path of a live entry is not "(deleted)". */
constinit struct hlist_bl_node *hash_head;
constinit DEFINE_MUTEX(entries_lock);

/* The debugfs root; its own parent, set up on first use. */
constinit struct dentry root_dentry;

struct dentry *root(void)
{
	if (!root_dentry.d_parent) {
		root_dentry.d_parent = &root_dentry;
		root_dentry.d_name.name = reinterpret_cast<const unsigned char *>("/");
		root_dentry.d_name.len = 1;
	}
	return &root_dentry;
}

struct debugfs_entry *to_entry(struct dentry *dentry)
{
	return container_of(dentry, struct debugfs_entry, dentry);
}

/* Under entries_lock. */
struct debugfs_entry *find(struct dentry *parent, const char *name)
{
	struct debugfs_entry *e;

	list_for_each_entry(e, &entries, link)
		if (e->dentry.d_parent == parent && !strcmp(e->name, name))
			return e;
	return nullptr;
}

/* Under entries_lock. */
bool has_children(struct dentry *dentry)
{
	struct debugfs_entry *e;

	list_for_each_entry(e, &entries, link)
		if (e->dentry.d_parent == dentry)
			return true;
	return false;
}

/* Under entries_lock. */
void free_entry(struct debugfs_entry *e)
{
	list_del(&e->link);
	kfree(e->name);
	kfree(e);
}

struct dentry *create(const char *name, umode_t mode, struct dentry *parent, void *data,
		      const struct file_operations *fops)
{
	if (IS_ERR(parent))
		return parent;

	pr_debug("debugfs: creating file '%s'\n", name);

	auto *e = static_cast<struct debugfs_entry *>(kzalloc(sizeof(struct debugfs_entry),
							       GFP_KERNEL));
	if (!e)
		return nullptr;
	e->name = kstrdup(name, GFP_KERNEL);
	if (!e->name) {
		kfree(e);
		return nullptr;
	}
	e->inode.i_mode = mode;
	e->inode.i_private = data;
	e->inode.i_fop = fops;
	e->dentry.d_name.name = reinterpret_cast<const unsigned char *>(e->name);
	e->dentry.d_name.len = (u32)strlen(e->name);
	e->dentry.d_inode = &e->inode;
	e->dentry.d_hash.pprev = &hash_head;

	mutex_lock(&entries_lock);
	struct dentry *dir = parent ? parent : root();
	if (find(dir, name)) {
		mutex_unlock(&entries_lock);
		kfree(e->name);
		kfree(e);
		return nullptr;
	}
	e->dentry.d_parent = dir;
	list_add_tail(&e->link, &entries);
	mutex_unlock(&entries_lock);
	return &e->dentry;
}

bool removable(struct dentry *dentry)
{
	return dentry && !IS_ERR(dentry) && dentry != &root_dentry;
}

} // namespace

extern "C" struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	return create(name, S_IFDIR | 0755, parent, nullptr, nullptr);
}

extern "C" struct dentry *debugfs_create_file(const char *name, umode_t mode,
					      struct dentry *parent, void *data,
					      const struct file_operations *fops)
{
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	return create(name, mode, parent, data, fops);
}

extern "C" void debugfs_remove(struct dentry *dentry)
{
	if (!removable(dentry))
		return;
	mutex_lock(&entries_lock);
	/* As in debugfs itself, a directory that still has entries stays. */
	if (!has_children(dentry))
		free_entry(to_entry(dentry));
	mutex_unlock(&entries_lock);
}

extern "C" void debugfs_remove_recursive(struct dentry *dentry)
{
	if (!removable(dentry))
		return;
	mutex_lock(&entries_lock);
	/* Leaves first: repeat until nothing below dentry is left. */
	for (bool again = true; again;) {
		struct debugfs_entry *e, *tmp;

		again = false;
		list_for_each_entry_safe(e, tmp, &entries, link) {
			struct dentry *d = &e->dentry;

			while (d != dentry && d->d_parent != d)
				d = d->d_parent;
			if (d == dentry && &e->dentry != dentry && !has_children(&e->dentry)) {
				free_entry(e);
				again = true;
			}
		}
	}
	free_entry(to_entry(dentry));
	mutex_unlock(&entries_lock);
}

extern "C" struct dentry *debugfs_standin_lookup(struct dentry *parent, const char *name)
{
	mutex_lock(&entries_lock);
	struct debugfs_entry *e = find(parent ? parent : root(), name);
	mutex_unlock(&entries_lock);
	return e ? &e->dentry : nullptr;
}

extern "C" int debugfs_standin_open(struct dentry *dentry, struct file *file)
{
	struct inode *inode = dentry->d_inode;

	if (!inode || (inode->i_mode & S_IFMT) == S_IFDIR)
		return -ENOENT;

	file->f_inode = inode;
	file->f_op = inode->i_fop;
	file->f_path.mnt = nullptr;
	file->f_path.dentry = dentry;
	file->f_mode = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE | FM_CAN_READ |
		       FM_CAN_WRITE;
	file->f_pos = 0;
	file->f_version = 0;
	file->private_data = nullptr;
	if (file->f_op && file->f_op->open)
		return file->f_op->open(inode, file);
	return 0;
}

extern "C" int debugfs_standin_release(struct file *file)
{
	if (file->f_op && file->f_op->release)
		return file->f_op->release(file->f_inode, file);
	return 0;
}
