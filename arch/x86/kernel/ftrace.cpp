/*
 * Live patching of the function-entry call sites and of the trampolines'
 * own calls. Other processors keep running the code being changed, so
 * every change goes breakpoint first, then the tail, then the first byte,
 * with every processor serialised between the steps: each one sees the
 * old instruction, the breakpoint (whose handler skips the instruction)
 * or the new one.
 *
 * The last write of each change is made once more after every processor
 * has serialised. Real processors do not need it; the emulator the tests
 * run under does: a translation of the code made while the last byte was
 * being written may keep the bytes from before the write (seen as
 * processors looping on a breakpoint that was no longer in memory). Once
 * every processor has serialised, any such translation is registered, and
 * writing the same bytes again drops it; a translation racing with that
 * second write can only see the final bytes.
 *
 * Nothing in this file may itself be traced: it is built without entry
 * calls.
 */
#include <asm/alternative.h>
#include <asm/special_insns.h>
#include <asm/ptrace.h>
#include <asm/text-patching.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/ftrace.h>
#include <varno/moduleloader.h>
#include <asm/set_memory.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <varno/extable.h>
#include <varno/irqflags.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>

constexpr int MCOUNT_INSN_SIZE = 5;

namespace {

/* CPUID is serialising: the processor refetches everything after it. */
inline void sync_core(void)
{
	u32 eax = 1, ebx, ecx = 0, edx;

	native_cpuid(&eax, &ebx, &ecx, &edx);
}

constinit atomic_t modifying_ftrace_code = ATOMIC_INIT(0);
constinit unsigned long ftrace_update_func;

/* The 5-byte no-op every idle site holds (valid on every 64-bit processor). */
constexpr unsigned char ftrace_nop[MCOUNT_INSN_SIZE] = { 0x0f, 0x1f, 0x44, 0x00, 0x00 };

struct insn5 {
	unsigned char b[MCOUNT_INSN_SIZE];
};

insn5 ftrace_rel_insn(unsigned char op, unsigned long ip, unsigned long addr)
{
	insn5 r;
	s32 disp = (s32)(long)(addr - (ip + MCOUNT_INSN_SIZE));

	r.b[0] = op;
	/* Built in: a call per site would cost more than the store. */
	__builtin_memcpy(&r.b[1], &disp, 4);
	return r;
}

insn5 ftrace_call_replace(unsigned long ip, unsigned long addr) { return ftrace_rel_insn(0xe8, ip, addr); }

void do_sync_core(void *) { sync_core(); }

/* Every processor executes a serialising instruction before this returns. */
void run_sync(void)
{
	bool irqs_off = irqs_disabled();

	if (irqs_off)
		local_irq_enable();
	on_each_cpu(do_sync_core, nullptr, 1);
	if (irqs_off)
		local_irq_disable();
}

int ftrace_check_bytes(unsigned long ip, const unsigned char *expected)
{
	unsigned char cur[MCOUNT_INSN_SIZE];

	ftrace_expected = expected;
	if (probe_kernel_copy(cur, (const void *)ip, MCOUNT_INSN_SIZE))
		return -EFAULT;
	if (__builtin_memcmp(cur, expected, MCOUNT_INSN_SIZE) != 0)
		return -EINVAL;
	return 0;
}

/* A write through the patching alias, so read-only text can be changed. */
int ftrace_write(unsigned long ip, const unsigned char *bytes, size_t len)
{
	text_poke((void *)ip, bytes, len);
	return 0;
}

/*
 * The image's text is mapped read-only; its direct-map alias is what
 * ftrace_arch_code_modify_prepare opens for writing. A module's text is
 * opened where it is.
 */
unsigned long text_ip_addr(unsigned long ip)
{
	if (ip >= (unsigned long)_text && ip < (unsigned long)__stop___ex_table)
		return (unsigned long)__va(__pa_symbol(ip));
	return ip;
}

/*
 * A write of a call site during an update of them all, between
 * ftrace_arch_code_modify_prepare and ftrace_arch_code_modify_post_process:
 * a plain fault-tolerant store, where a write through the patching alias
 * would map, unmap and flush for every byte changed.
 */
int ftrace_site_write(unsigned long ip, const unsigned char *bytes, size_t len)
{
	if (probe_kernel_write((void *)text_ip_addr(ip), bytes, len))
		return -EPERM;
	return 0;
}

/* Writes the instruction at ip once more, as it is now (see the top of the file). */
void ftrace_rewrite(unsigned long ip, int (*write)(unsigned long, const unsigned char *, size_t))
{
	unsigned char cur[MCOUNT_INSN_SIZE];

	BUG_ON(probe_kernel_read(cur, (const void *)ip, MCOUNT_INSN_SIZE));
	BUG_ON(write(ip, cur, MCOUNT_INSN_SIZE));
}

/* A site whose first byte was written in the last pass: it gets its second write. */
constexpr unsigned long FTRACE_FL_REWRITE = 1UL << 32;

int ftrace_modify_code_direct(unsigned long ip, const unsigned char *expected, const unsigned char *repl)
{
	int ret = ftrace_check_bytes(ip, expected);

	if (ret)
		return ret;
	if (probe_kernel_copy((void *)ip, repl, MCOUNT_INSN_SIZE))
		return -EPERM;
	sync_core();
	return 0;
}

/* One instruction of a trampoline, changed under the breakpoint protocol. */
int update_ftrace_func(unsigned long ip, const insn5 &repl)
{
	static const unsigned char int3 = 0xcc;
	unsigned char old[MCOUNT_INSN_SIZE];
	int ret;

	if (probe_kernel_read(old, (const void *)ip, MCOUNT_INSN_SIZE))
		return -EFAULT;
	/*
	 * Through text_poke, whose alias slots every writer of live text
	 * (kprobes, the lock prefixes) shares: text_mutex keeps them from
	 * remapping the slots under each other.
	 */
	MutexGuard guard(text_mutex);
	WRITE_ONCE(ftrace_update_func, ip);
	atomic_fence(MemoryOrder::Release);
	atomic_inc(&modifying_ftrace_code);

	ret = ftrace_check_bytes(ip, old);
	if (!ret)
		ret = ftrace_write(ip, &int3, 1);
	if (!ret) {
		run_sync();
		ret = ftrace_write(ip + 1, &repl.b[1], MCOUNT_INSN_SIZE - 1);
		if (ret) {
			BUG_ON(ftrace_write(ip, &old[0], 1));
		} else {
			run_sync();
			BUG_ON(ftrace_write(ip, &repl.b[0], 1));
		}
		run_sync();
		ftrace_rewrite(ip, ftrace_write);
	}
	run_sync();
	atomic_dec(&modifying_ftrace_code);
	return ret;
}

enum replace_pass { PASS_ADD_BREAKPOINTS, PASS_UPDATE_CODE, PASS_REMOVE_BREAKPOINTS };

int replace_one(struct dyn_ftrace *rec, int enable, replace_pass pass)
{
	static const unsigned char int3 = 0xcc;
	unsigned long ip = rec->ip;

	if (pass == PASS_ADD_BREAKPOINTS) {
		int kind = ftrace_test_record(rec, enable);
		if (kind == FTRACE_UPDATE_IGNORE)
			return 0;
		insn5 cur = ftrace_call_replace(ip, ftrace_get_addr_curr(rec));
		int ret = ftrace_check_bytes(ip, kind == FTRACE_UPDATE_MAKE_CALL ? ftrace_nop : cur.b);
		if (ret)
			return ret;
		return ftrace_site_write(ip, &int3, 1);
	}
	if (pass == PASS_UPDATE_CODE) {
		int kind = ftrace_test_record(rec, enable);
		if (kind == FTRACE_UPDATE_IGNORE)
			return 0;
		insn5 repl = ftrace_call_replace(ip, ftrace_get_addr_new(rec));
		const unsigned char *tail = kind == FTRACE_UPDATE_MAKE_NOP ? ftrace_nop + 1 : &repl.b[1];
		return ftrace_site_write(ip + 1, tail, MCOUNT_INSN_SIZE - 1);
	}
	int kind = ftrace_update_record(rec, enable);
	if (kind == FTRACE_UPDATE_IGNORE)
		return 0;
	const unsigned char first = kind == FTRACE_UPDATE_MAKE_NOP ? ftrace_nop[0] : 0xe8;
	rec->flags |= FTRACE_FL_REWRITE;
	return ftrace_site_write(ip, &first, 1);
}

/* Every site written in the last pass gets its second write; call with all processors serialised. */
void rewrite_written_sites(void)
{
	for (struct ftrace_rec_iter *it = ftrace_rec_iter_start(); it; it = ftrace_rec_iter_next(it)) {
		struct dyn_ftrace *rec = ftrace_rec_iter_record(it);

		if (!(rec->flags & FTRACE_FL_REWRITE))
			continue;
		rec->flags &= ~FTRACE_FL_REWRITE;
		ftrace_rewrite(rec->ip, ftrace_site_write);
	}
	run_sync();
}

/* After a failed pass: no breakpoint may stay behind. */
void remove_breakpoints_everywhere(int enable)
{
	for (struct ftrace_rec_iter *it = ftrace_rec_iter_start(); it; it = ftrace_rec_iter_next(it)) {
		struct dyn_ftrace *rec = ftrace_rec_iter_record(it);
		unsigned char cur[MCOUNT_INSN_SIZE];

		BUG_ON(probe_kernel_read(cur, (const void *)rec->ip, MCOUNT_INSN_SIZE));
		if (cur[0] != 0xcc)
			continue;
		rec->flags |= FTRACE_FL_REWRITE;
		if (memcmp(&cur[1], &ftrace_nop[1], MCOUNT_INSN_SIZE - 1) == 0) {
			BUG_ON(ftrace_site_write(rec->ip, &ftrace_nop[0], 1));
			continue;
		}
		insn5 nw = ftrace_call_replace(rec->ip, ftrace_get_addr_new(rec));
		insn5 old = ftrace_call_replace(rec->ip, ftrace_get_addr_curr(rec));
		BUG_ON(memcmp(&cur[1], &nw.b[1], 4) != 0 && memcmp(&cur[1], &old.b[1], 4) != 0);
		static const unsigned char call = 0xe8;
		BUG_ON(ftrace_site_write(rec->ip, &call, 1));
	}
	run_sync();
	rewrite_written_sites();
}

} // namespace

