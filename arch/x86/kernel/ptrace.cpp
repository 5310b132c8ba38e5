/*
 * A stopped task's user registers as tracers and core dumps see them: the
 * user-area offsets of the 64-bit and 32-bit register layouts mapped onto
 * the saved frame and the thread state, the register-set views, and the
 * x86 ptrace requests. Writes keep a tracee from reaching a state it could
 * not reach itself: selectors keep user privilege, only the arithmetic and
 * trap flags change, bases stay below the top of the user address space.
 */
#include <varno/sched.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/uaccess.h>
#include <varno/regset.h>
#include <varno/ptrace.h>
#include <varno/perf_event.h>
#include <varno/signal.h>
#include <varno/hw_breakpoint.h>
#include <asm/ptrace.h>
#include <asm/user.h>
#include <asm/segment.h>
#include <asm/paravirt.h>
#include <asm/tls.h>
#include <asm/fpu/regset.h>
#include <asm/fpu/xstate.h>

// Bit 8 of the flags register; the processor raises a debug trap after each instruction while it
// is set.
#define X86_EFLAGS_TF 0x100UL

// The k modifier picks the 32-bit form of the operand register, so callers read into an unsigned
// int and narrow the result to u16 themselves.
#define savesegment(seg, value) asm volatile("movl %%" #seg ", %k0" : "=r"(value) : : "memory")
#define loadsegment(seg, value) asm volatile("movl %k0, %%" #seg : : "r"((unsigned int)(value)) : "memory")

// Expands to a compile-time constant, which lets the byte offsets serve as case labels in the
// switches below.
#define UREG(field) offsetof(struct user_regs_struct, field)

