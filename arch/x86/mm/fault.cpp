/*
 * The page-fault handler (vector 14). Kernel-mode faults are resolved here:
 * lazily synchronised vmalloc mappings, spurious faults left by a stale TLB
 * entry after a permission upgrade, exception-table fix-ups, and otherwise
 * the oops. Faults on user addresses are resolved in the task's address
 * space under its mmap_sem (handle_mm_fault), or end in a signal.
 */
#include <varno/mmiotrace.h>
#include <varno/perf_event.h>
#include <varno/kprobes.h>
#include <varno/bug.h>
#include <varno/cred.h>
#include <varno/hugetlb.h>
#include <varno/extable.h>
#include <varno/kernel.h>
#include <varno/mm_fault.h>
#include <varno/mman.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rwsem.h>
#include <varno/signal.h>
#include <varno/uaccess.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <asm/paravirt.h>
#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <asm/irqflags.h>
#include <asm/kdebug.h>
#include <asm/pgtable.h>
#include <asm/pkeys.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/ptrace.h>
#include <asm/special_insns.h>
#include <asm/traps.h>
#include <asm/vsyscall.h>
#include <asm/vsyscall_internal.h>
#include <asm/indirect_thunk.h>
#include <varno/oom.h>
#include <varno/trace_events_exceptions.h>

/* A user access this far below the stack pointer may still be a push (enter, pusha). */
#define STACK_ACCESS_CUSHION (65536 + 32 * sizeof(unsigned long))

/* The highest user address; everything above is the kernel's. */
#ifndef TASK_SIZE_MAX
#define TASK_SIZE_MAX 0x7ffffffff000UL
#endif
#define X86_EFLAGS_AC 0x40000UL

extern "C" {
extern char _stext[], _etext[];
}

