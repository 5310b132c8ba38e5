/*
 * The registry of static /proc entries: a tree of proc_dir_entry records
 * below proc_root, ordered in each directory by name length and then bytes.
 * Registration and removal hold proc_subdir_lock for writing; lookup,
 * listing and name resolution hold it for reading. An entry being removed
 * is first unlinked, then run down: callers inside its operations finish,
 * new ones are refused, and every owed release of an open file runs once.
 */
#include "internal.h"
#include <varno/lockdep.h>
#include <varno/completion.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/idr.h>
#include <varno/kernel.h>
#include <varno/libfs.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/proc_ns.h>
#include <varno/rw.h>

namespace {

constinit DECLARE_RWSEM(proc_subdir_lock);
constinit DEFINE_IDA(proc_inum_ida);

constexpr unsigned int PROC_DYNAMIC_FIRST = 0xF0000000U;
constexpr unsigned int PROC_DYNAMIC_COUNT = 0x10000000U;

int proc_match(const char *name, const struct proc_dir_entry *de, unsigned int len)
{
	if (len < de->namelen)
		return -1;
	if (len > de->namelen)
		return 1;
	return memcmp(name, de->name, len);
}

struct proc_dir_entry *pde_subdir_first(struct proc_dir_entry *dir)
{
	struct rb_node *n = rb_first(&dir->subdir);

	return n ? rb_entry(n, struct proc_dir_entry, subdir_node) : nullptr;
}

struct proc_dir_entry *pde_subdir_next(struct proc_dir_entry *dir)
{
	struct rb_node *n = rb_next(&dir->subdir_node);

	return n ? rb_entry(n, struct proc_dir_entry, subdir_node) : nullptr;
}

struct proc_dir_entry *pde_subdir_find(struct proc_dir_entry *dir, const char *name, unsigned int len)
{
	struct rb_node *node = dir->subdir.rb_node;

	while (node) {
		struct proc_dir_entry *de = rb_entry(node, struct proc_dir_entry, subdir_node);
		int result = proc_match(name, de, len);

		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return de;
	}
	return nullptr;
}

/* The first child that sorts after name (by length, then bytes), or NULL. */
struct proc_dir_entry *pde_subdir_find_after(struct proc_dir_entry *dir, const char *name, unsigned int len)
{
	struct rb_node *node = dir->subdir.rb_node;
	struct proc_dir_entry *after = nullptr;

	while (node) {
		struct proc_dir_entry *de = rb_entry(node, struct proc_dir_entry, subdir_node);

		if (proc_match(name, de, len) < 0) {
			after = de;
			node = node->rb_left;
		} else {
			node = node->rb_right;
		}
	}
	return after;
}

/*
 * Unlinks de from its directory's tree and marks it unlinked, so that a
 * listing holding a reference on it knows its tree links are stale.
 */
void pde_subdir_erase(struct proc_dir_entry *dir, struct proc_dir_entry *de)
{
	rb_erase(&de->subdir_node, &dir->subdir);
	RB_CLEAR_NODE(&de->subdir_node);
}

bool pde_subdir_insert(struct proc_dir_entry *dir, struct proc_dir_entry *de)
{
	struct rb_root *root = &dir->subdir;
	struct rb_node **n = &root->rb_node, *parent = nullptr;

	while (*n) {
		struct proc_dir_entry *th = rb_entry(*n, struct proc_dir_entry, subdir_node);
		int result = proc_match(de->name, th, de->namelen);

		parent = *n;
		if (result < 0)
			n = &(*n)->rb_left;
		else if (result > 0)
			n = &(*n)->rb_right;
		else
			return false;
	}
	rb_link_node(&de->subdir_node, parent, n);
	rb_insert_color(&de->subdir_node, root);
	return true;
}

/* Called with proc_subdir_lock held. */
int __xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	const char *cp = name, *next;
	struct proc_dir_entry *de = *ret ? *ret : &proc_root;

	lockdep_assert_held(&proc_subdir_lock);
	while ((next = strchr(cp, '/')) != nullptr) {
		unsigned int len = (unsigned int)(next - cp);

		de = pde_subdir_find(de, cp, len);
		if (!de) {
			WARN(1, "name '%s'\n", name);
			return -ENOENT;
		}
		cp = next + 1;
	}
	*residual = cp;
	*ret = de;
	return 0;
}

int xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	down_read(&proc_subdir_lock);
	int rv = __xlate_proc_name(name, ret, residual);
	up_read(&proc_subdir_lock);
	return rv;
}

bool pde_is_permanent_empty(const struct proc_dir_entry *de)
{
	return S_ISDIR(de->mode) && !de->proc_iops;
}

void pde_free(struct proc_dir_entry *pde)
{
	if (S_ISLNK(pde->mode))
		kfree(pde->data);
	kfree(pde);
}

struct proc_dir_entry *__proc_create(struct proc_dir_entry **parent, const char *name, umode_t mode,
				     u32 nlink)
{
	const char *fn;
	struct proc_dir_entry *ent;

	if (xlate_proc_name(name, parent, &fn) != 0)
		return nullptr;
	size_t qlen = strlen(fn);
	if (qlen == 0 || qlen > 255) {
		WARN(1, "name len %u\n", (unsigned int)qlen);
		return nullptr;
	}
	if (*parent == &proc_root) {
		struct qstr q = { .name = (const unsigned char *)fn };
		q.len = (u32)qlen;
		if (name_to_int(&q) != ~0U) {
			WARN(1, "create '/proc/%s' by hand\n", fn);
			return nullptr;
		}
	}
	if (pde_is_permanent_empty(*parent)) {
		WARN(1, "attempt to add to permanently empty directory");
		return nullptr;
	}

	ent = static_cast<struct proc_dir_entry *>(kzalloc(sizeof(*ent) + qlen + 1, GFP_KERNEL));
	if (!ent)
		return nullptr;
	char *inline_name = reinterpret_cast<char *>(ent + 1);
	memcpy(inline_name, fn, qlen + 1);
	ent->name = inline_name;
	ent->namelen = (u8)qlen;
	ent->mode = mode;
	ent->nlink = nlink;
	ent->subdir = RB_ROOT;
	atomic_set(&ent->count, 1);
	spin_lock_init(&ent->pde_unload_lock);
	INIT_LIST_HEAD(&ent->pde_openers);
	ent->uid = (*parent)->uid;
	ent->gid = (*parent)->gid;
	return ent;
}

struct proc_dir_entry *proc_register_or_free(struct proc_dir_entry *dir, struct proc_dir_entry *dp);

} // namespace

extern "C" {

/* ---- inode numbers ---- */

int proc_alloc_inum(unsigned int *inum)
{
	int i = ida_simple_get(&proc_inum_ida, 0, PROC_DYNAMIC_COUNT, GFP_KERNEL);

	if (i == -ENOSPC)
		return -ENOSPC;
	if (i < 0)
		return i;
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
	return 0;
}

void proc_free_inum(unsigned int inum)
{
	ida_simple_remove(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST);
}

/* ---- registration ---- */

int proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
	int ret = proc_alloc_inum(&dp->low_ino);

	if (ret)
		return ret;

	down_write(&proc_subdir_lock);
	dp->parent = dir;
	if (!pde_subdir_insert(dir, dp)) {
		WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
		up_write(&proc_subdir_lock);
		proc_free_inum(dp->low_ino);
		return -EEXIST;
	}
	/* Under the lock: directories made and removed at once in one parent count each. */
	if (S_ISDIR(dp->mode))
		dir->nlink++;
	up_write(&proc_subdir_lock);
	return 0;
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					const struct file_operations *proc_fops, void *data)
{
	struct proc_dir_entry *pde;

	if ((mode & S_IFMT) == 0)
		mode |= S_IFREG;
	if (!S_ISREG(mode)) {
		WARN_ON(1);
		return nullptr;
	}
	BUG_ON(proc_fops == nullptr);
	if ((mode & S_IALLUGO) == 0)
		mode |= S_IRUGO;
	pde = __proc_create(&parent, name, mode, 1);
	if (!pde)
		return nullptr;
	pde->proc_fops = proc_fops;
	pde->data = data;
	pde->proc_iops = &proc_file_inode_operations;
	return proc_register_or_free(parent, pde);
}

struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct file_operations *proc_fops)
{
	return proc_create_data(name, mode, parent, proc_fops, nullptr);
}

struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
				       void *data)
{
	struct proc_dir_entry *ent;

	if (mode == 0)
		mode = S_IRUGO | S_IXUGO;
	ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
	if (!ent)
		return nullptr;
	ent->data = data;
	ent->proc_fops = &proc_dir_operations;
	ent->proc_iops = &proc_dir_inode_operations;
	if (proc_register(parent, ent) < 0) {
		kfree(ent);
		return nullptr;
	}
	return ent;
}

struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, mode, parent, nullptr);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, 0, parent, nullptr);
}

struct proc_dir_entry *proc_create_mount_point(const char *name)
{
	struct proc_dir_entry *ent, *parent = nullptr;

	ent = __proc_create(&parent, name, S_IFDIR | S_IRUGO | S_IXUGO, 2);
	if (!ent)
		return nullptr;
	ent->data = nullptr;
	ent->proc_fops = nullptr;
	ent->proc_iops = nullptr;
	if (proc_register(parent, ent) < 0) {
		kfree(ent);
		return nullptr;
	}
	return ent;
}

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest)
{
	struct proc_dir_entry *ent;

	ent = __proc_create(&parent, name, S_IFLNK | S_IRUGO | S_IWUGO | S_IXUGO, 1);
	if (!ent)
		return nullptr;
	ent->data = kstrdup(dest, GFP_KERNEL);
	if (!ent->data) {
		kfree(ent);
		return nullptr;
	}
	ent->size = (loff_t)strlen(dest);
	ent->proc_iops = &proc_link_inode_operations;
	if (proc_register(parent, ent) < 0) {
		kfree(ent->data);
		kfree(ent);
		return nullptr;
	}
	return ent;
}

void proc_set_size(struct proc_dir_entry *de, loff_t size)
{
	de->size = size;
}

void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
	de->uid = uid;
	de->gid = gid;
}

struct proc_dir_entry *pde_get(struct proc_dir_entry *pde)
{
	atomic_inc(&pde->count);
	return pde;
}

void pde_put(struct proc_dir_entry *pde)
{
	if (atomic_dec_and_test(&pde->count)) {
		proc_free_inum(pde->low_ino);
		pde_free(pde);
	}
}

/* ---- removal ---- */

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *de = nullptr;
	const char *fn = name;

	down_write(&proc_subdir_lock);
	if (__xlate_proc_name(name, &parent, &fn) != 0) {
		up_write(&proc_subdir_lock);
		return;
	}
	size_t len = strlen(fn);
	de = pde_subdir_find(parent, fn, (unsigned int)len);
	if (de)
		pde_subdir_erase(parent, de);
	up_write(&proc_subdir_lock);
	if (!de) {
		WARN(1, "name '%s'\n", name);
		return;
	}

	proc_entry_rundown(de);

	if (S_ISDIR(de->mode)) {
		down_write(&proc_subdir_lock);
		parent->nlink--;
		up_write(&proc_subdir_lock);
	}
	de->nlink = 0;
	WARN(pde_subdir_first(de), "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n",
	     __func__, de->parent->name, de->name, pde_subdir_first(de)->name);
	pde_put(de);
}

int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *root = nullptr, *de, *next;
	const char *fn = name;

	down_write(&proc_subdir_lock);
	if (__xlate_proc_name(name, &parent, &fn) != 0) {
		up_write(&proc_subdir_lock);
		return -ENOENT;
	}
	root = pde_subdir_find(parent, fn, (unsigned int)strlen(fn));
	if (!root) {
		up_write(&proc_subdir_lock);
		return -ENOENT;
	}
	pde_subdir_erase(parent, root);

	de = root;
	while (true) {
		next = pde_subdir_first(de);
		if (next) {
			pde_subdir_erase(de, next);
			de = next;
			continue;
		}
		up_write(&proc_subdir_lock);

		proc_entry_rundown(de);
		next = de->parent;
		const bool is_dir = S_ISDIR(de->mode), is_root = de == root;
		de->nlink = 0;
		if (!is_root)
			pde_put(de);

		down_write(&proc_subdir_lock);
		if (is_dir)
			next->nlink--;
		if (is_root) {
			up_write(&proc_subdir_lock);
			break;
		}
		de = next;
	}
	pde_put(root);
	return 0;
}

