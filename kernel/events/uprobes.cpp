/*
 * User probes. A probe is a breakpoint on an instruction of a file,
 * named by inode and offset; every address space mapping that range gets
 * it, written into the process's own copy of the page (a copy-on-write
 * break of the private file mapping), so the file and its page cache stay
 * unchanged. A hit runs the probe's consumers on return to user mode, then
 * the instruction is emulated or a copy of it is single-stepped from the
 * address space's execute-out-of-line page, whose first slot is also the
 * trampoline that return probes send a function's return to.
 */
#include <varno/uprobes.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ratelimit.h>
#include <varno/rmap.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/gup.h>
#include <varno/highmem.h>
#include <varno/init.h>
#include <varno/kdebug.h>
#include <varno/kernel.h>
#include <varno/mm_space.h>
#include <varno/memcontrol.h>
#include <varno/mempolicy.h>
#include <varno/mm_calls.h>
#include <varno/mm_tables.h>
#include <varno/mman.h>
#include <varno/mmu_notifier.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/pagemap.h>
#include <varno/personality.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/rbtree.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/shmem_fs.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/swap.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/task_work.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <asm/thread_info.h>

/* Clone flag: the parent sleeps while the child runs on its stack. */
#ifndef CLONE_VFORK
#define CLONE_VFORK 0x00004000
#endif

struct uprobe {
	struct rb_node rb_node;
	atomic_t ref;
	struct rw_semaphore register_rwsem;
	struct rw_semaphore consumer_rwsem;
	struct list_head pending_list;
	struct uprobe_consumer *consumers;
	struct inode *inode;
	loff_t offset;
	unsigned long flags;
	struct arch_uprobe arch;
};

struct xol_area {
	wait_queue_head_t wq;
	atomic_t slot_count;
	unsigned long *bitmap;
	struct vm_special_mapping xol_mapping;
	struct page *pages[2];
	unsigned long vaddr;
};

namespace {

constexpr unsigned UINSNS_PER_PAGE = PAGE_SIZE / UPROBE_XOL_SLOT_BYTES;
constexpr unsigned MAX_URETPROBE_DEPTH = 64;

/* uprobe::flags */
constexpr unsigned long PROBE_INSN_READY = 0; /* the instruction is analysed */

constinit struct rb_root uprobes_tree = RB_ROOT;
/* Forks copy address spaces under it for reading; breakpoint changes take it for writing. */
constinit DECLARE_RWSEM(dup_mmap_sem);
constinit DEFINE_SPINLOCK(uprobes_treelock);
/* Mappings of one file insert its probes one at a time: one of these mutexes per file, by inode address. */
constexpr unsigned int UPROBES_HASH_SZ = 13;
struct mutex uprobes_mmap_mutex[UPROBES_HASH_SZ];

struct mutex *uprobes_mmap_hash(const struct inode *inode)
{
	return &uprobes_mmap_mutex[((unsigned long)inode) % UPROBES_HASH_SZ];
}

/* The breakpoint instruction; on x86 it is also the only trap a probe can meet. */
bool is_swbp_insn(const uprobe_opcode_t *insn) { return *insn == UPROBE_SWBP_INSN; }
bool is_trap_insn(const uprobe_opcode_t *insn) { return is_swbp_insn(insn); }

bool valid_vma(struct vm_area_struct *vma, bool is_register)
{
	unsigned long flags = VM_HUGETLB | VM_MAYEXEC | VM_MAYSHARE;

	if (is_register)
		flags |= VM_WRITE;
	return vma->vm_file && (vma->vm_flags & flags) == VM_MAYEXEC;
}

unsigned long offset_to_vaddr(struct vm_area_struct *vma, loff_t offset)
{
	return vma->vm_start + (unsigned long)offset - ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
}

loff_t vaddr_to_offset(struct vm_area_struct *vma, unsigned long vaddr)
{
	return ((loff_t)vma->vm_pgoff << PAGE_SHIFT) + (vaddr - vma->vm_start);
}

struct uprobe *get_uprobe(struct uprobe *uprobe)
{
	atomic_inc(&uprobe->ref);
	return uprobe;
}

int uprobe_cmp(const struct inode *l_inode, loff_t l_offset, const struct uprobe *r)
{
	if ((unsigned long)l_inode < (unsigned long)r->inode)
		return -1;
	if ((unsigned long)l_inode > (unsigned long)r->inode)
		return 1;
	if (l_offset < r->offset)
		return -1;
	if (l_offset > r->offset)
		return 1;
	return 0;
}

} // namespace

extern "C" {

void put_uprobe(struct uprobe *uprobe)
{
	if (atomic_dec_and_test(&uprobe->ref))
		kfree(uprobe);
}

struct uprobe *__find_uprobe(struct inode *inode, loff_t offset)
{
	struct rb_node *n = uprobes_tree.rb_node;

	while (n) {
		struct uprobe *uprobe = rb_entry(n, struct uprobe, rb_node);
		int match = uprobe_cmp(inode, offset, uprobe);

		if (!match)
			return get_uprobe(uprobe);
		n = match < 0 ? n->rb_left : n->rb_right;
	}
	return nullptr;
}

void copy_from_page(struct page *page, unsigned long vaddr, void *dst, int len)
{
	void *kaddr = kmap_atomic(page);

	memcpy(dst, static_cast<char *>(kaddr) + (vaddr & ~PAGE_MASK), (size_t)len);
	kunmap_atomic(kaddr);
}

void copy_to_page(struct page *page, unsigned long vaddr, const void *src, int len)
{
	void *kaddr = kmap_atomic(page);

	memcpy(static_cast<char *>(kaddr) + (vaddr & ~PAGE_MASK), src, (size_t)len);
	kunmap_atomic(kaddr);
}

} // extern "C"

namespace {

struct uprobe *find_uprobe(struct inode *inode, loff_t offset)
{
	spin_lock(&uprobes_treelock);
	struct uprobe *uprobe = __find_uprobe(inode, offset);
	spin_unlock(&uprobes_treelock);
	return uprobe;
}

bool uprobe_is_active(struct uprobe *uprobe)
{
	return !RB_EMPTY_NODE(&uprobe->rb_node);
}

/* The tree's probe for (inode, offset): an existing one, or the new one inserted. */
struct uprobe *insert_uprobe(struct uprobe *uprobe)
{
	struct rb_node **p = &uprobes_tree.rb_node, *parent = nullptr;

