/*
 * Creating and destroying mappings: mmap and its kernel entry points,
 * munmap, the program break, the remap_file_pages emulation and the
 * teardown of a whole address space; area flags and page protections;
 * the address-space limits and the statistics classes of areas.
 */
#include <varno/audit.h>
#include <varno/mmu_notifier.h>
#include <varno/mman.h>
#include <varno/pagemap.h>
#include <varno/perf_event.h>
#include <varno/hugetlb.h>
#include <varno/vmacache.h>
#include <varno/file.h>
#include <varno/mm_tables.h>
#include <varno/rmap.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/moduleparam.h>
#include <varno/personality.h>
#include <varno/printk.h>
#include <varno/profile.h>
#include <varno/security.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/syscalls.h>
#include <uapi/varno/resource.h>
#include <asm/mmu_context.h>
#include <asm/tlb.h>
#include <asm/pgtable.h>
#include <asm/thread_info.h>

#include <varno/mm_calls.h>
#include <varno/pkeys.h>
#include <varno/shmem_fs.h>
#include <asm/cpufeature.h>
#include <asm/mpx.h>
#include <varno/gup.h>
#include <varno/uprobes.h>
#include <varno/backing-dev.h>

extern "C" {
bool ignore_rlimit_data;
}
core_param(ignore_rlimit_data, ignore_rlimit_data, bool, 0644);