namespace {

// A null selector passes here, so callers that cannot accept 0 must test for it themselves.
// Otherwise the low two bits have to ask for user privilege: 0x2b has 3 there and is accepted,
// 0x10 has 0 and is refused.
bool invalid_selector(u16 value)
{
	return value != 0 && (value & SEGMENT_RPL_MASK) != USER_RPL;
}

// Turns a byte offset of the user area into a word index in the saved frame: offset 16 gives word
// 2. This works only while both structures lay out their registers alike, and the offset must not
// go beyond ss, since no bound is checked here. The base and data segment fields behind ss have no
// place in the frame, so callers handle those offsets first.
unsigned long *pt_regs_access(struct pt_regs *regs, unsigned long offset)
{
	// Checks at both ends of the shared range stop the build if either layout moves; a field
	// reordered between them would not be noticed.
	static_assert(offsetof(struct pt_regs, bx) == offsetof(struct user_regs_struct, bx));
	static_assert(offsetof(struct pt_regs, ss) == offsetof(struct user_regs_struct, ss));
	return &((unsigned long *)regs)[offset / sizeof(unsigned long)];
}

// For the running task the data segment registers are read live, because the thread fields hold
// what was last saved or set and may lag behind the processor. Any other task is read from its
// thread fields. cs and ss come from the entry frame in both cases, since the kernel runs with its
// own.
u16 get_segment_reg(struct task_struct *task, unsigned long offset)
{
	unsigned int sel;

	switch (offset) {
	case UREG(fs):
		if (task == current) {
			savesegment(fs, sel);
			return (u16)sel;
		}
		return task->thread.fsindex;
	case UREG(gs):
		if (task == current) {
			savesegment(gs, sel);
			return (u16)sel;
		}
		return task->thread.gsindex;
	case UREG(ds):
		if (task == current) {
			savesegment(ds, sel);
			return (u16)sel;
		}
		return task->thread.ds;
	case UREG(es):
		if (task == current) {
			savesegment(es, sel);
			return (u16)sel;
		}
		return task->thread.es;
	case UREG(cs):
	case UREG(ss):
		break;
	}
	return (u16)*pt_regs_access(task_pt_regs(task), offset);
}

// Counterpart of get_segment_reg. The selector is checked before anything is stored, so a refused
// value leaves the task unchanged. Storing in the thread field is enough for a task that is not
// running; for current the register is loaded as well, or the new selector would not be in effect
// on return.
int set_segment_reg(struct task_struct *task, unsigned long offset, u16 value)
{
	if (invalid_selector(value))
		return -EIO;

	switch (offset) {
	case UREG(fs):
		task->thread.fsindex = value;
		if (task == current)
			loadsegment(fs, value);
		break;
	// gs is not loaded with loadsegment as the others are: on x86-64 a plain load would also
	// replace the base the kernel uses for its per-CPU data. The dedicated operation loads the
	// user's side instead.
	case UREG(gs):
		task->thread.gsindex = value;
		if (task == current)
			pv_cpu_ops.load_gs_index(value);
		break;
	case UREG(ds):
		task->thread.ds = value;
		if (task == current)
			loadsegment(ds, value);
		break;
	case UREG(es):
		task->thread.es = value;
		if (task == current)
			loadsegment(es, value);
		break;
	// invalid_selector lets 0 through, but a return to user mode cannot load a null code selector,
	// so cs needs its own test. ss is treated the same way.
	case UREG(cs):
		if (unlikely(value == 0))
			return -EIO;
		task_pt_regs(task)->cs = value;
		break;
	case UREG(ss):
		if (unlikely(value == 0))
			return -EIO;
		task_pt_regs(task)->ss = value;
		break;
	}
	return 0;
}

// Reports the flags as the program would see them. set_flags must stay its counterpart, so that a
// value read here and written back does not end or take over the kernel's stepping.
unsigned long get_flags(struct task_struct *task)
{
	unsigned long retval = task_pt_regs(task)->flags;

	/* The kernel's own single-step trap flag is not the program's. */
	if (test_tsk_thread_flag(task, TIF_FORCED_TF))
		retval &= ~X86_EFLAGS_TF;
	return retval;
}

int set_flags(struct task_struct *task, unsigned long value)
{
	struct pt_regs *regs = task_pt_regs(task);

	// A tracer that sets the trap flag makes it the program's own, so the forced mark is dropped
	// and get_flags shows the flag from then on. If the flag is absent but the kernel is stepping,
	// it is put back: 0x44 becomes 0x144 in the frame, while get_flags still reports 0x44 for
	// those bits.
	if (value & X86_EFLAGS_TF)
		clear_tsk_thread_flag(task, TIF_FORCED_TF);
	else if (test_tsk_thread_flag(task, TIF_FORCED_TF))
		value |= X86_EFLAGS_TF;

	// Bits outside FLAG_MASK_USER keep the frame's value and are dropped silently from the
	// request, without an error.
	regs->flags = (regs->flags & ~FLAG_MASK_USER) | (value & FLAG_MASK_USER);
	return 0;
}

// Reads one word of the 64-bit layout and cannot fail. Segments, flags and bases need their own
// source; whatever is left is a plain word of the saved frame.
unsigned long getreg(struct task_struct *task, unsigned long offset)
{
	// Rounds down to the start of a word, so offset 21 reads the register at 16. putreg has no
	// such step and expects an aligned offset.
	offset &= ~(sizeof(unsigned long) - 1);
	switch (offset) {
	case UREG(cs):
	case UREG(ds):
	case UREG(es):
	case UREG(fs):
	case UREG(gs):
	case UREG(ss):
		return get_segment_reg(task, offset);
	case UREG(flags):
		return get_flags(task);
	case UREG(fs_base):
		return task->thread.fsbase;
	case UREG(gs_base):
		return task->thread.gsbase;
	}
	return *pt_regs_access(task_pt_regs(task), offset);
}

// Writes one word of the 64-bit layout, returning 0 or a negative error. Selectors are cut to 16
// bits before they are checked. Ordinary registers take any value, since they cannot raise the
// task's privilege.
int putreg(struct task_struct *child, unsigned long offset, unsigned long value)
{
	switch (offset) {
	case UREG(cs):
	case UREG(ds):
	case UREG(es):
	case UREG(fs):
	case UREG(gs):
	case UREG(ss):
		return set_segment_reg(child, offset, (u16)value);
	case UREG(flags):
		return set_flags(child, value);
	case UREG(fs_base):
		// The limit is tested before the comparison below, so a base at or above it gets -EIO even
		// if it equals the present one.
		if (value >= TASK_SIZE_MAX)
			return -EIO;
		// An unchanged base makes no call, which matters when a tracer reads the whole register
		// set, alters one register and writes all of it back.
		if (child->thread.fsbase != value)
			return (int)do_arch_prctl(child, ARCH_SET_FS, value);
		return 0;
	case UREG(gs_base):
		if (value >= TASK_SIZE_MAX)
			return -EIO;
		if (child->thread.gsbase != value)
			return (int)do_arch_prctl(child, ARCH_SET_GS, value);
		return 0;
	}
	*pt_regs_access(task_pt_regs(child), offset) = value;
	return 0;
}

/* The 32-bit layout. */

#define R32(l, q)                                                          \
	case offsetof(struct user_regs_struct32, l):                       \
		regs->q = value;                                           \
		break

// Returns straight out of putreg32, so the 32-bit layout gets the same privilege check and live
// register load as the 64-bit one.
#define SEG32(rs)                                                          \
	case offsetof(struct user_regs_struct32, rs):                      \
		return set_segment_reg(child, UREG(rs), (u16)value)

// Takes a byte offset into the 32-bit user area. The registers live in the same 64-bit frame as
// for a 64-bit task, so a stored u32 clears the upper half of its slot.
int putreg32(struct task_struct *child, unsigned int regno, u32 value)
{
	struct pt_regs *regs = task_pt_regs(child);

	switch (regno) {
	SEG32(ds);
	SEG32(es);
	SEG32(fs);
	SEG32(gs);

	// Only the low 16 bits count: 0x10023 is checked and stored as 0x23. Null is refused, as in
	// set_segment_reg.
	case offsetof(struct user_regs_struct32, cs):
		if (invalid_selector((u16)value) || (u16)value == 0)
			return -EIO;
		regs->cs = (u16)value;
		break;
	case offsetof(struct user_regs_struct32, ss):
		if (invalid_selector((u16)value) || (u16)value == 0)
			return -EIO;
		regs->ss = (u16)value;
		break;

	R32(ebx, bx);
	R32(ecx, cx);
	R32(edx, dx);
	R32(edi, di);
	R32(esi, si);
	R32(ebp, bp);
	R32(eax, ax);
	R32(eip, ip);
	R32(esp, sp);

	// The value is stored zero-extended, so 0xffffffff does not become a negative 64-bit number.
	// The sign test therefore looks at the 32-bit value, where it is -1 and means no system call.
	case offsetof(struct user_regs_struct32, orig_eax):
		regs->orig_ax = value;
		/* A system-call number: restart treats the registers as a 32-bit call's. */
		if ((s32)value >= 0)
			task_thread_info(child)->status |= TS_I386_REGS_POKED;
		break;

	case offsetof(struct user_regs_struct32, eflags):
		return set_flags(child, value);

	// Eight slots of four bytes: an offset 12 bytes into the range is debug register 3, and one 13
	// bytes in is refused as misaligned.
	case USER32_DEBUGREG_OFFSET ... USER32_DEBUGREG_OFFSET + 7 * 4:
		if (regno % 4)
			return -EIO;
		return ptrace_set_debugreg(child, (int)((regno - USER32_DEBUGREG_OFFSET) / 4), value);

	default:
		if (regno > USER32_AREA_SIZE || (regno % 4))
			return -EIO;
		/* Other offsets of the user area are ignored. */
		break;
	}
	return 0;
}

#undef R32
#undef SEG32

// The same two macro names as for putreg32, now copying towards the caller; the #undef lines
// between the functions make this reuse possible.
#define R32(l, q)                                                          \
	case offsetof(struct user_regs_struct32, l):                       \
		*val = (u32)regs->q;                                       \
		break

#define SEG32(rs)                                                          \
	case offsetof(struct user_regs_struct32, rs):                      \
		*val = get_segment_reg(child, UREG(rs));                   \
		break

// Stores a value in *val only when it returns 0, so a caller must test the result before using val
// if its offset may be misaligned or out of range.
int getreg32(struct task_struct *child, unsigned int regno, u32 *val)
{
	struct pt_regs *regs = task_pt_regs(child);

	switch (regno) {
	SEG32(ds);
	SEG32(es);
	SEG32(fs);
	SEG32(gs);

	R32(cs, cs);
	R32(ss, ss);
	R32(ebx, bx);
	R32(ecx, cx);
	R32(edx, dx);
	R32(edi, di);
	R32(esi, si);
	R32(ebp, bp);
	R32(eax, ax);
	R32(orig_eax, orig_ax);
	R32(eip, ip);
	R32(esp, sp);

	case offsetof(struct user_regs_struct32, eflags):
		*val = (u32)get_flags(child);
		break;

	case USER32_DEBUGREG_OFFSET ... USER32_DEBUGREG_OFFSET + 7 * 4:
		if (regno % 4)
			return -EIO;
		*val = (u32)ptrace_get_debugreg(child, (int)((regno - USER32_DEBUGREG_OFFSET) / 4));
		break;

	// Aligned offsets of the area without a register read as zero, matching putreg32, which
	// accepts writes there and drops them.
	default:
		if (regno > USER32_AREA_SIZE || (regno % 4))
			return -EIO;
		*val = 0;
		break;
	}
	return 0;
}

#undef R32
#undef SEG32

} // namespace