	spin_lock(&uprobes_treelock);
	while (*p) {
		parent = *p;
		struct uprobe *u = rb_entry(parent, struct uprobe, rb_node);
		int match = uprobe_cmp(uprobe->inode, uprobe->offset, u);

		if (!match) {
			get_uprobe(u);
			spin_unlock(&uprobes_treelock);
			return u;
		}
		p = match < 0 ? &parent->rb_left : &parent->rb_right;
	}
	/* One reference for the tree, one for the caller. */
	atomic_set(&uprobe->ref, 2);
	rb_link_node(&uprobe->rb_node, parent, p);
	rb_insert_color(&uprobe->rb_node, &uprobes_tree);
	spin_unlock(&uprobes_treelock);
	return nullptr;
}

struct uprobe *alloc_uprobe(struct inode *inode, loff_t offset)
{
	auto *uprobe = static_cast<struct uprobe *>(kzalloc(sizeof(struct uprobe), GFP_KERNEL));

	if (!uprobe)
		return nullptr;
	uprobe->inode = inode;
	uprobe->offset = offset;
	init_rwsem(&uprobe->register_rwsem);
	init_rwsem(&uprobe->consumer_rwsem);
	INIT_LIST_HEAD(&uprobe->pending_list);
	RB_CLEAR_NODE(&uprobe->rb_node);
	struct uprobe *cur = insert_uprobe(uprobe);
	if (cur) {
		kfree(uprobe);
		return cur;
	}
	ihold(inode);
	return uprobe;
}

void delete_uprobe(struct uprobe *uprobe)
{
	if (WARN_ON(!uprobe_is_active(uprobe)))
		return;
	spin_lock(&uprobes_treelock);
	rb_erase(&uprobe->rb_node, &uprobes_tree);
	spin_unlock(&uprobes_treelock);
	RB_CLEAR_NODE(&uprobe->rb_node);
	iput(uprobe->inode);
	put_uprobe(uprobe);
}

void consumer_add(struct uprobe *uprobe, struct uprobe_consumer *uc)
{
	down_write(&uprobe->consumer_rwsem);
	uc->next = uprobe->consumers;
	uprobe->consumers = uc;
	up_write(&uprobe->consumer_rwsem);
}

bool consumer_del(struct uprobe *uprobe, struct uprobe_consumer *uc)
{
	bool ret = false;

	down_write(&uprobe->consumer_rwsem);
	for (struct uprobe_consumer **con = &uprobe->consumers; *con; con = &(*con)->next) {
		if (*con == uc) {
			*con = uc->next;
			ret = true;
			break;
		}
	}
	up_write(&uprobe->consumer_rwsem);
	return ret;
}

bool filter_chain(struct uprobe *uprobe, enum uprobe_filter_ctx ctx, struct mm_struct *mm)
{
	bool ret = false;

	down_read(&uprobe->consumer_rwsem);
	for (struct uprobe_consumer *uc = uprobe->consumers; uc; uc = uc->next) {
		ret = !uc->filter || uc->filter(uc, ctx, mm);
		if (ret)
			break;
	}
	up_read(&uprobe->consumer_rwsem);
	return ret;
}

/* The instruction as the file has it, read from the page cache. */
int copy_insn(struct uprobe *uprobe, u8 *insn)
{
	struct address_space *mapping = uprobe->inode->i_mapping;
	loff_t offs = uprobe->offset;
	int nbytes = MAX_UINSN_BYTES;
	loff_t size = READ_ONCE(uprobe->inode->i_size);

	/* At or past the end (the file may have shrunk since registration) there is nothing to read. */
	if (offs >= size)
		return -EIO;
	/* Bytes past the end of the file read as zero. */
	memset(insn, 0, MAX_UINSN_BYTES);
	if (nbytes > size - offs)
		nbytes = (int)(size - offs);
	while (nbytes) {
		int len = (int)min_t(loff_t, (loff_t)nbytes, (loff_t)PAGE_SIZE - (offs & ~PAGE_MASK));
		pgoff_t index = (pgoff_t)(offs >> PAGE_SHIFT);
		/* Memory-backed files have no read-page operation: their pages come from the file itself. */
		struct page *page = shmem_mapping(mapping) ? shmem_read_mapping_page(mapping, index)
							   : read_mapping_page(mapping, index, nullptr);

		if (IS_ERR(page))
			return (int)PTR_ERR(page);
		copy_from_page(page, (unsigned long)offs, insn, len);
		put_page(page);
		insn += len;
		offs += len;
		nbytes -= len;
	}
	return 0;
}

/*
 * Reads and analyses the probed instruction, once per probe, from the
 * file: every address space steps the same copy. A probe on a breakpoint
 * the file already has is refused. The first address space it goes into
 * decides the instruction set (a 32-bit program decodes differently).
 */
int prepare_uprobe(struct uprobe *uprobe, struct mm_struct *mm, unsigned long vaddr)
{
	int ret = 0;

	if (test_bit(PROBE_INSN_READY, &uprobe->flags))
		return 0;
	/* Mappings of the file may insert it at the same time: one of them reads it. */
	down_write(&uprobe->consumer_rwsem);
	if (test_bit(PROBE_INSN_READY, &uprobe->flags))
		goto out;
	ret = copy_insn(uprobe, uprobe->arch.insn);
	if (ret)
		goto out;
	ret = -ENOTSUPP;
	if (is_trap_insn((uprobe_opcode_t *)uprobe->arch.insn))
		goto out;
	ret = arch_uprobe_analyze_insn(&uprobe->arch, mm, vaddr);
	if (ret)
		goto out;
	/* The bit is seen only after the instruction it guards. */
	smp_wmb();
	set_bit(PROBE_INSN_READY, &uprobe->flags);
out:
	up_write(&uprobe->consumer_rwsem);
	return ret;
}

/*
 * The opcode at vaddr of mm, read through whatever page the process maps
 * there. The caller holds mm's mmap_sem.
 */
int read_opcode(struct mm_struct *mm, unsigned long vaddr, uprobe_opcode_t *opcode)
{
	struct page *page;
	struct vm_area_struct *vma;

	long ret = get_user_pages_remote(nullptr, mm, vaddr, 1, FOLL_FORCE, &page, &vma);
	if (ret <= 0)
		return ret ? (int)ret : -EFAULT;
	copy_from_page(page, vaddr, opcode, UPROBE_SWBP_INSN_SIZE);
	put_page(page);
	return 0;
}

/*
 * Points the entry that maps old_page at addr to new_page, a private
 * anonymous copy. Nothing else of the mapping changes: the file's page
 * and every other process's view of it stay as they were. -EAGAIN when
 * the entry no longer maps old_page (the caller pins the page again).
 */
int __replace_page(struct vm_area_struct *vma, unsigned long addr, struct page *old_page, struct page *new_page)
{
	struct mm_struct *mm = vma->vm_mm;
	struct mem_cgroup *memcg;
	spinlock_t *ptl;
	const unsigned long mmun_start = addr;
	const unsigned long mmun_end = addr + PAGE_SIZE;

	int err = mem_cgroup_try_charge(new_page, mm, GFP_KERNEL, &memcg, false);
	if (err)
		return err;
	lock_page(old_page);
	mmu_notifier_invalidate_range_start(mm, mmun_start, mmun_end);
	err = -EAGAIN;
	pte_t *ptep = __page_check_address(old_page, mm, addr, &ptl, 0);
	if (!ptep) {
		mem_cgroup_cancel_charge(new_page, memcg, false);
		goto unlock;
	}

	/* The entry's own reference; the caller keeps the allocation's. */
	get_page(new_page);
	page_add_new_anon_rmap(new_page, vma, addr, false);
	mem_cgroup_commit_charge(new_page, memcg, false, false);
	lru_cache_add_active_or_unevictable(new_page, vma);
	if (!PageAnon(old_page)) {
		/* Swap-backed file pages are counted as shared memory. */
		add_mm_counter(mm, PageSwapBacked(old_page) ? MM_SHMEMPAGES : MM_FILEPAGES, -1);
		add_mm_counter(mm, MM_ANONPAGES, 1);
	}
	/* The old entry leaves every TLB before the new one is seen. */
	ptep_clear_flush(vma, addr, ptep);
	mmu_notifier_invalidate_range(mm, mmun_start, mmun_end);
	{
		pte_t entry = mk_pte(new_page, vma->vm_page_prot);
		mmu_notifier_change_pte(mm, addr, entry);
		set_pte_at(mm, addr, ptep, entry);
	}
	page_remove_rmap(old_page, false);
	if (!page_mapped(old_page))
		try_to_free_swap(old_page);
	pte_unmap_unlock(ptep, ptl);
	if (vma->vm_flags & VM_LOCKED)
		munlock_vma_page(old_page);
	/* The reference the entry held. */
	put_page(old_page);
	err = 0;
unlock:
	mmu_notifier_invalidate_range_end(mm, mmun_start, mmun_end);
	unlock_page(old_page);
	return err;
}

/*
 * Writes one instruction byte at vaddr: the breakpoint, or the probed
 * instruction's first byte back. Writing the breakpoint where one is, or
 * an instruction byte where none is, changes nothing (an inherited copy
 * after fork, another consumer's registration, a probe already removed).
 * The byte goes into a fresh private copy of the page that replaces the
 * mapped one; the mapping's protections are not touched. The caller holds
 * mm's mmap_sem for writing.
 */
int uprobe_write_opcode(struct mm_struct *mm, unsigned long vaddr, uprobe_opcode_t opcode)
{
	for (;;) {
		struct page *old_page;
		struct vm_area_struct *vma;
		uprobe_opcode_t cur;

		long got = get_user_pages_remote(nullptr, mm, vaddr, 1, FOLL_FORCE, &old_page, &vma);
		if (got <= 0)
			return got ? (int)got : -EFAULT;
		copy_from_page(old_page, vaddr, &cur, UPROBE_SWBP_INSN_SIZE);
		if (is_swbp_insn(&opcode) == is_swbp_insn(&cur)) {
			put_page(old_page);
			return 0;
		}

		int ret = -ENOMEM;
		struct page *new_page = nullptr;
		if (!anon_vma_prepare(vma))
			new_page = alloc_page_vma(GFP_HIGHUSER_MOVABLE, vma, vaddr);
		if (new_page) {
			__SetPageUptodate(new_page);
			void *dst = kmap_atomic(new_page);
			void *src = kmap_atomic(old_page);
			memcpy(dst, src, PAGE_SIZE);
			kunmap_atomic(src);
			kunmap_atomic(dst);
			copy_to_page(new_page, vaddr, &opcode, UPROBE_SWBP_INSN_SIZE);
			ret = __replace_page(vma, vaddr & PAGE_MASK, old_page, new_page);
			put_page(new_page);
		}
		put_page(old_page);
		if (ret != -EAGAIN)
			return ret;
	}
}

int set_swbp(struct uprobe *, struct mm_struct *mm, unsigned long vaddr)
{
	return uprobe_write_opcode(mm, vaddr, UPROBE_SWBP_INSN);
}

int set_orig_insn(struct uprobe *uprobe, struct mm_struct *mm, unsigned long vaddr)
{
	return uprobe_write_opcode(mm, vaddr, uprobe->arch.insn[0]);
}

int install_breakpoint(struct uprobe *uprobe, struct mm_struct *mm, struct vm_area_struct *vma,
		       unsigned long vaddr)
{
	(void)vma;
	int ret = prepare_uprobe(uprobe, mm, vaddr);
	if (ret)
		return ret;
	/* Marked first: a hit racing with the write finds the probe. */
	bool first = !test_and_set_bit(MM_PROBES_PRESENT, &mm->flags);
	ret = set_swbp(uprobe, mm, vaddr);
	if (!ret)
		clear_bit(MM_PROBES_RECHECK, &mm->flags);
	else if (first)
		clear_bit(MM_PROBES_PRESENT, &mm->flags);
	return ret;
}

int remove_breakpoint(struct uprobe *uprobe, struct mm_struct *mm, unsigned long vaddr)
{
	set_bit(MM_PROBES_RECHECK, &mm->flags);
	return set_orig_insn(uprobe, mm, vaddr);
}

struct map_info {
	struct map_info *next;
	struct mm_struct *mm;
	unsigned long vaddr;
};

struct map_info *free_map_info(struct map_info *info)
{
	struct map_info *next = info->next;