namespace {

constexpr unsigned long PAGE_SZ = 4096;

inline unsigned long page_align(unsigned long addr) { return (addr + PAGE_SZ - 1) & ~(PAGE_SZ - 1); }
inline bool is_err_value(unsigned long v) { return v >= (unsigned long)-4095; }

/* Indexed by the read, write, exec and shared bits of an area's flags. */
constexpr pgprotval_t PROT_NX = _PAGE_NX;
constexpr pgprotval_t protection_map[16] = {
	0x120, PROT_NX | 0x25, PROT_NX | 0x25, PROT_NX | 0x25, 0x25, 0x25, 0x25, 0x25,
	0x120, PROT_NX | 0x25, PROT_NX | 0x27, PROT_NX | 0x27, 0x25, 0x25, 0x27, 0x27,
};

unsigned long rlimit_cur(unsigned int limit) { return task_rlimit_cur(current, limit); }
unsigned long rlimit_max(unsigned int limit) { return READ_ONCE(current->signal->rlim[limit].rlim_max); }

unsigned long task_size(void) { return current_task_size(); }


bool may_lock_memory(void) { return rlimit_cur(RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK); }

bool is_data_mapping(unsigned long flags) { return (flags & (VM_WRITE | VM_SHARED | VM_STACK)) == VM_WRITE; }

/* A private writable mapping promises its pages: it is charged. */
bool accountable_mapping(struct file *file, unsigned long vm_flags)
{
	/* Huge-page files reserve their pages in their pool instead. */
	if (file && is_file_hugepages(file))
		return false;
	return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

/* The pages of the areas inside [addr, end) (a MAP_FIXED mapping would replace them). */
unsigned long count_vma_pages_range(struct mm_struct *mm, unsigned long addr, unsigned long end)
{
	struct vm_area_struct *vma = find_vma_intersection(mm, addr, end);
	if (!vma)
		return 0;

	unsigned long nr_pages = (min(end, vma->vm_end) - max(addr, vma->vm_start)) >> 12;
	for (vma = vma->vm_next; vma && vma->vm_start < end; vma = vma->vm_next)
		nr_pages += (min(end, vma->vm_end) - vma->vm_start) >> 12;
	return nr_pages;
}

/* Unmap whatever overlaps [addr, addr + len) and find the insertion point. */
int munmap_overlaps(struct mm_struct *mm, unsigned long addr, unsigned long len, struct vm_area_struct **prev,
		    struct rb_node ***rb_link, struct rb_node **rb_parent)
{
	while (find_vma_links(mm, addr, addr + len, prev, rb_link, rb_parent)) {
		if (do_munmap(mm, addr, len))
			return -ENOMEM;
	}
	return 0;
}

/* Detach the areas from vma on that start below end; they stay chained through vm_next. */
void detach_vmas_to_be_unmapped(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
				unsigned long end)
{
	struct vm_area_struct **insertion_point = prev ? &prev->vm_next : &mm->mmap;
	struct vm_area_struct *tail_vma = nullptr;

	vma->vm_prev = nullptr;
	do {
		__vma_rb_erase(vma, &mm->mm_rb);
		mm->map_count--;
		tail_vma = vma;
		vma = vma->vm_next;
	} while (vma && vma->vm_start < end);
	*insertion_point = vma;
	if (vma) {
		vma->vm_prev = prev;
		vma_gap_update(vma);
	} else {
		mm->highest_vm_end = prev ? prev->vm_end : 0;
	}
	tail_vma->vm_next = nullptr;
	vmacache_invalidate(mm);
}

/* Free a detached run: statistics, charge, the areas themselves. */
void remove_vma_list(struct mm_struct *mm, struct vm_area_struct *vma)
{
	unsigned long nr_accounted = 0;

	if (mm->hiwater_vm < mm->total_vm)
		mm->hiwater_vm = mm->total_vm;
	do {
		long nrpages = (long)vma_pages(vma);
		if (vma->vm_flags & VM_ACCOUNT)
			nr_accounted += nrpages;
		vm_stat_account(mm, vma->vm_flags, -nrpages);
		vma = remove_vma(vma);
	} while (vma);
	vm_unacct_memory((long)nr_accounted);
}

/* True the first time only: each of these warnings is printed once per boot. */
bool first_time(bool *done) { return !__atomic_exchange_n(done, true, __ATOMIC_RELAXED); }

bool warned_data_limit, warned_remap_file_pages;

void warn_data_limit(unsigned long npages, struct mm_struct *mm)
{
	if (first_time(&warned_data_limit))
		pr_warn("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits or use boot option "
		     "ignore_rlimit_data.\n",
		     current->comm, current->pid, (mm->data_vm + npages) << 12, rlimit_cur(RLIMIT_DATA));
}

} // namespace

extern "C" {

pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
	pgprotval_t prot = protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
	pgprotval_t pkey = ((vm_flags >> VM_PKEY_SHIFT) & 0xf) << 59;
	return __pgprot((prot | pkey) & __supported_pte_mask);
}
EXPORT_SYMBOL(vm_get_page_prot);

static pgprot_t vm_pgprot_modify(pgprot_t oldprot, unsigned long vm_flags)
{
	return __pgprot((pgprot_val(oldprot) & _PAGE_CHG_MASK) | pgprot_val(vm_get_page_prot(vm_flags)));
}

int vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot)
{
	unsigned long vm_flags = vma->vm_flags;

	if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
		return 0;
	if (vma->vm_ops && (vma->vm_ops->page_mkwrite || vma->vm_ops->pfn_mkwrite))
		return 1;
	/* Protections the file's mmap chose, which a recomputation would lose. */
	if (pgprot_val(vm_page_prot) != pgprot_val(vm_pgprot_modify(vm_page_prot, vm_flags)))
		return 0;
	if (!(vm_flags & VM_SOFTDIRTY))
		return 1;
	if (vm_flags & VM_PFNMAP)
		return 0;
	/* A file whose device counts dirty pages must see the first write to each page. */
	return vma->vm_file && mapping_cap_account_dirty(vma->vm_file->f_mapping);
}

void vma_set_page_prot(struct vm_area_struct *vma)
{
	unsigned long vm_flags = vma->vm_flags;
	pgprot_t prot = vm_pgprot_modify(vma->vm_page_prot, vm_flags);

	if (vma_wants_writenotify(vma, prot))
		prot = vm_pgprot_modify(prot, vm_flags & ~VM_SHARED);
	WRITE_ONCE(vma->vm_page_prot.pgprot, pgprot_val(prot));
}

void vm_stat_account(struct mm_struct *mm, unsigned long flags, long npages)
{
	mm->total_vm += npages;
	if ((flags & (VM_EXEC | VM_WRITE | VM_STACK)) == VM_EXEC)
		mm->exec_vm += npages;
	else if (flags & VM_STACK)
		mm->stack_vm += npages;
	else if (is_data_mapping(flags))
		mm->data_vm += npages;
}