void proc_remove(struct proc_dir_entry *de)
{
	if (de)
		remove_proc_subtree(de->name, de->parent);
}

void *PDE_DATA(const struct inode *inode)
{
	return PDE(inode)->data;
}

void *proc_get_parent_data(const struct inode *inode)
{
	struct proc_dir_entry *de = PDE(inode);

	return de->parent->data;
}

/* ---- lookup, listing and attributes of static directories ---- */

struct dentry *proc_lookup_de(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *de,
			      const struct dentry_operations *dops)
{
	struct inode *inode;

	down_read(&proc_subdir_lock);
	de = pde_subdir_find(de, (const char *)dentry->d_name.name, dentry->d_name.len);
	if (de) {
		pde_get(de);
		up_read(&proc_subdir_lock);
		inode = proc_get_inode(dir->i_sb, de);
		if (!inode)
			return (struct dentry *)ERR_PTR(-ENOMEM);
		d_set_d_op(dentry, dops);
		d_add(dentry, inode);
		return nullptr;
	}
	up_read(&proc_subdir_lock);
	return (struct dentry *)ERR_PTR(-ENOENT);
}

struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return proc_lookup_de(dir, dentry, PDE(dir), &simple_dentry_operations);
}

/*
 * 1 when the listing ran to its end, 0 when the emitter refused an entry or
 * no child is left at the position: a call at the end reports nothing (the
 * one-entry readdir reads 0 there, not a record it never filled). *ended
 * tells the last two apart.
 */
int proc_readdir_de_ended(struct file *file, struct dir_context *ctx, struct proc_dir_entry *dir, bool *ended)
{
	struct proc_dir_entry *de;
	loff_t i;

	*ended = false;
	if (!proc_emit_dots(file, ctx))
		return 0;

	down_read(&proc_subdir_lock);
	de = pde_subdir_first(dir);
	i = ctx->pos - 2;
	while (true) {
		if (!de) {
			up_read(&proc_subdir_lock);
			*ended = true;
			return 0;
		}
		if (!i)
			break;
		de = pde_subdir_next(de);
		i--;
	}

	do {
		struct proc_dir_entry *next;

		pde_get(de);
		up_read(&proc_subdir_lock);
		if (!dir_emit(ctx, de->name, de->namelen, de->low_ino, de->mode >> 12)) {
			pde_put(de);
			return 0;
		}
		ctx->pos++;
		down_read(&proc_subdir_lock);
		/*
		 * An entry removed while it was being reported has stale tree
		 * links: go on with the first child that sorts after it.
		 */
		if (RB_EMPTY_NODE(&de->subdir_node))
			next = pde_subdir_find_after(dir, de->name, de->namelen);
		else
			next = pde_subdir_next(de);
		pde_put(de);
		de = next;
	} while (de);
	up_read(&proc_subdir_lock);
	*ended = true;
	return 1;
}

int proc_readdir_de(struct file *file, struct dir_context *ctx, struct proc_dir_entry *dir)
{
	bool ended;

	return proc_readdir_de_ended(file, ctx, dir, &ended);
}

int proc_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);

	return proc_readdir_de(file, ctx, PDE(inode));
}

static int proc_notify_change(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	struct proc_dir_entry *de = PDE(inode);
	int error;

	error = setattr_prepare(dentry, iattr);
	if (error)
		return error;

	setattr_copy(inode, iattr);
	mark_inode_dirty(inode);

	proc_set_user(de, inode->i_uid, inode->i_gid);
	de->mode = inode->i_mode;
	return 0;
}

static int proc_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = d_inode(dentry);
	struct proc_dir_entry *de = PDE(inode);

	if (de && de->nlink)
		set_nlink(inode, de->nlink);
	generic_fillattr(inode, stat);
	return 0;
}

const struct inode_operations proc_file_inode_operations = {
	.setattr = proc_notify_change,
};

const struct inode_operations proc_dir_inode_operations = {
	.lookup = proc_lookup,
	.setattr = proc_notify_change,
	.getattr = proc_getattr,
};

const struct file_operations proc_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_readdir,
};

} // extern "C"

namespace {

struct proc_dir_entry *proc_register_or_free(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
	if (proc_register(dir, dp) < 0) {
		kfree(dp);
		return nullptr;
	}
	return dp;
}

} // namespace