/* The general register sets. */

static int genregs_get(struct task_struct *target, const struct user_regset *, unsigned int pos,
			   unsigned int count, void *kbuf, void __user *ubuf)
{
	// Exactly one of the two buffers is used: a non-null kbuf wins, otherwise ubuf is written with
	// put_user, which may fault. pos walks the register layout while count falls, and a remainder
	// smaller than a word is not copied.
	if (kbuf) {
		unsigned long *k = (unsigned long *)kbuf;
		for (; count >= sizeof(*k); count -= sizeof(*k), pos += sizeof(*k))
			*k++ = getreg(target, pos);
	} else {
		unsigned long __user *u = (unsigned long __user *)ubuf;
		for (; count >= sizeof(*u); count -= sizeof(*u), pos += sizeof(*u))
			if (put_user(getreg(target, pos), u++))
				return -EFAULT;
	}
	return 0;
}

static int genregs_set(struct task_struct *target, const struct user_regset *, unsigned int pos,
			   unsigned int count, const void *kbuf, const void __user *ubuf)
{
	int ret = 0;

	// The loops stop at the first register that putreg refuses and return its error. Registers
	// written before that keep their new values; nothing is rolled back.
	if (kbuf) {
		const unsigned long *k = (const unsigned long *)kbuf;
		for (; count >= sizeof(*k) && !ret; count -= sizeof(*k), pos += sizeof(*k))
			ret = putreg(target, pos, *k++);
	} else {
		const unsigned long __user *u = (const unsigned long __user *)ubuf;
		for (; count >= sizeof(*u) && !ret; count -= sizeof(*u), pos += sizeof(*u)) {
			unsigned long word;

			// The word is fetched completely before putreg runs, so a fault leaves this register
			// as it was.
			if (get_user(word, u++))
				return -EFAULT;
			ret = putreg(target, pos, word);
		}
	}
	return ret;
}

static int genregs32_get(struct task_struct *target, const struct user_regset *, unsigned int pos,
			     unsigned int count, void *kbuf, void __user *ubuf)
{
	u32 v;

	// The same walk as genregs_get in steps of four bytes, with getreg32 translating each offset
	// to the 64-bit frame.
	if (kbuf) {
		u32 *k = (u32 *)kbuf;
		for (; count >= sizeof(*k); count -= sizeof(*k), pos += sizeof(*k)) {
			getreg32(target, pos, &v);
			*k++ = v;
		}
	} else {
		u32 __user *u = (u32 __user *)ubuf;
		for (; count >= sizeof(*u); count -= sizeof(*u), pos += sizeof(*u)) {
			getreg32(target, pos, &v);
			if (put_user(v, u++))
				return -EFAULT;
		}
	}
	return 0;
}

