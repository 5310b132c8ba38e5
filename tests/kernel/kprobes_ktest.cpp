/*
 * Kprobes from inside: probes on functions of this file fire their pre
 * and post handlers and leave the results unchanged, also on a call
 * instruction (the pushed return address is moved back) and on an
 * instruction-pointer-relative load (the copy's displacement is moved);
 * two probes share one breakpoint; disabled probes are disarmed; a probe
 * hit from another probe's handler is counted as missed; a probe's handler
 * and its stepped copy reach vmalloc memory whose top-level entry the
 * running page directory still lacks (the fault syncs it); refused
 * registrations leave nothing armed, and a second registration of a
 * registered probe changes nothing of it; a probe hit where the return
 * path recycles an instance is counted as missed; a probe at a gone
 * probe's address copies the text there now; a jprobe's entry sees the probed
 * function's arguments, those in registers and the one on the stack,
 * through the function tracer's site and through a breakpoint, and the
 * function then runs unchanged.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/kallsyms.h>
#include <varno/ftrace.h>
#include <varno/kprobes.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <asm/insn.h>
#include <asm/ptrace.h>
#include <asm/text-patching.h>
#include <asm/indirect_thunk.h>
#include <varno/slab.h>
#include "ktest_lazy_vmalloc.h"

/* A traced function (kprobes_target.cpp): its entry is a function-tracer site. */
extern "C" long kprobes_kt_traced(long a, long b, long c, long d, long e, long f, long g);

