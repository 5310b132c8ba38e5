/*
 * Asynchronous I/O contexts: creation by io_setup, the completion ring that
 * lives in pages of a private file on the internal "aio" file system and is
 * mapped into the owner's memory, the per-address-space table that turns a
 * user identifier back into a context, the free-slot tokens that keep
 * completions from overrunning unconsumed events, and teardown by
 * io_destroy or when the address space goes.
 *
 * Lifetime: `users` counts lookups and the table's own reference; when it
 * drops to zero the teardown runs on the simple-work thread, cancels what
 * can be cancelled and kills `reqs`, which counts requests in flight; when
 * that reaches zero the context and its ring pages are freed, a grace
 * period later (lookups find the context under RCU). The ring pages
 * therefore outlive io_destroy for as long as a request can still complete.
 */
#include <varno/aio.h>
#include <varno/anon_inodes.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/compat.h>
#include <varno/cpumask.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/highmem.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/libfs.h>
#include <varno/mm.h>
#include <varno/migrate.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/pagemap.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <uapi/varno/mman.h>
#include "aio_internal.h"

unsigned long aio_nr;		 /* sum of max_reqs of the live contexts */
unsigned long aio_max_nr = 0x10000; /* /proc/sys/fs/aio-nr and /proc/sys/fs/aio-max-nr */

namespace {

DEFINE_SPINLOCK(aio_nr_lock);

struct vfsmount *aio_mnt;
struct kmem_cache *kioctx_cachep;

constexpr unsigned AIO_RING_HEADER_SLOTS = 1;

int aio_ring_mremap(struct vm_area_struct *vma);

constinit const struct vm_operations_struct aio_ring_vm_ops = {
	.mremap = aio_ring_mremap,
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
};

int aio_ring_mmap(struct file *, struct vm_area_struct *vma)
{
	vma->vm_flags |= VM_DONTEXPAND;
	vma->vm_ops = &aio_ring_vm_ops;
	return 0;
}

constinit const struct file_operations aio_ring_fops = {
	.mmap = aio_ring_mmap,
};

/*
 * A ring page moves like any page-cache page, except that the context keeps
 * its own reference in ring_pages and completions write through that
 * pointer: the copy and the switch happen under completion_lock, and a
 * reader (or the set-up) holding ring_lock makes the migration try later.
 */
int aio_migratepage(struct address_space *mapping, struct page *newpage, struct page *old,
		    enum migrate_mode mode)
{
	int rc = 0;

	/* private_lock keeps the context from going away (put_aio_ring_file clears private_data). */
	spin_lock(&mapping->private_lock);
	auto *ctx = static_cast<struct kioctx *>(mapping->private_data);
	if (!ctx) {
		rc = -EINVAL;
		goto out;
	}
	if (!mutex_trylock(&ctx->ring_lock)) {
		rc = -EAGAIN;
		goto out;
	}

	{
		const pgoff_t idx = old->index;
		if (idx >= (pgoff_t)ctx->nr_pages) {
			rc = -EINVAL; /* truncated meanwhile */
			goto out_unlock;
		}
		if (ctx->ring_pages[idx] != old) {
			rc = -EAGAIN; /* already replaced */
			goto out_unlock;
		}
		BUG_ON(PageWriteback(old));

		/* The extra count is the context's own reference in ring_pages. */
		get_page(newpage);
		rc = migrate_page_move_mapping(mapping, newpage, old, nullptr, mode, 1);
		if (rc != 0) {
			put_page(newpage);
			goto out_unlock;
		}

		unsigned long flags;
		spin_lock_irqsave(&ctx->completion_lock, flags);
		migrate_page_copy(newpage, old);
		ctx->ring_pages[idx] = newpage;
		spin_unlock_irqrestore(&ctx->completion_lock, flags);

		/* The context's reference on the old page. */
		put_page(old);
	}

out_unlock:
	mutex_unlock(&ctx->ring_lock);
out:
	spin_unlock(&mapping->private_lock);
	return rc;
}

constinit const struct address_space_operations aio_ctx_aops = {
	.set_page_dirty = __set_page_dirty_no_writeback,
	.migratepage = aio_migratepage,
};

constinit const struct dentry_operations aio_dentry_ops = {
	.d_dname = simple_dname,
};

struct dentry *aio_mount(struct file_system_type *fs_type, int, const char *, void *)
{
	struct dentry *root = mount_pseudo_xattr(fs_type, "aio:", nullptr, nullptr, &aio_dentry_ops,
						 AIO_RING_MAGIC);
	if (!IS_ERR(root))
		root->d_sb->s_iflags |= SB_I_NOEXEC;
	return root;
}

struct file_system_type aio_fs = {
	.name = "aio",
	.mount = aio_mount,
	.kill_sb = kill_anon_super,
};

/* The ring's private file: an anonymous inode of the aio file system. */
struct file *aio_private_file(struct kioctx *ctx, loff_t nr_pages)
{
	struct inode *inode = alloc_anon_inode(aio_mnt->mnt_sb);
	if (IS_ERR(inode))
		return (struct file *)inode;