constinit int ftrace_bug_type;
constinit const unsigned char *ftrace_expected;

const unsigned char *ftrace_nop_replace(void) { return ftrace_nop; }

/* Modules are built with entry calls too. */
EXPORT_SYMBOL(__fentry__);

int ftrace_dyn_arch_init(void) { return 0; }

/*
 * Around an update of the call sites: the image's text (its direct-map
 * alias, see text_ip_addr) and every module's text are writable from the
 * one to the other, and read-only again after. The trampolines' own calls
 * are still changed through the patching alias (ftrace_write).
 */
int ftrace_arch_code_modify_prepare(void)
{
	set_kernel_text_rw();
	set_all_modules_text_rw();
	return 0;
}

int ftrace_arch_code_modify_post_process(void)
{
	set_all_modules_text_ro();
	set_kernel_text_ro();
	return 0;
}

int ftrace_make_nop(struct module *, struct dyn_ftrace *rec, unsigned long addr)
{
	if (addr != (unsigned long)__fentry__) {
		WARN_ONCE(1, "invalid use of ftrace_make_nop");
		return -EINVAL;
	}
	insn5 old = ftrace_call_replace(rec->ip, addr);
	return ftrace_modify_code_direct(rec->ip, old.b, ftrace_nop);
}

/* Calls are retargeted only by the batch update (ftrace_replace_code), never one at a time. */
int ftrace_modify_call(struct dyn_ftrace *, unsigned long, unsigned long)
{
	WARN_ON(1);
	return -EINVAL;
}

