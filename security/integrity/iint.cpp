/*
 * The integrity cache: one record per inode that measurement or appraisal
 * looked at, found through a tree ordered by inode address. An inode carries
 * IFL_IMA once it has a record, so the common case (no record) is answered
 * without the lock.
 */
#include "integrity.h"
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/rw.h>
#include <varno/rwlock.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/file.h>
#include <varno/err.h>
#include <varno/integrity.h>

namespace {

struct rb_root integrity_iint_tree = RB_ROOT;
DEFINE_RWLOCK(integrity_iint_lock);
struct kmem_cache *iint_cache;

struct integrity_iint_cache *__integrity_iint_find(struct inode *inode)
{
	struct rb_node *n = integrity_iint_tree.rb_node;

	while (n) {
		struct integrity_iint_cache *iint = rb_entry(n, struct integrity_iint_cache, rb_node);
		if (inode < iint->inode)
			n = n->rb_left;
		else if (inode > iint->inode)
			n = n->rb_right;
		else
			return iint;
	}
	return nullptr;
}

void iint_reset(struct integrity_iint_cache *iint)
{
	iint->inode = nullptr;
	iint->version = 0;
	iint->flags = 0UL;
	iint->measured_pcrs = 0;
	iint->ima_hash = nullptr;
	iint->ima_file_status = INTEGRITY_UNKNOWN;
	iint->ima_mmap_status = INTEGRITY_UNKNOWN;
	iint->ima_bprm_status = INTEGRITY_UNKNOWN;
	iint->ima_read_status = INTEGRITY_UNKNOWN;
	iint->evm_status = INTEGRITY_UNKNOWN;
}

void init_once(void *foo)
{
	auto *iint = static_cast<struct integrity_iint_cache *>(foo);
	memset(iint, 0, sizeof(*iint));
	iint_reset(iint);
}

void iint_free(struct integrity_iint_cache *iint)
{
	kfree(iint->ima_hash);
	iint_reset(iint);
	kmem_cache_free(iint_cache, iint);
}

int integrity_iintcache_init(void)
{
	iint_cache = kmem_cache_create("iint_cache", sizeof(struct integrity_iint_cache), 0, SLAB_PANIC, init_once);
	return 0;
}

} // namespace

security_initcall(integrity_iintcache_init);

extern "C" {

struct integrity_iint_cache *integrity_iint_find(struct inode *inode)
{
	if (!(inode->i_flags & IFL_IMA))
		return nullptr;

	read_lock(&integrity_iint_lock);
	struct integrity_iint_cache *iint = __integrity_iint_find(inode);
	read_unlock(&integrity_iint_lock);
	return iint;
}

struct integrity_iint_cache *integrity_inode_get(struct inode *inode)
{
	struct integrity_iint_cache *iint = integrity_iint_find(inode);
	if (iint)
		return iint;

	iint = static_cast<struct integrity_iint_cache *>(kmem_cache_alloc(iint_cache, GFP_NOFS));
	if (!iint)
		return nullptr;

	write_lock(&integrity_iint_lock);
	struct rb_node **p = &integrity_iint_tree.rb_node;
	struct rb_node *parent = nullptr;
	while (*p) {
		parent = *p;
		struct integrity_iint_cache *test = rb_entry(parent, struct integrity_iint_cache, rb_node);
		if (inode < test->inode) {
			p = &(*p)->rb_left;
		} else if (inode > test->inode) {
			p = &(*p)->rb_right;
		} else {
			/*
			 * Another caller inserted one since the unlocked lookup: file
			 * creation marks a new file without the inode lock, while an
			 * open through the fresh dentry may already be measuring it.
			 * A second record would outlive the inode, left in the tree
			 * for whatever inode comes next at that address.
			 */
			write_unlock(&integrity_iint_lock);
			kmem_cache_free(iint_cache, iint);
			return test;
		}
	}
	iint->inode = inode;
	inode->i_flags |= IFL_IMA;
	rb_link_node(&iint->rb_node, parent, p);
	rb_insert_color(&iint->rb_node, &integrity_iint_tree);
	write_unlock(&integrity_iint_lock);
	return iint;
}

void integrity_inode_free(struct inode *inode)
{
	if (!(inode->i_flags & IFL_IMA))
		return;

	write_lock(&integrity_iint_lock);
	struct integrity_iint_cache *iint = __integrity_iint_find(inode);
	if (iint)
		rb_erase(&iint->rb_node, &integrity_iint_tree);
	write_unlock(&integrity_iint_lock);
	if (iint)
		iint_free(iint);
}

int integrity_kernel_read(struct file *file, loff_t offset, void *addr, unsigned long count)
{
	if (!(file->f_mode & FM_READ))
		return -EBADF;

	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	ssize_t ret = __vfs_read(file, static_cast<char __user *>(addr), count, &offset);
	set_fs(old_fs);
	return (int)ret;
}

int integrity_read_file(const char *path, char **data)
{
	if (!path || !*path)
		return -EINVAL;

	struct file *file = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(file)) {
		int rc = (int)PTR_ERR(file);
		pr_err("Unable to open file: %s (%d)", path, rc);
		return rc;
	}

	int rc;
	loff_t size = READ_ONCE(file_inode(file)->i_size);
	if (size <= 0) {
		rc = -EINVAL;
	} else {
		char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
		if (!buf) {
			rc = -ENOMEM;
		} else {
			rc = integrity_kernel_read(file, 0, buf, size);
			if (rc == size) {
				*data = buf;
			} else {
				kfree(buf);
				if (rc >= 0)
					rc = -EIO;
			}
		}
	}
	fput(file);
	return rc;
}

void integrity_load_keys(void) {}

} // extern "C"