	kfree(info);
	return next;
}

/*
 * Every address space mapping the probed offset, each with a user
 * reference. Records are taken from a pool filled outside the file's
 * mapping lock: an allocation under it could reclaim a page of this very
 * file, whose reverse-map walk takes the lock for reading again and waits
 * behind any writer queued meanwhile. What the pool lacks is counted,
 * allocated with sleeping allowed after the lock is dropped, and the list
 * made again.
 */
struct map_info *build_map_info(struct address_space *mapping, loff_t offset, bool is_register)
{
	unsigned long pgoff = (unsigned long)(offset >> PAGE_SHIFT);
	struct map_info *head = nullptr, *pool = nullptr;

	for (;;) {
		int more = 0;

		down_read(&mapping->i_mmap_rwsem);
		for (struct vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, pgoff);
		     vma; vma = vma_interval_tree_iter_next(vma, pgoff, pgoff)) {
			if (!valid_vma(vma, is_register))
				continue;
			if (!pool && !more) {
				pool = static_cast<struct map_info *>(
					kmalloc(sizeof(struct map_info), GFP_NOWAIT | __GFP_NOMEMALLOC | __GFP_NOWARN));
				if (pool)
					pool->next = nullptr;
			}
			if (!pool) {
				more++;
				continue;
			}
			if (!mmget_not_zero(vma->vm_mm))
				continue;
			struct map_info *info = pool;
			pool = pool->next;
			info->mm = vma->vm_mm;
			info->vaddr = offset_to_vaddr(vma, offset);
			info->next = head;
			head = info;
		}
		up_read(&mapping->i_mmap_rwsem);
		if (!more)
			break;
		/* The listed records go back to the pool, their references dropped. */
		while (head) {
			struct map_info *info = head;
			head = head->next;
			mmput(info->mm);
			info->next = pool;
			pool = info;
		}
		for (; more; more--) {
			auto *info = static_cast<struct map_info *>(kmalloc(sizeof(struct map_info), GFP_KERNEL));
			if (!info) {
				while (pool)
					pool = free_map_info(pool);
				return static_cast<struct map_info *>(ERR_PTR(-ENOMEM));
			}
			info->next = pool;
			pool = info;
		}
	}
	while (pool)
		pool = free_map_info(pool);
	return head;
}

} // namespace