static int genregs32_set(struct task_struct *target, const struct user_regset *, unsigned int pos,
			     unsigned int count, const void *kbuf, const void __user *ubuf)
{
	int ret = 0;

	// As in genregs_set, a refused value ends the copy and earlier registers stay changed.
	if (kbuf) {
		const u32 *k = (const u32 *)kbuf;
		for (; count >= sizeof(*k) && !ret; count -= sizeof(*k), pos += sizeof(*k))
			ret = putreg32(target, pos, *k++);
	} else {
		const u32 __user *u = (const u32 __user *)ubuf;
		for (; count >= sizeof(*u) && !ret; count -= sizeof(*u), pos += sizeof(*u)) {
			u32 word;

			if (get_user(word, u++))
				return -EFAULT;
			ret = putreg32(target, pos, word);
		}
	}
	return ret;
}

/* The I/O permission set: the thread's port bitmap. */

static int ioperm_active(struct task_struct *target, const struct user_regset *regset)
{
	// Converts the bitmap's length in bytes to entries of this set: 128 bytes are 16 entries in
	// the 64-bit view and 32 in the 32-bit one. Zero means that the thread has no ports opened.
	return (int)(target->thread.io_bitmap_max / regset->size);
}

static int ioperm_get(struct task_struct *target, const struct user_regset *, unsigned int pos,
			  unsigned int count, void *kbuf, void __user *ubuf)
{
	// A thread gets a bitmap only once it has asked for ports, so there may be nothing to copy
	// from.
	if (!target->thread.io_bitmap_ptr)
		return -ENXIO;
	return user_regset_copyout(&pos, &count, &kbuf, &ubuf, target->thread.io_bitmap_ptr, 0,
				   IO_BITMAP_BYTES);
}

/* The two views. The extended-state sets learn their size at start-up. */

enum x86_regset { REGSET_GENERAL, REGSET_FP, REGSET_XFP, REGSET_IOPERM64 = REGSET_XFP, REGSET_XSTATE,
		  // Index 2 has two meanings: the extended FP set in the 32-bit table and the port bitmap
		  // in the 64-bit one. Numbering goes on from there, so the extended state is 3 in both
		  // tables, and 4 and 5 exist only in the 32-bit one.
		  REGSET_TLS, REGSET_IOPERM32 };

// Note types that identify each set in core dumps and to tracers. Debuggers know these numbers, so
// they cannot be reassigned.
#define NT_PRSTATUS    1
#define NT_PRFPREG     2
#define NT_PRXFPREG    0x46e62b7f
#define NT_386_TLS     0x200
#define NT_386_IOPERM  0x201
#define NT_X86_XSTATE  0x202

// Not const, because update_regset_xstate_info fills in the entry count of the extended state,
// which is 0 until then. The fifth value of each row is that count and the sixth the entry size:
// 512 / 8 gives 64 entries for the FP set. A null second function makes the port bitmap read-only.
static struct user_regset x86_64_regsets[] = {
	[REGSET_GENERAL] = { genregs_get, genregs_set, nullptr, nullptr,
			     sizeof(struct user_regs_struct) / sizeof(long), sizeof(long), sizeof(long), 0,
			     NT_PRSTATUS },
	[REGSET_FP] = { xfpregs_get, xfpregs_set, regset_xregset_fpregs_active, nullptr, 512 / sizeof(long),
			sizeof(long), sizeof(long), 0, NT_PRFPREG },
	[REGSET_IOPERM64] = { ioperm_get, nullptr, ioperm_active, nullptr, IO_BITMAP_BYTES / sizeof(long),
			      sizeof(long), sizeof(long), 0, NT_386_IOPERM },
	[REGSET_XSTATE] = { xstateregs_get, xstateregs_set, regset_fpregs_active, nullptr, 0, sizeof(u64),
			    sizeof(u64), 0, NT_X86_XSTATE },
};

// REGSET_FP has the older i387 layout here, and the 512-byte image is a set of its own, whereas
// the 64-bit table offers that image as REGSET_FP. The TLS row carries the first TLS slot's number
// as its bias, so that its entries are counted from there.
static struct user_regset x86_32_regsets[] = {
	[REGSET_GENERAL] = { genregs32_get, genregs32_set, nullptr, nullptr,
			     sizeof(struct user_regs_struct32) / sizeof(u32), sizeof(u32), sizeof(u32), 0,
			     NT_PRSTATUS },
	[REGSET_FP] = { fpregs_get, fpregs_set, regset_fpregs_active, nullptr,
			sizeof(struct user_i387_ia32_struct) / sizeof(u32), sizeof(u32), sizeof(u32), 0,
			NT_PRFPREG },
	[REGSET_XFP] = { xfpregs_get, xfpregs_set, regset_xregset_fpregs_active, nullptr, 512 / sizeof(u32),
			 sizeof(u32), sizeof(u32), 0, NT_PRXFPREG },
	[REGSET_XSTATE] = { xstateregs_get, xstateregs_set, regset_fpregs_active, nullptr, 0, sizeof(u64),
			    sizeof(u64), 0, NT_X86_XSTATE },
	[REGSET_TLS] = { regset_tls_get, regset_tls_set, regset_tls_active, nullptr, GDT_ENTRY_TLS_ENTRIES,
			 sizeof(struct user_desc), sizeof(struct user_desc), GDT_ENTRY_TLS_MIN, NT_386_TLS },
	[REGSET_IOPERM32] = { ioperm_get, nullptr, ioperm_active, nullptr, IO_BITMAP_BYTES / sizeof(u32),
			      sizeof(u32), sizeof(u32), 0, NT_386_IOPERM },
};