namespace {

/* An entry is empty when nothing but its accessed and dirty bits is set. */
template <typename V> constexpr bool entry_empty(V val)
{
	return !(val & ~(V)(_PAGE_ACCESSED | _PAGE_DIRTY));
}

pgd_t *current_pgd(void)
{
	return (pgd_t *)__va(read_cr3() & PTE_PFN_MASK);
}

/*
 * The kernel's top-level vmalloc entries are copied into other page
 * directories lazily; the lower levels are shared. -1: not a vmalloc fault.
 */
int vmalloc_fault(unsigned long address)
{
	if (address < VMALLOC_START || address > VMALLOC_END)
		return -1;
	WARN_ON_ONCE(in_nmi());

	pgd_t *pgd = current_pgd() + pgd_index(address);
	pgd_t *pgd_ref = pgd_offset_k(address);
	if (entry_empty(pgd_val(*pgd_ref)))
		return -1;
	if (entry_empty(pgd_val(*pgd))) {
		/*
		 * A hypervisor port may own the page tables: the write goes through its
		 * operations (the parentheses keep the set_pgd macro out).
		 */
		(pv_mmu_ops.set_pgd)(pgd, *pgd_ref);
		paravirt_flush_lazy_mmu();
	} else
		BUG_ON(pgd_page_vaddr(*pgd) != pgd_page_vaddr(*pgd_ref));

	pud_t *pud_ref = pud_offset(pgd_ref, address);
	if (entry_empty(pud_val(*pud_ref)))
		return -1;
	pud_t *pud = pud_offset(pgd, address);
	if (entry_empty(pud_val(*pud)) || pud_page_vaddr(*pud) != pud_page_vaddr(*pud_ref))
		BUG();
	if (pud_large(*pud))
		return 0;

	pmd_t *pmd_ref = pmd_offset(pud_ref, address);
	if (entry_empty(pmd_val(*pmd_ref)))
		return -1;
	pmd_t *pmd = pmd_offset(pud, address);
	if (entry_empty(pmd_val(*pmd)) || pmd_page_vaddr(*pmd) != pmd_page_vaddr(*pmd_ref))
		BUG();
	if (pmd_large(*pmd))
		return 0;

	pte_t *pte_ref = pte_offset_kernel(pmd_ref, address);
	if (!pte_present(*pte_ref))
		return -1;
	pte_t *pte = pte_offset_kernel(pmd, address);
	if (!pte_present(*pte) || pte_pfn(*pte) != pte_pfn(*pte_ref))
		BUG();
	return 0;
}

template <typename E> bool spurious_fault_check(unsigned long error_code, E flags)
{
	if ((error_code & PF_WRITE) && !(flags & _PAGE_RW))
		return false;
	if ((error_code & PF_INSTR) && (flags & _PAGE_NX))
		return false;
	return true;
}

/*
 * A kernel mapping whose permissions were just raised may still be cached
 * with the old ones in this CPU's TLB: the fault was spurious if the tables
 * allow the access now.
 */
int spurious_fault(unsigned long error_code, unsigned long address)
{
	if (error_code != (PF_WRITE | PF_PROT) && error_code != (PF_INSTR | PF_PROT))
		return 0;

	pgd_t *pgd = pgd_offset_k(address);
	if (!pgd_present(*pgd))
		return 0;
	pud_t *pud = pud_offset(pgd, address);
	if (!pud_present(*pud))
		return 0;
	if (pud_large(*pud))
		return spurious_fault_check(error_code, pud_val(*pud));
	pmd_t *pmd = pmd_offset(pud, address);
	if (!pmd_present(*pmd))
		return 0;
	if (pmd_large(*pmd))
		return spurious_fault_check(error_code, pmd_val(*pmd));
	pte_t *pte = pte_offset_kernel(pmd, address);
	if (!pte_present(*pte))
		return 0;
	if (!spurious_fault_check(error_code, pte_val(*pte)))
		return 0;
	/* The middle level must allow the access too. */
	if (!spurious_fault_check(error_code, pmd_val(*pmd))) {
		WARN_ONCE(1, "PMD has incorrect permission bits\n");
		return 0;
	}
	return 1;
}

/* In 64-bit mode every code segment is flat. */
unsigned long convert_ip_to_linear(struct pt_regs *regs)
{
	return regs->ip;
}

/*
 * One byte of the faulting instruction, without faulting again: a user
 * instruction is read as user memory (the access is allowed under SMAP).
 */
bool fetch_insn_byte(struct pt_regs *regs, const unsigned char *addr, unsigned char *byte)
{
	if (!user_mode(regs))
		return !probe_kernel_read(byte, addr, 1);
	pagefault_disable();
	unsigned long left = __copy_from_user_inatomic(byte, (const void __user *)addr, 1);
	pagefault_enable();
	return !left;
}

bool check_prefetch_opcode(struct pt_regs *regs, const unsigned char *instr, unsigned char opcode,
			   int *prefetch)
{
	unsigned char instr_hi = opcode & 0xf0;
	unsigned char instr_lo = opcode & 0x0f;

	switch (instr_hi) {
	case 0x20:
	case 0x30:
		/* Segment-override prefixes. */
		return (instr_lo & 7) == 0x6;
	case 0x40:
		/* A REX prefix in 64-bit code. */
		return !user_mode(regs) || regs->cs == __USER_CS;
	case 0x60:
		return (instr_lo & 0xc) == 0x4; /* 0x64 .. 0x67 */
	case 0xf0:
		return !instr_lo || (instr_lo >> 1) == 1; /* 0xf0, 0xf2, 0xf3 */
	case 0x00: {
		unsigned char next;
		if (!fetch_insn_byte(regs, instr, &next))
			return false;
		*prefetch = (instr_lo == 0xf) && (next == 0x0d || next == 0x18);
		return false;
	}
	default:
		return false;
	}
}

/* Prefetches may fault on some processors (erratum): the fault is ignored. */
int is_prefetch(struct pt_regs *regs, unsigned long error_code, unsigned long addr)
{
	if (error_code & PF_INSTR)
		return 0;

	const unsigned char *instr = (const unsigned char *)convert_ip_to_linear(regs);
	const unsigned char *max_instr = instr + 15;
	int prefetch = 0;

	if (user_mode(regs) && (unsigned long)instr >= TASK_SIZE_MAX)
		return 0;
	while (instr < max_instr) {
		unsigned char opcode;
		if (!fetch_insn_byte(regs, instr, &opcode))
			break;
		instr++;
		if (!check_prefetch_opcode(regs, instr, opcode, &prefetch))
			break;
	}
	return prefetch;
}

/*
 * Erratum 93 of AMD K8: a firmware bug can leave the upper half of RIP
 * cleared after a return; kernel and module text are recognisable.
 */
int is_errata93(struct pt_regs *regs, unsigned long address)
{
	static bool once;

	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 != 0xf)
		return 0;
	if (address != regs->ip)
		return 0;
	if ((address >> 32) != 0)
		return 0;
	address |= 0xffffffffUL << 32;
	if ((address >= (unsigned long)_stext && address <= (unsigned long)_etext) ||
	    (address >= MODULES_VADDR && address <= MODULES_END)) {
		if (!once) {
			once = true;
			printk(KERN_ERR "******* Your BIOS seems to not contain a fix for K8 errata #93\n"
					"******* Working around it, but it may cause SEGVs or burn power.\n"
					"******* Please consider a BIOS update.\n"
					"******* Disabling USB legacy in the BIOS may also help.\n");
		}
		regs->ip = address;
		return 1;
	}
	return 0;
}