extern "C" int register_for_each_vma(struct uprobe *uprobe, struct uprobe_consumer *n_new)
{
	bool is_register = !!n_new;
	int err = 0;

	/*
	 * No fork runs from the listing to the last write: a child is either
	 * listed or copies a parent that already has the breakpoint.
	 */
	down_write(&dup_mmap_sem);
	struct map_info *info = build_map_info(uprobe->inode->i_mapping, uprobe->offset, is_register);
	if (IS_ERR(info)) {
		up_write(&dup_mmap_sem);
		return (int)PTR_ERR(info);
	}
	while (info) {
		struct mm_struct *mm = info->mm;

		/* After a failed insertion the rest is only released; a removal goes on everywhere. */
		if (!err || !is_register) {
			down_write(&mm->mmap_sem);
			struct vm_area_struct *vma = find_vma(mm, info->vaddr);
			if (vma && valid_vma(vma, is_register) && file_inode(vma->vm_file) == uprobe->inode &&
			    vma->vm_start <= info->vaddr &&
			    vaddr_to_offset(vma, info->vaddr) == uprobe->offset) {
				if (is_register) {
					if (!n_new->filter || n_new->filter(n_new, UPROBE_FILTER_REGISTER, mm))
						err = install_breakpoint(uprobe, mm, vma, info->vaddr);
				} else if (test_bit(MM_PROBES_PRESENT, &mm->flags) &&
					   !filter_chain(uprobe, UPROBE_FILTER_UNREGISTER, mm)) {
					err |= remove_breakpoint(uprobe, mm, info->vaddr);
				}
			}
			up_write(&mm->mmap_sem);
		}
		mmput(mm);
		info = free_map_info(info);
	}
	up_write(&dup_mmap_sem);
	return err;
}

extern "C" void __uprobe_unregister(struct uprobe *uprobe, struct uprobe_consumer *uc)
{
	if (WARN_ON(!consumer_del(uprobe, uc)))
		return;
	int err = register_for_each_vma(uprobe, nullptr);
	/* Gone only when no breakpoint of it is left anywhere. */
	if (!uprobe->consumers && !err)
		delete_uprobe(uprobe);
}

extern "C" int uprobe_register(struct inode *inode, loff_t offset, struct uprobe_consumer *uc)
{
	if (!uc->handler && !uc->ret_handler)
		return -EINVAL;
	if (!inode->i_mapping || !inode->i_mapping->a_ops ||
	    (!inode->i_mapping->a_ops->readpage && !shmem_mapping(inode->i_mapping)))
		return -EIO;
	if (offset < 0 || offset > READ_ONCE(inode->i_size))
		return -EINVAL;

	for (;;) {
		struct uprobe *uprobe = alloc_uprobe(inode, offset);
		if (!uprobe)
			return -ENOMEM;
		down_write(&uprobe->register_rwsem);
		int ret = -EAGAIN;
		if (likely(uprobe_is_active(uprobe))) {
			consumer_add(uprobe, uc);
			ret = register_for_each_vma(uprobe, uc);
			if (ret)
				__uprobe_unregister(uprobe, uc);
		}
		up_write(&uprobe->register_rwsem);
		put_uprobe(uprobe);
		if (ret != -EAGAIN)
			return ret;
	}
}

/* Inserts (add) or removes a registered consumer's breakpoints again, after its filter changed. */
extern "C" int uprobe_apply(struct inode *inode, loff_t offset, struct uprobe_consumer *uc, bool add)
{
	struct uprobe *uprobe = find_uprobe(inode, offset);
	int ret = -ENOENT;

	if (WARN_ON(!uprobe))
		return ret;
	down_write(&uprobe->register_rwsem);
	struct uprobe_consumer *con = uprobe->consumers;
	while (con && con != uc)
		con = con->next;
	if (con)
		ret = register_for_each_vma(uprobe, add ? uc : nullptr);
	up_write(&uprobe->register_rwsem);
	put_uprobe(uprobe);
	return ret;
}

extern "C" void uprobe_unregister(struct inode *inode, loff_t offset, struct uprobe_consumer *uc)
{
	struct uprobe *uprobe = find_uprobe(inode, offset);

	if (WARN_ON(!uprobe))
		return;
	down_write(&uprobe->register_rwsem);
	__uprobe_unregister(uprobe, uc);
	up_write(&uprobe->register_rwsem);
	put_uprobe(uprobe);
}

/* ---- mapping and unmapping ---- */

namespace {

/* The file offsets a part [start, end) of a mapping shows. */
void vma_file_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, loff_t *min, loff_t *max)
{
	*min = vaddr_to_offset(vma, start);
	*max = *min + (loff_t)(end - start) - 1;
}

