/*
 * MPX bounds-table management. A program that set up its bounds directory
 * hands the second level to the kernel with prctl: a bound-range trap for
 * a missing table makes the kernel map one, and unmapping memory frees or
 * clears the table entries that described it.
 *
 * The directory and the tables are user memory shared by the program's
 * threads: the kernel changes directory entries only with
 * compare-and-exchange, and losing a race to a thread that installed a
 * table first counts as success. The unmap side runs inside munmap with
 * mmap_sem held for writing, so its user accesses run with page faults
 * disabled and missing pages are brought in with get_user_pages.
 */
#include <varno/trace_events_mpx.h>
#include <varno/gup.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/bug.h>
#include <varno/rwsem.h>
#include <varno/signal.h>
#include <varno/uaccess.h>
#include <varno/highmem.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/insn.h>
#include <asm/mpx.h>
#include <asm/fpu/types.h>
#include <asm/fpu/xstate.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/mm_fault.h>
#include <varno/mm_tables.h>
#include <varno/rmap.h>
#include <varno/sched/mm.h>
#include <varno/hugetlb.h>
#include <varno/lockdep.h>

/* A bounds table's mapping: anonymous, private, read-write (prot and flag values of mmap). */
constexpr unsigned long mpx_bt_prot = 0x1 | 0x2;    /* read | write */
constexpr unsigned long mpx_bt_flags = 0x02 | 0x20; /* private | anonymous */

DEFINE_TRACE(bounds_exception_mpx);
DEFINE_TRACE(mpx_bounds_register_exception);
DEFINE_TRACE(mpx_new_bounds_table);
DEFINE_TRACE(mpx_unmap_search);
DEFINE_TRACE(mpx_unmap_zap);

static bool mpx_mm_is_64(struct mm_struct *mm) { return mm->context.ia32_compat != TIF_IA32; }
static unsigned int mpx_virt_bits(void) { return boot_cpu_data.x86_virt_bits; }
static unsigned long mpx_bd_size_bytes(struct mm_struct *mm) { return mpx::bd_size_bytes(mpx_mm_is_64(mm)); }
static unsigned long mpx_bt_size_bytes(struct mm_struct *mm) { return mpx::bt_size_bytes(mpx_mm_is_64(mm)); }
static unsigned long mpx_bd_entry_virt_space(struct mm_struct *mm)
{
	return mpx::bd_entry_virt_space(mpx_mm_is_64(mm), mpx_virt_bits());
}

static bool kernel_managing_mpx_tables(struct mm_struct *mm)
{
	return mm->bd_addr != MPX_INVALID_BOUNDS_DIR;
}

/* The directory base the current thread enabled in BNDCFGU, or MPX_INVALID_BOUNDS_DIR. */
static void __user *mpx_get_bounds_dir(void)
{
	const struct mpx_bndcsr *bndcsr;

	if (!cpu_feature_enabled(X86_FEATURE_MPX))
		return MPX_INVALID_BOUNDS_DIR;
	bndcsr = (const struct mpx_bndcsr *)get_xsave_field_ptr(XFEATURE_MASK_BNDCSR);
	if (!bndcsr || !(bndcsr->bndcfgu & MPX_BNDCFG_ENABLE_FLAG))
		return MPX_INVALID_BOUNDS_DIR;
	return (void __user *)(bndcsr->bndcfgu & MPX_BNDCFG_ADDR_MASK);
}

int mpx_enable_management(void)
{
	struct mm_struct *mm = current->mm;
	void __user *bd_base = mpx_get_bounds_dir();
	int ret = 0;

	if (!mm)
		return -ENXIO;
	RwSemWriteGuard guard(mm->mmap_sem);
	mm->bd_addr = bd_base;
	if (bd_base == MPX_INVALID_BOUNDS_DIR)
		ret = -ENXIO;
	return ret;
}

int mpx_disable_management(void)
{
	struct mm_struct *mm = current->mm;

	if (!cpu_feature_enabled(X86_FEATURE_MPX) || !mm)
		return -ENXIO;
	RwSemWriteGuard guard(mm->mmap_sem);
	mm->bd_addr = MPX_INVALID_BOUNDS_DIR;
	return 0;
}