// ELF machine numbers, which tell a reader of a core dump which register layout to expect.
#define EM_386    3
#define EM_X86_64 62

static const struct user_regset_view user_x86_64_view = {
	"x86_64", x86_64_regsets, sizeof(x86_64_regsets) / sizeof(x86_64_regsets[0]), 0, EM_X86_64, 0
};
static const struct user_regset_view user_x86_32_view = {
	"i386", x86_32_regsets, sizeof(x86_32_regsets) / sizeof(x86_32_regsets[0]), 0, EM_386, 0
};

extern "C" {
// Element 0 receives the feature mask below; the others start as zero.
u64 xstate_fx_sw_bytes[6];
}

// size is in bytes and both tables count in u64 entries: 832 bytes become 104. Both are changed
// together because they describe the same saved area.
extern "C" void update_regset_xstate_info(unsigned int size, u64 xstate_mask)
{
	x86_64_regsets[REGSET_XSTATE].n = size / sizeof(u64);
	x86_32_regsets[REGSET_XSTATE].n = size / sizeof(u64);
	xstate_fx_sw_bytes[0] = xstate_mask;
}

// Decides by the code selector in the saved frame, so the answer follows the mode the task last
// ran in and changes if a tracer rewrites cs. A hypervisor may provide a second 64-bit selector;
// its value is tested for nonzero first, so that an unset one matches nothing. Any other selector
// means 32-bit. The pointer returned is to static data and can be compared, as perf_get_regs_user
// does.
extern "C" const struct user_regset_view *task_user_regset_view(struct task_struct *task)
{
	u16 cs = (u16)task_pt_regs(task)->cs;

	if (cs == __USER_CS || (pv_info.extra_user_64bit_cs && cs == pv_info.extra_user_64bit_cs))
		return &user_x86_64_view;
	return &user_x86_32_view;
}

/* The x86 requests. */

extern "C" void ptrace_disable(struct task_struct *child)
{
	// Without this the child would go on trapping after its tracer had let go of it.
	user_disable_single_step(child);
	clear_tsk_thread_flag(child, TIF_SYSCALL_EMU);
}

// Handles the requests that depend on the register layout and passes the rest to ptrace_request.
// The view is that of current, the tracer, not of the child, because the tracer's own structures
// set the format of the buffer.
extern "C" long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	unsigned long __user *datap = (unsigned long __user *)data;
	const struct user_regset_view *view = task_user_regset_view(current);

	switch (request) {
	case PTRACE_PEEKUSR: {
		unsigned long tmp = 0;

		// The offset must be a multiple of 8 inside the user area. Aligned offsets that belong to
		// neither the registers nor the debug registers read as zero, while the write request
		// below refuses them with -EIO.
		if ((addr & (sizeof(long) - 1)) || addr >= USER_AREA_SIZE)
			return -EIO;
		if (addr < sizeof(struct user_regs_struct))
			tmp = getreg(child, addr);
		else if (addr >= USER_DEBUGREG_OFFSET && addr <= USER_DEBUGREG_OFFSET + 7 * sizeof(long))
			tmp = ptrace_get_debugreg(child, (int)((addr - USER_DEBUGREG_OFFSET) / sizeof(long)));
		return put_user(tmp, datap) ? -EFAULT : 0;
	}
	case PTRACE_POKEUSR:
		if ((addr & (sizeof(long) - 1)) || addr >= USER_AREA_SIZE)
			return -EIO;
		if (addr < sizeof(struct user_regs_struct))
			return putreg(child, addr, data);
		// Eight slots of one long each, so an offset 24 bytes into the range is debug register 3.
		if (addr >= USER_DEBUGREG_OFFSET && addr <= USER_DEBUGREG_OFFSET + 7 * sizeof(long))
			return ptrace_set_debugreg(child, (int)((addr - USER_DEBUGREG_OFFSET) / sizeof(long)),
						   data);
		return -EIO;
	case PTRACE_GETREGS:
		return copy_regset_to_user(child, view, REGSET_GENERAL, 0, sizeof(struct user_regs_struct),
					   datap);
	case PTRACE_SETREGS:
		return copy_regset_from_user(child, view, REGSET_GENERAL, 0, sizeof(struct user_regs_struct),
					     datap);
	case PTRACE_GETFPREGS:
		return copy_regset_to_user(child, view, REGSET_FP, 0, 512, datap);
	case PTRACE_SETFPREGS:
		return copy_regset_from_user(child, view, REGSET_FP, 0, 512, datap);
	// addr is the descriptor's entry number here, not an address, and a negative one is refused
	// before the call.
	case PTRACE_GET_THREAD_AREA:
		if ((int)addr < 0)
			return -EIO;
		return do_get_thread_area(child, (int)addr, (struct user_desc __user *)data);
	case PTRACE_SET_THREAD_AREA:
		if ((int)addr < 0)
			return -EIO;
		return do_set_thread_area(child, (int)addr, (struct user_desc __user *)data, 0);
	// The arguments are crossed on purpose: data carries the operation code and addr its operand.
	case PTRACE_ARCH_PRCTL:
		return do_arch_prctl(child, (int)data, addr);
	default:
		return ptrace_request(child, request, addr, data);
	}
}

