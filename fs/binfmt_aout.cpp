/*
 * Old 32-bit x86 programs and libraries in the a.out format. A program runs
 * as an i386 process: its text and data are read into anonymous memory
 * (OMAGIC, NMAGIC and ZMAGIC, whose file offsets are not page-aligned) or
 * mapped from the file (QMAGIC), the bss follows the data, and the initial
 * stack holds argc and pointers to the argv and envp arrays. A crashed
 * program's core file is in the matching a.out core format.
 */
#include <varno/binfmts.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/personality.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/hw_breakpoint.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/thread_info.h>
#include <asm/thread_struct.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/resource.h>

/* The a.out header: eight little-endian 32-bit words. */
struct exec {
	u32 a_info;   /* magic in the low 16 bits, machine and flags above */
	u32 a_text;
	u32 a_data;
	u32 a_bss;
	u32 a_syms;
	u32 a_entry;
	u32 a_trsize;
	u32 a_drsize;
};
static_assert(sizeof(struct exec) == 32);

/* Registered last, at the "device" level. */
extern "C" {
extern struct varno_binfmt aout_format;
int init_aout_binfmt(void);
void exit_aout_binfmt(void);
}

namespace {

constexpr u32 OMAGIC = 0407, NMAGIC = 0410, ZMAGIC = 0413, QMAGIC = 0314;
constexpr unsigned long AOUT_PAGE = 4096;
constexpr unsigned long IA32_STACK_TOP = 0xffffe000UL, IA32_STACK_TOP_3GB = 0xc0000000UL;

u32 N_MAGIC(const struct exec &ex) { return ex.a_info & 0xffff; }
u32 N_FLAGS(const struct exec &ex) { return (ex.a_info >> 24) & 0xff; }
bool known_magic(u32 m) { return m == OMAGIC || m == NMAGIC || m == ZMAGIC || m == QMAGIC; }

/* Where the text starts in the file and in memory, where the data and bss go. */
unsigned long N_TXTOFF(const struct exec &ex)
{
	switch (N_MAGIC(ex)) {
	case ZMAGIC: return 1024;
	case QMAGIC: return 0;
	default: return sizeof(struct exec);
	}
}
unsigned long N_TXTADDR(const struct exec &ex) { return N_MAGIC(ex) == QMAGIC ? AOUT_PAGE : 0; }
unsigned long N_DATADDR(const struct exec &ex)
{
	const unsigned long text_end = N_TXTADDR(ex) + ex.a_text;
	return N_MAGIC(ex) == OMAGIC ? text_end : (text_end + AOUT_PAGE - 1) & ~(AOUT_PAGE - 1);
}
unsigned long N_BSSADDR(const struct exec &ex) { return N_DATADDR(ex) + ex.a_data; }

/* The file holds text, data and symbols after the text offset. */
bool file_long_enough(struct file *file, const struct exec &ex)
{
	const u64 need = (u64)ex.a_text + ex.a_data + ex.a_syms + N_TXTOFF(ex);
	return (u64)file_inode(file)->i_size >= need;
}

/*
 * Anonymous memory for text and data read from the file. It must be
 * executable: plain break memory is not (the personality of these programs
 * does not make reads imply execution), and a program whose text cannot be
 * executed cannot run at all.
 */
int map_text(unsigned long addr, unsigned long len)
{
	unsigned long got = vm_mmap(nullptr, addr, len, PROT_READ | PROT_WRITE | PROT_EXEC,
				    MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, 0);
	return got == addr ? 0 : IS_ERR_VALUE(got) ? (int)(long)got : -EINVAL;
}

int set_brk(unsigned long start, unsigned long end)
{
	start = PAGE_ALIGN(start);
	end = PAGE_ALIGN(end);
	if (end <= start)
		return 0;
	return vm_brk(start, end - start);
}

/*
 * The initial stack below p: argc, the addresses of the argv and envp
 * arrays, then the arrays themselves pointing at the strings exec copied.
 * The lowest word's address, or an error value.
 */
unsigned long create_aout_tables(unsigned long p, struct varno_binprm *bprm)
{
	struct mm_struct *mm = current->mm;
	const int argc = bprm->argc, envc = bprm->envc;
	unsigned long sp = p & ~3UL;

	sp -= (unsigned long)(envc + 1) * 4;
	const unsigned long envp = sp;
	sp -= (unsigned long)(argc + 1) * 4;
	const unsigned long argv = sp;
	auto put = [](unsigned long at, unsigned long val) {
		u32 w = (u32)val;
		return copy_to_user((void __user *)at, &w, sizeof(w)) == 0;
	};
	sp -= 4;
	bool ok = put(sp, envp);
	sp -= 4;
	ok = ok && put(sp, argv);
	sp -= 4;
	ok = ok && put(sp, (unsigned long)argc);

	/* Each array entry is the address of the next string; a string ends at its zero. */
	unsigned long s = mm->arg_start;
	auto fill = [&](unsigned long array, int n) {
		for (int i = 0; i < n && ok; i++) {
			ok = put(array + (unsigned long)i * 4, s);
			long len = strnlen_user((const char __user *)s, MAX_ARG_STRLEN);
			if (!len || len > (long)MAX_ARG_STRLEN)
				ok = false;
			s += (unsigned long)len;
		}
		ok = ok && put(array + (unsigned long)n * 4, 0);
	};
	fill(argv, argc);
	mm->arg_end = mm->env_start = s;
	fill(envp, envc);
	mm->env_end = s;
	return ok ? sp : (unsigned long)-EFAULT;
}

int load_aout_binary(struct varno_binprm *bprm)
{
	struct exec ex;
	memcpy(&ex, bprm->buf, sizeof(ex));
	if (!known_magic(N_MAGIC(ex)) || ex.a_trsize || ex.a_drsize || !file_long_enough(bprm->file, ex))
		return -ENOEXEC;

	unsigned long rlim = task_rlimit_cur(current, RLIMIT_DATA);
	if (rlim >= RLIM_INFINITY)
		rlim = ~0UL;
	if ((unsigned long)ex.a_data + ex.a_bss > rlim)
		return -ENOMEM;

	int retval = flush_old_exec(bprm);
	if (retval)
		return retval;

	/* The old program is gone: every failure from here on ends the process. */
	current->personality = PER_NATIVE;
	set_personality_ia32(false);
	setup_new_exec(bprm);

	struct mm_struct *mm = current->mm;
	const unsigned long text_addr = N_TXTADDR(ex), data_addr = N_DATADDR(ex);
	mm->start_code = text_addr;
	mm->end_code = text_addr + ex.a_text;
	mm->start_data = data_addr;
	mm->end_data = data_addr + ex.a_data;
	mm->start_brk = N_BSSADDR(ex);
	mm->brk = mm->start_brk + ex.a_bss;

	retval = setup_arg_pages(bprm,
				 (current->personality & ADDR_LIMIT_3GB) ? IA32_STACK_TOP_3GB : IA32_STACK_TOP,
				 EXSTACK_DEFAULT);
	if (retval < 0)
		return retval;
	install_exec_creds(bprm);

	const unsigned long fd_offset = N_TXTOFF(ex);
	const unsigned long both = (unsigned long)ex.a_text + ex.a_data;
	if (N_MAGIC(ex) == OMAGIC) {
		retval = map_text(text_addr & PAGE_MASK, PAGE_ALIGN(both + (text_addr & ~PAGE_MASK)));
		if (retval)
			return retval;
		ssize_t got = read_code(bprm->file, text_addr, (loff_t)fd_offset, both);
		if (got < 0)
			return (int)got;
	} else if (!bprm->file->f_op->mmap || (fd_offset & ~PAGE_MASK)) {
		retval = map_text(text_addr, PAGE_ALIGN(both));
		if (retval)
			return retval;
		/* Read errors leave zeroes: the program finds out. */
		(void)read_code(bprm->file, text_addr, (loff_t)fd_offset, both);
	} else {
		constexpr unsigned long flags = MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE | MAP_32BIT;
		unsigned long error = vm_mmap(bprm->file, text_addr, ex.a_text, PROT_READ | PROT_EXEC, flags, fd_offset);
		if (error != text_addr)
			return (int)(long)error;
		error = vm_mmap(bprm->file, data_addr, ex.a_data, PROT_READ | PROT_WRITE | PROT_EXEC, flags,
				fd_offset + ex.a_text);
		if (error != data_addr)
			return (int)(long)error;
	}

	retval = set_brk(mm->start_brk, mm->brk);
	if (retval)
		return retval;
	set_binfmt(&aout_format);

	unsigned long sp = create_aout_tables(bprm->p, bprm);
	if (IS_ERR_VALUE(sp))
		return (int)(long)sp;
	mm->start_stack = sp;

	struct pt_regs *regs = current_pt_regs();
	regs->r8 = regs->r9 = regs->r10 = regs->r11 = 0;
	regs->r12 = regs->r13 = regs->r14 = regs->r15 = 0;
	current->thread.fsbase = current->thread.gsbase = 0;
	current->thread.fsindex = current->thread.gsindex = 0;
	current->thread.ds = current->thread.es = __USER_DS;
	/* Code 0x23, data and stack 0x2b, interrupts enabled. */
	compat_start_thread(regs, ex.a_entry, (u32)sp);
	return 0;
}

int load_aout_library(struct file *file)
{
	struct exec ex;
	if (kernel_read(file, 0, reinterpret_cast<char *>(&ex), sizeof(ex)) != (int)sizeof(ex))
		return -ENOEXEC;
	const u32 magic = N_MAGIC(ex);
	if ((magic != ZMAGIC && magic != QMAGIC) || ex.a_trsize || ex.a_drsize ||
	    (magic == ZMAGIC && (ex.a_entry & (AOUT_PAGE - 1))) || N_FLAGS(ex) || !file_long_enough(file, ex))
		return -ENOEXEC;

	const unsigned long start_addr = ex.a_entry & ~(AOUT_PAGE - 1);
	const unsigned long both = (unsigned long)ex.a_text + ex.a_data;
	if (magic == ZMAGIC) {
		/* Text at 1024 in the file: not mappable, read into anonymous memory. */
		int retval = map_text(start_addr, PAGE_ALIGN(both + ex.a_bss));
		if (retval)
			return retval;
		(void)read_code(file, start_addr, 1024, both);
		return 0;
	}
	unsigned long error = vm_mmap(file, start_addr, both, PROT_READ | PROT_WRITE | PROT_EXEC,
				      MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE | MAP_32BIT, 0);
	if (error != start_addr)
		return (int)(long)error;
	const unsigned long len = PAGE_ALIGN(both);
	const unsigned long bss = both + ex.a_bss;
	if (bss > len)
		return vm_brk(start_addr + len, bss - len);
	return 0;
}


/*
 * The a.out core record: the registers as a 32-bit process saw them, the
 * sizes of the areas that follow (in pages), the signal, the task's name
 * and the ptrace debug registers. The file is this record, padding to the
 * first page, the data area and the stack.
 */
struct user_regs_struct32 {
	u32 ebx, ecx, edx, esi, edi, ebp, eax;
	u16 ds, __ds, es, __es, fs, __fs, gs, __gs;
	u32 orig_eax, eip;
	u16 cs, __cs;
	u32 eflags, esp;
	u16 ss, __ss;
};
static_assert(sizeof(struct user_regs_struct32) == 68);

struct user32 {
	struct user_regs_struct32 regs;
	s32 u_fpvalid;
	u8 i387[108];
	u32 u_tsize, u_dsize, u_ssize;
	u32 start_code, start_stack;
	s32 signal;
	s32 reserved;
	u32 u_ar0;
	u32 u_fpstate;
	u32 magic;
	char u_comm[32];
	u32 u_debugreg[8];
};
static_assert(sizeof(struct user32) == 284);

constexpr u32 CMAGIC = 0421;
constexpr unsigned long AOUT_CORE_STACK_END = 0xc0000000UL;

#define savesegment(seg, value) asm volatile("movl %%" #seg ", %k0" : "=r"(value) : : "memory")

void fill_aout_core_record(struct user32 *dump, const struct coredump_params *cprm)
{
	const struct pt_regs *regs = cprm->regs;
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;

	memset(dump, 0, sizeof(*dump));
	dump->magic = CMAGIC;
	memcpy(dump->u_comm, tsk->comm, min(sizeof(dump->u_comm), sizeof(tsk->comm)));
	dump->signal = cprm->siginfo->si_signo;
	dump->u_ar0 = 0;
	dump->start_stack = (u32)(regs->sp & ~(AOUT_PAGE - 1));
	dump->u_tsize = (u32)(mm->end_code >> PAGE_SHIFT);
	dump->u_dsize = (u32)((PAGE_ALIGN(mm->brk) >> PAGE_SHIFT) - dump->u_tsize);
	if (dump->start_stack < AOUT_CORE_STACK_END)
		dump->u_ssize = (u32)((AOUT_CORE_STACK_END - dump->start_stack) >> PAGE_SHIFT);

	struct user_regs_struct32 *r = &dump->regs;
	r->ebx = (u32)regs->bx;
	r->ecx = (u32)regs->cx;
	r->edx = (u32)regs->dx;
	r->esi = (u32)regs->si;
	r->edi = (u32)regs->di;
	r->ebp = (u32)regs->bp;
	r->eax = (u32)regs->ax;
	r->ds = tsk->thread.ds;
	r->es = tsk->thread.es;
	unsigned int fs, gs;
	savesegment(fs, fs);
	savesegment(gs, gs);
	r->fs = (u16)fs;
	r->gs = (u16)gs;
	r->orig_eax = (u32)regs->orig_ax;
	r->eip = (u32)regs->ip;
	r->cs = (u16)regs->cs;
	r->eflags = (u32)regs->flags;
	r->esp = (u32)regs->sp;
	r->ss = (u16)regs->ss;

	for (int i = 0; i < 4 && i < HBP_NUM; i++) {
		const struct perf_event *bp = tsk->thread.ptrace_bps[i];
		dump->u_debugreg[i] = bp ? (u32)bp->attr.bp_addr : 0;
	}
	dump->u_debugreg[6] = (u32)tsk->thread.debugreg6;
	dump->u_debugreg[7] = (u32)tsk->thread.ptrace_dr7;
}

/* pages pages of user memory from addr into the core, through one bounce page; false at the first failure. */
bool dump_user_pages(struct coredump_params *cprm, unsigned long addr, unsigned long pages, void *bounce)
{
	for (unsigned long i = 0; i < pages; i++, addr += AOUT_PAGE) {
		if (copy_from_user(bounce, (const void __user *)addr, AOUT_PAGE))
			return false;
		if (!dump_emit(cprm, bounce, (int)AOUT_PAGE))
			return false;
	}
	return true;
}

/* Always 1: whatever could be written is the core. */
int aout_core_dump(struct coredump_params *cprm)
{
	struct user32 dump;
	fill_aout_core_record(&dump, cprm);

	/* Areas that do not fit the core limit are left out, the data first. */
	const unsigned long limit = cprm->limit;
	if (((unsigned long)dump.u_dsize + dump.u_ssize + 1) * AOUT_PAGE > limit)
		dump.u_dsize = 0;
	if (((unsigned long)dump.u_ssize + 1) * AOUT_PAGE > limit)
		dump.u_ssize = 0;
	if (!access_ok(VERIFY_READ, (const void __user *)(unsigned long)dump.start_stack,
		       (unsigned long)dump.u_ssize * AOUT_PAGE))
		dump.u_ssize = 0;

	if (!dump_emit(cprm, &dump, (int)sizeof(dump)) || !dump_skip(cprm, AOUT_PAGE - sizeof(dump)))
		return 1;
	if (!dump.u_dsize && !dump.u_ssize)
		return 1;
	void *bounce = kmalloc(AOUT_PAGE, GFP_KERNEL);
	if (!bounce)
		return 1;
	if (dump_user_pages(cprm, (unsigned long)dump.u_tsize * AOUT_PAGE, dump.u_dsize, bounce))
		(void)dump_user_pages(cprm, dump.start_stack, dump.u_ssize, bounce);
	kfree(bounce);
	return 1;
}

} // namespace

constinit struct varno_binfmt aout_format = {
	.lh = LIST_HEAD_INIT(aout_format.lh),
	.module = nullptr,
	.load_binary = load_aout_binary,
	.load_shlib = load_aout_library,
	.core_dump = aout_core_dump,
	.min_coredump = AOUT_PAGE,
};

extern "C" int __init init_aout_binfmt(void)
{
	register_binfmt(&aout_format);
	return 0;
}
device_initcall(init_aout_binfmt);

extern "C" void exit_aout_binfmt(void)
{
	unregister_binfmt(&aout_format);
}