/* Decodes the faulting user instruction; it must be a bound check (0F 1A or 0F 1B). */
static int mpx_insn_decode(struct insn *insn, struct pt_regs *regs, unsigned char *buf)
{
	int x86_64 = !test_thread_flag(TIF_IA32);
	unsigned long not_copied = copy_from_user(buf, (const void __user *)regs->ip, MAX_INSN_SIZE);
	int nr_copied = MAX_INSN_SIZE - (int)not_copied;

	if (!nr_copied)
		return -EFAULT;
	insn_init(insn, buf, nr_copied, x86_64);
	insn_get_length(insn);
	/* An instruction longer than what could be read ran into an unreadable page. */
	if (nr_copied < insn->length)
		return -EFAULT;
	insn_get_opcode(insn);
	if (insn->opcode.bytes[0] != 0x0f)
		return -EINVAL;
	if (insn->opcode.bytes[1] != 0x1a && insn->opcode.bytes[1] != 0x1b)
		return -EINVAL;
	return 0;
}

struct siginfo *mpx_generate_siginfo(struct pt_regs *regs)
{
	unsigned char buf[MAX_INSN_SIZE];
	const struct mpx_bndreg_state *bndregs;
	const struct mpx_bndreg *bndreg;
	struct siginfo *info;
	struct insn insn;
	int bndregno, err;

	err = mpx_insn_decode(&insn, regs, buf);
	if (err)
		return (struct siginfo *)ERR_PTR(err);
	insn_get_modrm(&insn);
	bndregno = X86_MODRM_REG(insn.modrm.value);
	if (bndregno > 3)
		return (struct siginfo *)ERR_PTR(-EINVAL);
	bndregs = (const struct mpx_bndreg_state *)get_xsave_field_ptr(XFEATURE_MASK_BNDREGS);
	if (!bndregs)
		return (struct siginfo *)ERR_PTR(-EINVAL);
	bndreg = &bndregs->bndreg[bndregno];

	info = (struct siginfo *)kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info)
		return (struct siginfo *)ERR_PTR(-ENOMEM);
	info->si_signo = SIGSEGV;
	info->si_errno = 0;
	info->si_code = SEGV_BNDERR;
	info->si_addr_lsb = 0;
	info->si_lower = (void __user *)(unsigned long)bndreg->lower_bound;
	/* The register keeps the upper bound as its one's complement. */
	info->si_upper = (void __user *)(unsigned long)~bndreg->upper_bound;
	info->si_addr = mpx_get_addr_ref(&insn, regs);
	if (info->si_addr == (void __user *)-1L) {
		kfree(info);
		return (struct siginfo *)ERR_PTR(-EINVAL);
	}
	trace_mpx_bounds_register_exception((void *)info->si_addr, bndreg);
	return info;
}

/*
 * A compare-and-exchange on user memory of the size of T (4 or 8 bytes: the
 * register operand sets the instruction's size); *uval gets the value found.
 * 0 or -EFAULT.
 */
template <typename T>
static int user_cmpxchg_inatomic(T *uval, T __user *uaddr, T oldval, T newval)
{
	static_assert(sizeof(T) == 4 || sizeof(T) == 8);
	int ret = 0;

	if (!access_ok(VERIFY_WRITE, uaddr, sizeof(T)))
		return -EFAULT;
	asm volatile(__ASM_STAC "\n"
		     "1:	lock cmpxchg %[newval], %[mem]\n"
		     "2:\n" __ASM_CLAC "\n"
		     ".pushsection .text.unlikely, \"ax\"\n"
		     "3:	mov %[efault], %[ret]\n"
		     "	jmp 2b\n"
		     ".popsection\n"
		     _ASM_EXTABLE(1b, 3b)
		     : [ret] "+r"(ret), "+a"(oldval), [mem] "+m"(*(volatile T *)uaddr)
		     : [newval] "r"(newval), [efault] "i"(-EFAULT)
		     : "memory");
	*uval = oldval;
	return ret;
}

static int mpx_cmpxchg_bd_entry(struct mm_struct *mm, unsigned long *curval, unsigned long __user *addr,
				unsigned long old_val, unsigned long new_val)
{
	int ret;

	if (mpx_mm_is_64(mm)) {
		u64 cur;

		ret = user_cmpxchg_inatomic<u64>(&cur, (u64 __user *)addr, old_val, new_val);
		*curval = cur;
	} else {
		u32 cur;

		ret = user_cmpxchg_inatomic<u32>(&cur, (u32 __user *)addr, (u32)old_val, (u32)new_val);
		*curval = cur;
	}
	return ret;
}

static int get_user_bd_entry(struct mm_struct *mm, unsigned long *bd_entry_ret, unsigned long __user *bd_entry_ptr)
{
	int ret;

	if (mpx_mm_is_64(mm)) {
		u64 v;

		ret = get_user(v, (u64 __user *)bd_entry_ptr);
		*bd_entry_ret = v;
	} else {
		u32 v;

		ret = get_user(v, (u32 __user *)bd_entry_ptr);
		*bd_entry_ret = v;
	}
	return ret;
}