// Requests of a 32-bit tracer. The 32-bit view is named outright, so the buffer keeps that layout
// even when the child is a 64-bit task; its registers are then cut to their low halves.
static long ia32_arch_ptrace(struct task_struct *child, s32 request, u32 caddr, u32 cdata)
{
	void __user *datap = (void __user *)(unsigned long)cdata;
	u32 val;
	int ret;

	switch (request) {
	case PTRACE_PEEKUSR:
		ret = getreg32(child, caddr, &val);
		// val is set only on success, so a refused offset must not reach the copy to the tracer.
		if (ret == 0)
			ret = put_user(val, (u32 __user *)datap) ? -EFAULT : 0;
		return ret;
	case PTRACE_POKEUSR:
		return putreg32(child, caddr, cdata);
	case PTRACE_GETREGS:
		return copy_regset_to_user(child, &user_x86_32_view, REGSET_GENERAL, 0,
					   sizeof(struct user_regs_struct32), datap);
	case PTRACE_SETREGS:
		return copy_regset_from_user(child, &user_x86_32_view, REGSET_GENERAL, 0,
					     sizeof(struct user_regs_struct32), datap);
	case PTRACE_GETFPREGS:
		return copy_regset_to_user(child, &user_x86_32_view, REGSET_FP, 0,
					   sizeof(struct user_i387_ia32_struct), datap);
	case PTRACE_SETFPREGS:
		return copy_regset_from_user(child, &user_x86_32_view, REGSET_FP, 0,
					     sizeof(struct user_i387_ia32_struct), datap);
	case PTRACE_GETFPXREGS:
		return copy_regset_to_user(child, &user_x86_32_view, REGSET_XFP, 0, 512, datap);
	case PTRACE_SETFPXREGS:
		return copy_regset_from_user(child, &user_x86_32_view, REGSET_XFP, 0, 512, datap);
	// These take the native path unchanged. caddr arrives there zero-extended, and the cast to int
	// restores its sign: 0xffffffff becomes -1 and is refused.
	case PTRACE_GET_THREAD_AREA:
	case PTRACE_SET_THREAD_AREA:
		return arch_ptrace(child, request, caddr, cdata);
	default:
		return compat_ptrace_request(child, request, caddr, cdata);
	}
}

// Requests of a tracer with 32-bit pointers but the 64-bit register layout. Offsets and sizes are
// therefore those of arch_ptrace, and only the words moved singly are 32 bits wide.
static long x32_arch_ptrace(struct task_struct *child, s32 request, u32 caddr, u32 cdata)
{
	unsigned long addr = caddr;
	unsigned long data = cdata;
	void __user *datap = (void __user *)data;
	int ret;

	switch (request) {
	case PTRACE_PEEKUSR: {
		u32 tmp = 0;

		// Offsets before cs are refused for single-word access, since those registers would lose
		// their upper halves. PTRACE_GETREGS and PTRACE_SETREGS move them at full width.
		if ((addr & (sizeof(long) - 1)) || addr >= USER_AREA_SIZE || addr < UREG(cs))
			return -EIO;
		if (addr < sizeof(struct user_regs_struct))
			tmp = (u32)getreg(child, addr);
		else if (addr >= USER_DEBUGREG_OFFSET && addr <= USER_DEBUGREG_OFFSET + 7 * sizeof(long))
			tmp = (u32)ptrace_get_debugreg(child, (int)((addr - USER_DEBUGREG_OFFSET) / sizeof(long)));
		ret = put_user(tmp, (u32 __user *)datap) ? -EFAULT : 0;
		return ret;
	}
	case PTRACE_POKEUSR:
		if ((addr & (sizeof(long) - 1)) || addr >= USER_AREA_SIZE || addr < UREG(cs))
			return -EIO;
		// data was widened from 32 bits, so the upper half of the register written becomes zero.
		if (addr < sizeof(struct user_regs_struct))
			return putreg(child, addr, data);
		if (addr >= USER_DEBUGREG_OFFSET && addr <= USER_DEBUGREG_OFFSET + 7 * sizeof(long))
			return ptrace_set_debugreg(child, (int)((addr - USER_DEBUGREG_OFFSET) / sizeof(long)),
						   data);
		return -EIO;
	case PTRACE_GETREGS:
		return copy_regset_to_user(child, task_user_regset_view(current), REGSET_GENERAL, 0,
					   sizeof(struct user_regs_struct), datap);
	case PTRACE_SETREGS:
		return copy_regset_from_user(child, task_user_regset_view(current), REGSET_GENERAL, 0,
					     sizeof(struct user_regs_struct), datap);
	case PTRACE_GETFPREGS:
		return copy_regset_to_user(child, task_user_regset_view(current), REGSET_FP, 0, 512, datap);
	case PTRACE_SETFPREGS:
		return copy_regset_from_user(child, task_user_regset_view(current), REGSET_FP, 0, 512, datap);
	default:
		return compat_ptrace_request(child, request, caddr, cdata);
	}
}