/* Prints one entry; false when it could not be read (the dump ends). */
bool dump_entry(const char *name, const void *entry, unsigned long *val)
{
	if (probe_kernel_read(val, entry, sizeof(*val))) {
		printk(KERN_CONT "BAD\n");
		return false;
	}
	printk(KERN_CONT "%s %lx ", name, *val);
	return true;
}

void dump_pagetable(unsigned long address)
{
	unsigned long val;
	pgd_t *base = current_pgd();

	printk(KERN_DEFAULT "");
	if (!dump_entry("PGD", base + pgd_index(address), &val))
		return;
	if (!(val & _PAGE_PRESENT))
		goto out;
	{
		pud_t *pud = (pud_t *)__va(val & PTE_PFN_MASK) + pud_index(address);
		if (!dump_entry("PUD", pud, &val))
			return;
		if (!(val & _PAGE_PRESENT) || (val & _PAGE_PSE))
			goto out;
		pmd_t *pmd = (pmd_t *)__va(val & PTE_PFN_MASK) + pmd_index(address);
		if (!dump_entry("PMD", pmd, &val))
			return;
		if (!(val & _PAGE_PRESENT) || (val & _PAGE_PSE))
			goto out;
		pte_t *pte = (pte_t *)__va(val & PTE_PFN_MASK) + pte_index(address);
		if (probe_kernel_read(&val, pte, sizeof(val))) {
			printk(KERN_CONT "BAD\n");
			return;
		}
		printk(KERN_CONT "PTE %lx", val);
	}
out:
	printk(KERN_CONT "\n");
}

void show_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	if (error_code & PF_INSTR) {
		unsigned int level;
		pgd_t *pgd = current_pgd() + pgd_index(address);
		pte_t *pte = lookup_address_in_pgd(pgd, address, &level);

		/* The initial user namespace sees the kernel's own user ids. */
		const unsigned int uid = __kuid_val(current_uid());
		if (pte && (pte_val(*pte) & (_PAGE_PRESENT | _PAGE_PROTNONE))) {
			if (pte_val(*pte) & _PAGE_NX)
				printk(KERN_CRIT "kernel tried to execute NX-protected page - exploit attempt? (uid: %u)\n",
				       uid);
			else if ((pgd_flags(*pgd) & _PAGE_USER) && (__read_cr4() & X86_CR4_SMEP))
				printk(KERN_CRIT "unable to execute userspace code (SMEP?) (uid: %u)\n", uid);
		}
	}

	printk(KERN_ALERT "BUG: unable to handle kernel ");
	if (address < PAGE_SIZE)
		printk(KERN_CONT "NULL pointer dereference");
	else
		printk(KERN_CONT "paging request");
	printk(KERN_CONT " at %p\n", (void *)address);
	printk(KERN_ALERT "IP:");
	printk_address(regs->ip);
	dump_pagetable(address);
}