/* Maps a new bounds table: an anonymous private area marked VM_MPX. */
static unsigned long mpx_mmap(unsigned long len)
{
	struct mm_struct *mm = current->mm;
	unsigned long addr, populate = 0;

	if (len != mpx_bt_size_bytes(mm))
		return (unsigned long)-EINVAL;
	down_write(&mm->mmap_sem);
	addr = do_mmap(nullptr, 0, len, mpx_bt_prot, mpx_bt_flags, VM_MPX, 0, &populate);
	up_write(&mm->mmap_sem);
	if (populate)
		__mm_populate(addr, populate, 1);
	return addr;
}

static void mpx_unmap_table(struct mm_struct *mm, unsigned long bt_addr)
{
	RwSemWriteGuard guard(mm->mmap_sem);
	do_munmap(mm, bt_addr, mpx_bt_size_bytes(mm));
}

static int allocate_bt(struct mm_struct *mm, unsigned long __user *bd_entry)
{
	unsigned long bt_addr, actual_old_val = 0;
	int ret;

	bt_addr = mpx_mmap(mpx_bt_size_bytes(mm));
	if (IS_ERR_VALUE(bt_addr))
		return (int)(long)bt_addr;

	/* The entry may be in a page not yet faulted in: this runs with faults allowed. */
	ret = mpx_cmpxchg_bd_entry(mm, &actual_old_val, bd_entry, 0, bt_addr | MPX_BD_ENTRY_VALID_FLAG);
	if (ret)
		goto out_unmap;
	/* Another thread installed a table first: it stays, ours goes. */
	if (actual_old_val & MPX_BD_ENTRY_VALID_FLAG)
		goto out_unmap;
	/* Something that is not a table address: corrupt. */
	if (actual_old_val) {
		ret = -EINVAL;
		goto out_unmap;
	}
	trace_mpx_new_bounds_table(bt_addr);
	return 0;

out_unmap:
	mpx_unmap_table(mm, bt_addr);
	return ret;
}

static int do_mpx_bt_fault(void)
{
	struct mm_struct *mm = current->mm;
	const struct mpx_bndcsr *bndcsr;
	unsigned long bd_entry, bd_base;

	bndcsr = (const struct mpx_bndcsr *)get_xsave_field_ptr(XFEATURE_MASK_BNDCSR);
	if (!bndcsr)
		return -EINVAL;
	bd_entry = bndcsr->bndstatus & MPX_BNDSTA_ADDR_MASK;
	bd_base = bndcsr->bndcfgu & MPX_BNDCFG_ADDR_MASK;
	/* The hardware names the entry; it must lie in the directory the program configured. */
	if (bd_entry < bd_base || bd_entry >= bd_base + mpx_bd_size_bytes(mm))
		return -EINVAL;
	return allocate_bt(mm, (unsigned long __user *)bd_entry);
}

int mpx_handle_bd_fault(void)
{
	if (!current->mm || !kernel_managing_mpx_tables(current->mm))
		return -EINVAL;
	return do_mpx_bt_fault();
}

/* Makes the page at addr present (and writable, with write) under the held mmap_sem. */
static int mpx_resolve_fault(unsigned long __user *addr, int write)
{
	lockdep_assert_held(&current->mm->mmap_sem);
	long gup_ret = get_user_pages((unsigned long)addr, 1, write ? FOLL_WRITE : 0, nullptr, nullptr);

	if (!gup_ret)
		return -EFAULT;
	if (gup_ret < 0)
		return (int)gup_ret;
	return 0;
}

/* The table a directory entry points to: 0 with *bt_addr, -ENOENT when there is none, else an error. */
static int get_bt_addr(struct mm_struct *mm, unsigned long __user *bd_entry, unsigned long *bt_addr)
{
	unsigned long bd_entry_val;
	bool is64 = mpx_mm_is_64(mm);
	int ret;

	for (;;) {
		pagefault_disable();
		ret = get_user_bd_entry(mm, &bd_entry_val, bd_entry);
		pagefault_enable();
		if (!ret)
			break;
		if (ret == -EFAULT)
			ret = mpx_resolve_fault(bd_entry, 0);
		if (ret)
			return ret;
	}
	if (mpx::bd_entry_corrupt(is64, bd_entry_val))
		return -EINVAL;
	if (!(bd_entry_val & MPX_BD_ENTRY_VALID_FLAG))
		return -ENOENT;
	*bt_addr = mpx::bd_entry_table(is64, bd_entry_val);
	return 0;
}