namespace {

constinit volatile int kp_global = 40;

noinline __attribute__((__noclone__)) int kp_target(int x)
{
	asm volatile("" ::: "memory");
	return x * 3 + kp_global;
}

noinline __attribute__((__noclone__)) int kp_callee(int x)
{
	asm volatile("" ::: "memory");
	return x + 1;
}

noinline __attribute__((__noclone__)) int kp_caller(int x)
{
	int r = kp_callee(x);

	asm volatile("" ::: "memory");
	return r * 2;
}

/* The first instruction of fn for which match holds, or null. */
template <typename Match>
kprobe_opcode_t *find_insn(void *fn, Match match)
{
	unsigned long size, offset;
	unsigned long addr = (unsigned long)fn;

	if (!kallsyms_lookup_size_offset(addr, &size, &offset))
		return nullptr;
	for (unsigned long a = addr; a < addr + size;) {
		struct insn insn;

		insn_init(&insn, reinterpret_cast<const void *>(a), MAX_INSN_SIZE, 1);
		insn_get_length(&insn);
		if (!insn.length)
			return nullptr;
		if (match(&insn))
			return reinterpret_cast<kprobe_opcode_t *>(a);
		a += insn.length;
	}
	return nullptr;
}

constinit int pre_hits, post_hits, pre2_hits;

int count_pre(struct kprobe *, struct pt_regs *)
{
	pre_hits++;
	return 0;
}

void count_post(struct kprobe *, struct pt_regs *, unsigned long)
{
	post_hits++;
}

int count_pre2(struct kprobe *, struct pt_regs *)
{
	pre2_hits++;
	return 0;
}

void reset_counts(void)
{
	pre_hits = post_hits = pre2_hits = 0;
}

void fires_and_restores(struct ktest *t)
{
	auto *addr = reinterpret_cast<kprobe_opcode_t *>(kp_target);
	kprobe_opcode_t orig = *addr;
	struct kprobe kp = {};

	kp.addr = addr;
	kp.pre_handler = count_pre;
	kp.post_handler = count_post;
	reset_counts();
	KTEST_ASSERT(t, register_kprobe(&kp) == 0);
	KTEST_EXPECT_EQ(t, *addr, BREAKPOINT_INSTRUCTION);
	KTEST_EXPECT(t, get_kprobe(addr) == &kp);
	KTEST_EXPECT_EQ(t, kp_target(2), 46);
	KTEST_EXPECT_EQ(t, kp_target(5), 55);
	KTEST_EXPECT_EQ(t, pre_hits, 2);
	KTEST_EXPECT_EQ(t, post_hits, 2);
	/* A second registration of the same probe is refused. */
	KTEST_EXPECT_EQ(t, register_kprobe(&kp), -EINVAL);
	unregister_kprobe(&kp);
	KTEST_EXPECT_EQ(t, *addr, orig);
	KTEST_EXPECT(t, get_kprobe(addr) == nullptr);
	KTEST_EXPECT_EQ(t, kp_target(2), 46);
	KTEST_EXPECT_EQ(t, pre_hits, 2);
	/*
	 * Given as an address and an offset (the second instruction): the
	 * offset is not added once more, at a second registration, to an
	 * address the first one resolved.
	 */
	struct insn first;
	insn_init(&first, addr, MAX_INSN_SIZE, 1);
	insn_get_length(&first);
	KTEST_ASSERT(t, first.length > 0);
	kprobe_opcode_t *second = addr + first.length;
	kprobe_opcode_t second_orig = *second;
	struct kprobe off = {};
	off.addr = addr;
	off.offset = first.length;
	off.pre_handler = count_pre;
	KTEST_ASSERT(t, register_kprobe(&off) == 0);
	KTEST_EXPECT(t, off.addr == second && get_kprobe(second) == &off);
	KTEST_EXPECT_EQ(t, register_kprobe(&off), -EINVAL);
	KTEST_EXPECT(t, off.addr == second);
	unregister_kprobe(&off);
	KTEST_EXPECT(t, get_kprobe(second) == nullptr);
	KTEST_EXPECT_EQ(t, *second, second_orig);
	KTEST_EXPECT(t, get_kprobe(second + first.length) == nullptr);
}

void refused(struct ktest *t)
{
	auto *inside = find_insn(reinterpret_cast<void *>(kp_target), [](struct insn *i) { return i->length > 1; });
	unsigned long entry = kallsyms_lookup_name("entry_SYSCALL_64");
	unsigned long int3 = kallsyms_lookup_name("do_int3");

	KTEST_ASSERT(t, inside && entry && int3);
	static constinit int not_text;
	const struct {
		const char *what;
		const char *symbol;
		kprobe_opcode_t *addr;
		unsigned offset;
		int err;
	} cases[] = {
		{ "unknown symbol", "no_such_symbol_for_kprobes", nullptr, 0, -ENOENT },
		{ "symbol and address", "kp_target", inside, 0, -EINVAL },
		{ "neither", nullptr, nullptr, 0, -EINVAL },
		{ "inside an instruction", nullptr, inside + 1, 0, -EILSEQ },
		{ "entry text", nullptr, reinterpret_cast<kprobe_opcode_t *>(entry), 0, -EINVAL },
		{ "the breakpoint handler", nullptr, reinterpret_cast<kprobe_opcode_t *>(int3), 0, -EINVAL },
		{ "not text", nullptr, reinterpret_cast<kprobe_opcode_t *>(&not_text), 0, -EINVAL },
	};
	for (const auto &c : cases) {
		struct kprobe kp = {};
		kprobe_opcode_t before = c.addr ? *c.addr : 0;

		kp.symbol_name = c.symbol;
		kp.addr = c.addr;
		kp.offset = c.offset;
		kp.pre_handler = count_pre;
		KTEST_CASE_EQ(t, c.what, register_kprobe(&kp), c.err);
		if (c.addr) {
			KTEST_CASE_EQ(t, c.what, *c.addr, before);
			KTEST_CASE_EQ(t, c.what, get_kprobe(c.addr) == nullptr, true);
		}
	}
	/* Functions a probe hit runs through, with names of different starts: each is refused by name. */
	static const char *const hit_path[] = { "notify_die", "get_kprobe", "dump_kprobe", "rcu_nmi_exit",
						"ist_exit", "trampoline_handler", "within_kprobe_blacklist",
						/* The NMI path, the trap and oops paths, the return path's end. */
						"do_nmi", "default_do_nmi", "nmi_handle", "nmi_cpu_backtrace",
						"do_general_protection", "do_trap", "oops_begin", "__die",
						"atomic_notifier_call_chain", "kprobe_flush_task", "perf_trace_buf_alloc" };
	for (const char *name : hit_path) {
		struct kprobe kp = {};

		kp.symbol_name = name;
		kp.pre_handler = count_pre;
		int err = register_kprobe(&kp);
		KTEST_CASE_EQ(t, name, err, -EINVAL);
		if (!err)
			unregister_kprobe(&kp);
	}
}

void aggregate_and_disable(struct ktest *t)
{
	auto *addr = reinterpret_cast<kprobe_opcode_t *>(kp_target);
	kprobe_opcode_t orig = *addr;
	struct kprobe a = {}, b = {};

	a.addr = addr;
	a.pre_handler = count_pre;
	b.addr = addr;
	b.pre_handler = count_pre2;
	b.post_handler = count_post;
	reset_counts();
	KTEST_ASSERT(t, register_kprobe(&a) == 0);
	KTEST_ASSERT(t, register_kprobe(&b) == 0);
	struct kprobe *owner = get_kprobe(addr);
	KTEST_EXPECT(t, owner && owner != &a && owner != &b);
	KTEST_EXPECT_EQ(t, kp_target(1), 43);
	KTEST_EXPECT_EQ(t, pre_hits, 1);
	KTEST_EXPECT_EQ(t, pre2_hits, 1);
	KTEST_EXPECT_EQ(t, post_hits, 1);
	/* One disabled member: the other still fires. */
	KTEST_EXPECT_EQ(t, disable_kprobe(&a), 0);
	KTEST_EXPECT_EQ(t, *addr, BREAKPOINT_INSTRUCTION);
	kp_target(1);
	KTEST_EXPECT_EQ(t, pre_hits, 1);
	KTEST_EXPECT_EQ(t, pre2_hits, 2);
	/* Both disabled: the breakpoint goes. */
	KTEST_EXPECT_EQ(t, disable_kprobe(&b), 0);
	KTEST_EXPECT_EQ(t, *addr, orig);
	kp_target(1);
	KTEST_EXPECT_EQ(t, pre2_hits, 2);
	KTEST_EXPECT_EQ(t, enable_kprobe(&a), 0);
	KTEST_EXPECT_EQ(t, *addr, BREAKPOINT_INSTRUCTION);
	kp_target(1);
	KTEST_EXPECT_EQ(t, pre_hits, 2);
	KTEST_EXPECT_EQ(t, pre2_hits, 2);
	unregister_kprobe(&a);
	KTEST_EXPECT_EQ(t, *addr, orig);
	KTEST_EXPECT(t, get_kprobe(addr) != nullptr);
	KTEST_EXPECT_EQ(t, enable_kprobe(&b), 0);
	kp_target(1);
	KTEST_EXPECT_EQ(t, pre2_hits, 3);
	unregister_kprobe(&b);
	KTEST_EXPECT_EQ(t, *addr, orig);
	KTEST_EXPECT(t, get_kprobe(addr) == nullptr);
	KTEST_EXPECT_EQ(t, enable_kprobe(&b), -EINVAL);
	KTEST_EXPECT_EQ(t, kp_target(1), 43);
}

} // namespace