/*
 * A user access inside an emulated vsyscall that the exception table fixed
 * up: the task gets the signal the real page's access would have raised,
 * besides the error the handler returns.
 */
noinline void uaccess_err_signal(unsigned long error_code, unsigned long address, int signal, int si_code)
{
	struct task_struct *tsk = current;
	tsk->thread.trap_nr = X86_TRAP_PF;
	tsk->thread.error_code = error_code | PF_USER;
	tsk->thread.cr2 = address;
	vsyscall_force_sig_fault(signal, si_code, address);
}

/* A kernel-mode fault without a fix-up: a guard page, an erratum, or the oops. */
noinline __cold void kernel_fault_unfixed(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	/*
	 * A task stack's guard page, below it or above its end: the stack may
	 * be exhausted, so the report runs on an exception stack.
	 */
	const unsigned long stack = (unsigned long)task_stack_page(current);
	if (address >= VMALLOC_START && address <= VMALLOC_END &&
	    (stack - 1 - address < PAGE_SIZE || address - (stack + THREAD_SIZE) < PAGE_SIZE)) {
		/* A word below the top of the second exception stack, aligned for the call. */
		unsigned long emergency = (this_cpu_read(orig_ist[1]) - sizeof(void *)) & ~15UL;

		asm volatile("movq %[sp], %%rsp\n\t"
			     CALL_NOSPEC
			     : : [sp] "r"(emergency), THUNK_TARGET(handle_stack_overflow),
			       "D"("kernel stack overflow (page fault)"), "S"(regs), "d"(address)
			     : "memory");
		__builtin_unreachable();
	}

	if (is_prefetch(regs, error_code, address))
		return;
	if (is_errata93(regs, address))
		return;

	unsigned long flags = oops_begin();
	show_fault_oops(regs, error_code, address);
	struct task_struct *tsk = current;
	if (task_stack_end_corrupted(tsk))
		printk(KERN_EMERG "Thread overran stack, or stack corrupted\n");
	tsk->thread.cr2 = address;
	tsk->thread.trap_nr = X86_TRAP_PF;
	tsk->thread.error_code = error_code;

	int sig = SIGKILL;
	if (__die("Oops", regs, (long)error_code))
		sig = 0;
	printk(KERN_DEFAULT "CR2: %016lx\n", address);
	oops_end(flags, regs, sig);
}

/* A kernel-mode fault that nothing resolved: fix-up or oops. */
inline void no_context(struct pt_regs *regs, unsigned long error_code, unsigned long address, int signal,
		       int si_code)
{
	if (likely(__fixup_exception(regs, X86_TRAP_PF))) {
		/*
		 * An interrupt's access is the interrupt's: the task it came in
		 * on may be emulating a vsyscall, but the signal is not its.
		 */
		if (in_interrupt())
			return;
		if (unlikely(current->thread.sig_on_uaccess_err) && signal)
			uaccess_err_signal(error_code, address, signal, si_code);
		return;
	}
	kernel_fault_unfixed(regs, error_code, address);
}