/* Clears the directory entry and unmaps the whole table. */
static int unmap_entire_bt(struct mm_struct *mm, unsigned long __user *bd_entry, unsigned long bt_addr)
{
	unsigned long expected = bt_addr | MPX_BD_ENTRY_VALID_FLAG, actual = 0;
	int ret;

	for (;;) {
		pagefault_disable();
		ret = mpx_cmpxchg_bd_entry(mm, &actual, bd_entry, expected, 0);
		pagefault_enable();
		if (!ret)
			break;
		if (ret == -EFAULT)
			ret = mpx_resolve_fault(bd_entry, 1);
		if (ret)
			return ret;
	}
	if (actual != expected) {
		/* Another thread cleared it already: done. Anything else is corrupt. */
		return actual ? -EINVAL : 0;
	}
	/* A table never has tables of its own: unmapping it does no table maintenance. */
	return do_munmap(mm, bt_addr, mpx_bt_size_bytes(mm));
}

/* Discards the table entries describing [start_mapping, end_mapping). */
static int zap_bt_entries_mapping(struct mm_struct *mm, unsigned long bt_addr, unsigned long start_mapping,
				  unsigned long end_mapping)
{
	mpx::bt_range r = mpx::bt_entries_of(mpx_mm_is_64(mm), bt_addr, start_mapping, end_mapping);
	struct vm_area_struct *vma = find_vma(mm, r.first);
	unsigned long addr = r.first;

	if (!vma || vma->vm_start > r.first)
		return -EINVAL;
	/* A table may span areas (split by mprotect, say); each must be a table area. */
	while (vma && vma->vm_start < r.last) {
		unsigned long len;

		if (!(vma->vm_flags & VM_MPX))
			return -EINVAL;
		len = (vma->vm_end < r.last ? vma->vm_end : r.last) - addr;
		zap_page_range(vma, addr, len, nullptr);
		trace_mpx_unmap_zap(addr, addr + len);
		vma = vma->vm_next;
		if (vma)
			addr = vma->vm_start;
	}
	return 0;
}

static int try_unmap_single_bt(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	unsigned long bta_start = start & ~(mpx_bd_entry_virt_space(mm) - 1);
	unsigned long bta_end = bta_start + mpx_bd_entry_virt_space(mm);
	struct vm_area_struct *next, *prev;
	unsigned long __user *bde;
	unsigned long bt_addr;
	int ret;

	/* Table areas do not count as users of a table. */
	next = find_vma_prev(mm, start, &prev);
	while (next && (next->vm_flags & VM_MPX))
		next = next->vm_next;
	while (prev && (prev->vm_flags & VM_MPX))
		prev = prev->vm_prev;
	/* No other mapping left in the covered range: the whole table goes. */
	if ((!prev || prev->vm_end <= bta_start) && (!next || next->vm_start >= bta_end)) {
		start = bta_start;
		end = bta_end;
	}

	bde = (unsigned long __user *)((unsigned long)mm->bd_addr +
				       mpx::bd_entry_offset(mpx_mm_is_64(mm), mpx_virt_bits(), start));
	ret = get_bt_addr(mm, bde, &bt_addr);
	if (ret == -ENOENT)
		return 0;
	if (ret)
		return ret;
	if (start == bta_start && end == bta_end)
		return unmap_entire_bt(mm, bde, bt_addr);
	return zap_bt_entries_mapping(mm, bt_addr, start, end);
}

static int mpx_unmap_tables(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	unsigned long space = mpx_bd_entry_virt_space(mm);

	while (start < end) {
		unsigned long next = (start + space) & ~(space - 1);
		unsigned long piece_end = next < end ? next : end;
		int ret = try_unmap_single_bt(mm, start, piece_end);

		if (ret)
			return ret;
		start = next;
	}
	return 0;
}

void mpx_notify_unmap(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long start,
		      unsigned long end)
{
	int ret;

	if (!current->mm || !kernel_managing_mpx_tables(current->mm))
		return;
	/* Unmapping a bounds table itself needs no table maintenance. */
	do {
		if (vma->vm_flags & VM_MPX)
			return;
		vma = vma->vm_next;
	} while (vma && vma->vm_start < end);

	trace_mpx_unmap_search(start, end);
	ret = mpx_unmap_tables(mm, start, end);
	if (ret)
		force_sig(SIGSEGV, current);
}
