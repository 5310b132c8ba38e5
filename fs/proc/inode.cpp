/*
 * proc inodes: the inode cache, inodes of static entries, and the wrapping
 * file operations through which every regular static file is called. Each
 * wrapper enters use of the entry (in_use + 1 unless removal has begun),
 * calls the entry's own operation and leaves; removal adds a negative bias
 * and waits for the last caller, then runs the releases still owed to open
 * files, each exactly once.
 */
#include "internal.h"
#include <varno/lockdep.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/libfs.h>
#include <varno/mm_types.h>
#include <varno/mman.h>
#include <varno/pagemap.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/rcupdate.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/sysctl.h>
#include <varno/string.h>
#include <varno/delayed_call.h>

namespace {

constinit struct kmem_cache *proc_inode_cachep;

struct pde_opener {
	struct file *file;
	struct list_head lh;
	int closing;
	struct completion *c;
};

void init_once(void *foo)
{
	auto *ei = static_cast<struct proc_inode *>(foo);

	inode_init_once(&ei->vfs_inode);
}

void proc_i_callback(struct callback_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);

	kmem_cache_free(proc_inode_cachep, PROC_I(inode));
}

bool use_pde(struct proc_dir_entry *pde)
{
	int v = atomic_read(&pde->in_use);

	while (v >= 0) {
		int old = atomic_cmpxchg(&pde->in_use, v, v + 1);
		if (old == v)
			return true;
		v = old;
	}
	return false;
}

void unuse_pde(struct proc_dir_entry *pde)
{
	if (atomic_dec_return(&pde->in_use) == PDE_UNLOAD_BIAS)
		complete(pde->pde_unload_completion);
}

/* Called and returns with pde_unload_lock held; drops it around the release. */
void close_pdeo(struct proc_dir_entry *pde, struct pde_opener *pdeo)
{
	lockdep_assert_held(&pde->pde_unload_lock);
	if (pdeo->closing) {
		DECLARE_COMPLETION_ONSTACK(c);
		pdeo->c = &c;
		spin_unlock(&pde->pde_unload_lock);
		wait_for_completion(&c);
		spin_lock(&pde->pde_unload_lock);
	} else {
		struct file *file;

		pdeo->closing = 1;
		spin_unlock(&pde->pde_unload_lock);
		file = pdeo->file;
		pde->proc_fops->release(file_inode(file), file);
		spin_lock(&pde->pde_unload_lock);
		list_del(&pdeo->lh);
		if (pdeo->c)
			complete(pdeo->c);
		kfree(pdeo);
	}
}

/* Brackets one call into the entry's operations: ok() is false once removal has begun. */
class PdeUse {
public:
	explicit PdeUse(struct proc_dir_entry *pde) : pde_(pde), in_(use_pde(pde)) {}
	~PdeUse()
	{
		if (in_)
			unuse_pde(pde_);
	}
	PdeUse(const PdeUse &) = delete;
	PdeUse &operator=(const PdeUse &) = delete;
	bool ok() const { return in_; }

private:
	struct proc_dir_entry *pde_;
	bool in_;
};

loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	PdeUse use(pde);

	if (!use.ok())
		return -EINVAL;
	auto llseek = pde->proc_fops->llseek;
	if (!llseek)
		llseek = default_llseek;
	return llseek(file, offset, whence);
}

ssize_t proc_reg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	PdeUse use(pde);

	if (!use.ok() || !pde->proc_fops->read)
		return -EIO;
	return pde->proc_fops->read(file, buf, count, ppos);
}

ssize_t proc_reg_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	PdeUse use(pde);

	if (!use.ok() || !pde->proc_fops->write)
		return -EIO;
	return pde->proc_fops->write(file, buf, count, ppos);
}

unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	PdeUse use(pde);

	if (!use.ok() || !pde->proc_fops->poll)
		return DEFAULT_POLLMASK;
	return pde->proc_fops->poll(file, pts);
}

long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	PdeUse use(pde);

	if (!use.ok() || !pde->proc_fops->unlocked_ioctl)
		return -ENOTTY;
	return pde->proc_fops->unlocked_ioctl(file, cmd, arg);
}

long proc_reg_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	PdeUse use(pde);

	if (!use.ok() || !pde->proc_fops->compat_ioctl)
		return -ENOTTY;
	return pde->proc_fops->compat_ioctl(file, cmd, arg);
}

int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	PdeUse use(pde);

	if (!use.ok() || !pde->proc_fops->mmap)
		return -EIO;
	return pde->proc_fops->mmap(file, vma);
}

unsigned long proc_reg_get_unmapped_area(struct file *file, unsigned long orig_addr, unsigned long len,
					 unsigned long pgoff, unsigned long flags)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	PdeUse use(pde);

	if (!use.ok())
		return (unsigned long)-EIO;
	auto get_area = pde->proc_fops->get_unmapped_area;
	if (get_area)
		return get_area(file, orig_addr, len, pgoff, flags);
	if (current->mm && current->mm->get_unmapped_area)
		return current->mm->get_unmapped_area(file, orig_addr, len, pgoff, flags);
	return orig_addr;
}