void force_sig_info_fault(int si_signo, int si_code, unsigned long address, struct task_struct *tsk,
			  u32 *pkey, int fault)
{
	struct siginfo info = {};
	unsigned int lsb = 0;

	info.si_signo = si_signo;
	info.si_errno = 0;
	info.si_code = si_code;
	info.si_addr = (void __user *)address;
	/* A poisoned huge page names its pool: the whole huge page is lost. */
	if (fault & VM_FAULT_HWPOISON_LARGE)
		lsb = huge_page_shift(&hstates[VM_FAULT_GET_HINDEX(fault)]);
	if (fault & VM_FAULT_HWPOISON)
		lsb = PAGE_SHIFT;
	info.si_addr_lsb = (short)lsb;
	if (boot_cpu_has(X86_FEATURE_OSPKE) && si_signo == SIGSEGV && si_code == SEGV_PKUERR) {
		if (!pkey)
			WARN_ONCE(1, "PKU fault with no VMA passed in");
		info.si_pkey = pkey ? *pkey : 0;
	}
	force_sig_info(si_signo, &info, tsk);
}

int show_unhandled_signals = 1;

void show_signal_msg(struct pt_regs *regs, unsigned long error_code, unsigned long address,
		     struct task_struct *tsk)
{
	static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

	if (!unhandled_signal(tsk, SIGSEGV) || !__ratelimit(&rs))
		return;
	printk("%s%s[%d]: segfault at %lx ip %p sp %p error %lx", task_pid_nr(tsk) > 1 ? KERN_INFO : KERN_EMERG,
	       tsk->comm, task_pid_nr(tsk), address, (void *)regs->ip, (void *)regs->sp, error_code);
	print_vma_addr(KERN_CONT " in ", regs->ip);
	printk(KERN_CONT "\n");
}

void __bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address,
			    u32 *pkey, int si_code)
{
	struct task_struct *tsk = current;

	/*
	 * A fault taken in user mode is the process's, whatever the error code
	 * says: a supervisor access made for a user instruction (a descriptor
	 * or a far-return frame the processor reads on its behalf) comes
	 * without PF_USER, and SMAP refuses it on a user page.
	 */
	if (user_mode(regs)) {
		error_code |= PF_USER;
		local_irq_enable();
		/* A prefetch of a bad address is simply restarted past. */
		if (is_prefetch(regs, error_code, address))
			return;
		/* 32-bit code cannot reach 4 GiB and above: nothing to report. */
		if (regs->cs == __USER32_CS || (regs->cs & (1 << 2))) {
			if (address >= (1UL << 32))
				return;
		}
		/* A call into the non-executable vsyscall page. */
		if ((error_code & PF_INSTR) && (address & PAGE_MASK) == VSYSCALL_ADDR &&
		    emulate_vsyscall(regs, address))
			return;
		/* User space always sees a protection fault on kernel addresses. */
		if (address >= TASK_SIZE_MAX)
			error_code |= PF_PROT;
		if (show_unhandled_signals)
			show_signal_msg(regs, error_code, address, tsk);
		tsk->thread.cr2 = address;
		tsk->thread.error_code = error_code;
		tsk->thread.trap_nr = X86_TRAP_PF;
		force_sig_info_fault(SIGSEGV, si_code, address, tsk, pkey, 0);
		return;
	}
	no_context(regs, error_code, address, SIGSEGV, si_code);
}

void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address,
			  u32 *pkey)
{
	/* From kernel mode: the exception table's fix-up, or the oops. */
	if (likely(!user_mode(regs))) {
		no_context(regs, error_code, address, SIGSEGV, SEGV_MAPERR);
		return;
	}
	__bad_area_nosemaphore(regs, error_code, address, pkey, SEGV_MAPERR);
}

void __bad_area(struct pt_regs *regs, unsigned long error_code, unsigned long address,
		struct vm_area_struct *vma, int si_code)
{
	struct mm_struct *mm = current->mm;
	u32 pkey = 0;

	/* The key must be read while the area is still safe to look at. */
	if (vma)
		pkey = (u32)((vma->vm_flags >> VM_PKEY_SHIFT) & 0xf);
	up_read(&mm->mmap_sem);
	__bad_area_nosemaphore(regs, error_code, address, vma ? &pkey : nullptr, si_code);
}

void bad_area(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	__bad_area(regs, error_code, address, nullptr, SEGV_MAPERR);
}