/* The probes of the file inside [start, end) of the mapping, each with a reference, onto head. */
void build_probe_list(struct inode *inode, struct vm_area_struct *vma, unsigned long start, unsigned long end,
		      struct list_head *head)
{
	loff_t min, max;
	vma_file_range(vma, start, end, &min, &max);
	INIT_LIST_HEAD(head);
	spin_lock(&uprobes_treelock);
	for (struct rb_node *n = rb_first(&uprobes_tree); n; n = rb_next(n)) {
		struct uprobe *u = rb_entry(n, struct uprobe, rb_node);

		if (u->inode != inode || u->offset < min || u->offset > max)
			continue;
		list_add(&get_uprobe(u)->pending_list, head);
	}
	spin_unlock(&uprobes_treelock);
}

/* Whether some probe of the mapping's file lies inside [start, end) of it. */
bool vma_has_uprobes(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct inode *inode = file_inode(vma->vm_file);
	loff_t min, max;
	bool found = false;

	vma_file_range(vma, start, end, &min, &max);
	spin_lock(&uprobes_treelock);
	for (struct rb_node *n = rb_first(&uprobes_tree); n && !found; n = rb_next(n)) {
		struct uprobe *u = rb_entry(n, struct uprobe, rb_node);
		found = u->inode == inode && u->offset >= min && u->offset <= max;
	}
	spin_unlock(&uprobes_treelock);
	return found;
}

} // namespace

extern "C" int uprobe_mmap(struct vm_area_struct *vma)
{
	if (RB_EMPTY_ROOT(&uprobes_tree) || !valid_vma(vma, true))
		return 0;
	struct inode *inode = file_inode(vma->vm_file);
	if (!inode)
		return 0;
	struct list_head list;

	/* Two mappings of one file at once would insert its breakpoints twice. */
	mutex_lock(uprobes_mmap_hash(inode));
	build_probe_list(inode, vma, vma->vm_start, vma->vm_end, &list);
	struct uprobe *u, *tmp;
	list_for_each_entry_safe(u, tmp, &list, pending_list) {
		list_del_init(&u->pending_list);
		if (!fatal_signal_pending(current) && filter_chain(u, UPROBE_FILTER_MMAP, vma->vm_mm))
			install_breakpoint(u, vma->vm_mm, vma, offset_to_vaddr(vma, u->offset));
		put_uprobe(u);
	}
	mutex_unlock(uprobes_mmap_hash(inode));
	return 0;
}

extern "C" void uprobe_munmap(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	if (RB_EMPTY_ROOT(&uprobes_tree) || !valid_vma(vma, false))
		return;
	if (!atomic_read(&vma->vm_mm->mm_users))
		return;
	if (!test_bit(MM_PROBES_PRESENT, &vma->vm_mm->flags) || test_bit(MM_PROBES_RECHECK, &vma->vm_mm->flags))
		return;
	/* A probe goes with the unmapped part: whether breakpoints remain is worked out at the next unknown trap. */
	if (vma_has_uprobes(vma, start, end))
		set_bit(MM_PROBES_RECHECK, &vma->vm_mm->flags);
}

extern "C" void uprobe_start_dup_mmap(void)
{
	down_read(&dup_mmap_sem);
}

extern "C" void uprobe_end_dup_mmap(void)
{
	up_read(&dup_mmap_sem);
}

extern "C" void uprobe_dup_mmap(struct mm_struct *oldmm, struct mm_struct *newmm)
{
	if (test_bit(MM_PROBES_PRESENT, &oldmm->flags)) {
		set_bit(MM_PROBES_PRESENT, &newmm->flags);
		set_bit(MM_PROBES_RECHECK, &newmm->flags);
	}
}

/* ---- the execute-out-of-line area ---- */

extern "C" struct xol_area *__create_xol_area(unsigned long vaddr)
{
	struct mm_struct *mm = current->mm;
	uprobe_opcode_t insn = UPROBE_SWBP_INSN;
	int ret = -ENOMEM;

	auto *area = static_cast<struct xol_area *>(kmalloc(sizeof(struct xol_area), GFP_KERNEL));
	if (unlikely(!area))
		goto out;
	area->bitmap = static_cast<unsigned long *>(kcalloc(1, sizeof(long), GFP_KERNEL));
	if (!area->bitmap)
		goto free_area;
	area->xol_mapping.name = "[uprobes]";
	area->xol_mapping.fault = nullptr;
	area->xol_mapping.mremap = nullptr;
	area->xol_mapping.pages = area->pages;
	area->pages[0] = alloc_page(GFP_HIGHUSER);
	if (!area->pages[0])
		goto free_bitmap;
	area->pages[1] = nullptr;
	area->vaddr = vaddr;
	init_waitqueue_head(&area->wq);
	/* Slot 0 is the return-probe trampoline, a lone breakpoint, for good. */
	set_bit(0, area->bitmap);
	atomic_set(&area->slot_count, 1);
	{
		void *kaddr = kmap_atomic(area->pages[0]);
		memset(kaddr, 0, PAGE_SIZE);
		kunmap_atomic(kaddr);
	}
	arch_uprobe_copy_ixol(area->pages[0], 0, &insn, UPROBE_SWBP_INSN_SIZE);

	if (down_write_killable(&mm->mmap_sem)) {
		ret = -EINTR;
		goto free_page;
	}
	if (mm->uprobes_state.xol_area) {
		ret = -EALREADY;
		goto fail;
	}
	if (!area->vaddr) {
		/* Just below the top of the task's user addresses. */
		unsigned long hint = TASK_SIZE_MAX_64 - PAGE_SIZE;
		if (test_thread_flag(TIF_ADDR32))
			hint = (current->personality & ADDR_LIMIT_3GB) ? 0xbffff000UL : 0xffffd000UL;

		area->vaddr = get_unmapped_area(nullptr, hint, PAGE_SIZE, 0, 0);
		if (IS_ERR_VALUE(area->vaddr)) {
			ret = (int)area->vaddr;
			goto fail;
		}
	}
	{
		struct vm_area_struct *vma = _install_special_mapping(mm, area->vaddr, PAGE_SIZE,
								       VM_EXEC | VM_MAYEXEC | VM_DONTCOPY | VM_IO,
								       &area->xol_mapping);
		if (IS_ERR(vma)) {
			ret = (int)PTR_ERR(vma);
			goto fail;
		}
	}
	/* Read without a lock on the hit path: the area is whole before it is seen. */
	smp_wmb();
	WRITE_ONCE(mm->uprobes_state.xol_area, area);
	up_write(&mm->mmap_sem);
	return area;
fail:
	up_write(&mm->mmap_sem);
free_page:
	__free_page(area->pages[0]);
free_bitmap:
	kfree(area->bitmap);
free_area:
	kfree(area);
out:
	(void)ret;
	return nullptr;
}