// The path depends on how the tracer entered this system call: TS_COMPAT marks the 32-bit entry,
// and without it the caller uses the x32 convention. The child's mode plays no part.
extern "C" long compat_arch_ptrace(struct task_struct *child, s32 request, u32 caddr, u32 cdata)
{
	if (task_thread_info(current)->status & TS_COMPAT)
		return ia32_arch_ptrace(child, request, caddr, cdata);
	return x32_arch_ptrace(child, request, caddr, cdata);
}

/* SIGTRAP information of steps and traps. */

static void fill_sigtrap_info(struct task_struct *tsk, struct pt_regs *regs, int error_code, int si_code,
			      siginfo_t *info)
{
	tsk->thread.trap_nr = 1; /* debug trap */
	tsk->thread.error_code = (unsigned long)error_code;
	// Cleared as a whole before the fields are set, because the structure is copied to user space
	// and would otherwise carry old kernel stack contents along.
	memset(info, 0, sizeof(*info));
	info->si_signo = 5; /* SIGTRAP */
	info->si_code = si_code;
	// For a trap taken in kernel mode the address is reported as 0, so that no kernel code address
	// reaches the program.
	unsigned long addr = user_mode(regs) ? regs->ip : 0;
	memcpy(&info->_sifields, &addr, sizeof(addr));
}

// Only fills in the information and leaves delivery to the caller; send_sigtrap does both.
extern "C" void user_single_step_siginfo(struct task_struct *tsk, struct pt_regs *regs, siginfo_t *info)
{
	fill_sigtrap_info(tsk, regs, 0, TRAP_BRKPT, info);
}

extern "C" void send_sigtrap(struct task_struct *tsk, struct pt_regs *regs, int error_code, int si_code)
{
	siginfo_t info;

	fill_sigtrap_info(tsk, regs, error_code, si_code, &info);
	// Forced, so that a task which blocks or ignores the signal cannot miss it.
	force_sig_info(info.si_signo, &info, tsk);
}

/* Register names of probes and sampled registers. */

struct pt_regs_offset {
	const char *name;
	int offset;
};

#define REG_OFFSET_NAME(r) { #r, (int)offsetof(struct pt_regs, r) }

// The null name ends both searches below, so it has to stay last. They test the name before using
// a row, which keeps the final row's offset 0 from being mistaken for a register.
static const struct pt_regs_offset regoffset_table[] = {
	REG_OFFSET_NAME(r15), REG_OFFSET_NAME(r14), REG_OFFSET_NAME(r13), REG_OFFSET_NAME(r12),
	REG_OFFSET_NAME(r11), REG_OFFSET_NAME(r10), REG_OFFSET_NAME(r9),  REG_OFFSET_NAME(r8),
	REG_OFFSET_NAME(bx),  REG_OFFSET_NAME(cx),  REG_OFFSET_NAME(dx),  REG_OFFSET_NAME(si),
	REG_OFFSET_NAME(di),  REG_OFFSET_NAME(bp),  REG_OFFSET_NAME(ax),  REG_OFFSET_NAME(orig_ax),
	REG_OFFSET_NAME(ip),  REG_OFFSET_NAME(cs),  REG_OFFSET_NAME(flags), REG_OFFSET_NAME(sp),
	REG_OFFSET_NAME(ss),  { nullptr, 0 },
};

// Names must match exactly as the table spells them: "ax" is found, "eax" gives -EINVAL. Errors
// are negative and offsets are not, so one int carries both.
extern "C" int regs_query_register_offset(const char *name)
{
	for (const struct pt_regs_offset *roff = regoffset_table; roff->name; roff++)
		if (!strcmp(roff->name, name))
			return roff->offset;
	return -EINVAL;
}

// Only the start of a register matches; an offset into the middle of one, such as 4, returns null.
extern "C" const char *regs_query_register_name(unsigned int offset)
{
	for (const struct pt_regs_offset *roff = regoffset_table; roff->name; roff++)
		if ((unsigned int)roff->offset == offset)
			return roff->name;
	return nullptr;
}

/* The registers a performance sample may record, by the event numbering. */

enum perf_event_x86_regs {
	// Each value is also the register's bit in a sampling mask, from 0 for AX to 23 for R15, which
	// makes the limit 24. User space builds such masks, so the order must not change.
	PERF_REG_X86_AX, PERF_REG_X86_BX, PERF_REG_X86_CX, PERF_REG_X86_DX, PERF_REG_X86_SI,
	PERF_REG_X86_DI, PERF_REG_X86_BP, PERF_REG_X86_SP, PERF_REG_X86_IP, PERF_REG_X86_FLAGS,
	PERF_REG_X86_CS, PERF_REG_X86_SS, PERF_REG_X86_DS, PERF_REG_X86_ES, PERF_REG_X86_FS,
	PERF_REG_X86_GS, PERF_REG_X86_R8, PERF_REG_X86_R9, PERF_REG_X86_R10, PERF_REG_X86_R11,
	PERF_REG_X86_R12, PERF_REG_X86_R13, PERF_REG_X86_R14, PERF_REG_X86_R15, PERF_REG_X86_64_MAX,
};