bool may_expand_vm(struct mm_struct *mm, unsigned long flags, unsigned long npages)
{
	if (mm->total_vm + npages > rlimit_cur(RLIMIT_AS) >> 12)
		return false;

	if (is_data_mapping(flags) && mm->data_vm + npages > rlimit_cur(RLIMIT_DATA) >> 12) {
		/* A soft limit of 0 with room under the hard limit: the hard limit rules. */
		if (rlimit_cur(RLIMIT_DATA) == 0 && mm->data_vm + npages <= rlimit_max(RLIMIT_DATA) >> 12)
			return true;
		if (!ignore_rlimit_data) {
			warn_data_limit(npages, mm);
			return false;
		}
	}
	return true;
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags)
{
	unsigned long (*get_area)(struct file *, unsigned long, unsigned long, unsigned long, unsigned long);
	struct mm_struct *mm = current->mm;

	if (len > task_size())
		return -ENOMEM;

	get_area = mm->get_unmapped_area;
	if (file) {
		if (file->f_op->get_unmapped_area)
			get_area = file->f_op->get_unmapped_area;
	} else if (flags & MAP_SHARED) {
		/* Shared anonymous memory has no offset of its own. */
		pgoff = 0;
	}

	addr = get_area(file, addr, len, pgoff, flags);
	if (is_err_value(addr))
		return addr;
	if (addr > task_size() - len)
		return -ENOMEM;
	if (offset_in_page(addr))
		return -EINVAL;
	int error = security_mmap_addr(addr);
	return error ? (unsigned long)(long)error : addr;
}
EXPORT_SYMBOL(get_unmapped_area);

unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
			  unsigned long pgoff)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev;
	struct rb_node **rb_link, *rb_parent;
	unsigned long charged = 0;
	int error;

	if (!may_expand_vm(mm, vm_flags, len >> 12)) {
		/* A fixed mapping replaces what it covers: only the difference counts. */
		unsigned long nr_pages = count_vma_pages_range(mm, addr, addr + len);
		if (!may_expand_vm(mm, vm_flags, (len >> 12) - nr_pages))
			return -ENOMEM;
	}

	if (munmap_overlaps(mm, addr, len, &prev, &rb_link, &rb_parent))
		return -ENOMEM;

	if (accountable_mapping(file, vm_flags)) {
		charged = len >> 12;
		if (security_vm_enough_memory_mm(mm, (long)charged))
			return -ENOMEM;
		vm_flags |= VM_ACCOUNT;
	}

	vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, file, pgoff, nullptr,
			(struct vm_userfaultfd_ctx){});
	if (vma)
		goto out;

	vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
	if (!vma) {
		error = -ENOMEM;
		goto unacct_error;
	}
	vma->vm_mm = mm;
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags;
	vma->vm_page_prot = vm_get_page_prot(vm_flags);
	vma->vm_pgoff = pgoff;
	INIT_LIST_HEAD(&vma->anon_vma_chain);

	if (file) {
		if (vm_flags & VM_DENYWRITE) {
			error = deny_write_access(file);
			if (error)
				goto free_vma;
		}
		if (vm_flags & VM_SHARED) {
			error = mapping_map_writable(file->f_mapping);
			if (error)
				goto allow_write_and_free_vma;
		}

		vma->vm_file = get_file(file);
		error = file->f_op->mmap(file, vma);
		if (error)
			goto unmap_and_free_vma;

		/* The driver may have moved the area: the address follows it. */
		WARN_ON_ONCE(addr != vma->vm_start);
		addr = vma->vm_start;
		vm_flags = vma->vm_flags;
	} else if (vm_flags & VM_SHARED) {
		error = shmem_zero_setup(vma);
		if (error)
			goto free_vma;
	}

	vma_link(mm, vma, prev, rb_link, rb_parent);
	if (file) {
		/* The linked area holds the marks now. */
		if (vm_flags & VM_SHARED)
			mapping_unmap_writable(file->f_mapping);
		if (vm_flags & VM_DENYWRITE)
			allow_write_access(file);
	}
	file = vma->vm_file;
out:
	vm_stat_account(mm, vm_flags, (long)(len >> 12));
	if (vm_flags & VM_LOCKED) {
		if ((vm_flags & VM_SPECIAL) || (vm_flags & VM_HUGETLB))
			vma->vm_flags &= VM_LOCKED_CLEAR_MASK;
		else
			mm->locked_vm += len >> 12;
	}

	if (file)
		uprobe_mmap(vma);
	perf_event_mmap(vma);
	/* New and grown areas start soft-dirty: nothing in them was seen clean. */
	vma->vm_flags |= VM_SOFTDIRTY;
	vma_set_page_prot(vma);
	return addr;