int ftrace_make_call(struct dyn_ftrace *rec, unsigned long addr)
{
	insn5 repl = ftrace_call_replace(rec->ip, addr);
	return ftrace_modify_code_direct(rec->ip, ftrace_nop, repl.b);
}

/*
 * One site brought to what its record wants, without breakpoints: only for
 * text nothing runs yet (a module before its initialisation). The write
 * goes through the patching alias, as the text is read-only by then.
 */
int __ftrace_replace_code(struct dyn_ftrace *rec, int enable)
{
	unsigned long old_addr = ftrace_get_addr_curr(rec);
	int kind = ftrace_update_record(rec, enable);
	insn5 old = ftrace_call_replace(rec->ip, old_addr);
	insn5 repl = ftrace_call_replace(rec->ip, ftrace_get_addr_new(rec));
	const unsigned char *expected = kind == FTRACE_UPDATE_MAKE_CALL ? ftrace_nop : old.b;
	const unsigned char *bytes = kind == FTRACE_UPDATE_MAKE_NOP ? ftrace_nop : repl.b;

	if (kind == FTRACE_UPDATE_IGNORE)
		return 0;
	int ret = ftrace_check_bytes(rec->ip, expected);
	if (ret)
		return ret;
	/* The alias slots are shared with every other writer of live text. */
	MutexGuard guard(text_mutex);
	text_poke((void *)rec->ip, bytes, MCOUNT_INSN_SIZE);
	return 0;
}