/* The protection key (not the page protection) refused the access. */
bool bad_area_access_from_pkeys(unsigned long error_code, struct vm_area_struct *vma)
{
	if (!boot_cpu_has(X86_FEATURE_OSPKE))
		return false;
	if (error_code & PF_PK)
		return true;
	return !arch_vma_access_permitted(vma, error_code & PF_WRITE, error_code & PF_INSTR, false);
}

void bad_area_access_error(struct pt_regs *regs, unsigned long error_code, unsigned long address,
			   struct vm_area_struct *vma)
{
	if (bad_area_access_from_pkeys(error_code, vma))
		__bad_area(regs, error_code, address, vma, SEGV_PKUERR);
	else
		__bad_area(regs, error_code, address, vma, SEGV_ACCERR);
}

void do_sigbus(struct pt_regs *regs, unsigned long error_code, unsigned long address, u32 *pkey,
	       unsigned int fault)
{
	struct task_struct *tsk = current;
	int code = BUS_ADRERR;

	if (!(error_code & PF_USER)) {
		no_context(regs, error_code, address, SIGBUS, BUS_ADRERR);
		return;
	}
	if (is_prefetch(regs, error_code, address))
		return;
	tsk->thread.cr2 = address;
	tsk->thread.error_code = error_code;
	tsk->thread.trap_nr = X86_TRAP_PF;
	if (fault & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
		printk(KERN_ERR "MCE: Killing %s:%d due to hardware memory corruption fault at %lx\n", tsk->comm,
		       task_pid_nr(tsk), address);
		code = BUS_MCEERR_AR;
	}
	force_sig_info_fault(SIGBUS, code, address, tsk, pkey, (int)fault);
}