	inode->i_mapping->a_ops = &aio_ctx_aops;
	inode->i_mapping->private_data = ctx;
	inode->i_size = PAGE_SIZE * nr_pages;

	struct qstr this_name;
	this_name.name = (const unsigned char *)"[aio]";
	this_name.len = 5;
	this_name.hash = 0;
	struct path path;
	path.dentry = d_alloc_pseudo(aio_mnt->mnt_sb, &this_name);
	if (!path.dentry) {
		iput(inode);
		return (struct file *)ERR_PTR(-ENOMEM);
	}
	path.mnt = mntget(aio_mnt);
	d_instantiate(path.dentry, inode);

	struct file *file = alloc_file(&path, FM_READ | FM_WRITE, &aio_ring_fops);
	if (IS_ERR(file)) {
		path_put(&path);
		return file;
	}
	file->f_flags = O_RDWR;
	return file;
}

void put_aio_ring_file(struct kioctx *ctx)
{
	struct file *aio_ring_file = ctx->aio_ring_file;
	if (!aio_ring_file)
		return;

	truncate_setsize(file_inode(aio_ring_file), 0);

	/* Migration looks the context up through private_data under this lock. */
	struct address_space *mapping = file_inode(aio_ring_file)->i_mapping;
	spin_lock(&mapping->private_lock);
	mapping->private_data = nullptr;
	ctx->aio_ring_file = nullptr;
	spin_unlock(&mapping->private_lock);

	fput(aio_ring_file);
}

void aio_free_ring(struct kioctx *ctx)
{
	/* The file first, so that nothing can find the pages through it any more. */
	put_aio_ring_file(ctx);

	for (long i = 0; i < ctx->nr_pages; i++) {
		struct page *page = ctx->ring_pages[i];
		if (!page)
			continue;
		pr_debug("pid(%d) [%ld] page->count=%d\n", current->pid, i, page_count(page));
		ctx->ring_pages[i] = nullptr;
		put_page(page);
	}

	if (ctx->ring_pages && ctx->ring_pages != ctx->internal_pages) {
		kfree(ctx->ring_pages);
		ctx->ring_pages = nullptr;
	}
}

int aio_setup_ring(struct kioctx *ctx)
{
	struct mm_struct *mm = current->mm;
	unsigned nr_events = ctx->max_reqs;

	/* The header takes the room of one event at the start of page 0. */
	unsigned long size = sizeof(struct aio_ring) + sizeof(struct io_event) * ((unsigned long)nr_events + 2);
	long nr_pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (nr_pages < 0)
		return -EINVAL;

	struct file *file = aio_private_file(ctx, nr_pages);
	if (IS_ERR(file)) {
		ctx->aio_ring_file = nullptr;
		return -ENOMEM;
	}
	ctx->aio_ring_file = file;

	nr_events = (unsigned)((PAGE_SIZE * (unsigned long)nr_pages - sizeof(struct aio_ring)) /
			       sizeof(struct io_event));

	ctx->ring_pages = ctx->internal_pages;
	if (nr_pages > AIO_RING_PAGES) {
		ctx->ring_pages = static_cast<struct page **>(kcalloc((size_t)nr_pages, sizeof(struct page *),
								      GFP_KERNEL));
		if (!ctx->ring_pages) {
			put_aio_ring_file(ctx);
			return -ENOMEM;
		}
	}

	long i;
	for (i = 0; i < nr_pages; i++) {
		struct page *page = find_or_create_page(file->f_mapping, (pgoff_t)i,
							 GFP_HIGHUSER | __GFP_ZERO);
		if (!page)
			break;
		pr_debug("pid(%d) page[%ld]->count=%d\n", current->pid, i, page_count(page));
		SetPageUptodate(page);
		unlock_page(page);
		ctx->ring_pages[i] = page;
	}
	ctx->nr_pages = i;

	if (unlikely(i != nr_pages)) {
		aio_free_ring(ctx);
		return -ENOMEM;
	}

	ctx->mmap_size = (unsigned long)nr_pages * PAGE_SIZE;
	pr_debug("attempting mmap of %lu bytes\n", ctx->mmap_size);

	if (down_write_killable(&mm->mmap_sem)) {
		ctx->mmap_size = 0;
		aio_free_ring(ctx);
		return -EINTR;
	}

	unsigned long unused;
	ctx->mmap_base = do_mmap(ctx->aio_ring_file, 0, ctx->mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED,
				 0, 0, &unused);
	up_write(&mm->mmap_sem);
	if (IS_ERR_VALUE(ctx->mmap_base)) {
		ctx->mmap_size = 0;
		aio_free_ring(ctx);
		return -ENOMEM;
	}

	pr_debug("mmap address: 0x%08lx\n", ctx->mmap_base);

	ctx->user_id = ctx->mmap_base;
	ctx->nr_events = nr_events;

	auto *ring = static_cast<struct aio_ring *>(kmap_atomic(ctx->ring_pages[0]));
	ring->nr = nr_events;
	ring->id = ~0U;
	ring->head = ring->tail = 0;
	ring->magic = AIO_RING_MAGIC;
	ring->compat_features = AIO_RING_COMPAT_FEATURES;
	ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
	ring->header_length = sizeof(struct aio_ring);
	kunmap_atomic(ring);

	return 0;
}

int aio_ring_mremap(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	struct mm_struct *mm = vma->vm_mm;
	int res = -EINVAL;

	SpinLock guard(mm->ioctx_lock);
	rcu_read_lock();
	struct kioctx_table *table = rcu_dereference(mm->ioctx_table);
	for (unsigned i = 0; table && i < table->nr; i++) {
		struct kioctx *ctx = rcu_dereference(table->table[i]);
		if (ctx && ctx->aio_ring_file == file) {
			if (!atomic_read(&ctx->dead)) {
				ctx->user_id = ctx->mmap_base = vma->vm_start;
				res = 0;
			}
			break;
		}
	}
	rcu_read_unlock();
	return res;
}

int ioctx_add_table(struct kioctx *ctx, struct mm_struct *mm)
{
	spin_lock(&mm->ioctx_lock);
	struct kioctx_table *table = rcu_dereference_raw(mm->ioctx_table);

	for (;;) {
		if (table) {
			for (unsigned i = 0; i < table->nr; i++) {
				if (!rcu_access_pointer(table->table[i])) {
					ctx->id = i;
					rcu_assign_pointer(table->table[i], ctx);
					spin_unlock(&mm->ioctx_lock);

					/* The ring page is not yet visible to the program's readers of id. */
					auto *ring = static_cast<struct aio_ring *>(kmap_atomic(ctx->ring_pages[0]));
					ring->id = ctx->id;
					kunmap_atomic(ring);
					return 0;
				}
			}
		}

		unsigned new_nr = (table ? table->nr : 1) * 4;
		spin_unlock(&mm->ioctx_lock);

		auto *new_table = static_cast<struct kioctx_table *>(
			kzalloc(sizeof(struct kioctx_table) + new_nr * sizeof(struct kioctx *), GFP_KERNEL));
		if (!new_table)
			return -ENOMEM;
		new_table->nr = new_nr;

		spin_lock(&mm->ioctx_lock);
		struct kioctx_table *old = rcu_dereference_raw(mm->ioctx_table);
		if (!old) {
			rcu_assign_pointer(mm->ioctx_table, new_table);
		} else if (new_table->nr > old->nr) {
			memcpy(new_table->table, old->table, old->nr * sizeof(struct kioctx *));
			rcu_assign_pointer(mm->ioctx_table, new_table);
			kfree_rcu(old, rcu);
		} else {
			kfree(new_table);
		}
		table = rcu_dereference_raw(mm->ioctx_table);
	}
}

void free_ioctx(struct swork_event *sev)
{
	struct kioctx *ctx = container_of(sev, struct kioctx, free_work);
	pr_debug("freeing %p\n", ctx);

	aio_free_ring(ctx);
	free_percpu(ctx->cpu);
	percpu_ref_exit(&ctx->reqs);
	percpu_ref_exit(&ctx->users);
	kmem_cache_free(kioctx_cachep, ctx);
}

void free_ioctx_rcu(struct callback_head *head)
{
	struct kioctx *ctx = container_of(head, struct kioctx, free_rcu);

	INIT_SWORK(&ctx->free_work, free_ioctx);
	swork_queue(&ctx->free_work);
}

/*
 * The last request is gone: wake io_destroy or exit_aio, then free on the
 * work thread once a grace period has passed. lookup_ioctx finds the
 * context under rcu_read_lock() and only then tries for a reference: a
 * lookup that read the table slot before kill_ioctx cleared it still holds
 * the context's address, and the users count's own deferral does not wait
 * for such a reader (it may be preempted inside its section).
 */
void free_ioctx_reqs(struct percpu_ref *ref)
{
	struct kioctx *ctx = container_of(ref, struct kioctx, reqs);

	if (ctx->rq_wait && atomic_dec_and_test(&ctx->rq_wait->count))
		complete(&ctx->rq_wait->comp);

	call_rcu(&ctx->free_rcu, free_ioctx_rcu);
}

void free_ioctx_users_work(struct swork_event *sev)
{
	struct kioctx *ctx = container_of(sev, struct kioctx, free_work);

	/*
	 * Each request is unlinked only after its cancel function returned: a
	 * completion unlinks a linked request under ctx_lock, so it cannot free
	 * the request while the cancel still works on it.
	 */
	spin_lock_irq(&ctx->ctx_lock);
	while (!list_empty(&ctx->active_reqs)) {
		struct aio_kiocb *req = list_first_entry(&ctx->active_reqs, struct aio_kiocb, ki_list);
		kiocb_cancel(req);
		list_del_init(&req->ki_list);
	}
	spin_unlock_irq(&ctx->ctx_lock);

	percpu_ref_kill(&ctx->reqs);
	percpu_ref_put(&ctx->reqs);
}

/* The last user is gone; what follows may sleep, so it runs on the work thread. */
void free_ioctx_users(struct percpu_ref *ref)
{
	struct kioctx *ctx = container_of(ref, struct kioctx, users);

	INIT_SWORK(&ctx->free_work, free_ioctx_users_work);
	swork_queue(&ctx->free_work);
}

} // namespace