void ftrace_replace_code(int enable)
{
	static const char *const pass_names[] = { "adding breakpoints", "updating code", "removing breakpoints" };
	const replace_pass passes[] = { PASS_ADD_BREAKPOINTS, PASS_UPDATE_CODE, PASS_REMOVE_BREAKPOINTS };

	for (int p = 0; p < 3; p++) {
		long count = 0;
		for (struct ftrace_rec_iter *it = ftrace_rec_iter_start(); it; it = ftrace_rec_iter_next(it)) {
			struct dyn_ftrace *rec = ftrace_rec_iter_record(it);
			int ret = replace_one(rec, enable, passes[p]);
			if (ret) {
				pr_warn("ftrace: Failed on %s (%ld):\n", pass_names[p], count);
				ftrace_bug(ret, rec);
				remove_breakpoints_everywhere(enable);
				return;
			}
			count++;
		}
		run_sync();
	}
	rewrite_written_sites();
}

int ftrace_update_ftrace_func(ftrace_func_t func)
{
	unsigned long ip = (unsigned long)ftrace_call;
	int ret = update_ftrace_func(ip, ftrace_call_replace(ip, (unsigned long)func));

	if (!ret) {
		ip = (unsigned long)ftrace_regs_call;
		ret = update_ftrace_func(ip, ftrace_call_replace(ip, (unsigned long)func));
	}
	return ret;
}

int ftrace_enable_ftrace_graph_caller(void)
{
	unsigned long ip = (unsigned long)ftrace_graph_call;
	return update_ftrace_func(ip, ftrace_rel_insn(0xe9, ip, (unsigned long)ftrace_graph_caller));
}

int ftrace_disable_ftrace_graph_caller(void)
{
	unsigned long ip = (unsigned long)ftrace_graph_call;
	return update_ftrace_func(ip, ftrace_rel_insn(0xe9, ip, (unsigned long)ftrace_stub));
}

void arch_ftrace_update_code(int command)
{
	atomic_inc(&modifying_ftrace_code);
	ftrace_modify_all_code(command);
	atomic_dec(&modifying_ftrace_code);
}

extern "C" int ftrace_int3_handler(struct pt_regs *regs)
{
	if (!atomic_read(&modifying_ftrace_code))
		return 0;
	if (WARN_ON_ONCE(!regs))
		return 0;
	if (user_mode(regs))
		return 0;
	unsigned long a = regs->ip - 1;
	if (ftrace_location(a) != a && a != READ_ONCE(ftrace_update_func))
		return 0;
	/* Go on after the 5-byte instruction, as if it were the no-op. */
	regs->ip += MCOUNT_INSN_SIZE - 1;
	return 1;
}

namespace {

void print_ip_ins(const char *fmt, const unsigned char *p)
{
	pr_cont("%s", fmt);
	for (int i = 0; i < MCOUNT_INSN_SIZE; i++)
		pr_cont("%s%02x", i ? ":" : "", p[i]);
}

} // namespace

