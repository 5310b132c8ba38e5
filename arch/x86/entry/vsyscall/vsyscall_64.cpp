/*
 * The vsyscall page and the emulation of its calls.
 *
 * In the default mode the page is mapped without execute permission, so a
 * call into it faults and the page-fault path hands the fault here: the
 * emulation works out which of the three entries was called, checks the
 * caller's stack and output pointers, runs the system call's handler and
 * returns to the caller as the real page's RET would. A call that is not
 * to an entry, a stack that cannot be read or an output pointer that cannot
 * be written ends in SIGSEGV, never in a garbage result.
 */
#include <varno/types.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/signal.h>
#include <varno/syscalls.h>
#include <varno/process_calls.h>
#include <varno/sched/task.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <asm/fixmap.h>
#include <asm/page.h>
#include <asm/ptrace.h>
#include <varno/trace_events_vsyscall.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/vsyscall.h>
#include <asm/vsyscall_internal.h>

constinit int vsyscall_mode = VSYSCALL_EMULATE;
constinit unsigned long vsyscall_pgprot = VSYSCALL_PGPROT_NATIVE;

extern "C" int vsyscall_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "emulate"))
		vsyscall_mode = VSYSCALL_EMULATE;
	else if (!strcmp(str, "native"))
		vsyscall_mode = VSYSCALL_NATIVE;
	else if (!strcmp(str, "none"))
		vsyscall_mode = VSYSCALL_NONE;
	else
		return -EINVAL;
	return 0;
}
early_param("vsyscall", vsyscall_setup);

extern "C" bool vsyscall_enabled(void) { return vsyscall_mode != VSYSCALL_NONE; }

extern "C" void map_vsyscall(void)
{
	unsigned long phys = __pa_symbol(__vsyscall_page);

	if (vsyscall_mode == VSYSCALL_NATIVE) {
		__set_fixmap(VSYSCALL_PAGE, phys, __pgprot(vsyscall_pgprot));
		return;
	}
	vsyscall_pgprot = VSYSCALL_PGPROT_NX;
	if (vsyscall_mode == VSYSCALL_EMULATE)
		__set_fixmap(VSYSCALL_PAGE, phys, __pgprot(vsyscall_pgprot));
}

extern "C" bool in_gate_area_no_mm(unsigned long addr)
{
	return vsyscall_enabled() && (addr & PAGE_MASK) == VSYSCALL_ADDR;
}

extern "C" const char *gate_vma_name(struct vm_area_struct *) { return "[vsyscall]"; }

namespace {

constexpr struct vm_operations_struct gate_vma_ops = { .name = gate_vma_name };

/* The vsyscall page as an area of every 64-bit address space: read-only, outside the area list. */
constinit struct vm_area_struct gate_vma = {
	.vm_start = VSYSCALL_ADDR,
	.vm_end = VSYSCALL_ADDR + PAGE_SIZE,
	.vm_page_prot = __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED),
	.vm_flags = VM_READ | VM_EXEC,
	.vm_ops = &gate_vma_ops,
};

} // namespace

extern "C" struct vm_area_struct *get_gate_vma(struct mm_struct *mm)
{
	if (!mm || mm->context.ia32_compat || !vsyscall_enabled())
		return nullptr;
	return &gate_vma;
}

extern "C" int in_gate_area(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = get_gate_vma(mm);

	return vma && addr >= vma->vm_start && addr < vma->vm_end;
}

namespace {

constinit DEFINE_RATELIMIT_STATE(vsyscall_rs, 1250, 10);

void warn_bad_vsyscall(const char *level, const struct pt_regs *regs, const char *message)
{
	if (!show_unhandled_signals || !__ratelimit(&vsyscall_rs))
		return;
	printk("%s%s[%d] %s ip:%lx cs:%lx sp:%lx ax:%lx si:%lx di:%lx\n", level, current->comm,
	       task_pid_nr(current), message, regs->ip, regs->cs, regs->sp, regs->ax, regs->si, regs->di);
}

/* The entry a fault address calls: 0, 1 or 2, or -EINVAL when it is none. */
int addr_to_vsyscall_nr(unsigned long addr)
{
	if ((addr & ~0xC00UL) != VSYSCALL_ADDR)
		return -EINVAL;
	int nr = (int)((addr >> VSYSCALL_ENTRY_SHIFT) & 3);
	if (nr >= 3)
		return -EINVAL;
	return nr;
}

/* An output pointer the call would write: fault as the real page would on a bad one. */
bool write_ok_or_segv(unsigned long ptr, size_t size)
{
	if (ptr <= user_addr_max() - size && user_addr_max() >= size)
		return true;

	struct thread_struct *thread = &current->thread;
	thread->error_code = 6; /* user-mode write */
	thread->cr2 = ptr;
	thread->trap_nr = X86_TRAP_PF;
	vsyscall_force_sig_fault(SIGSEGV, SEGV_MAPERR, ptr);
	return false;
}

constexpr int SYSCALL_NRS[3] = { VSYSCALL_NR_GETTIMEOFDAY, VSYSCALL_NR_TIME, VSYSCALL_NR_GETCPU };

bool segv(void)
{
	vsyscall_force_sig(SIGSEGV);
	return true;
}

/* The caller continues after its CALL: pop the return address. */
bool return_to_caller(struct pt_regs *regs, unsigned long caller)
{
	regs->ip = caller;
	regs->sp += 8;
	return true;
}

} // namespace