unmap_and_free_vma:
	vma->vm_file = nullptr;
	fput(file);
	/* Undo whatever the driver set up before it failed; the charge goes back below. */
	unmap_region(mm, vma, prev, vma->vm_start, vma->vm_end);
	if (vm_flags & VM_SHARED)
		mapping_unmap_writable(file->f_mapping);
allow_write_and_free_vma:
	if (vm_flags & VM_DENYWRITE)
		allow_write_access(file);
free_vma:
	kmem_cache_free(vm_area_cachep, vma);
unacct_error:
	if (charged)
		vm_unacct_memory((long)charged);
	return (unsigned long)(long)error;
}

unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate)
{
	struct mm_struct *mm = current->mm;

	*populate = 0;
	if (!len)
		return -EINVAL;

	/* A file on a no-exec mount keeps PROT_READ from implying PROT_EXEC. */
	if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
		if (!(file && path_noexec(&file->f_path)))
			prot |= PROT_EXEC;

	if (!(flags & MAP_FIXED)) {
		addr &= ~(PAGE_SZ - 1);
		if (addr && addr < mmap_min_addr)
			addr = page_align(mmap_min_addr);
	}

	len = page_align(len);
	if (!len)
		return -ENOMEM;

	/* The offset of the last page must still be a page number. */
	if (pgoff + (len >> 12) < pgoff)
		return -EOVERFLOW;

	/* The count may reach the limit plus one: the check is before this mapping. */
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;

	addr = get_unmapped_area(file, addr, len, pgoff, flags);
	if (offset_in_page(addr))
		return addr;

	/* A mapping that may only be executed gets the execute-only protection key, where keys exist. */
	int pkey = 0;
	if (prot == PROT_EXEC) {
		pkey = execute_only_pkey(mm);
		if (pkey < 0)
			pkey = 0;
	}
	vm_flags |= (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) | ((unsigned long)pkey << VM_PKEY_SHIFT) |
		    mm->def_flags | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
	if (flags & MAP_GROWSDOWN)
		vm_flags |= VM_GROWSDOWN;
	if (flags & MAP_DENYWRITE)
		vm_flags |= VM_DENYWRITE;
	if (flags & MAP_LOCKED)
		vm_flags |= VM_LOCKED;
	if (flags & MAP_FIXED)
		vm_flags |= VM_FIXED;

	if ((flags & MAP_LOCKED) && !may_lock_memory())
		return -EPERM;

	if (vm_flags & VM_LOCKED) {
		unsigned long locked = mm->locked_vm + (len >> 12);
		if (locked > rlimit_cur(RLIMIT_MEMLOCK) >> 12 && !capable(CAP_IPC_LOCK))
			return -EAGAIN;
	}

	if (file) {
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			if ((prot & PROT_WRITE) && !(file->f_mode & FMODE_WRITE))
				return -EACCES;
			/* Writes through the mapping could land anywhere in an append-only file. */
			if ((file->f_mode & FMODE_WRITE) && file_inode(file) && (file_inode(file)->i_flags & S_APPEND))
				return -EACCES;
			/* Other processes' mandatory locks bind writes through a shared mapping too. */
			if (locks_verify_locked(file))
				return -EAGAIN;
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			if (!(file->f_mode & FMODE_WRITE))
				vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
			[[fallthrough]];
		case MAP_PRIVATE:
			if (!(file->f_mode & FMODE_READ))
				return -EACCES;
			/* Nothing on a no-exec mount runs: not now, nor after an mprotect. */
			if (path_noexec(&file->f_path)) {
				if (vm_flags & VM_EXEC)
					return -EPERM;
				vm_flags &= ~VM_MAYEXEC;
			}
			if (!file->f_op->mmap)
				return -ENODEV;
			if (vm_flags & VM_GROWSDOWN)
				return -EINVAL;
			break;
		default:
			return -EINVAL;
		}
	} else {
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			if (vm_flags & VM_GROWSDOWN)
				return -EINVAL;
			pgoff = 0;
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			break;
		case MAP_PRIVATE:
			pgoff = addr >> 12;
			break;
		default:
			return -EINVAL;
		}
	}

	if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
		vm_flags |= VM_NORESERVE;
	/* A huge-page mapping without reservation, whatever the overcommit policy. */
	if ((flags & MAP_NORESERVE) && file && is_file_hugepages(file))
		vm_flags |= VM_NORESERVE;

	addr = mmap_region(file, addr, len, vm_flags, pgoff);
	if (!is_err_value(addr) &&
	    ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
		*populate = len;
	return addr;
}

unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flag, unsigned long pgoff)
{
	struct mm_struct *mm = current->mm;
	unsigned long populate;

	int err = security_mmap_file(file, prot, flag);
	if (err)
		return (unsigned long)(long)err;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	unsigned long ret = do_mmap(file, addr, len, prot, flag, 0, pgoff, &populate);
	up_write(&mm->mmap_sem);
	if (populate)
		mm_populate(ret, populate);
	return ret;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flag, unsigned long offset)
{
	if (offset + page_align(len) < offset)
		return -EINVAL;
	if (offset_in_page(offset))
		return -EINVAL;
	return vm_mmap_pgoff(file, addr, len, prot, flag, offset >> 12);
}
EXPORT_SYMBOL(vm_mmap);

void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		  unsigned long start, unsigned long end)
{
	struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
	struct mmu_gather tlb;

	/* Pages still queued for the LRU hold the queue's reference: queue them so that they are freed now. */
	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, start, end);
	update_hiwater_rss(mm);
	unmap_vmas(&tlb, vma, start, end);
	free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
	tlb_finish_mmu(&tlb, start, end);
}

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len)
{
	struct vm_area_struct *vma, *prev, *last;

	if (offset_in_page(start) || start > task_size() || len > task_size() - start)
		return -EINVAL;
	len = page_align(len);
	if (len == 0)
		return -EINVAL;
	unsigned long end = start + len;

	vma = find_vma(mm, start);
	if (!vma)
		return 0;
	prev = vma->vm_prev;
	if (vma->vm_start >= end)
		return 0;

	if (start > vma->vm_start) {
		/* A hole in the middle adds an area: that needs room under the limit. */
		if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
			return -ENOMEM;
		int error = __split_vma(mm, vma, start, 0);
		if (error)
			return error;
		prev = vma;
	}

	last = find_vma(mm, end);
	if (last && end > last->vm_start) {
		int error = __split_vma(mm, last, end, 1);
		if (error)
			return error;
	}
	vma = prev ? prev->vm_next : mm->mmap;

	if (mm->locked_vm) {
		for (struct vm_area_struct *tmp = vma; tmp && tmp->vm_start < end; tmp = tmp->vm_next) {
			if (tmp->vm_flags & VM_LOCKED) {
				mm->locked_vm -= vma_pages(tmp);
				munlock_vma_pages_range(tmp, tmp->vm_start, tmp->vm_end);
			}
		}
	}

	detach_vmas_to_be_unmapped(mm, vma, prev, end);
	unmap_region(mm, vma, prev, start, end);
	if (boot_cpu_has(X86_FEATURE_MPX))
		mpx_notify_unmap(mm, vma, start, end);
	remove_vma_list(mm, vma);
	return 0;
}

int vm_munmap(unsigned long start, size_t len)
{
	struct mm_struct *mm = current->mm;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = do_munmap(mm, start, len);
	up_write(&mm->mmap_sem);
	return ret;
}
EXPORT_SYMBOL(vm_munmap);

int do_brk(unsigned long addr, unsigned long request)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev;
	struct rb_node **rb_link, *rb_parent;
	unsigned long len = page_align(request);
	unsigned long flags;

	if (len < request)
		return -ENOMEM;
	if (!len)
		return 0;

	flags = VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT | mm->def_flags;

	unsigned long error = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
	if (offset_in_page(error))
		return (int)error;

	if (mm->def_flags & VM_LOCKED) {
		unsigned long locked = mm->locked_vm + (len >> 12);
		if (locked > rlimit_cur(RLIMIT_MEMLOCK) >> 12 && !capable(CAP_IPC_LOCK))
			return -EAGAIN;
	}

	if (munmap_overlaps(mm, addr, len, &prev, &rb_link, &rb_parent))
		return -ENOMEM;

	if (!may_expand_vm(mm, flags, len >> 12))
		return -ENOMEM;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;
	if (security_vm_enough_memory_mm(mm, (long)(len >> 12)))
		return -ENOMEM;

	vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> 12, nullptr,
			(struct vm_userfaultfd_ctx){});
	if (!vma) {
		vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
		if (!vma) {
			vm_unacct_memory((long)(len >> 12));
			return -ENOMEM;
		}
		INIT_LIST_HEAD(&vma->anon_vma_chain);
		vma->vm_mm = mm;
		vma->vm_start = addr;
		vma->vm_end = addr + len;
		vma->vm_pgoff = addr >> 12;
		vma->vm_flags = flags;
		vma->vm_page_prot = vm_get_page_prot(flags);
		vma_link(mm, vma, prev, rb_link, rb_parent);
	}

	perf_event_mmap(vma);
	mm->total_vm += len >> 12;
	mm->data_vm += len >> 12;
	if (flags & VM_LOCKED)
		mm->locked_vm += len >> 12;
	vma->vm_flags |= VM_SOFTDIRTY;
	return 0;
}