namespace {

struct xol_area *get_xol_area(void)
{
	struct mm_struct *mm = current->mm;

	if (!mm->uprobes_state.xol_area)
		__create_xol_area(0);
	/* Whoever won the race installed it. */
	struct xol_area *area = READ_ONCE(mm->uprobes_state.xol_area);
	smp_rmb();
	return area;
}

unsigned long xol_take_insn_slot(struct xol_area *area)
{
	for (;;) {
		unsigned slot_nr = (unsigned)find_first_zero_bit(area->bitmap, UINSNS_PER_PAGE);

		if (slot_nr < UINSNS_PER_PAGE) {
			if (!test_and_set_bit(slot_nr, area->bitmap)) {
				atomic_inc(&area->slot_count);
				return area->vaddr + slot_nr * UPROBE_XOL_SLOT_BYTES;
			}
			continue;
		}
		wait_event(area->wq, atomic_read(&area->slot_count) < (int)UINSNS_PER_PAGE);
	}
}

unsigned long xol_get_insn_slot(struct uprobe *uprobe)
{
	struct xol_area *area = get_xol_area();

	if (!area)
		return 0;
	unsigned long xol_vaddr = xol_take_insn_slot(area);
	if (unlikely(!xol_vaddr))
		return 0;
	arch_uprobe_copy_ixol(area->pages[0], xol_vaddr, &uprobe->arch.ixol, sizeof(uprobe->arch.ixol));
	return xol_vaddr;
}

} // namespace

extern "C" void xol_free_insn_slot(struct task_struct *tsk)
{
	if (!tsk->mm || !tsk->mm->uprobes_state.xol_area || !tsk->utask)
		return;
	unsigned long slot_addr = tsk->utask->xol_vaddr;
	if (unlikely(!slot_addr))
		return;
	struct xol_area *area = tsk->mm->uprobes_state.xol_area;
	unsigned long offset = slot_addr - area->vaddr;
	unsigned slot_nr = (unsigned)(offset / UPROBE_XOL_SLOT_BYTES);

	if (WARN_ON(slot_nr >= UINSNS_PER_PAGE))
		return;
	clear_bit(slot_nr, area->bitmap);
	atomic_dec(&area->slot_count);
	smp_mb();
	if (waitqueue_active(&area->wq))
		wake_up(&area->wq);
	tsk->utask->xol_vaddr = 0;
}

extern "C" void uprobe_clear_state(struct mm_struct *mm)
{
	struct xol_area *area = mm->uprobes_state.xol_area;

	if (!area)
		return;
	put_page(area->pages[0]);
	kfree(area->bitmap);
	kfree(area);
	mm->uprobes_state.xol_area = nullptr;
}

/* ---- per-task state ---- */

namespace {

struct uprobe_task *get_utask(void)
{
	if (!current->utask)
		current->utask = static_cast<struct uprobe_task *>(kzalloc(sizeof(struct uprobe_task), GFP_KERNEL));
	return current->utask;
}

struct return_instance *free_ret_instance(struct return_instance *ri)
{
	struct return_instance *next = ri->next;

	put_uprobe(ri->uprobe);
	kfree(ri);
	return next;
}

void dup_xol_work(struct callback_head *work)
{
	if (current->flags & PF_EXITING)
		return;
	struct uprobe_task *utask = container_of(work, struct uprobe_task, dup_xol_work);
	if (!__create_xol_area(utask->dup_xol_addr) && !fatal_signal_pending(current))
		pr_warn("uprobe: %s:%d failed to %s\n", current->comm, current->pid, "dup xol area");
}

} // namespace

extern "C" void uprobe_free_utask(struct task_struct *t)
{
	struct uprobe_task *utask = t->utask;

	if (!utask)
		return;
	if (utask->active_uprobe)
		put_uprobe(utask->active_uprobe);
	struct return_instance *ri = utask->return_instances;
	while (ri)
		ri = free_ret_instance(ri);
	xol_free_insn_slot(t);
	kfree(utask);
	t->utask = nullptr;
}

extern "C" void uprobe_copy_process(struct task_struct *t, unsigned long flags)
{
	struct uprobe_task *utask = current->utask;

	t->utask = nullptr;
	if (!utask || !utask->return_instances)
		return;
	/* A thread has a stack of its own; a vfork child runs on its parent's. */
	if (current->mm == t->mm && !(flags & CLONE_VFORK))
		return;
	auto *n_utask = static_cast<struct uprobe_task *>(kzalloc(sizeof(struct uprobe_task), GFP_KERNEL));
	if (!n_utask) {
		pr_warn("uprobe: %s:%d failed to %s\n", current->comm, current->pid, "dup ret instances");
		return;
	}
	t->utask = n_utask;
	/* The child's stack holds the same trampoline addresses: it gets the same pending returns. */
	struct return_instance **p = &n_utask->return_instances;
	for (struct return_instance *o = utask->return_instances; o; o = o->next) {
		auto *n = static_cast<struct return_instance *>(kmalloc(sizeof(struct return_instance), GFP_KERNEL));
		if (!n) {
			pr_warn("uprobe: %s:%d failed to %s\n", current->comm, current->pid, "dup ret instances");
			break;
		}
		*n = *o;
		get_uprobe(n->uprobe);
		n->next = nullptr;
		*p = n;
		p = &n->next;
		n_utask->depth++;
	}
	/* Its own address space has no "[uprobes]" page yet (the area is not copied at fork). */
	if (t->mm == current->mm)
		return;
	struct xol_area *area = current->mm->uprobes_state.xol_area;
	if (!area) {
		pr_warn("uprobe: %s:%d failed to %s\n", current->comm, current->pid, "dup xol area");
		return;
	}
	n_utask->dup_xol_addr = area->vaddr;
	init_task_work(&n_utask->dup_xol_work, dup_xol_work);
	task_work_add(t, &n_utask->dup_xol_work, true);
}

/* ---- hits ---- */