int proc_reg_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	int rv = 0;
	struct pde_opener *pdeo;

	pdeo = static_cast<struct pde_opener *>(kzalloc(sizeof(*pdeo), GFP_KERNEL));
	if (!pdeo)
		return -ENOMEM;

	if (!use_pde(pde)) {
		kfree(pdeo);
		return -ENOENT;
	}
	auto open = pde->proc_fops->open;
	auto release = pde->proc_fops->release;

	if (open)
		rv = open(inode, file);

	if (rv == 0 && release) {
		pdeo->file = file;
		spin_lock(&pde->pde_unload_lock);
		list_add(&pdeo->lh, &pde->pde_openers);
		spin_unlock(&pde->pde_unload_lock);
	} else {
		kfree(pdeo);
	}
	unuse_pde(pde);
	return rv;
}

int proc_reg_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	struct pde_opener *pdeo;

	SpinLock guard(pde->pde_unload_lock);
	list_for_each_entry(pdeo, &pde->pde_openers, lh) {
		if (pdeo->file == file) {
			close_pdeo(pde, pdeo);
			break;
		}
	}
	return 0;
}

void proc_put_link(void *p)
{
	unuse_pde(static_cast<struct proc_dir_entry *>(p));
}

const char *proc_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct proc_dir_entry *pde = PDE(inode);

	if (!use_pde(pde))
		return (const char *)ERR_PTR(-EINVAL);
	set_delayed_call(done, proc_put_link, pde);
	return static_cast<const char *>(pde->data);
}

} // namespace

extern "C" {

const struct file_operations proc_reg_file_ops = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.compat_ioctl = proc_reg_compat_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.get_unmapped_area = proc_reg_get_unmapped_area,
};

const struct file_operations proc_reg_file_ops_no_compat = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.get_unmapped_area = proc_reg_get_unmapped_area,
};

const struct inode_operations proc_link_inode_operations = {
	.get_link = proc_get_link,
	.readlink = generic_readlink,
};

void proc_entry_rundown(struct proc_dir_entry *de)
{
	DECLARE_COMPLETION_ONSTACK(c);

	de->pde_unload_completion = &c;
	if (atomic_add_return(PDE_UNLOAD_BIAS, &de->in_use) != PDE_UNLOAD_BIAS)
		wait_for_completion(&c);

	SpinLock guard(de->pde_unload_lock);
	while (!list_empty(&de->pde_openers)) {
		struct pde_opener *pdeo = list_first_entry(&de->pde_openers, struct pde_opener, lh);
		close_pdeo(de, pdeo);
	}
}

struct inode *proc_alloc_inode(struct super_block *sb)
{
	auto *ei = static_cast<struct proc_inode *>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));

	if (!ei)
		return nullptr;
	ei->pid = nullptr;
	ei->fd = 0;
	ei->op.proc_get_link = nullptr;
	ei->pde = nullptr;
	ei->sysctl = nullptr;
	ei->sysctl_entry = nullptr;
	ei->ns_ops = nullptr;
	return &ei->vfs_inode;
}

void proc_destroy_inode(struct inode *inode)
{
	call_rcu(&inode->i_rcu, proc_i_callback);
}

void proc_evict_inode(struct inode *inode)
{
	struct ctl_table_header *head;

	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);

	put_pid(PROC_I(inode)->pid);
	PROC_I(inode)->pid = nullptr;

	if (PROC_I(inode)->pde)
		pde_put(PROC_I(inode)->pde);

	head = PROC_I(inode)->sysctl;
	if (head) {
		PROC_I(inode)->sysctl = nullptr;
		sysctl_head_put(head);
	}
}

void proc_init_inodecache(void)
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
					      SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC,
					      init_once);
}

struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de)
{
	struct inode *inode = new_inode_pseudo(sb);

	if (!inode) {
		pde_put(de);
		return nullptr;
	}
	inode->i_ino = de->low_ino;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	PROC_I(inode)->pde = de;

	if (S_ISDIR(de->mode) && !de->proc_iops) {
		make_empty_dir_inode(inode);
		return inode;
	}

	if (de->mode) {
		inode->i_mode = de->mode;
		inode->i_uid = de->uid;
		inode->i_gid = de->gid;
	}
	if (de->size)
		inode->i_size = de->size;
	if (de->nlink)
		set_nlink(inode, de->nlink);
	WARN_ON(!de->proc_iops);
	inode->i_op = de->proc_iops;
	if (de->proc_fops) {
		if (S_ISREG(inode->i_mode)) {
			if (de->proc_fops->compat_ioctl)
				inode->i_fop = &proc_reg_file_ops;
			else
				inode->i_fop = &proc_reg_file_ops_no_compat;
		} else {
			inode->i_fop = de->proc_fops;
		}
	}
	return inode;
}

} // extern "C"