int vm_brk(unsigned long addr, unsigned long len)
{
	struct mm_struct *mm = current->mm;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = do_brk(addr, len);
	bool populate = !ret && (mm->def_flags & VM_LOCKED);
	up_write(&mm->mmap_sem);
	if (populate)
		mm_populate(addr, len);
	return ret;
}
EXPORT_SYMBOL(vm_brk);

void exit_mmap(struct mm_struct *mm)
{
	struct mmu_gather tlb;
	struct vm_area_struct *vma = mm->mmap;
	unsigned long nr_accounted = 0;

	/* Secondary translations go before the pages do. */
	mmu_notifier_release(mm);
	if (mm->locked_vm) {
		for (struct vm_area_struct *tmp = vma; tmp; tmp = tmp->vm_next)
			if (tmp->vm_flags & VM_LOCKED)
				munlock_vma_pages_range(tmp, tmp->vm_start, tmp->vm_end);
	}
	arch_exit_mmap(mm);
	if (!vma)
		return;

	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, 0, -1);
	unmap_vmas(&tlb, vma, 0, -1);
	free_pgtables(&tlb, vma, 0, 0);
	tlb_finish_mmu(&tlb, 0, -1);

	/* No one else sees this mm any more: walk the list without the lock. */
	while (vma) {
		if (vma->vm_flags & VM_ACCOUNT)
			nr_accounted += vma_pages(vma);
		vma = remove_vma(vma);
	}
	vm_unacct_memory((long)nr_accounted);
}

} // extern "C"

SYSCALL_DEFINE6(mmap_pgoff, unsigned long, addr, unsigned long, len, unsigned long, prot, unsigned long, flags,
		unsigned long, fd, unsigned long, pgoff)
{
	struct file *file = nullptr;
	unsigned long retval;

	if (!(flags & MAP_ANONYMOUS)) {
		audit_mmap_fd((int)fd, (int)flags);
		file = fget((unsigned int)fd);
		if (!file)
			return -EBADF;
		if (is_file_hugepages(file))
			len = ALIGN(len, huge_page_size(hstate_file(file)));
		retval = (unsigned long)-EINVAL;
		if ((flags & MAP_HUGETLB) && !is_file_hugepages(file))
			goto out_fput;
	} else if (flags & MAP_HUGETLB) {
		struct user_struct *user = nullptr;
		int size_log = (int)((flags >> MAP_HUGE_SHIFT) & MAP_HUGE_MASK);
		struct hstate *hs = size_log ? size_to_hstate(1UL << size_log)
					     : (hugetlb_max_hstate ? default_hstate() : nullptr);

		if (!hs)
			return -EINVAL;
		len = ALIGN(len, huge_page_size(hs));
		/* The mapping reserves its pages itself (hugetlbfs_file_mmap), so the file does not. */
		file = hugetlb_file_setup("anon_hugepage", len, VM_NORESERVE, &user, HUGETLB_ANONHUGE_INODE,
					  size_log);
		if (IS_ERR(file))
			return PTR_ERR(file);
	}

	flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
	retval = vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
out_fput:
	if (file)
		fput(file);
	return (long)retval;
}

SYSCALL_DEFINE2(munmap, unsigned long, addr, size_t, len)
{
	profile_munmap(addr);
	return vm_munmap(addr, len);
}