namespace {

unsigned long get_trampoline_vaddr(void)
{
	struct xol_area *area = READ_ONCE(current->mm->uprobes_state.xol_area);

	return area ? area->vaddr : (unsigned long)-1;
}

void cleanup_return_instances(struct uprobe_task *utask, bool chained, struct pt_regs *regs)
{
	struct return_instance *ri = utask->return_instances;
	enum rp_check ctx = chained ? RP_CHECK_CHAIN_CALL : RP_CHECK_CALL;

	/* Frames left by longjmp or an exception never return through the trampoline. */
	while (ri && !arch_uretprobe_is_alive(ri, ctx, regs)) {
		ri = free_ret_instance(ri);
		utask->depth--;
	}
	utask->return_instances = ri;
}

void prepare_uretprobe(struct uprobe *uprobe, struct pt_regs *regs)
{
	struct uprobe_task *utask = get_utask();

	if (!utask || !get_xol_area())
		return;
	if (utask->depth >= MAX_URETPROBE_DEPTH) {
		printk_ratelimited(KERN_INFO "uprobe: omit uretprobe due to nestedness limit pid/tgid=%d/%d\n",
				   current->pid, current->tgid);
		return;
	}
	auto *ri = static_cast<struct return_instance *>(kmalloc(sizeof(struct return_instance), GFP_KERNEL));
	if (!ri)
		return;
	unsigned long trampoline_vaddr = get_trampoline_vaddr();
	unsigned long orig_ret_vaddr = arch_uretprobe_hijack_return_addr(trampoline_vaddr, regs);
	if (orig_ret_vaddr == (unsigned long)-1) {
		kfree(ri);
		return;
	}
	/*
	 * A tail call enters here with the stack pointer its caller had at its
	 * own entry: that caller's instance is still alive and gives the real
	 * return address.
	 */
	bool chained = orig_ret_vaddr == trampoline_vaddr;
	cleanup_return_instances(utask, chained, regs);
	if (chained) {
		if (!utask->return_instances) {
			/* The trampoline without a pending return: nothing sound to return to. */
			pr_warn("uprobe: %s:%d failed to %s\n", current->comm, current->pid, "handle tail call");
			kfree(ri);
			return;
		}
		orig_ret_vaddr = utask->return_instances->orig_ret_vaddr;
	}
	ri->uprobe = get_uprobe(uprobe);
	ri->func = instruction_pointer(regs);
	ri->stack = regs->sp;
	ri->orig_ret_vaddr = orig_ret_vaddr;
	ri->chained = chained;
	utask->depth++;
	ri->next = utask->return_instances;
	utask->return_instances = ri;
}

int pre_ssout(struct uprobe *uprobe, struct pt_regs *regs, unsigned long bp_vaddr)
{
	struct uprobe_task *utask = get_utask();

	if (!utask)
		return -ENOMEM;
	unsigned long xol_vaddr = xol_get_insn_slot(uprobe);
	if (!xol_vaddr)
		return -ENOMEM;
	utask->xol_vaddr = xol_vaddr;
	utask->vaddr = bp_vaddr;
	int err = arch_uprobe_pre_xol(&uprobe->arch, regs);
	if (unlikely(err)) {
		xol_free_insn_slot(current);
		return err;
	}
	utask->active_uprobe = uprobe;
	utask->state = UTASK_SSTEP;
	return 0;
}

int is_trap_at_addr(struct mm_struct *mm, unsigned long vaddr)
{
	uprobe_opcode_t opcode;

	/* mmap_sem is held: no fault here, the slow path below reads the page instead. */
	pagefault_disable();
	unsigned long left = copy_from_user(&opcode, reinterpret_cast<void __user *>(vaddr), sizeof(opcode));
	pagefault_enable();
	if (!left)
		return is_trap_insn(&opcode);
	int ret = read_opcode(mm, vaddr, &opcode);
	if (ret)
		return ret;
	return is_trap_insn(&opcode);
}

/* Forget "has probes" when no breakpoint is left in any executable file mapping. */
void mmf_recalc_uprobes(struct mm_struct *mm)
{
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		if (valid_vma(vma, false) && vma_has_uprobes(vma, vma->vm_start, vma->vm_end))
			return;
	clear_bit(MM_PROBES_PRESENT, &mm->flags);
}

struct uprobe *find_active_uprobe(unsigned long bp_vaddr, int *is_swbp)
{
	struct mm_struct *mm = current->mm;
	struct uprobe *uprobe = nullptr;

	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, bp_vaddr);
	if (vma && vma->vm_start <= bp_vaddr) {
		if (valid_vma(vma, false))
			uprobe = find_uprobe(file_inode(vma->vm_file), vaddr_to_offset(vma, bp_vaddr));
		if (!uprobe)
			*is_swbp = is_trap_at_addr(mm, bp_vaddr);
	} else {
		*is_swbp = -EFAULT;
	}
	if (!uprobe && test_and_clear_bit(MM_PROBES_RECHECK, &mm->flags))
		mmf_recalc_uprobes(mm);
	up_read(&mm->mmap_sem);
	return uprobe;
}

/* The probe's breakpoint leaves every mapping of this address space that shows it. */
int unapply_uprobe(struct uprobe *uprobe, struct mm_struct *mm)
{
	int err = 0;

	down_read(&mm->mmap_sem);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (!valid_vma(vma, false) || file_inode(vma->vm_file) != uprobe->inode)
			continue;
		loff_t offset = (loff_t)vma->vm_pgoff << PAGE_SHIFT;
		if (uprobe->offset < offset || uprobe->offset >= offset + (loff_t)(vma->vm_end - vma->vm_start))
			continue;
		err |= remove_breakpoint(uprobe, mm, offset_to_vaddr(vma, uprobe->offset));
	}
	up_read(&mm->mmap_sem);
	return err;
}

/*
 * Every consumer's handler. When all of them ask for removal the
 * breakpoint leaves this address space (a consumer without a handler
 * keeps it); otherwise consumers with a return handler get their return
 * probe. Handlers may fault on user memory (mmap_sem): they run under
 * register_rwsem, which registration takes outside every address space's
 * lock, not under the consumer lock taken inside them.
 */
void handler_chain(struct uprobe *uprobe, struct pt_regs *regs)
{
	bool need_prep = false;
	int remove = UPROBE_HANDLER_REMOVE;

	down_read(&uprobe->register_rwsem);
	for (struct uprobe_consumer *uc = uprobe->consumers; uc; uc = uc->next) {
		int rc = 0;
		if (uc->handler) {
			rc = uc->handler(uc, regs);
			WARN(rc & ~UPROBE_HANDLER_MASK, "bad rc=0x%x from %pf()\n", rc, (void *)uc->handler);
		}
		if (uc->ret_handler)
			need_prep = true;
		remove &= rc;
	}
	if (need_prep && !remove)
		prepare_uretprobe(uprobe, regs);
	if (remove && uprobe->consumers)
		unapply_uprobe(uprobe, current->mm);
	up_read(&uprobe->register_rwsem);
}