#define PT_REGS_OFFSET(id, r) [id] = (int)offsetof(struct pt_regs, r)

// Maps the event numbering to frame offsets. The four data segments are not part of the frame and
// are marked -1; 0 could not serve as the mark because it is a real offset.
static const int pt_regs_offset[PERF_REG_X86_64_MAX] = {
	PT_REGS_OFFSET(PERF_REG_X86_AX, ax),   PT_REGS_OFFSET(PERF_REG_X86_BX, bx),
	PT_REGS_OFFSET(PERF_REG_X86_CX, cx),   PT_REGS_OFFSET(PERF_REG_X86_DX, dx),
	PT_REGS_OFFSET(PERF_REG_X86_SI, si),   PT_REGS_OFFSET(PERF_REG_X86_DI, di),
	PT_REGS_OFFSET(PERF_REG_X86_BP, bp),   PT_REGS_OFFSET(PERF_REG_X86_SP, sp),
	PT_REGS_OFFSET(PERF_REG_X86_IP, ip),   PT_REGS_OFFSET(PERF_REG_X86_FLAGS, flags),
	PT_REGS_OFFSET(PERF_REG_X86_CS, cs),   PT_REGS_OFFSET(PERF_REG_X86_SS, ss),
	[PERF_REG_X86_DS] = -1, [PERF_REG_X86_ES] = -1, [PERF_REG_X86_FS] = -1, [PERF_REG_X86_GS] = -1,
	PT_REGS_OFFSET(PERF_REG_X86_R8, r8),   PT_REGS_OFFSET(PERF_REG_X86_R9, r9),
	PT_REGS_OFFSET(PERF_REG_X86_R10, r10), PT_REGS_OFFSET(PERF_REG_X86_R11, r11),
	PT_REGS_OFFSET(PERF_REG_X86_R12, r12), PT_REGS_OFFSET(PERF_REG_X86_R13, r13),
	PT_REGS_OFFSET(PERF_REG_X86_R14, r14), PT_REGS_OFFSET(PERF_REG_X86_R15, r15),
};

extern "C" u64 perf_reg_value(struct pt_regs *regs, int idx)
{
	// The range test has to come before the table is indexed. A register the frame does not hold
	// also yields 0, so a caller cannot tell it from a register containing 0; perf_reg_validate
	// keeps such requests out beforehand.
	if (WARN_ON_ONCE(idx < 0 || idx >= PERF_REG_X86_64_MAX))
		return 0;
	if (pt_regs_offset[idx] < 0)
		return 0;
	return *(unsigned long *)((u8 *)regs + pt_regs_offset[idx]);
}

// Bits 12 to 15, or 0xf000, for the registers marked -1 in the table.
#define REG_NOSUPPORT ((1ULL << PERF_REG_X86_DS) | (1ULL << PERF_REG_X86_ES) | \
		       (1ULL << PERF_REG_X86_FS) | (1ULL << PERF_REG_X86_GS))
// All bits from 24 upwards. It follows the enum's limit, so registers added before that limit
// become valid without a change here.
#define REG_RESERVED (~((1ULL << PERF_REG_X86_64_MAX) - 1ULL))

extern "C" int perf_reg_validate(u64 mask)
{
	// 0x101 asks for AX and IP and passes; 0x1000 asks for DS and is refused, as is an empty mask.
	if (!mask || (mask & (REG_NOSUPPORT | REG_RESERVED)))
		return -EINVAL;
	return 0;
}

extern "C" u64 perf_reg_abi(struct task_struct *task)
{
	// Goes by the task's 32-bit flag, whereas perf_get_regs_user goes by the code selector in the
	// saved frame.
	return test_tsk_thread_flag(task, TIF_IA32) ? PERF_SAMPLE_REGS_ABI_32 : PERF_SAMPLE_REGS_ABI_64;
}

/*
 * A sample taken in the kernel: the task's user registers are the frame
 * its entry saved at the top of its kernel stack, so no copy of them is
 * made (regs_user_copy stays unused here). While the entry code is still
 * pushing that frame, the interrupted stack pointer lies inside it and
 * part of the frame holds values of an earlier entry: the sample then has
 * no user registers rather than stale ones.
 */
extern "C" void perf_get_regs_user(struct perf_regs *regs_user, struct pt_regs *regs, struct pt_regs *)
{
	struct pt_regs *user_regs = task_pt_regs(current);

	// The frame is pushed downwards from its end. A stack pointer equal to the end means that
	// nothing has been pushed yet, so it counts as inside; one equal to the start means the frame
	// is complete, so it does not. With a 168-byte frame at F, the refused range is F + 1 to F +
	// 168.
	if (regs->sp > (unsigned long)user_regs && regs->sp <= (unsigned long)(user_regs + 1)) {
		regs_user->abi = PERF_SAMPLE_REGS_ABI_NONE;
		regs_user->regs = nullptr;
		return;
	}
	// Points at the live frame, so the sample has to be written out before the task returns to
	// user mode and enters the kernel again.
	regs_user->regs = user_regs;
	regs_user->abi = task_user_regset_view(current) == &user_x86_64_view ? PERF_SAMPLE_REGS_ABI_64
									      : PERF_SAMPLE_REGS_ABI_32;
}