void ftrace_bug(int failed, struct dyn_ftrace *rec)
{
	unsigned long ip = rec ? rec->ip : 0;

	WARN_ONCE(1, "ftrace failure");
	switch (failed) {
	case -EFAULT:
		pr_info("ftrace faulted on modifying [<%p>] %pS\n", (void *)ip, (void *)ip);
		break;
	case -EINVAL: {
		unsigned char cur[MCOUNT_INSN_SIZE] = {};
		pr_info("ftrace failed to modify [<%p>] %pS\n", (void *)ip, (void *)ip);
		probe_kernel_read(cur, (const void *)ip, MCOUNT_INSN_SIZE);
		print_ip_ins(" actual:   ", cur);
		pr_cont("\n");
		if (ftrace_expected) {
			print_ip_ins(" expected: ", ftrace_expected);
			pr_cont("\n");
		}
		break;
	}
	case -EPERM:
		pr_info("ftrace faulted on writing [<%p>] %pS\n", (void *)ip, (void *)ip);
		break;
	default:
		pr_info("ftrace faulted on unknown error [<%p>] %pS\n", (void *)ip, (void *)ip);
		break;
	}
	switch (ftrace_bug_type) {
	case FTRACE_BUG_INIT:
		pr_info("Initializing ftrace call sites\n");
		break;
	case FTRACE_BUG_NOP:
		pr_info("Setting ftrace call site to NOP\n");
		break;
	case FTRACE_BUG_CALL:
		pr_info("Setting ftrace call site to call ftrace function\n");
		break;
	case FTRACE_BUG_UPDATE:
		pr_info("Updating ftrace call site to call a different ftrace function\n");
		break;
	default:
		break;
	}
	if (rec) {
		pr_info("ftrace record flags: %lx\n", rec->flags);
		pr_cont(" (%ld)%s", (long)ftrace_rec_count(rec), rec->flags & FTRACE_FL_REGS ? " R" : "  ");
		pr_cont("\n expected tramp: %lx\n", ftrace_get_addr_curr(rec));
	}
	ftrace_kill();
}

/* --- the graph tracer's entry hook --- */


extern "C" void prepare_ftrace_return(unsigned long self_addr, unsigned long *parent, unsigned long frame_pointer)
{
	unsigned long sp;
	unsigned long old;
	struct ftrace_graph_ent trace;
	int depth;

	asm volatile("mov %%rsp, %0" : "=r"(sp));
	if ((long)sp >= 0)
		return;
	if (ftrace_graph_is_dead() || READ_ONCE(current->tracing_graph_pause))
		return;
	/* What the entry callback calls is traced too: it must not come back here. */
	int bit = trace_test_and_set_recursion(TRACE_GRAPH_START);
	if (bit < 0)
		return;
	/* parent is the traced function's own return-address slot on this stack. */
	old = *parent;
	*parent = (unsigned long)return_to_handler;
	trace.func = self_addr;
	trace.depth = current->curr_ret_stack + 1;
	if (!ftrace_graph_entry_call(&trace))
		*parent = old;
	else if (ftrace_push_return_trace(old, self_addr, &depth, frame_pointer, parent) == -EBUSY)
		*parent = old;
	trace_clear_recursion(bit);
}

/* ---- private trampolines ---- */

namespace {

/* Where the callback call sits in the trampoline a copy is made of. */
unsigned long calc_trampoline_call_offset(bool save_regs)
{
	if (save_regs)
		return (unsigned long)ftrace_regs_call - (unsigned long)ftrace_regs_caller;
	return (unsigned long)ftrace_call - (unsigned long)ftrace_caller;
}

/*
 * A copy of the shared trampoline (register-saving or plain) that loads
 * the client from a slot of its own instead of function_trace_op, and
 * ends with a jump to the shared epilogue (the graph patch point) and
 * the client's address:
 *
 *   [copy of the trampoline][jmp ftrace_epilogue][ops]
 */
unsigned long create_trampoline(struct ftrace_ops *ops, unsigned long *tramp_size)
{
	static const unsigned char op_ref[] = { 0x48, 0x8b, 0x15 }; /* movq disp32(%rip), %rdx */
	bool regs = ops->flags & FTRACE_OPS_FL_SAVE_REGS;
	unsigned long start = regs ? (unsigned long)ftrace_regs_caller : (unsigned long)ftrace_caller;
	unsigned long end = regs ? (unsigned long)ftrace_regs_caller_end : (unsigned long)ftrace_epilogue;
	unsigned long op_offset = (regs ? (unsigned long)ftrace_regs_caller_op_ptr : (unsigned long)ftrace_caller_op_ptr) - start;
	unsigned long size = end - start;
	unsigned long total = size + MCOUNT_INSN_SIZE + sizeof(void *);

	if (total > PAGE_SIZE)
		return 0;
	auto *tramp = static_cast<unsigned char *>(module_alloc(PAGE_SIZE));
	if (!tramp)
		return 0;
	if (probe_kernel_read(tramp, (const void *)start, size)) {
		WARN_ON(1);
		module_memfree(tramp);
		return 0;
	}
	unsigned long t = (unsigned long)tramp;
	insn5 jmp = ftrace_rel_insn(0xe9, t + size, (unsigned long)ftrace_epilogue);
	memcpy(tramp + size, jmp.b, MCOUNT_INSN_SIZE);
	memcpy(tramp + size + MCOUNT_INSN_SIZE, &ops, sizeof(ops));
	if (WARN_ON(memcmp(tramp + op_offset, op_ref, sizeof(op_ref)) != 0)) {
		module_memfree(tramp);
		return 0;
	}
	s32 disp = (s32)(long)(t + size + MCOUNT_INSN_SIZE - (t + op_offset + 7));
	memcpy(tramp + op_offset + 3, &disp, sizeof(disp));
	/* The copied call still holds the original's displacement: aim it at the stub until it is patched. */
	unsigned long call = t + calc_trampoline_call_offset(regs);
	insn5 stub = ftrace_call_replace(call, (unsigned long)ftrace_stub);
	memcpy((void *)call, stub.b, MCOUNT_INSN_SIZE);
	/* Executable and never writable again: changes go through the patching alias. */
	set_memory_ro(t, 1);
	*tramp_size = total;
	return t;
}

} // namespace