void handle_uretprobe_chain(struct return_instance *ri, struct pt_regs *regs)
{
	struct uprobe *uprobe = ri->uprobe;

	down_read(&uprobe->register_rwsem);
	for (struct uprobe_consumer *uc = uprobe->consumers; uc; uc = uc->next)
		if (uc->ret_handler)
			uc->ret_handler(uc, ri->func, regs);
	up_read(&uprobe->register_rwsem);
}

struct return_instance *find_next_ret_chain(struct return_instance *ri)
{
	bool chained;

	/*
	 * A chained instance has its caller's below it, except at the end of
	 * a fork's copy that ran out of memory part way.
	 */
	do {
		chained = ri->chained;
		ri = ri->next;
	} while (chained && ri);
	return ri;
}

void handle_trampoline(struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;
	struct return_instance *ri, *next;
	bool valid;

	if (!utask)
		goto sigill;
	ri = utask->return_instances;
	if (!ri)
		goto sigill;
	do {
		/*
		 * Instances whose frames are gone (longjmp) are dropped without
		 * their handlers; the live one's chain runs and ip returns to
		 * the address it replaced.
		 */
		next = find_next_ret_chain(ri);
		valid = !next || arch_uretprobe_is_alive(next, RP_CHECK_RET, regs);
		regs->ip = ri->orig_ret_vaddr;
		do {
			if (valid)
				handle_uretprobe_chain(ri, regs);
			ri = free_ret_instance(ri);
			utask->depth--;
		} while (ri != next);
	} while (!valid);
	utask->return_instances = ri;
	return;
sigill:
	pr_warn("uprobe: %s:%d failed to %s\n", current->comm, current->pid, "handle uretprobe, sending SIGILL.");
	force_sig(SIGILL, current);
}

void handle_swbp(struct pt_regs *regs)
{
	unsigned long bp_vaddr = uprobe_get_swbp_addr(regs);
	int is_swbp = 0;

	if (bp_vaddr == get_trampoline_vaddr())
		return handle_trampoline(regs);
	struct uprobe *uprobe = find_active_uprobe(bp_vaddr, &is_swbp);
	if (!uprobe) {
		if (is_swbp > 0) {
			/* Nobody's breakpoint: the program's own int3. */
			send_sig(SIGTRAP, current, 0);
		} else {
			/* The probe went away meanwhile: run the restored instruction. */
			regs->ip = bp_vaddr;
		}
		return;
	}
	regs->ip = bp_vaddr;
	/* The instruction is read only after its ready bit is seen; not ready yet: retry. */
	if (unlikely(!test_bit(PROBE_INSN_READY, &uprobe->flags)))
		goto out;
	smp_rmb();
	if (!get_utask())
		goto out;
	if (arch_uprobe_ignore(&uprobe->arch, regs))
		goto out;
	handler_chain(uprobe, regs);
	if (arch_uprobe_skip_sstep(&uprobe->arch, regs))
		goto out;
	if (!pre_ssout(uprobe, regs, bp_vaddr))
		return;
	/* No slot: the task comes back to the breakpoint and tries again. */
out:
	put_uprobe(uprobe);
}

void handle_singlestep(struct uprobe_task *utask, struct pt_regs *regs)
{
	struct uprobe *uprobe = utask->active_uprobe;
	int err = 0;

	if (utask->state == UTASK_SSTEP_ACK)
		err = arch_uprobe_post_xol(&uprobe->arch, regs);
	else if (utask->state == UTASK_SSTEP_TRAPPED)
		arch_uprobe_abort_xol(&uprobe->arch, regs);
	else
		WARN_ON_ONCE(1);
	put_uprobe(uprobe);
	utask->active_uprobe = nullptr;
	utask->state = UTASK_RUNNING;
	xol_free_insn_slot(current);

	spin_lock_irq(&current->sighand->siglock);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	if (unlikely(err)) {
		pr_warn("uprobe: %s:%d failed to %s\n", current->comm, current->pid, "execute the probed insn, sending SIGILL.");
		force_sig(SIGILL, current);
	}
}

} // namespace

extern "C" void uprobe_notify_resume(struct pt_regs *regs)
{
	clear_thread_flag(TIF_UPROBE);
	struct uprobe_task *utask = current->utask;
	if (utask && utask->active_uprobe)
		handle_singlestep(utask, regs);
	else
		handle_swbp(regs);
}

extern "C" bool uprobe_deny_signal(void)
{
	struct task_struct *t = current;
	struct uprobe_task *utask = t->utask;

	if (likely(!utask || !utask->active_uprobe))
		return false;
	WARN_ON_ONCE(utask->state != UTASK_SSTEP);
	if (signal_pending(t)) {
		spin_lock_irq(&t->sighand->siglock);
		clear_tsk_thread_flag(t, TIF_SIGPENDING);
		spin_unlock_irq(&t->sighand->siglock);
		/* A fatal signal cannot wait for the step: abandon it. */
		if (__fatal_signal_pending(t) || arch_uprobe_xol_was_trapped(t)) {
			utask->state = UTASK_SSTEP_TRAPPED;
			set_tsk_thread_flag(t, TIF_UPROBE);
		}
	}
	return true;
}

extern "C" unsigned long uprobe_get_swbp_addr(struct pt_regs *regs)
{
	return instruction_pointer(regs) - UPROBE_SWBP_INSN_SIZE;
}

extern "C" unsigned long uprobe_get_trap_addr(struct pt_regs *regs)
{
	struct uprobe_task *utask = current->utask;

	if (unlikely(utask && utask->active_uprobe))
		return utask->vaddr;
	return instruction_pointer(regs);
}

extern "C" bool uprobe_pre_sstep_notifier(struct pt_regs *regs)
{
	if (!current->mm)
		return false;
	if (!test_bit(MM_PROBES_PRESENT, &current->mm->flags) &&
	    (!current->utask || !current->utask->return_instances))
		return false;
	(void)regs;
	set_thread_flag(TIF_UPROBE);
	return true;
}

extern "C" bool uprobe_post_sstep_notifier(struct pt_regs *)
{
	struct uprobe_task *utask = current->utask;

	if (!current->mm || !utask || !utask->active_uprobe)
		return false;
	utask->state = UTASK_SSTEP_ACK;
	set_thread_flag(TIF_UPROBE);
	return true;
}

namespace {

constinit struct notifier_block uprobe_exception_nb = {
	.notifier_call = arch_uprobe_exception_notify,
	.next = nullptr,
	.priority = INT_MAX - 1,
};

int __init init_uprobes(void)
{
	for (struct mutex &m : uprobes_mmap_mutex)
		mutex_init(&m);
	return register_die_notifier(&uprobe_exception_nb);
}
__initcall(init_uprobes);

} // namespace
