/*
 * Weak host defaults for what the path-name code (fs/d_path.cpp) reaches in
 * the dentry cache, the mount tree and the user-copy layer: the rename and
 * mount sequence locks, the path-name buffer cache, d_ancestor, and the
 * user-copy primitives getcwd uses. Tests that print paths link them beside
 * fs/d_path.cpp (as KERNEL sources); a test with its own takes over.
 */
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/dcache.h>
#include <varno/seqlock.h>
#include <varno/slab.h>
#include <asm/uaccess.h>

extern "C" {
__weak DEFINE_SEQLOCK(rename_lock);
__weak DEFINE_SEQLOCK(mount_lock);
__weak struct kmem_cache *names_cachep;

/* The child of p1 on p2's way up to its root, when p1 is an ancestor. */
__weak struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
	for (struct dentry *p = p2; p != p->d_parent; p = p->d_parent)
		if (p->d_parent == p1)
			return p;
	return nullptr;
}

/* getcwd's buffer and copy-out: a host test never calls getcwd itself. */
__weak void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags) { return nullptr; }
__weak void kmem_cache_free(struct kmem_cache *cachep, void *objp) {}
__weak mm_segment_t get_fs(void) { return MAKE_MM_SEG(~0UL); }
__weak unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned len) { return len; }
}

/* The mounted root of mounted_root_host.h. */
#include <varno/fs_struct.h>
#include <varno/sched.h>
#include "../../../fs/mount.h"

struct host_mounted_root {
	struct mount mnt;
	struct fs_struct fs;
	struct task_struct task;
	struct task_struct *prev_task;
	struct fs_struct *prev_fs;
};

extern "C" {
struct host_mounted_root *host_mount_root(struct dentry *root);
struct vfsmount *host_mounted_root_mnt(struct host_mounted_root *m);
void host_unmount_root(struct host_mounted_root *m);

struct host_mounted_root *host_mount_root(struct dentry *root)
{
	auto *m = new host_mounted_root();
	m->mnt.mnt.mnt_root = root;
	m->mnt.mnt_parent = &m->mnt;
	m->mnt.mnt_mountpoint = root;
	m->fs.users = 1;
	m->fs.root = { &m->mnt.mnt, root };
	m->fs.pwd = m->fs.root;
	m->prev_task = this_cpu_read(current_task);
	if (!m->prev_task)
		this_cpu_write(current_task, &m->task);
	m->prev_fs = current->fs;
	current->fs = &m->fs;
	return m;
}

struct vfsmount *host_mounted_root_mnt(struct host_mounted_root *m)
{
	return &m->mnt.mnt;
}

void host_unmount_root(struct host_mounted_root *m)
{
	current->fs = m->prev_fs;
	this_cpu_write(current_task, m->prev_task);
	delete m;
}
}