void arch_ftrace_update_trampoline(struct ftrace_ops *ops)
{
	if (ops->trampoline && !(ops->flags & FTRACE_OPS_FL_ALLOC_TRAMP))
		return;
	if (!ops->trampoline) {
		unsigned long size = 0;
		ops->trampoline = create_trampoline(ops, &size);
		if (!ops->trampoline)
			return;
		ops->trampoline_size = size;
		ops->flags |= FTRACE_OPS_FL_ALLOC_TRAMP;
	}
	unsigned long ip = ops->trampoline + calc_trampoline_call_offset(ops->flags & FTRACE_OPS_FL_SAVE_REGS);
	int ret = update_ftrace_func(ip, ftrace_call_replace(ip, (unsigned long)ftrace_ops_get_func(ops)));
	WARN_ON(ret);
}

void arch_ftrace_trampoline_free(struct ftrace_ops *ops)
{
	if (!ops || !(ops->flags & FTRACE_OPS_FL_ALLOC_TRAMP))
		return;
	set_memory_rw(ops->trampoline, 1);
	module_memfree((void *)ops->trampoline);
	ops->trampoline = 0;
	ops->trampoline_size = 0;
	ops->flags &= ~FTRACE_OPS_FL_ALLOC_TRAMP;
}

namespace {

/* The target of the 5-byte call at ip, or 0. */
unsigned long decode_call(unsigned long ip)
{
	unsigned char b[MCOUNT_INSN_SIZE];
	s32 disp;

	if (probe_kernel_read(b, (const void *)ip, MCOUNT_INSN_SIZE)) {
		WARN_ON_ONCE(1);
		return 0;
	}
	if (b[0] != 0xe8) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("ftrace: Expected e8, got %x\n", b[0]);
			WARN_ON(1);
		}
		return 0;
	}
	memcpy(&disp, &b[1], sizeof(disp));
	return ip + MCOUNT_INSN_SIZE + (long)disp;
}

} // namespace

/* What a site's trampoline calls, for the listing of enabled functions. */
unsigned long arch_ftrace_trampoline_func(struct ftrace_ops *ops, struct dyn_ftrace *rec)
{
	if (ops && (ops->flags & FTRACE_OPS_FL_ALLOC_TRAMP))
		return decode_call(ops->trampoline + calc_trampoline_call_offset(ops->flags & FTRACE_OPS_FL_SAVE_REGS));
	if (ops && ops->trampoline == (unsigned long)ftrace_graph_caller)
		return (unsigned long)prepare_ftrace_return;
	if (ops && ops->trampoline)
		return 0;
	return decode_call(rec->flags & FTRACE_FL_REGS_EN ? (unsigned long)ftrace_regs_call : (unsigned long)ftrace_call);
}