void mm_fault_error(struct pt_regs *regs, unsigned long error_code, unsigned long address, u32 *pkey,
		    unsigned int fault)
{
	if (fatal_signal_pending(current) && !(error_code & PF_USER)) {
		no_context(regs, error_code, address, 0, 0);
		return;
	}
	if (fault & VM_FAULT_OOM) {
		if (!(error_code & PF_USER)) {
			no_context(regs, error_code, address, SIGSEGV, SEGV_MAPERR);
			return;
		}
		pagefault_out_of_memory();
		return;
	}
	if (fault & (VM_FAULT_SIGBUS | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
		do_sigbus(regs, error_code, address, pkey, fault);
	else if (fault & VM_FAULT_SIGSEGV)
		bad_area_nosemaphore(regs, error_code, address, pkey);
	else
		BUG();
}

/*
 * arch_vma_access_permitted() for an area the fault found in the running
 * task's own mm: its test that the area is of that mm holds already.
 */
__always_inline bool own_vma_access_permitted(struct vm_area_struct *vma, bool write, bool execute)
{
	if (execute || !arch_pkeys_enabled())
		return true;
	/* pkru_allows_pkey() in one test: the key's access-disable bit, and for a write its write-disable bit too. */
	const unsigned int shift = (unsigned int)vma_pkey(vma) * PKRU_BITS_PER_PKEY;
	const u32 bits = write ? (PKRU_AD_BIT | PKRU_WD_BIT) : PKRU_AD_BIT;
	return !(__read_pkru() & (bits << shift));
}

/* The area forbids the access (page protection, or the protection key); vma is in current->mm. */
__always_inline bool access_error(unsigned long error_code, struct vm_area_struct *vma)
{
	if (error_code & PF_PK)
		return true;
	if (!own_vma_access_permitted(vma, error_code & PF_WRITE, error_code & PF_INSTR))
		return true;
	if (error_code & PF_WRITE)
		return !(vma->vm_flags & VM_WRITE);
	/* A read of a present page: only a protection key could have refused it. */
	if (error_code & PF_PROT)
		return true;
	return !(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC));
}

void pgtable_bad(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	unsigned long flags = oops_begin();
	struct task_struct *tsk = current;

	printk(KERN_ALERT "%s: Corrupted page table at address %lx\n", tsk->comm, address);
	dump_pagetable(address);
	tsk->thread.cr2 = address;
	tsk->thread.trap_nr = X86_TRAP_PF;
	tsk->thread.error_code = error_code;
	int sig = SIGKILL;
	if (__die("Bad pagetable", regs, (long)error_code))
		sig = 0;
	oops_end(flags, regs, sig);
}

/*
 * A kernel-mode fault in a probe's handler or in a stepped copy is kprobes'
 * first (interrupts are still off: this processor's probe state stays).
 */
__always_inline bool kprobe_claims_fault(struct pt_regs *regs)
{
	return !user_mode(regs) && kprobe_running() && kprobe_fault_handler(regs, X86_TRAP_PF);
}

/*
 * Inline in the two entries, which do nothing but call it; the copy of its
 * own stays for the probe blacklist.
 */
__always_inline void __do_page_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	struct vm_area_struct *vma;
	unsigned int flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;
	int fault, major = 0;

	/* A traced device page faults on purpose: the MMIO tracer steps the access. */
	if (unlikely(is_kmmio_active()) && kmmio_handler(regs, address) == 1)
		return;

	if (unlikely(address >= TASK_SIZE_MAX)) {
		/*
		 * A lazily synchronised vmalloc entry and a stale TLB entry are
		 * repaired before kprobes see the fault: a probe's handler or
		 * stepped copy that touched such memory must not fail, nor its
		 * probe be hit twice.
		 */
		if (!(error_code & (PF_RSVD | PF_USER | PF_PROT)) && vmalloc_fault(address) >= 0)
			return;
		if (spurious_fault(error_code, address))
			return;
		if (kprobe_claims_fault(regs))
			return;
		bad_area_nosemaphore(regs, error_code, address, nullptr);
		return;
	}
	if (kprobe_claims_fault(regs))
		return;

	if (unlikely(error_code & PF_RSVD))
		pgtable_bad(regs, error_code, address);

	/* The error code first: a user-mode fault is answered without the feature word. */
	if (!(error_code & PF_USER) && boot_cpu_has(X86_FEATURE_SMAP) &&
	    (user_mode(regs) || !(regs->flags & X86_EFLAGS_AC))) {
		bad_area_nosemaphore(regs, error_code, address, nullptr);
		return;
	}

	/* No sleeping here, or nothing to fault in: the exception table or an oops. */
	if (unlikely(faulthandler_disabled() || !mm)) {
		bad_area_nosemaphore(regs, error_code, address, nullptr);
		return;
	}

	if (user_mode(regs)) {
		local_irq_enable();
		error_code |= PF_USER;
		flags |= FAULT_FLAG_USER;
	} else if (regs->flags & X86_EFLAGS_IF) {
		local_irq_enable();
	}
	perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS, 1, regs, address);

	if (error_code & PF_WRITE)
		flags |= FAULT_FLAG_WRITE;
	if (error_code & PF_INSTR)
		flags |= FAULT_FLAG_INSTRUCTION;
	/*
	 * The access check tests the error code again after the calls below:
	 * without the empty asm the compiler keeps these two tests' results
	 * for it, each in a slot of the frame.
	 */
	asm("" : "+r"(error_code));

	/*
	 * A kernel access to user memory that has no fix-up must not sleep on
	 * mmap_sem: the faulting code may already hold it.
	 */
	if (unlikely(!down_read_trylock(&mm->mmap_sem))) {
		if (!(error_code & PF_USER) && !search_exception_tables(regs->ip)) {
			bad_area_nosemaphore(regs, error_code, address, nullptr);
			return;
		}
retry:
		down_read(&mm->mmap_sem);
	}

	vma = find_vma(mm, address);
	if (unlikely(!vma)) {
		bad_area(regs, error_code, address);
		return;
	}
	if (likely(vma->vm_start <= address))
		goto good_area;
	if (unlikely(!(vma->vm_flags & VM_GROWSDOWN))) {
		bad_area(regs, error_code, address);
		return;
	}
	/* Far below the stack pointer is not a stack access. */
	if ((error_code & PF_USER) && unlikely(address + STACK_ACCESS_CUSHION < regs->sp)) {
		bad_area(regs, error_code, address);
		return;
	}
	if (unlikely(expand_stack(vma, address))) {
		bad_area(regs, error_code, address);
		return;
	}