struct kioctx *ioctx_alloc(unsigned nr_events)
{
	struct mm_struct *mm = current->mm;
	unsigned possible = num_possible_cpus();

	/*
	 * Tokens are cached per processor in batches, so the ring is sized for
	 * at least four per processor and then doubled: tokens parked on other
	 * processors must not starve a submitter of the count it asked for.
	 */
	nr_events = max(nr_events, possible * 4);

	/* Counted doubled, in 64 bits: a count of 2^31 or more must not wrap to a small one. */
	if ((unsigned long)nr_events * 2 > AIO_MAX_REQS) {
		pr_debug("ENOMEM: nr_events too high\n");
		return (struct kioctx *)ERR_PTR(-EINVAL);
	}
	nr_events *= 2;
	/*
	 * The counts are doubled, the ceiling is not: compare halves, since
	 * twice a ceiling set above 2^63 would wrap and refuse everything.
	 */
	if (!nr_events || nr_events / 2 > READ_ONCE(aio_max_nr))
		return (struct kioctx *)ERR_PTR(-EAGAIN);

	auto *ctx = static_cast<struct kioctx *>(kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL));
	if (!ctx)
		return (struct kioctx *)ERR_PTR(-ENOMEM);

	ctx->max_reqs = nr_events;

	spin_lock_init(&ctx->ctx_lock);
	spin_lock_init(&ctx->completion_lock);
	mutex_init(&ctx->ring_lock);
	/* Held until the context is complete: it keeps page migration away from the ring. */
	mutex_lock(&ctx->ring_lock);
	init_waitqueue_head(&ctx->wait);
	INIT_LIST_HEAD(&ctx->active_reqs);

	int err = -ENOMEM;
	if (percpu_ref_init(&ctx->users, free_ioctx_users, 0, GFP_KERNEL))
		goto err;
	if (percpu_ref_init(&ctx->reqs, free_ioctx_reqs, 0, GFP_KERNEL))
		goto err;
	ctx->cpu = alloc_percpu(struct kioctx_cpu);
	if (!ctx->cpu)
		goto err;

	err = aio_setup_ring(ctx);
	if (err < 0)
		goto err;

	atomic_set(&ctx->reqs_available, (int)(ctx->nr_events - 1));
	ctx->req_batch = (ctx->nr_events - 1) / (possible * 4);
	if (ctx->req_batch < 1)
		ctx->req_batch = 1;

	/* Charged last, so that only a live context ever counts. */
	spin_lock(&aio_nr_lock);
	if (aio_nr + nr_events < aio_nr || (aio_nr + nr_events) / 2 > READ_ONCE(aio_max_nr)) {
		spin_unlock(&aio_nr_lock);
		err = -EAGAIN;
		goto err_ctx;
	}
	aio_nr += ctx->max_reqs;
	spin_unlock(&aio_nr_lock);

	percpu_ref_get(&ctx->users); /* io_setup drops it */
	percpu_ref_get(&ctx->reqs);  /* dropped at teardown */

	err = ioctx_add_table(ctx, mm);
	if (err)
		goto err_cleanup;

	mutex_unlock(&ctx->ring_lock);

	pr_debug("allocated ioctx %p[%ld]: mm=%p mask=0x%x\n", ctx, ctx->user_id, mm, ctx->nr_events);
	return ctx;