/* Never run: text the test rewrites as a module loaded anew at a freed module's place would be. */
asm(".pushsection .text\n"
    ".globl kp_reloaded\n"
    ".type kp_reloaded, @function\n"
    "kp_reloaded:\n"
    "	push %rbp\n"
    "	pop %rbp\n"
    "	ret\n"
    ".size kp_reloaded, . - kp_reloaded\n"
    ".popsection\n");
extern "C" void kp_reloaded(void);

namespace {

/*
 * A probe whose text went (its module unloaded) stays registered; other
 * text loaded at its address then gets a new probe there: the copy, and
 * the byte the breakpoint gives back, are the new text's, not the gone
 * probe's saved opcode.
 */
void probe_on_reloaded_text(struct ktest *t)
{
	auto *addr = reinterpret_cast<kprobe_opcode_t *>(kp_reloaded);
	const kprobe_opcode_t old_text = *addr, new_text = 0x53; /* push %rbp, then push %rbx */

	KTEST_ASSERT(t, old_text == 0x55);
	struct kprobe gone = {}, fresh = {};
	gone.addr = addr;
	gone.pre_handler = count_pre;
	KTEST_ASSERT(t, register_kprobe(&gone) == 0);
	/* What the module callback does to a probe whose text goes; then other text comes there. */
	gone.flags |= KPROBE_FLAG_GONE;
	arch_remove_kprobe(&gone);
	{
		MutexGuard guard(text_mutex);
		text_poke(addr, &new_text, 1);
	}
	fresh.addr = addr;
	fresh.pre_handler = count_pre2;
	KTEST_ASSERT(t, register_kprobe(&fresh) == 0);
	KTEST_EXPECT_EQ(t, fresh.opcode, new_text);
	KTEST_EXPECT_EQ(t, *addr, BREAKPOINT_INSTRUCTION);
	unregister_kprobe(&fresh);
	KTEST_EXPECT_EQ(t, *addr, new_text);
	unregister_kprobe(&gone);
	KTEST_EXPECT(t, get_kprobe(addr) == nullptr);
	{
		MutexGuard guard(text_mutex);
		text_poke(addr, &old_text, 1);
	}
	KTEST_EXPECT_EQ(t, *addr, old_text);
}

/* Instructions whose copy runs elsewhere: a call and an instruction-pointer-relative load. */
void moved_instructions(struct ktest *t)
{
	auto *call = find_insn(reinterpret_cast<void *>(kp_caller),
			       [](struct insn *i) { return i->opcode.bytes[0] == 0xe8; });
	auto *rip = find_insn(reinterpret_cast<void *>(kp_target), [](struct insn *i) { return insn_rip_relative(i); });

	KTEST_ASSERT(t, call && rip);
	struct kprobe kc = {}, kr = {};
	kc.addr = call;
	kc.pre_handler = count_pre;
	kr.addr = rip;
	kr.pre_handler = count_pre2;
	reset_counts();
	KTEST_ASSERT(t, register_kprobe(&kc) == 0);
	KTEST_ASSERT(t, register_kprobe(&kr) == 0);
	KTEST_EXPECT_EQ(t, kp_caller(4), 10);
	KTEST_EXPECT_EQ(t, kp_target(0), 40);
	kp_global = 7;
	KTEST_EXPECT_EQ(t, kp_target(1), 10);
	kp_global = 40;
	KTEST_EXPECT_EQ(t, pre_hits, 1);
	KTEST_EXPECT_EQ(t, pre2_hits, 2);
	struct kprobe *kps[] = { &kc, &kr };
	unregister_kprobes(kps, 2);
	KTEST_EXPECT_EQ(t, kp_caller(4), 10);
	KTEST_EXPECT(t, get_kprobe(call) == nullptr && get_kprobe(rip) == nullptr);
}

constinit int inner_result;

int call_callee(struct kprobe *, struct pt_regs *)
{
	pre_hits++;
	inner_result = kp_callee(8);
	return 0;
}

/* Its first instruction loads the word: the probe's stepped copy does the load. */
noinline __attribute__((__noclone__)) unsigned long kp_load(const volatile unsigned long *p)
{
	return *p;
}

struct {
	const volatile unsigned long *word;
	long err;
	unsigned long seen;
} lazy_read;

int lazy_read_pre(struct kprobe *, struct pt_regs *)
{
	unsigned long v = 0;

	pre_hits++;
	lazy_read.err = probe_kernel_read(&v, (const void *)lazy_read.word, sizeof(v));
	lazy_read.seen = v;
	return 0;
}

/*
 * vmalloc memory whose top-level entry the running directory lacks is
 * reached from a probe too: read by the probe's handler (not failed as a
 * fault of the handler) and by the stepped copy of the probed instruction
 * (stepped once, the probe not hit a second time).
 */
void lazy_vmalloc_in_probe(struct ktest *t)
{
	ktest_lazy::LazyVmallocWord lazy(0x5eed);
	KTEST_ASSERT(t, lazy.ok());
	static const unsigned long plain = 0x1a1a;
	struct kprobe kp = {};

	kp.addr = reinterpret_cast<kprobe_opcode_t *>(kp_load);
	kp.pre_handler = lazy_read_pre;
	KTEST_ASSERT(t, register_kprobe(&kp) == 0);
	struct {
		const char *what;
		const volatile unsigned long *handler_reads, *stepped_reads;
		unsigned long loaded;
	} cases[] = {
		{ "handler", lazy.word(), &plain, plain },
		{ "stepped copy", &plain, lazy.word(), 0x5eed },
	};
	for (const auto &c : cases) {
		reset_counts();
		lazy.unsync();
		lazy_read.word = c.handler_reads;
		lazy_read.err = 1;
		unsigned long loaded = 0;
		lazy.run([&] { loaded = kp_load(c.stepped_reads); });
		KTEST_CASE_EQ(t, c.what, loaded, c.loaded);
		KTEST_CASE_EQ(t, c.what, pre_hits, 1);
		KTEST_CASE_EQ(t, c.what, lazy_read.err, 0L);
		KTEST_CASE_EQ(t, c.what, lazy_read.seen, *c.handler_reads);
		KTEST_CASE_EQ(t, c.what, lazy.synced(), true);
	}
	KTEST_EXPECT_EQ(t, kp.nmissed, 0UL);
	unregister_kprobe(&kp);
}

/* A probe hit while another probe's handler runs: stepped without its handlers, counted. */
void missed_in_handler(struct ktest *t)
{
	struct kprobe outer = {}, inner = {};

	outer.addr = reinterpret_cast<kprobe_opcode_t *>(kp_target);
	outer.pre_handler = call_callee;
	inner.addr = reinterpret_cast<kprobe_opcode_t *>(kp_callee);
	inner.pre_handler = count_pre2;
	reset_counts();
	KTEST_ASSERT(t, register_kprobe(&inner) == 0);
	KTEST_ASSERT(t, register_kprobe(&outer) == 0);
	KTEST_EXPECT_EQ(t, kp_target(1), 43);
	KTEST_EXPECT_EQ(t, pre_hits, 1);
	KTEST_EXPECT_EQ(t, inner_result, 9);
	KTEST_EXPECT_EQ(t, pre2_hits, 0);
	KTEST_EXPECT_EQ(t, inner.nmissed, 1UL);
	KTEST_EXPECT_EQ(t, kp_callee(1), 2);
	KTEST_EXPECT_EQ(t, pre2_hits, 1);
	unregister_kprobe(&outer);
	unregister_kprobe(&inner);
}

constinit unsigned long ret_seen, ret_addr_seen;
constinit int ret_hits, entry_hits;
constinit bool skip_next;

int on_return(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	ret_hits++;
	ret_seen = regs->ax;
	ret_addr_seen = (unsigned long)ri->ret_addr;
	return 0;
}

int on_entry(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	entry_hits++;
	*reinterpret_cast<long *>(ri->data) = (long)regs->di;
	return skip_next ? 1 : 0;
}

/* The handler runs on the way back with the result; the caller gets it unchanged. */
void return_probe(struct ktest *t)
{
	struct kretprobe rp = {};
	char sym[KSYM_SYMBOL_LEN];

	rp.kp.addr = reinterpret_cast<kprobe_opcode_t *>(kp_callee);
	rp.handler = on_return;
	rp.entry_handler = on_entry;
	rp.data_size = sizeof(long);
	ret_hits = entry_hits = 0;
	skip_next = false;
	KTEST_ASSERT(t, register_kretprobe(&rp) == 0);
	KTEST_EXPECT_EQ(t, rp.maxactive >= 10, true);
	/* Registering it again is refused, its pool of instances kept for the calls below. */
	KTEST_EXPECT_EQ(t, register_kretprobe(&rp), -EINVAL);
	KTEST_EXPECT_EQ(t, kp_caller(4), 10);
	KTEST_EXPECT_EQ(t, entry_hits, 1);
	KTEST_EXPECT_EQ(t, ret_hits, 1);
	KTEST_EXPECT_EQ(t, ret_seen, 5UL);
	sprint_symbol(sym, ret_addr_seen);
	KTEST_EXPECT(t, strstr(sym, "kp_caller"));
	/* An entry handler that declines: no return handler for that call. */
	skip_next = true;
	KTEST_EXPECT_EQ(t, kp_caller(1), 4);
	KTEST_EXPECT_EQ(t, entry_hits, 2);
	KTEST_EXPECT_EQ(t, ret_hits, 1);
	skip_next = false;
	KTEST_EXPECT_EQ(t, kp_callee(9), 10);
	KTEST_EXPECT_EQ(t, ret_hits, 2);
	KTEST_EXPECT_EQ(t, ret_seen, 10UL);
	KTEST_EXPECT_EQ(t, rp.nmissed, 0);
	unregister_kretprobe(&rp);
	KTEST_EXPECT(t, get_kprobe(rp.kp.addr) == nullptr);
	KTEST_EXPECT_EQ(t, kp_caller(4), 10);
	KTEST_EXPECT_EQ(t, ret_hits, 2);
	/* The context switch is refused: it returns on another task's stack. */
	struct kretprobe sw = {};
	sw.kp.symbol_name = "__switch_to";
	sw.handler = on_return;
	KTEST_EXPECT_EQ(t, register_kretprobe(&sw), -EINVAL);
}

/* Where a probe on the lock functions was hit from: inside the recycling of return instances. */
constinit unsigned long recycle_start, recycle_end;
constinit int locks_in_recycle;

int lock_pre(struct kprobe *, struct pt_regs *regs)
{
	/* On the function's first instructions the stack top is the return address. */
	unsigned long from = *reinterpret_cast<unsigned long *>(regs->sp);

	if (from >= recycle_start && from < recycle_end)
		locks_in_recycle++;
	return 0;
}

/*
 * A probe hit on the return path, where a task chain's lock is held (the
 * pool's lock taken as an instance is recycled), is counted as missed and
 * runs no handler: a return probe's entry there would take the chain's
 * lock again on this CPU.
 */
void missed_in_return_path(struct ktest *t)
{
	unsigned long size = 0, offset = 0;

	recycle_start = (unsigned long)&recycle_rp_inst;
	KTEST_ASSERT(t, kallsyms_lookup_size_offset(recycle_start, &size, &offset) && offset == 0);
	recycle_end = recycle_start + size;
	/* After the function tracer's site, if any: a breakpoint of its own. */
	auto *lock_fn = reinterpret_cast<kprobe_opcode_t *>(&_raw_spin_lock_irqsave);
	if (ftrace_location((unsigned long)lock_fn) == (unsigned long)lock_fn) {
		struct insn site;
		insn_init(&site, lock_fn, MAX_INSN_SIZE, 1);
		insn_get_length(&site);
		lock_fn += site.length;
	}
	struct kretprobe rp = {};
	struct kprobe lk = {};
	rp.kp.addr = reinterpret_cast<kprobe_opcode_t *>(kp_callee);
	rp.handler = on_return;
	lk.addr = lock_fn;
	lk.pre_handler = lock_pre;
	ret_hits = 0;
	locks_in_recycle = 0;
	KTEST_ASSERT(t, register_kretprobe(&rp) == 0);
	KTEST_ASSERT(t, register_kprobe(&lk) == 0);
	KTEST_EXPECT_EQ(t, kp_caller(4), 10);
	KTEST_EXPECT_EQ(t, kp_caller(1), 4);
	unregister_kprobe(&lk);
	KTEST_EXPECT_EQ(t, ret_hits, 2);
	KTEST_EXPECT_EQ(t, locks_in_recycle, 0);
	KTEST_EXPECT(t, lk.nmissed >= 2);
	unregister_kretprobe(&rp);
}

/* Of the same prototype, without a function-tracer site: probed through a breakpoint. */
notrace noinline __attribute__((__noclone__)) long jp_plain(long a, long b, long c, long d, long e, long f,
							    long g)
{
	asm volatile("" ::: "memory");
	return a - b + c - d + e - f + g * kp_global;
}

constinit long jp_seen[7];
constinit int jp_entries;

noinline void jp_entry(long a, long b, long c, long d, long e, long f, long g)
{
	const long args[] = { a, b, c, d, e, f, g };

	for (int i = 0; i < 7; i++)
		jp_seen[i] = args[i];
	jp_entries++;
	jprobe_return();
}

void jprobe_sees_arguments(struct ktest *t)
{
	static const struct {
		const char *name;
		long (*fn)(long, long, long, long, long, long, long);
		bool on_site;
	} cases[] = {
		{ "traced", kprobes_kt_traced, true },
		{ "plain", jp_plain, false },
	};
	for (const auto &c : cases) {
		const long want = c.fn(11, 22, 33, 44, 55, 66, 77);
		const long want_probed = c.fn(1, 2, 3, 4, 5, 6, 7);
		struct jprobe jp = {};

		jp.kp.addr = reinterpret_cast<kprobe_opcode_t *>(c.fn);
		jp.entry = reinterpret_cast<void *>(jp_entry);
		int ret = register_jprobe(&jp);
		KTEST_CASE_EQ(t, c.name, ret, 0);
		if (ret)
			continue;
		KTEST_CASE_EQ(t, c.name, !!(jp.kp.flags & KPROBE_FLAG_FTRACE), c.on_site);
		/* A second jprobe on the same address is refused. */
		struct jprobe again = {};
		again.kp.addr = jp.kp.addr;
		again.entry = jp.entry;
		KTEST_CASE_EQ(t, c.name, register_jprobe(&again), -EEXIST);
		jp_entries = 0;
		memset(jp_seen, 0, sizeof(jp_seen));
		long got = c.fn(1, 2, 3, 4, 5, 6, 7);
		KTEST_CASE_EQ(t, c.name, jp_entries, 1);
		for (int i = 0; i < 7; i++)
			KTEST_CASE_EQ(t, c.name, jp_seen[i], (long)(i + 1));
		/* The function ran as if unprobed, its stack argument intact. */
		KTEST_CASE_EQ(t, c.name, got, want_probed);
		unregister_jprobe(&jp);
		KTEST_CASE_EQ(t, c.name, c.fn(11, 22, 33, 44, 55, 66, 77), want);
		KTEST_CASE_EQ(t, c.name, jp_entries, 1);
	}
	/* The entry must be a function's first instruction. */
	struct jprobe inside = {};
	inside.kp.addr = reinterpret_cast<kprobe_opcode_t *>(kprobes_kt_traced);
	inside.entry = reinterpret_cast<char *>(jp_entry) + 1;
	KTEST_EXPECT_EQ(t, register_jprobe(&inside), -EINVAL);
}

extern "C" unsigned long __start_kprobe_blacklist[], __stop_kprobe_blacklist[];

/* Every function of the image's never-probe table is refused whole, from its first to its last byte. */
void blacklist_from_table(struct ktest *t)
{
	KTEST_EXPECT(t, __stop_kprobe_blacklist - __start_kprobe_blacklist >= 20);
	for (unsigned long *p = __start_kprobe_blacklist; p < __stop_kprobe_blacklist; p++) {
		unsigned long size = 0, offset = 0;
		char name[KSYM_SYMBOL_LEN];

		sprint_symbol_no_offset(name, *p);
		KTEST_CASE_EQ(t, name, kallsyms_lookup_size_offset(*p, &size, &offset) != 0, true);
		KTEST_CASE_EQ(t, name, offset, 0UL);
		KTEST_CASE_EQ(t, name, within_kprobe_blacklist(*p), true);
		if (size)
			KTEST_CASE_EQ(t, name, within_kprobe_blacklist(*p + size - 1), true);
	}
	/* Beside them, ordinary text stays probable. */
	KTEST_EXPECT(t, !within_kprobe_blacklist(reinterpret_cast<unsigned long>(kp_target)));
	/* Every indirect branch runs through the thunks: a probe there is refused. */
	static const struct {
		const char *name;
		void (*thunk)(void);
	} thunks[] = { { "rax", __x86_indirect_thunk_rax }, { "rbp", __x86_indirect_thunk_rbp },
		       { "r11", __x86_indirect_thunk_r11 }, { "r15", __x86_indirect_thunk_r15 } };
	for (const auto &th : thunks) {
		struct kprobe kp = {};
		kp.addr = reinterpret_cast<kprobe_opcode_t *>(th.thunk);
		KTEST_CASE_EQ(t, th.name, register_kprobe(&kp), -EINVAL);
	}
}

} // namespace

KTEST_SUITE(kprobes,
	    KTEST_CASE(fires_and_restores),
	    KTEST_CASE(refused),
	    KTEST_CASE(blacklist_from_table),
	    KTEST_CASE(aggregate_and_disable),
	    KTEST_CASE(probe_on_reloaded_text),
	    KTEST_CASE(moved_instructions),
	    KTEST_CASE(missed_in_handler),
	    KTEST_CASE(lazy_vmalloc_in_probe),
	    KTEST_CASE(return_probe),
	    KTEST_CASE(missed_in_return_path),
	    KTEST_CASE(jprobe_sees_arguments));