good_area:
	if (unlikely(access_error(error_code, vma))) {
		bad_area_access_error(regs, error_code, address, vma);
		return;
	}

	fault = handle_mm_fault(vma, address, flags);

	/* The fault code released mmap_sem: retry once, unless the task is dying. */
	if (unlikely(fault & VM_FAULT_RETRY)) {
		/* A first attempt that was major makes the whole fault major. */
		major |= fault & VM_FAULT_MAJOR;
		if (flags & FAULT_FLAG_ALLOW_RETRY) {
			flags &= ~FAULT_FLAG_ALLOW_RETRY;
			flags |= FAULT_FLAG_TRIED;
			if (!fatal_signal_pending(tsk))
				goto retry;
		}
		/* From user mode the pending signal is delivered on the way out. */
		if (flags & FAULT_FLAG_USER)
			return;
		no_context(regs, error_code, address, SIGBUS, BUS_ADRERR);
		return;
	}

	up_read(&mm->mmap_sem);
	if (unlikely(fault & VM_FAULT_ERROR)) {
		mm_fault_error(regs, error_code, address, nullptr, fault);
		return;
	}

	if ((major | fault) & VM_FAULT_MAJOR) {
		tsk->maj_flt++;
		perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS_MAJ, 1, regs, address);
	} else {
		tsk->min_flt++;
		perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS_MIN, 1, regs, address);
	}
}

} // namespace

/* Copies the kernel's top-level entries of the whole vmalloc area into every page directory. */
extern "C" void vmalloc_sync_all(void)
{
	sync_global_pgds(VMALLOC_START & PGDIR_MASK, VMALLOC_END, 0);
}

namespace {

/*
 * A kernel access to a user address while user access is closed (SMAP
 * refuses it, reserved bits aside): __do_page_fault() would hand it to the
 * exception table or the oops without looking further, so it goes there
 * before the full handler sets up.
 */
__always_inline bool kernel_fault_refused_user_access(const struct pt_regs *regs, unsigned long error_code,
						      unsigned long address)
{
	return !(error_code & (PF_RSVD | PF_USER)) && address < TASK_SIZE_MAX && !user_mode(regs) &&
	       !(regs->flags & X86_EFLAGS_AC) && boot_cpu_has(X86_FEATURE_SMAP);
}

/* Out of line: the exception-table search it makes would give every fault the frame it needs. */
noinline __cold void refused_user_access(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	no_context(regs, error_code, address, SIGSEGV, SEGV_MAPERR);
}

} // namespace

extern "C" void do_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	/* First: anything that faults later overwrites CR2. */
	unsigned long address = read_cr2();
	if (kernel_fault_refused_user_access(regs, error_code, address)) {
		refused_user_access(regs, error_code, address);
		return;
	}
	__do_page_fault(regs, error_code, address);
}

/* The same through the tracing table, with the fault recorded before it is handled. */
extern "C" void trace_do_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	unsigned long address = read_cr2();
	if (user_mode(regs))
		trace_page_fault_user(address, regs, error_code);
	else
		trace_page_fault_kernel(address, regs, error_code);
	if (kernel_fault_refused_user_access(regs, error_code, address)) {
		refused_user_access(regs, error_code, address);
		return;
	}
	__do_page_fault(regs, error_code, address);
}

/* On the way of a probe hit: never probed. */
NOKPROBE_SYMBOL(do_page_fault);
NOKPROBE_SYMBOL(__do_page_fault);
NOKPROBE_SYMBOL(trace_do_page_fault);