err_cleanup:
	aio_nr_sub(ctx->max_reqs);
err_ctx:
	atomic_set(&ctx->dead, 1);
	if (ctx->mmap_size)
		vm_munmap(ctx->mmap_base, ctx->mmap_size);
	aio_free_ring(ctx);
err:
	mutex_unlock(&ctx->ring_lock);
	free_percpu(ctx->cpu);
	percpu_ref_exit(&ctx->reqs);
	percpu_ref_exit(&ctx->users);
	kmem_cache_free(kioctx_cachep, ctx);
	pr_debug("error allocating ioctx %d\n", err);
	return (struct kioctx *)ERR_PTR(err);
}

namespace {

int __init aio_setup(void)
{
	aio_mnt = kern_mount(&aio_fs);
	if (IS_ERR(aio_mnt))
		panic("Failed to create aio fs mount.");

	BUG_ON(swork_get());

	aio_kiocb_cachep = kmem_cache_create("aio_kiocb", sizeof(struct aio_kiocb), 0,
					     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	kioctx_cachep = kmem_cache_create("kioctx", sizeof(struct kioctx), alignof(struct kioctx),
					  SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	return 0;
}
__initcall(aio_setup);

} // namespace

struct kmem_cache *aio_kiocb_cachep;

extern "C" {

void aio_nr_sub(unsigned nr)
{
	SpinLock guard(aio_nr_lock);
	if (WARN_ON(aio_nr - nr > aio_nr))
		aio_nr = 0;
	else
		aio_nr -= nr;
}

int kill_ioctx(struct mm_struct *mm, struct kioctx *ctx, struct ctx_rq_wait *wait)
{
	SpinLock guard(mm->ioctx_lock);
	if (atomic_xchg(&ctx->dead, 1))
		return -EINVAL;

	struct kioctx_table *table = rcu_dereference_raw(mm->ioctx_table);
	WARN_ON(ctx != rcu_access_pointer(table->table[ctx->id]));
	RCU_INIT_POINTER(table->table[ctx->id], nullptr);
	guard.unlock();

	/* Readers sleeping in io_getevents see the context dead and leave. */
	wake_up_all(&ctx->wait);

	/*
	 * The events are given back now rather than when the context is
	 * freed: a program that destroys and recreates contexts must not fail
	 * for the time the old one's requests take to finish.
	 */
	aio_nr_sub(ctx->max_reqs);

	if (ctx->mmap_size)
		vm_munmap(ctx->mmap_base, ctx->mmap_size);

	ctx->rq_wait = wait;
	percpu_ref_kill(&ctx->users);
	return 0;
}

void exit_aio(struct mm_struct *mm)
{
	struct kioctx_table *table = rcu_dereference_raw(mm->ioctx_table);
	if (!table)
		return;

	struct ctx_rq_wait wait;
	init_completion(&wait.comp);
	atomic_set(&wait.count, (int)table->nr);

	int skipped = 0;
	for (unsigned i = 0; i < table->nr; i++) {
		struct kioctx *ctx = rcu_dereference_protected(table->table[i], true);
		if (!ctx) {
			skipped++;
			continue;
		}
		/* The whole address space is going; there is nothing to unmap. */
		ctx->mmap_size = 0;
		kill_ioctx(mm, ctx, &wait);
	}

	if (atomic_sub_return(skipped, &wait.count) != 0)
		wait_for_completion(&wait.comp);

	RCU_INIT_POINTER(mm->ioctx_table, nullptr);
	kfree(table);
}

struct kioctx *lookup_ioctx(unsigned long ctx_id)
{
	auto __user *ring = reinterpret_cast<struct aio_ring __user *>(ctx_id);
	struct mm_struct *mm = current->mm;
	struct kioctx *ret = nullptr;
	unsigned id;

	if (get_user(id, &ring->id))
		return nullptr;

	rcu_read_lock();
	struct kioctx_table *table = rcu_dereference(mm->ioctx_table);
	if (table && id < table->nr) {
		struct kioctx *ctx = rcu_dereference(table->table[id]);
		if (ctx && ctx->user_id == ctx_id && percpu_ref_tryget_live(&ctx->users))
			ret = ctx;
	}
	rcu_read_unlock();
	return ret;
}

SYSCALL_DEFINE2(io_setup, unsigned, nr_events, aio_context_t __user *, ctxp)
{
	unsigned long ctx;
	long ret = get_user(ctx, ctxp);
	if (unlikely(ret))
		return ret;

	if (unlikely(ctx || nr_events == 0)) {
		pr_debug("EINVAL: ctx %lu nr_events %u\n", ctx, nr_events);
		return -EINVAL;
	}

	struct kioctx *ioctx = ioctx_alloc(nr_events);
	ret = PTR_ERR(ioctx);
	if (!IS_ERR(ioctx)) {
		ret = put_user(ioctx->user_id, ctxp);
		if (ret)
			kill_ioctx(current->mm, ioctx, nullptr);
		percpu_ref_put(&ioctx->users);
	}
	return ret;
}

SYSCALL_DEFINE1(io_destroy, aio_context_t, ctx)
{
	struct kioctx *ioctx = lookup_ioctx(ctx);
	if (unlikely(!ioctx)) {
		pr_debug("EINVAL: invalid context id\n");
		return -EINVAL;
	}

	struct ctx_rq_wait wait;
	init_completion(&wait.comp);
	atomic_set(&wait.count, 1);

	/*
	 * Once kill_ioctx returns nothing new can be submitted, but requests
	 * already in flight still use the program's buffers: wait for them.
	 */
	int ret = kill_ioctx(current->mm, ioctx, &wait);
	percpu_ref_put(&ioctx->users);

	if (!ret)
		wait_for_completion(&wait.comp);
	return ret;
}

} // extern "C"