DEFINE_TRACE(emulate_vsyscall);

extern "C" bool emulate_vsyscall(struct pt_regs *regs, unsigned long address)
{
	/* The fault was an instruction fetch: it happened at the instruction pointer. */
	WARN_ON_ONCE(address != regs->ip);

	if (vsyscall_mode == VSYSCALL_NONE) {
		warn_bad_vsyscall(KERN_INFO, regs, "vsyscall attempted with vsyscall=none");
		return false;
	}

	int nr = addr_to_vsyscall_nr(address);
	trace_emulate_vsyscall(nr);
	if (nr < 0) {
		warn_bad_vsyscall(KERN_WARNING, regs,
				  "misaligned vsyscall (exploit attempt or buggy program) -- look up the "
				  "vsyscall kernel parameter if you need a workaround");
		return segv();
	}

	unsigned long caller;
	if (get_user(caller, (unsigned long __user *)regs->sp) != 0) {
		warn_bad_vsyscall(KERN_WARNING, regs, "vsyscall with bad stack (exploit attempt?)");
		return segv();
	}

	long ret = -EFAULT;
	bool pointers_ok;
	switch (nr) {
	case 0:
		pointers_ok = write_ok_or_segv(regs->di, 16) && write_ok_or_segv(regs->si, 8);
		break;
	case 1:
		pointers_ok = write_ok_or_segv(regs->di, 8);
		break;
	default:
		pointers_ok = write_ok_or_segv(regs->di, 4) && write_ok_or_segv(regs->si, 4);
		break;
	}

	if (pointers_ok) {
		int syscall_nr = SYSCALL_NRS[nr];
		regs->orig_ax = (unsigned long)syscall_nr;
		regs->ax = (unsigned long)-ENOSYS;

		unsigned long orig_ip = regs->ip;
		bool skip = false;
		if (test_thread_flag(THREAD_FLAG_SECCOMP)) {
			skip = vsyscall_secure_computing() != 0;
			if (skip && regs->ip == orig_ip) {
				/* The filter chose the result; the call itself does not run. */
				regs->orig_ax = (unsigned long)-1;
				return return_to_caller(regs, caller);
			}
			if (!skip && regs->orig_ax != (unsigned long)syscall_nr)
				skip = true;
			if (skip || regs->ip != orig_ip) {
				pr_debug("seccomp tried to change syscall nr or ip\n");
				vsyscall_do_exit(SIGSYS);
			}
		}
		regs->orig_ax = (unsigned long)-1;

		/* A fault inside the handler sends SIGSEGV, as the real page's would. */
		unsigned int prev_sig_on_uaccess_err = current->thread.sig_on_uaccess_err;
		current->thread.sig_on_uaccess_err = 1;

		switch (nr) {
		case 0:
			ret = sys_gettimeofday((struct timeval __user *)regs->di, (struct timezone __user *)regs->si);
			break;
		case 1:
			ret = sys_time((time64_t __user *)regs->di);
			break;
		default:
			ret = vsyscall_sys_getcpu((unsigned __user *)regs->di, (unsigned __user *)regs->si);
			break;
		}

		current->thread.sig_on_uaccess_err = prev_sig_on_uaccess_err;
	}

	if (ret == -EFAULT) {
		warn_bad_vsyscall(KERN_INFO, regs, "vsyscall fault (exploit attempt?)");
		/* The user access already sent the signal, with its own address. */
		if (vsyscall_signal_pending(SIGBUS) || vsyscall_signal_pending(SIGSEGV))
			return true;
		WARN_ON_ONCE(true);
		return segv();
	}

	regs->ax = (unsigned long)ret;
	return return_to_caller(regs, caller);
}

/* The signal, exit and getcpu services the emulation and the fault path use. */
extern "C" void vsyscall_force_sig(int sig)
{
	force_sig(sig, current);
}

extern "C" void vsyscall_force_sig_fault(int sig, int code, unsigned long addr)
{
	struct siginfo info = {};

	info.si_signo = sig;
	info.si_code = code;
	info.si_addr = (void __user *)addr;
	force_sig_info(sig, &info, current);
}

/* Sent already: queued, or (sent with interrupts off) parked for the way back to user mode. */
extern "C" bool vsyscall_signal_pending(int sig)
{
	return sigismember(&current->pending.signal, sig) || current->forced_info.si_signo == sig;
}

/* The emulated call through the task's filter, as a real call would go (the record filled from the frame). */
extern "C" int vsyscall_secure_computing(void)
{
	return __secure_computing(nullptr);
}

extern "C" void vsyscall_do_exit(long code)
{
	do_exit(code);
}

extern "C" long vsyscall_sys_getcpu(unsigned __user *cpu, unsigned __user *node)
{
	return sys_getcpu(cpu, node, nullptr);
}