SYSCALL_DEFINE1(brk, unsigned long, brk)
{
	struct mm_struct *mm = current->mm;
	unsigned long retval, newbrk, oldbrk;
	bool populate;
	struct vm_area_struct *next;
	unsigned long min_brk;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	min_brk = mm->start_brk;
	if (brk < min_brk)
		goto out;

	/* The break and the data segment together may not pass the data limit. */
	if (rlimit_cur(RLIMIT_DATA) < RLIM_INFINITY &&
	    (brk - mm->start_brk) + (mm->end_data - mm->start_data) > rlimit_cur(RLIMIT_DATA))
		goto out;

	newbrk = page_align(brk);
	oldbrk = page_align(mm->brk);
	if (oldbrk == newbrk)
		goto set_brk;

	if (brk <= mm->brk) {
		if (!do_munmap(mm, newbrk, oldbrk - newbrk))
			goto set_brk;
		goto out;
	}

	/* Keep a page and the next area's guard gap free above the break. */
	next = find_vma(mm, oldbrk);
	if (next && newbrk + PAGE_SZ > vm_start_gap(next))
		goto out;

	if (do_brk(oldbrk, newbrk - oldbrk) < 0)
		goto out;

set_brk:
	mm->brk = brk;
	populate = newbrk > oldbrk && (mm->def_flags & VM_LOCKED);
	up_write(&mm->mmap_sem);
	if (populate)
		mm_populate(oldbrk, newbrk - oldbrk);
	return (long)brk;

out:
	retval = mm->brk;
	up_write(&mm->mmap_sem);
	return (long)retval;
}

SYSCALL_DEFINE5(remap_file_pages, unsigned long, start, unsigned long, size, unsigned long, prot,
		unsigned long, pgoff, unsigned long, flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long populate = 0;
	unsigned long ret = -EINVAL;
	struct file *file, *prfile;

	if (first_time(&warned_remap_file_pages))
		pr_warn("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See docs/vm/remap_file_pages.txt.\n",
		     current->comm, current->pid);

	if (prot)
		return ret;
	start &= ~(PAGE_SZ - 1);
	size &= ~(PAGE_SZ - 1);
	if (start + size <= start)
		return ret;
	if (pgoff + (size >> 12) < pgoff)
		return ret;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	vma = find_vma(mm, start);
	if (!vma || !(vma->vm_flags & VM_SHARED))
		goto out;
	if (start < vma->vm_start)
		goto out;

	if (start + size > vma->vm_end) {
		/* The areas after vma must continue it without a hole, same file, same flags. */
		struct vm_area_struct *next;
		for (next = vma->vm_next; next; next = next->vm_next) {
			if (next->vm_start != next->vm_prev->vm_end)
				goto out;
			if (next->vm_file != vma->vm_file)
				goto out;
			if (next->vm_flags != vma->vm_flags)
				goto out;
			if (start + size <= next->vm_end)
				break;
		}
		if (!next)
			goto out;
	}

	prot |= vma->vm_flags & VM_READ ? PROT_READ : 0;
	prot |= vma->vm_flags & VM_WRITE ? PROT_WRITE : 0;
	prot |= vma->vm_flags & VM_EXEC ? PROT_EXEC : 0;

	flags &= MAP_NONBLOCK;
	flags |= MAP_SHARED | MAP_FIXED | MAP_POPULATE;
	/*
	 * The new area stays locked. The pages mapped over are unlocked by the
	 * fixed mapping's unmap, which splits the old areas at the range and
	 * takes the removed part out of locked_vm: unlocking them here would
	 * clear VM_LOCKED from the whole old area first, so that the unmap
	 * never took its pages out of locked_vm, the new area's pages were
	 * counted twice, and the old area's parts outside the range lost
	 * their lock.
	 */
	if (vma->vm_flags & VM_LOCKED)
		flags |= MAP_LOCKED;

	file = get_file(vma->vm_file);
	prfile = vma->vm_prfile;
	if (prfile)
		get_file(prfile);
	ret = do_mmap(file, start, size, prot, flags, 0, pgoff, &populate);
	if (!is_err_value(ret) && prfile) {
		/*
		 * The old area may be gone and its memory reused for the new one:
		 * only whether the area at start has a listing file tells them apart.
		 */
		struct vm_area_struct *new_vma = find_vma(mm, ret);
		if (new_vma && !new_vma->vm_prfile)
			new_vma->vm_prfile = get_file(prfile);
	}
	fput(file);
	if (prfile)
		fput(prfile);
out:
	up_write(&mm->mmap_sem);
	if (populate)
		mm_populate(ret, populate);
	if (!is_err_value(ret))
		ret = 0;
	return (long)ret;
}
