/*
 * The bytecode machine from user space: maps, a socket filter attached by
 * descriptor, verifier refusals, malformed calls and the unprivileged
 * rules, through tests/user/bpf_sock.c; tracing programs through
 * tests/user/bpf_trace.c.
 */
#include <varno/ktest.h>
#include "ktest_uprog.h"
#include <varno/bpf.h>
#include <varno/checksum.h>
#include <varno/cgroup.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/kthread.h>
#include <varno/uaccess.h>
#include <varno/filter.h>
#include <varno/migrate_disable.h>
#include <varno/perf_event.h>
#include <varno/sch_generic.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/delay.h>
#include <varno/rcupdate.h>
#include <varno/workqueue.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/string.h>
#include "../../kernel/events/internal.h"
#include "ktest_log.h"
#include "ktest_testnet.h"
#include <varno/netdevice.h>
#include <varno/net.h>
#include <varno/sock.h>
#include <varno/net_namespace.h>
#include <varno/etherdevice.h>
#include <uapi/varno/pkt_sched.h>
#include <varno/pkt_cls.h>
#include <varno/if_vlan.h>
#include <net/dst_metadata.h>
#include <net/ip_tunnels.h>
#include <net/lwtunnel.h>

namespace {

void user_program_bpf_sock(struct ktest *t)
{
	static const char *const lines[] = {
		"bpf_sock: maps", "bpf_sock: socket filter counts and drops", "bpf_sock: tail calls", "bpf_sock: verifier refusals",
		"bpf_sock: malformed calls", "bpf_sock: pinning", "bpf_sock: unprivileged use", "bpf_sock: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "bpf_sock", nullptr, lines });
}

/*
 * trace_call_bpf runs a program only when no other one (nor a map call) is
 * in progress on the processor, and gives 0 then: a probe hit inside a
 * program records nothing and cannot recurse.
 */
void trace_call_bpf_does_not_nest(struct ktest *t)
{
	static const struct bpf_insn insns[] = { BPF_MOV64_IMM(BPF_REG_0, 7), BPF_EXIT_INSN() };
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(ARRAY_SIZE(insns)), 0);
	int err = 0;

	KTEST_ASSERT(t, fp != nullptr);
	fp->len = ARRAY_SIZE(insns);
	fp->type = BPF_PROG_TYPE_KPROBE;
	memcpy(fp->insnsi, insns, sizeof(insns));
	fp = bpf_prog_select_runtime(fp, &err);
	KTEST_ASSERT(t, err == 0);

	static const struct {
		const char *name;
		int already_running;
		unsigned int want;
	} cases[] = { { "none running", 0, 7 }, { "one running", 1, 0 }, { "two running", 2, 0 } };
	for (const auto &c : cases) {
		preempt_disable();
		const int before = this_cpu_read(bpf_prog_active);
		for (int i = 0; i < c.already_running; i++)
			this_cpu_inc(bpf_prog_active);
		unsigned int ret = trace_call_bpf(fp, nullptr);
		for (int i = 0; i < c.already_running; i++)
			this_cpu_dec(bpf_prog_active);
		const int after = this_cpu_read(bpf_prog_active);
		preempt_enable();
		KTEST_CASE_EQ(t, c.name, ret, c.want);
		KTEST_CASE_EQ(t, c.name, after, before);
	}
	bpf_prog_free(fp);
}

/*
 * The cgroup the suite makes is freed once the cgroup array holding it is:
 * after the program, the map and a grace period. Waits for that, so that
 * no later suite sees it die, and tells whether it happened.
 */
bool cgroups_back_to(int before)
{
	for (int i = 0; i < 1000; i++) {
		rcu_barrier();
		flush_scheduled_work();
		if (atomic_read(&cgrp_dfl_root.nr_cgrps) == before)
			return true;
		msleep(10);
	}
	return false;
}

/*
 * Tracing programs through tests/user/bpf_trace.c: kprobe, tracepoint and
 * perf-event programs attached by perf_event ioctl, their helpers, trace
 * printing into trace_pipe, perf-event array output, stack ids and the
 * verifier's context bounds.
 */
void user_program_bpf_trace(struct ktest *t)
{
	static const char *const lines[] = {
		"bpf_trace: kprobe program counts", "bpf_trace: probe read and write",
		"bpf_trace: tracepoint program reads its record",
		"bpf_trace: trace_printk into trace_pipe", "bpf_trace: perf output and stack ids",
		"bpf_trace: cgroup membership", "bpf_trace: verifier refusals", "bpf_trace: perf-event program", "bpf_trace: passed", nullptr,
	};
	const int cgroups = atomic_read(&cgrp_dfl_root.nr_cgrps);
	ktest_uprog::check_run(t, { "bpf_trace", nullptr, lines });
	KTEST_EXPECT(t, cgroups_back_to(cgroups));
}

/* A packet program as the loader makes it: verified with its type's rules, then made runnable. */
struct bpf_prog *load_packet_prog(const struct bpf_insn *insns, u32 n, int *err,
				  enum bpf_prog_type type = BPF_PROG_TYPE_SCHED_CLS)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(n), 0);
	union bpf_attr attr = {};

	*err = -ENOMEM;
	if (!fp)
		return nullptr;
	fp->len = n;
	fp->type = type;
	fp->aux->ops = type == BPF_PROG_TYPE_XDP ? &xdp_ops : &tc_cls_act_ops;
	memcpy(fp->insnsi, insns, n * sizeof(*insns));
	*err = bpf_check(&fp, &attr);
	if (!*err)
		fp = bpf_prog_select_runtime(fp, err);
	if (*err) {
		bpf_prog_free(fp);
		return nullptr;
	}
	return fp;
}

struct sk_buff *packet(const u8 *bytes, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (skb)
		memcpy(skb_put(skb, len), bytes, len);
	return skb;
}

/*
 * A classifier reads the packet directly within the bounds it checked,
 * writes a byte of it and the fields it may write; on a buffer shared with
 * a clone, the prologue gives it private data first, so the clone never
 * sees the write. A short packet takes the program's other exit.
 */
void classifier_program_direct_access(struct ktest *t)
{
	constexpr s16 DATA = offsetof(struct __sk_buff, data), DATA_END = offsetof(struct __sk_buff, data_end);
	constexpr s16 TC_INDEX = offsetof(struct __sk_buff, tc_index), CB2 = offsetof(struct __sk_buff, cb[2]);
	constexpr s16 CLASSID = offsetof(struct __sk_buff, tc_classid);
	static const struct bpf_insn insns[] = {
		BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, DATA),
		BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, DATA_END),
		BPF_MOV64_REG(BPF_REG_4, BPF_REG_2),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_4, 4),
		BPF_JMP_REG(BPF_JGT, BPF_REG_4, BPF_REG_3, 8),
		BPF_LDX_MEM(BPF_B, BPF_REG_0, BPF_REG_2, 0),
		BPF_MOV64_IMM(BPF_REG_5, 0x77),
		BPF_STX_MEM(BPF_B, BPF_REG_2, BPF_REG_5, 1),
		BPF_MOV64_IMM(BPF_REG_5, 9),
		BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_5, TC_INDEX),
		BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_5, CB2),
		BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_5, CLASSID),
		BPF_EXIT_INSN(),
		BPF_MOV64_IMM(BPF_REG_0, 1),
		BPF_EXIT_INSN(),
	};
	int err;
	struct bpf_prog *fp = load_packet_prog(insns, ARRAY_SIZE(insns), &err);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_ASSERT(t, fp != nullptr);
	/* The prologue of a direct writer comes first. */
	KTEST_EXPECT(t, fp->len == ARRAY_SIZE(insns) + 10);
	KTEST_EXPECT(t, fp->cb_access == 1);

	static const u8 bytes[] = { 0x42, 0x11, 0x22, 0x33, 0x44, 0x55 };
	static const struct {
		const char *what;
		unsigned int len;
		bool cloned;
		u32 want;
	} cases[] = {
		{ "private buffer", 6, false, 0x42 },
		{ "buffer shared with a clone", 6, true, 0x42 },
		{ "packet shorter than the bounds", 3, false, 1 },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = packet(bytes, c.len);
		KTEST_ASSERT(t, skb != nullptr);
		struct sk_buff *clone = c.cloned ? skb_clone(skb, GFP_KERNEL) : nullptr;
		KTEST_CASE_EQ(t, c.what, c.cloned, clone != nullptr);
		bpf_compute_data_end(skb);
		u32 ret = bpf_prog_run(fp, skb);
		const bool wrote = c.want != 1;
		u32 word2;
		memcpy(&word2, qdisc_skb_cb(skb)->data + 8, sizeof(word2));
		KTEST_CASE_EQ(t, c.what, ret, c.want);
		KTEST_CASE_EQ(t, c.what, skb->data[1], wrote ? 0x77 : 0x11);
		KTEST_CASE_EQ(t, c.what, skb->tc_index, wrote ? 9 : 0);
		KTEST_CASE_EQ(t, c.what, qdisc_skb_cb(skb)->tc_classid, wrote ? 9 : 0);
		KTEST_CASE_EQ(t, c.what, word2, wrote ? 9U : 0U);
		if (clone) {
			KTEST_CASE_EQ(t, c.what, clone->data[1], 0x11);
			KTEST_CASE_EQ(t, c.what, skb->data != clone->data, true);
			kfree_skb(clone);
		}
		kfree_skb(skb);
	}
	bpf_prog_free(fp);

	/* What the classifier may not do, refused by the verifier. */
	static const struct bpf_insn write_len[] = {
		BPF_MOV64_IMM(BPF_REG_2, 1),
		BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, offsetof(struct __sk_buff, len)),
		BPF_MOV64_IMM(BPF_REG_0, 0),
		BPF_EXIT_INSN(),
	};
	static const struct bpf_insn unchecked_read[] = {
		BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, DATA),
		BPF_LDX_MEM(BPF_B, BPF_REG_0, BPF_REG_2, 0),
		BPF_EXIT_INSN(),
	};
	static const struct bpf_insn stale_pointer[] = {
		/* A pull moves the data: the pointer checked before it is gone after it. */
		BPF_MOV64_REG(BPF_REG_6, BPF_REG_1),
		BPF_LDX_MEM(BPF_W, BPF_REG_7, BPF_REG_1, DATA),
		BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, DATA_END),
		BPF_MOV64_REG(BPF_REG_4, BPF_REG_7),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_4, 1),
		BPF_JMP_REG(BPF_JGT, BPF_REG_4, BPF_REG_3, 4),
		BPF_MOV64_IMM(BPF_REG_2, 0),
		bpf_insn_make(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_skb_pull_data),
		BPF_LDX_MEM(BPF_B, BPF_REG_0, BPF_REG_7, 0),
		BPF_EXIT_INSN(),
		BPF_MOV64_IMM(BPF_REG_0, 0),
		BPF_EXIT_INSN(),
	};
	static const struct bpf_insn stale_after_store[] = {
		/* So does a store, which may have to make the bytes writable first. */
		BPF_MOV64_REG(BPF_REG_6, BPF_REG_1),
		BPF_LDX_MEM(BPF_W, BPF_REG_7, BPF_REG_1, DATA),
		BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, DATA_END),
		BPF_MOV64_REG(BPF_REG_4, BPF_REG_7),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_4, 1),
		BPF_JMP_REG(BPF_JGT, BPF_REG_4, BPF_REG_3, 10),
		BPF_ST_MEM(BPF_W, BPF_REG_10, -4, 0),
		BPF_MOV64_REG(BPF_REG_1, BPF_REG_6),
		BPF_MOV64_IMM(BPF_REG_2, 0),
		BPF_MOV64_REG(BPF_REG_3, BPF_REG_10),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_3, -4),
		BPF_MOV64_IMM(BPF_REG_4, 1),
		BPF_MOV64_IMM(BPF_REG_5, 0),
		bpf_insn_make(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_skb_store_bytes),
		BPF_LDX_MEM(BPF_B, BPF_REG_0, BPF_REG_7, 0),
		BPF_EXIT_INSN(),
		BPF_MOV64_IMM(BPF_REG_0, 0),
		BPF_EXIT_INSN(),
	};
	static const struct bpf_insn wide_constant[] = {
		/*
		 * Bytes 0-19 checked through r7; r2 then moves by a constant whose
		 * low 32 bits are 8 but which is 2^32 + 8, far beyond the packet.
		 */
		BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, DATA),
		BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, DATA_END),
		BPF_MOV64_IMM(BPF_REG_4, 0x7fffffff),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_4, 0x7fffffff),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_4, 10),
		BPF_MOV64_REG(BPF_REG_7, BPF_REG_2),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_7, 20),
		BPF_JMP_REG(BPF_JGT, BPF_REG_7, BPF_REG_3, 3),
		BPF_ALU64_REG(BPF_ADD, BPF_REG_2, BPF_REG_4),
		BPF_LDX_MEM(BPF_B, BPF_REG_0, BPF_REG_2, 0),
		BPF_EXIT_INSN(),
		BPF_MOV64_IMM(BPF_REG_0, 0),
		BPF_EXIT_INSN(),
	};
	static const struct bpf_insn helper_size_wraps[] = {
		/*
		 * Bytes 0-3 checked; a helper is then asked to read 0x7fffffff
		 * bytes from byte 1, whose end only fits the check if it wraps.
		 */
		BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, DATA),
		BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, DATA_END),
		BPF_MOV64_REG(BPF_REG_7, BPF_REG_2),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_7, 4),
		BPF_JMP_REG(BPF_JGT, BPF_REG_7, BPF_REG_3, 8),
		BPF_MOV64_REG(BPF_REG_1, BPF_REG_2),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_1, 1),
		BPF_MOV64_IMM(BPF_REG_2, 0x7fffffff),
		BPF_MOV64_IMM(BPF_REG_3, 0),
		BPF_MOV64_IMM(BPF_REG_4, 0),
		BPF_MOV64_IMM(BPF_REG_5, 0),
		bpf_insn_make(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_csum_diff),
		BPF_EXIT_INSN(),
		BPF_MOV64_IMM(BPF_REG_0, 0),
		BPF_EXIT_INSN(),
	};
	static const struct {
		const char *what;
		const struct bpf_insn *insns;
		u32 n;
	} refusals[] = {
		{ "write of len", write_len, ARRAY_SIZE(write_len) },
		{ "packet pointer plus a constant beyond 32 bits", wide_constant, ARRAY_SIZE(wide_constant) },
		{ "packet pointer used after a store", stale_after_store, ARRAY_SIZE(stale_after_store) },
		{ "packet read without a bounds check", unchecked_read, ARRAY_SIZE(unchecked_read) },
		{ "packet pointer used after a pull", stale_pointer, ARRAY_SIZE(stale_pointer) },
		{ "helper size past the checked bytes by a wrap", helper_size_wraps, ARRAY_SIZE(helper_size_wraps) },
	};
	for (const auto &r : refusals) {
		struct bpf_prog *bad = load_packet_prog(r.insns, r.n, &err);
		KTEST_CASE_EQ(t, r.what, bad == nullptr, true);
		KTEST_CASE_EQ(t, r.what, err, -EACCES);
		if (bad)
			bpf_prog_free(bad);
	}

	/*
	 * Every helper that may move or reallocate the data leaves the pointer
	 * checked before it unusable; one that leaves the data alone does not.
	 */
	static const struct {
		const char *what;
		int func;
		bool refused;
	} calls[] = {
		{ "VLAN push", BPF_FUNC_skb_vlan_push, true },	    { "VLAN pop", BPF_FUNC_skb_vlan_pop, true },
		{ "protocol change", BPF_FUNC_skb_change_proto, true }, { "tail change", BPF_FUNC_skb_change_tail, true },
		{ "clone redirect", BPF_FUNC_clone_redirect, true },	    { "pull", BPF_FUNC_skb_pull_data, true },
		{ "route realm", BPF_FUNC_get_route_realm, false },
	};
	for (const auto &c : calls) {
		const struct bpf_insn insns[] = {
			BPF_MOV64_REG(BPF_REG_6, BPF_REG_1),
			BPF_LDX_MEM(BPF_W, BPF_REG_7, BPF_REG_1, DATA),
			BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, DATA_END),
			BPF_MOV64_REG(BPF_REG_4, BPF_REG_7),
			BPF_ALU64_IMM(BPF_ADD, BPF_REG_4, 1),
			BPF_JMP_REG(BPF_JGT, BPF_REG_4, BPF_REG_3, 6),
			BPF_MOV64_REG(BPF_REG_1, BPF_REG_6),
			BPF_MOV64_IMM(BPF_REG_2, 0),
			BPF_MOV64_IMM(BPF_REG_3, 0),
			bpf_insn_make(BPF_JMP | BPF_CALL, 0, 0, 0, c.func),
			BPF_LDX_MEM(BPF_B, BPF_REG_0, BPF_REG_7, 0),
			BPF_EXIT_INSN(),
			BPF_MOV64_IMM(BPF_REG_0, 0),
			BPF_EXIT_INSN(),
		};
		struct bpf_prog *p = load_packet_prog(insns, ARRAY_SIZE(insns), &err);
		KTEST_CASE_EQ(t, c.what, p == nullptr, c.refused);
		if (c.refused)
			KTEST_CASE_EQ(t, c.what, err, -EACCES);
		if (p)
			bpf_prog_free(p);
	}
}

u64 helper(enum bpf_func_id id, u64 a = 0, u64 b = 0, u64 c = 0, u64 d = 0, u64 e = 0)
{
	return tc_cls_act_ops.get_func_proto(id)->func(a, b, c, d, e);
}

u64 as_arg(const void *p)
{
	return (u64)(unsigned long)p;
}

/*
 * The classifiers' byte helpers on a six-byte packet: stores keep a
 * complete checksum right at even and odd offsets and may drop the flow
 * hash; loads zero their destination whenever they fail; bad flags and
 * offsets past 0xffff or the packet are refused.
 */
void classifier_byte_helpers(struct ktest *t)
{
	static const u8 bytes[] = { 0x10, 0x21, 0x32, 0x43, 0x54, 0x65 };
	static const struct {
		const char *what;
		u32 offset, len;
		u64 flags;
		s64 want;
		bool complete; /* the buffer carries a complete checksum */
	} stores[] = {
		{ "two bytes at 2", 2, 2, 0, 0, false },
		{ "checksum kept at an even offset", 2, 2, 1, 0, true },
		{ "checksum kept at an odd offset", 3, 3, 1, 0, true },
		{ "the flow hash dropped", 0, 1, 2, 0, false },
		{ "an unknown flag", 0, 1, 4, -EINVAL, false },
		{ "offset 0x10000", 0x10000, 1, 0, -EFAULT, false },
		{ "past the packet", 4, 4, 0, -EFAULT, false },
	};
	for (const auto &c : stores) {
		struct sk_buff *skb = packet(bytes, sizeof(bytes));
		KTEST_ASSERT(t, skb != nullptr);
		const u8 from[4] = { 0xa1, 0xb2, 0xc3, 0xd4 };
		if (c.complete) {
			skb->ip_summed = CHECKSUM_COMPLETE;
			skb->csum = csum_partial(skb->data, (int)skb->len, 0);
		}
		skb->hash = 0x5678;
		skb->sw_hash = 1;
		s64 ret = (s64)helper(BPF_FUNC_skb_store_bytes, as_arg(skb), c.offset, as_arg(from), c.len, c.flags);
		KTEST_CASE_EQ(t, c.what, ret, c.want);
		u8 want[sizeof(bytes)];
		memcpy(want, bytes, sizeof(bytes));
		if (c.want == 0)
			memcpy(want + c.offset, from, c.len);
		KTEST_CASE_EQ(t, c.what, memcmp(skb->data, want, sizeof(want)), 0);
		if (c.complete)
			KTEST_CASE_EQ(t, c.what, csum_fold(skb->csum), csum_fold(csum_partial(want, sizeof(want), 0)));
		KTEST_CASE_EQ(t, c.what, skb->hash, (c.flags & 2) && c.want == 0 ? 0U : 0x5678U);
		kfree_skb(skb);
	}

	static const struct {
		const char *what;
		u32 offset, len;
		s64 want;
	} loads[] = {
		{ "four bytes at 1", 1, 4, 0 },
		{ "the whole packet", 0, 6, 0 },
		{ "past the packet", 4, 4, -EFAULT },
		{ "offset 0x10000", 0x10000, 2, -EFAULT },
	};
	struct sk_buff *skb = packet(bytes, sizeof(bytes));
	KTEST_ASSERT(t, skb != nullptr);
	for (const auto &c : loads) {
		u8 to[8];
		memset(to, 0xee, sizeof(to));
		s64 ret = (s64)helper(BPF_FUNC_skb_load_bytes, as_arg(skb), c.offset, as_arg(to), c.len);
		KTEST_CASE_EQ(t, c.what, ret, c.want);
		u8 want[8];
		memset(want, 0xee, sizeof(want));
		if (c.want == 0)
			memcpy(want, bytes + c.offset, c.len);
		else
			memset(want, 0, c.len);
		KTEST_CASE_EQ(t, c.what, memcmp(to, want, sizeof(want)), 0);
	}

	/* Packet class changes, among the four classes a program may name. */
	static const struct {
		const char *what;
		u8 from;
		u64 to;
		s64 want;
	} types[] = {
		{ "host to broadcast", PACKET_HOST, PACKET_BROADCAST, 0 },
		{ "to other host", PACKET_MULTICAST, PACKET_OTHERHOST, 0 },
		{ "to a class past other host", PACKET_HOST, PACKET_OTHERHOST + 1, -EINVAL },
		{ "from loopback", PACKET_LOOPBACK, PACKET_HOST, -EINVAL },
	};
	for (const auto &c : types) {
		skb->pkt_type = c.from;
		KTEST_CASE_EQ(t, c.what, (s64)helper(BPF_FUNC_skb_change_type, as_arg(skb), c.to), c.want);
		KTEST_CASE_EQ(t, c.what, skb->pkt_type, c.want == 0 ? (u8)c.to : c.from);
	}

	/* The flow hash: a transport hash is kept as it is; invalidation clears every mark of it. */
	skb->hash = 0x1234;
	skb->l4_hash = 1;
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_get_hash_recalc, as_arg(skb)), 0x1234U);
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_set_hash_invalid, as_arg(skb)), 0U);
	KTEST_EXPECT(t, skb->hash == 0 && !skb->l4_hash && !skb->sw_hash);

	/* A checksum update only applies to a complete checksum. */
	skb->ip_summed = CHECKSUM_NONE;
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_csum_update, as_arg(skb), 0x100), (s64)-ENOTSUPP);
	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum = (__wsum)0x2000;
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_csum_update, as_arg(skb), 0x100), 0x2100U);
	KTEST_EXPECT_EQ(t, (u32)skb->csum, 0x2100U);
	kfree_skb(skb);

	/* The checksum difference: added to the old words' sum it gives the new words' sum. */
	static const __be32 old_words[2] = { 0x11223344, 0x55667788 }, new_words[2] = { 0x99aabbcc, 0x01020304 };
	static u32 big[66];
	static const struct {
		const char *what;
		const void *from;
		u64 from_size;
		const void *to;
		u64 to_size;
		u64 seed;
		bool error;
	} diffs[] = {
		{ "two words for two", old_words, 8, new_words, 8, 0, false },
		{ "one word added", nullptr, 0, new_words, 4, 0, false },
		{ "nothing, a seed", nullptr, 0, nullptr, 0, 0xabcd, false },
		{ "sizes 256 and 260", big, 256, big, 260, 0, true },
		{ "a size not of whole words", old_words, 6, new_words, 8, 0, true },
	};
	for (const auto &c : diffs) {
		preempt_disable();
		u64 ret = helper(BPF_FUNC_csum_diff, as_arg(c.from), c.from_size, as_arg(c.to), c.to_size, c.seed);
		preempt_enable();
		if (c.error) {
			KTEST_CASE_EQ(t, c.what, (s64)ret, (s64)-EINVAL);
			continue;
		}
		if (!c.from_size && !c.to_size) {
			KTEST_CASE_EQ(t, c.what, ret, c.seed);
			continue;
		}
		const __wsum old_sum = c.from_size ? csum_partial(c.from, (int)c.from_size, 0) : 0;
		const __wsum new_sum = csum_partial(c.to, (int)c.to_size, 0);
		KTEST_CASE_EQ(t, c.what, csum_fold(csum_add(old_sum, (__wsum)(u32)ret)), csum_fold(new_sum));
	}
}

/*
 * The checksum fix-ups on an IPv4 header whose fields a program changed:
 * a 16-bit field, a 32-bit one and a ready-made difference each leave the
 * header checksum valid, at either layer; a transport checksum of zero
 * that means none stays zero; bad sizes, flags and offsets are refused.
 */
void classifier_checksum_fixups(struct ktest *t)
{
	static const u8 header[20] = { 0x45, 0, 0, 0x54, 0x12, 0x34, 0x40, 0, 64, 17, 0, 0,
				       10, 0, 0, 1, 10, 0, 0, 2 };
	enum Field { TTL_PROTO, SADDR };
	static const struct {
		const char *what;
		enum bpf_func_id fn;
		Field field;
		u64 size_flags; /* the low four bits: 0 for a difference, else the field size */
		bool zero_from; /* a difference must come with from 0 */
		s64 want;
	} cases[] = {
		{ "network layer, the 16-bit ttl and protocol", BPF_FUNC_l3_csum_replace, TTL_PROTO, 2, false, 0 },
		{ "network layer, the source address", BPF_FUNC_l3_csum_replace, SADDR, 4, false, 0 },
		{ "network layer, a ready-made difference", BPF_FUNC_l3_csum_replace, SADDR, 0, true, 0 },
		{ "transport layer, the source address", BPF_FUNC_l4_csum_replace, SADDR, 4 | 16, false, 0 },
		{ "transport layer, a ready-made difference", BPF_FUNC_l4_csum_replace, SADDR, 0, true, 0 },
		{ "a difference with a from value", BPF_FUNC_l3_csum_replace, SADDR, 0, false, -EINVAL },
		{ "field size 3", BPF_FUNC_l3_csum_replace, SADDR, 3, false, -EINVAL },
		{ "pseudo-header flag at the network layer", BPF_FUNC_l3_csum_replace, SADDR, 4 | 16, false, -EINVAL },
		{ "an unknown transport flag", BPF_FUNC_l4_csum_replace, SADDR, 4 | 64, false, -EINVAL },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = packet(header, sizeof(header));
		KTEST_ASSERT(t, skb != nullptr);
		u8 *h = skb->data;
		const __sum16 sum = ip_compute_csum(h, 20);
		memcpy(h + 10, &sum, 2);
		KTEST_CASE_EQ(t, c.what, ip_compute_csum(h, 20), 0);
		u64 from, to;
		if (c.field == TTL_PROTO) {
			u16 old_word, new_word = 0x0611; /* ttl 17, protocol 6 */
			memcpy(&old_word, h + 8, 2);
			memcpy(h + 8, &new_word, 2);
			from = old_word;
			to = new_word;
		} else {
			u32 old_word, new_word = 0x0a01a8c0; /* 192.168.1.10 */
			memcpy(&old_word, h + 12, 4);
			memcpy(h + 12, &new_word, 4);
			from = old_word;
			to = new_word;
		}
		if (c.zero_from || (c.size_flags & 0xf) == 0) {
			const u32 words[2] = { ~(u32)from, (u32)to };
			to = (u32)csum_partial(words, sizeof(words), 0);
			from = c.zero_from ? 0 : from;
		}
		s64 ret = (s64)helper(c.fn, as_arg(skb), 10, from, to, c.size_flags);
		KTEST_CASE_EQ(t, c.what, ret, c.want);
		if (c.want == 0)
			KTEST_CASE_EQ(t, c.what, ip_compute_csum(h, 20), 0);
		kfree_skb(skb);
	}

	static const struct {
		const char *what;
		enum bpf_func_id fn;
		u64 offset;
		s64 want;
	} offsets[] = {
		{ "odd offset, network layer", BPF_FUNC_l3_csum_replace, 9, -EFAULT },
		{ "odd offset, transport layer", BPF_FUNC_l4_csum_replace, 9, -EFAULT },
		{ "offset 0x10000", BPF_FUNC_l3_csum_replace, 0x10000, -EFAULT },
		{ "past the packet", BPF_FUNC_l4_csum_replace, 20, -EFAULT },
	};
	struct sk_buff *skb = packet(header, sizeof(header));
	KTEST_ASSERT(t, skb != nullptr);
	for (const auto &c : offsets)
		KTEST_CASE_EQ(t, c.what, (s64)helper(c.fn, as_arg(skb), c.offset, 1, 2, 4), c.want);
	/* Bytes 10-11 hold 0 here: with the mangled-zero flag that means no checksum, left alone. */
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_l4_csum_replace, as_arg(skb), 10, 1, 2, 4 | 32), 0U);
	KTEST_EXPECT(t, skb->data[10] == 0 && skb->data[11] == 0);
	kfree_skb(skb);
}

/*
 * A device fast-path program reads its frame within the bounds it checked
 * and answers a verdict; it may write nothing of its context and read
 * nothing past it. An answer that is no verdict is reported once.
 */
void xdp_program_direct_access(struct ktest *t)
{
	static const struct bpf_insn insns[] = {
		BPF_LDX_MEM(BPF_W, BPF_REG_2, BPF_REG_1, offsetof(struct xdp_md, data)),
		BPF_LDX_MEM(BPF_W, BPF_REG_3, BPF_REG_1, offsetof(struct xdp_md, data_end)),
		BPF_MOV64_REG(BPF_REG_4, BPF_REG_2),
		BPF_ALU64_IMM(BPF_ADD, BPF_REG_4, 2),
		BPF_JMP_REG(BPF_JGT, BPF_REG_4, BPF_REG_3, 2),
		BPF_LDX_MEM(BPF_B, BPF_REG_0, BPF_REG_2, 1),
		BPF_EXIT_INSN(),
		BPF_MOV64_IMM(BPF_REG_0, XDP_ABORTED),
		BPF_EXIT_INSN(),
	};
	int err;
	struct bpf_prog *fp = load_packet_prog(insns, ARRAY_SIZE(insns), &err, BPF_PROG_TYPE_XDP);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_ASSERT(t, fp != nullptr);
	static const struct {
		const char *what;
		u8 frame[3];
		unsigned int len;
		u32 want;
	} cases[] = {
		{ "frame says pass", { 0, XDP_PASS, 0 }, 3, XDP_PASS },
		{ "frame says drop", { 0, XDP_DROP, 0 }, 2, XDP_DROP },
		{ "frame shorter than the bounds", { 0, XDP_PASS, 0 }, 1, XDP_ABORTED },
	};
	for (const auto &c : cases) {
		u8 frame[3];
		memcpy(frame, c.frame, sizeof(frame));
		struct xdp_buff xdp = { frame, frame + c.len };
		KTEST_CASE_EQ(t, c.what, bpf_prog_run(fp, &xdp), c.want);
	}
	bpf_prog_free(fp);

	static const struct bpf_insn write_data[] = {
		BPF_MOV64_IMM(BPF_REG_2, 0),
		BPF_STX_MEM(BPF_W, BPF_REG_1, BPF_REG_2, offsetof(struct xdp_md, data)),
		BPF_MOV64_IMM(BPF_REG_0, XDP_PASS),
		BPF_EXIT_INSN(),
	};
	static const struct bpf_insn past_context[] = {
		BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_1, sizeof(struct xdp_md)),
		BPF_EXIT_INSN(),
	};
	static const struct bpf_insn classifier_helper[] = {
		BPF_MOV64_IMM(BPF_REG_2, 0),
		bpf_insn_make(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_skb_pull_data),
		BPF_EXIT_INSN(),
	};
	static const struct {
		const char *what;
		const struct bpf_insn *insns;
		u32 n;
		int err;
	} refusals[] = {
		{ "write of data", write_data, ARRAY_SIZE(write_data), -EACCES },
		{ "read past the context", past_context, ARRAY_SIZE(past_context), -EACCES },
		{ "a classifier's helper", classifier_helper, ARRAY_SIZE(classifier_helper), -EINVAL },
	};
	for (const auto &r : refusals) {
		struct bpf_prog *bad = load_packet_prog(r.insns, r.n, &err, BPF_PROG_TYPE_XDP);
		KTEST_CASE_EQ(t, r.what, bad == nullptr, true);
		KTEST_CASE_EQ(t, r.what, err, r.err);
		if (bad)
			bpf_prog_free(bad);
	}

	static char text[2048], dict[64];
	const u64 seq = ktest_log::seq_now();
	bpf_warn_invalid_xdp_action(7);
	bpf_warn_invalid_xdp_action(8);
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	const char *first = strstr(text, "Illegal XDP return value 7, expect packet loss");
	KTEST_EXPECT(t, first != nullptr);
	KTEST_EXPECT(t, strstr(text, "Illegal XDP return value 8") == nullptr);
}

/*
 * A perf-event array seen by its helpers. The classifier's packet output:
 * a raw sample of
 * the program's bytes followed by as many packet bytes as bits 32-51 of
 * the flags ask, read back from the output event's ring; the flags' other
 * bits, a length beyond the packet, an empty slot and one beyond the
 * array are refused and write nothing.
 */
void perf_event_array_helpers(struct ktest *t)
{
	const struct bpf_func_proto *proto = tc_cls_act_ops.get_func_proto(BPF_FUNC_perf_event_output);
	KTEST_ASSERT(t, proto != nullptr && proto->arg2_type == ARG_CONST_MAP_PTR);

	migrate_disable();
	const int cpu = (int)smp_processor_id();
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_SOFTWARE;
	attr.config = PERF_COUNT_SW_BPF_OUTPUT;
	attr.size = sizeof(attr);
	attr.sample_period = 1;
	attr.sample_type = PERF_SAMPLE_RAW;
	struct perf_event *event = perf_event_create_kernel_counter(&attr, cpu, nullptr, nullptr, nullptr);
	KTEST_EXPECT(t, !IS_ERR(event));
	struct perf_buffer *rb = !IS_ERR(event) ? rb_alloc(1, 0, cpu, 1) : nullptr;
	auto *array = static_cast<struct bpf_array *>(kzalloc(sizeof(struct bpf_array) + 2 * sizeof(void *), GFP_KERNEL));
	struct bpf_event_entry entry = {};
	struct sk_buff *skb = nullptr;
	if (!rb || !array)
		goto out;
	ring_buffer_attach(event, rb);
	array->map.map_type = BPF_MAP_TYPE_PERF_EVENT_ARRAY;
	array->map.max_entries = 2;
	entry.event = event;
	array->ptrs[0] = &entry;

	{
		u8 bytes[16];
		for (int i = 0; i < 16; i++)
			bytes[i] = (u8)(0xa0 + i);
		skb = packet(bytes, sizeof(bytes));
		KTEST_ASSERT(t, skb != nullptr);
		u8 meta[8] = { 'm', 'e', 't', 'a', 'd', 'a', 't', 'a' };
		const u64 current_cpu_want = cpu == 0 ? 0 : cpu == 1 ? (u64)-ENOENT : (u64)-E2BIG;
		static const struct {
			const char *what;
			u64 flags;
			s64 want;
			u32 packet_bytes;
		} cases[] = {
			{ "six packet bytes", 6ULL << 32, 0, 6 },
			{ "no packet bytes", 0, 0, 0 },
			{ "the whole packet", 16ULL << 32, 0, 16 },
			{ "a byte more than the packet", 17ULL << 32, -EFAULT, 0 },
			{ "a flag above the length bits", 1ULL << 52, -EINVAL, 0 },
			{ "an empty slot", 1, -ENOENT, 0 },
			{ "beyond the array", 2, -E2BIG, 0 },
			{ "this processor's slot", BPF_F_CURRENT_CPU | (4ULL << 32), 1, 4 },
		};
		struct perf_event_mmap_page *up = rb->user_page;
		for (const auto &c : cases) {
			const s64 want = c.want == 1 ? (s64)current_cpu_want : c.want;
			const u64 head = READ_ONCE(up->data_head);
			preempt_disable();
			u64 ret = proto->func((u64)(unsigned long)skb, (u64)(unsigned long)&array->map, c.flags,
					      (u64)(unsigned long)meta, sizeof(meta));
			preempt_enable();
			KTEST_CASE_EQ(t, c.what, (s64)ret, want);
			const u64 now = READ_ONCE(up->data_head);
			if (want != 0) {
				KTEST_CASE_EQ(t, c.what, now, head);
				continue;
			}
			/* One sample: the header, the raw size word, the bytes padded to eight. */
			const u32 raw = sizeof(meta) + c.packet_bytes;
			const u32 padded = (raw + 4 + 7) & ~7U;
			KTEST_CASE_EQ(t, c.what, now - head, (u64)(sizeof(struct perf_event_header) + padded));
			if (now - head != sizeof(struct perf_event_header) + padded)
				continue;
			const u8 *rec = static_cast<const u8 *>(rb->data_pages[0]) + (head & (PAGE_SIZE - 1));
			struct perf_event_header h;
			u32 size;
			memcpy(&h, rec, sizeof(h));
			memcpy(&size, rec + sizeof(h), sizeof(size));
			KTEST_CASE_EQ(t, c.what, h.type, (u32)PERF_RECORD_SAMPLE);
			KTEST_CASE_EQ(t, c.what, size, padded - 4);
			KTEST_CASE_EQ(t, c.what, memcmp(rec + sizeof(h) + 4, meta, sizeof(meta)), 0);
			KTEST_CASE_EQ(t, c.what, memcmp(rec + sizeof(h) + 4 + sizeof(meta), bytes, c.packet_bytes), 0);
		}
	}
	{
		/* The device fast path's output: the program's bytes, then bytes of the frame. */
		const struct bpf_func_proto *xproto = xdp_ops.get_func_proto(BPF_FUNC_perf_event_output);
		KTEST_ASSERT(t, xproto != nullptr);
		u8 frame[10];
		for (int i = 0; i < 10; i++)
			frame[i] = (u8)(0x30 + i);
		struct xdp_buff xdp = { frame, frame + sizeof(frame) };
		u8 meta[4] = { 'x', 'd', 'p', '!' };
		static const struct {
			const char *what;
			u64 flags;
			s64 want;
			u32 frame_bytes;
		} cases[] = {
			{ "the whole frame", 10ULL << 32, 0, 10 },
			{ "three frame bytes", 3ULL << 32, 0, 3 },
			{ "a byte more than the frame", 11ULL << 32, -EFAULT, 0 },
			{ "a flag above the length bits", 1ULL << 63, -EINVAL, 0 },
		};
		struct perf_event_mmap_page *up = rb->user_page;
		for (const auto &c : cases) {
			const u64 head = READ_ONCE(up->data_head);
			preempt_disable();
			u64 ret = xproto->func((u64)(unsigned long)&xdp, (u64)(unsigned long)&array->map, c.flags,
					       (u64)(unsigned long)meta, sizeof(meta));
			preempt_enable();
			KTEST_CASE_EQ(t, c.what, (s64)ret, c.want);
			const u64 now = READ_ONCE(up->data_head);
			const u32 padded = c.want ? 0 : (((u32)sizeof(meta) + c.frame_bytes + 4 + 7) & ~7U);
			KTEST_CASE_EQ(t, c.what, now - head, c.want ? 0 : (u64)(sizeof(struct perf_event_header) + padded));
			if (c.want || now - head != sizeof(struct perf_event_header) + padded)
				continue;
			const u8 *rec = static_cast<const u8 *>(rb->data_pages[0]) + (head & (PAGE_SIZE - 1));
			KTEST_CASE_EQ(t, c.what, memcmp(rec + sizeof(struct perf_event_header) + 4, meta, sizeof(meta)), 0);
			KTEST_CASE_EQ(t, c.what,
				      memcmp(rec + sizeof(struct perf_event_header) + 4 + sizeof(meta), frame, c.frame_bytes), 0);
		}
	}
	{
		/*
		 * The counter read takes only hardware and raw events active on
		 * this processor: the output event itself is refused, and is
		 * read once it poses as a raw one, until it is made inactive.
		 */
		static const struct {
			const char *what;
			u64 flags;
			int pose; /* 0: as it is, 1: a raw event, 2: a raw event not running here,
				     3: a raw event whose PMU counts on demand */
			s64 want;
		} reads[] = {
			{ "software output event", 0, 0, -EINVAL },
			{ "flag bits above the index", 1ULL << 32, 1, -EINVAL },
			{ "an empty slot", 1, 1, -ENOENT },
			{ "beyond the array", 2, 1, -E2BIG },
			{ "raw event active here", 0, 1, 12345 },
			{ "raw event not running here", 0, 2, -EINVAL },
			{ "raw event whose PMU has its own count", 0, 3, -EINVAL },
		};
		const u32 type = event->attr.type;
		const int oncpu = event->oncpu;
		struct pmu *const real_pmu = event->pmu;
		/* A copy of the event's PMU that computes counts itself. */
		static struct pmu counting_pmu;
		memcpy(&counting_pmu, real_pmu, sizeof(counting_pmu));
		counting_pmu.count = [](struct perf_event *) -> u64 { return 777; };
		for (const auto &r : reads) {
			preempt_disable();
			if (r.pose)
				event->attr.type = PERF_TYPE_RAW;
			if (r.pose == 2)
				event->oncpu = -1;
			if (r.pose == 3)
				event->pmu = &counting_pmu;
			atomic64_set(&event->count, 12345);
			u64 ret = bpf_perf_event_read_proto.func((u64)(unsigned long)&array->map, r.flags, 0, 0, 0);
			event->attr.type = type;
			event->oncpu = oncpu;
			event->pmu = real_pmu;
			preempt_enable();
			KTEST_CASE_EQ(t, r.what, (s64)ret, r.want);
		}
	}
out:
	if (skb)
		kfree_skb(skb);
	kfree(array);
	if (rb) {
		ring_buffer_attach(event, nullptr);
		ring_buffer_put(rb);
	}
	if (!IS_ERR(event))
		perf_event_release_kernel_counter(event);
	migrate_enable();
}


/* ---- redirects and reshaping: two devices of the test's own count what reaches them ---- */

constinit atomic_t redir_xmits[2];
constinit __wsum redir_csum[2];
/* The length and the first bytes of what reached each device last. */
constinit unsigned int redir_len[2];
constinit u8 redir_head[2][ETH_HLEN];

template <int I>
netdev_tx_t redir_xmit(struct sk_buff *skb, struct net_device *)
{
	atomic_inc(&redir_xmits[I]);
	redir_csum[I] = skb->ip_summed == CHECKSUM_COMPLETE ? skb->csum : 0;
	redir_len[I] = skb->len;
	memset(redir_head[I], 0, ETH_HLEN);
	skb_copy_bits(skb, 0, redir_head[I], (int)min(skb->len, (unsigned int)ETH_HLEN));
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops redir_ops0 = { .ndo_start_xmit = redir_xmit<0> };
constinit const struct net_device_ops redir_ops1 = { .ndo_start_xmit = redir_xmit<1> };

void redir_setup0(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &redir_ops0;
}

void redir_setup1(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &redir_ops1;
}

struct sk_buff *frame_on(struct net_device *dev, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	memset(skb_put(skb, len), 0xab, len);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	skb->dev = dev;
	return skb;
}

/*
 * A classifier clones its packet to one device and asks for the packet
 * itself to go to the other; the redirect is carried out afterwards. Also
 * the helpers' refusals, VLAN tags and tail changes.
 */
void classifier_redirects_and_reshapes(struct ktest *t)
{
	struct net_device *dev[2] = { alloc_netdev(0, "ktra%d", NET_NAME_USER, redir_setup0),
				      alloc_netdev(0, "ktrb%d", NET_NAME_USER, redir_setup1) };
	KTEST_ASSERT(t, dev[0] && dev[1]);
	KTEST_ASSERT(t, register_netdev(dev[0]) == 0);
	KTEST_ASSERT(t, register_netdev(dev[1]) == 0);
	{
		RtnlGuard g;
		for (auto *d : dev) {
			/* What reaches the devices is the program's alone: no IPv6 traffic of their own. */
			testnet_no_ipv6(d);
			dev_change_flags(d, d->flags | IFF_UP);
		}
	}
	atomic_set(&redir_xmits[0], 0);
	atomic_set(&redir_xmits[1], 0);

	const struct bpf_insn insns[] = {
		BPF_MOV64_REG(BPF_REG_6, BPF_REG_1),
		BPF_MOV64_IMM(BPF_REG_2, dev[0]->ifindex),
		BPF_MOV64_IMM(BPF_REG_3, 0),
		bpf_insn_make(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_clone_redirect),
		BPF_MOV64_IMM(BPF_REG_1, dev[1]->ifindex),
		BPF_MOV64_IMM(BPF_REG_2, 0),
		bpf_insn_make(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_redirect),
		BPF_EXIT_INSN(),
	};
	int err;
	struct bpf_prog *fp = load_packet_prog(insns, ARRAY_SIZE(insns), &err);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_ASSERT(t, fp);
	struct sk_buff *skb = frame_on(dev[0], 60);
	KTEST_ASSERT(t, skb);
	bpf_compute_data_end(skb);
	rcu_read_lock();
	local_bh_disable();
	u32 ret = bpf_prog_run(fp, skb);
	KTEST_EXPECT_EQ(t, ret, (u32)TC_ACT_REDIRECT);
	KTEST_EXPECT_EQ(t, atomic_read(&redir_xmits[0]), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&redir_xmits[1]), 0);
	KTEST_EXPECT_EQ(t, skb_do_redirect(skb), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&redir_xmits[1]), 1);

	/* Refusals: unknown flags, unknown devices; a refused redirect leaves the recorded one. */
	skb = frame_on(dev[0], 60);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_clone_redirect, as_arg(skb), dev[1]->ifindex, 2), (s64)-EINVAL);
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_clone_redirect, as_arg(skb), 999999, 0), (s64)-EINVAL);
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_redirect, 999999, 0), (u64)TC_ACT_REDIRECT);
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_redirect, dev[1]->ifindex, 2), (u64)TC_ACT_SHOT);
	KTEST_EXPECT_EQ(t, skb_do_redirect(skb), -EINVAL);
	KTEST_EXPECT_EQ(t, atomic_read(&redir_xmits[0]) + atomic_read(&redir_xmits[1]), 2);

	/*
	 * The nesting limit is the task's own transmit depth: one more
	 * redirect at ten levels goes out, at eleven it is refused and freed;
	 * either way the task's depth is as it was.
	 */
	static const struct {
		const char *what;
		int depth, ret, sent;
	} depths[] = {
		{ "ten transmits deep", 10, 0, 1 },
		{ "eleven transmits deep", 11, -ENETDOWN, 0 },
	};
	const int depth_was = current->xmit_recursion;
	for (const auto &c : depths) {
		const int before = atomic_read(&redir_xmits[1]);

		skb = frame_on(dev[0], 60);
		KTEST_ASSERT(t, skb);
		current->xmit_recursion = c.depth;
		KTEST_CASE_EQ(t, c.what, __bpf_redirect(skb, dev[1], 0), c.ret);
		KTEST_CASE_EQ(t, c.what, current->xmit_recursion, c.depth);
		current->xmit_recursion = depth_was;
		KTEST_CASE_EQ(t, c.what, atomic_read(&redir_xmits[1]) - before, c.sent);
	}
	local_bh_enable();
	rcu_read_unlock();

	/* A tag of an unknown protocol is pushed as 802.1Q; pop takes it off again. */
	skb = frame_on(dev[0], 60);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_skb_vlan_push, as_arg(skb), __builtin_bswap16(0x1234), 42), 0ULL);
	KTEST_EXPECT_EQ(t, skb->vlan_proto, __builtin_bswap16(0x8100));
	KTEST_EXPECT_EQ(t, skb->vlan_tci & 0xfff, 42);
	KTEST_EXPECT(t, skb->vlan_tci & 0x1000);
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_skb_vlan_pop, as_arg(skb)), 0ULL);
	KTEST_EXPECT_EQ(t, skb->vlan_tci, 0);

	/* Tail changes: grown with zeros, trimmed; flags, or lengths beyond the device or before the headers, refused. */
	static const struct {
		const char *what;
		u64 len, flags;
		s64 ret;
		unsigned int want_len;
	} tails[] = {
		{ "grow by four", 64, 0, 0, 64 },
		{ "trim to the network header", ETH_HLEN, 0, 0, ETH_HLEN },
		{ "before the network header", ETH_HLEN - 1, 0, -EINVAL, ETH_HLEN },
		{ "flags", 20, 1, -EINVAL, ETH_HLEN },
		{ "past the device", 1500 + ETH_HLEN + 1, 0, -EINVAL, ETH_HLEN },
		{ "up to the device", 1500 + ETH_HLEN, 0, 0, 1500 + ETH_HLEN },
	};
	for (const auto &c : tails) {
		KTEST_CASE_EQ(t, c.what, (s64)helper(BPF_FUNC_skb_change_tail, as_arg(skb), c.len, c.flags), c.ret);
		KTEST_CASE_EQ(t, c.what, skb->len, c.want_len);
	}
	u8 tail[4];
	skb_copy_bits(skb, 1500 + ETH_HLEN - 4, tail, 4);
	KTEST_EXPECT(t, !tail[0] && !tail[1] && !tail[2] && !tail[3]);
	/* Without a route there is no realm. */
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_get_route_realm, as_arg(skb)), 0ULL);
	kfree_skb(skb);

	/* IPv4 to IPv6 and back: 20 zero bytes open behind the link-layer header, then close again. */
	skb = frame_on(dev[0], ETH_HLEN + 28);
	KTEST_ASSERT(t, skb);
	for (unsigned int i = 0; i < skb->len; i++)
		skb->data[i] = (u8)i;
	skb_set_transport_header(skb, ETH_HLEN + 20);
	skb_shinfo(skb)->gso_size = 1000;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_skb_change_proto, as_arg(skb), __builtin_bswap16(ETH_P_IPV6), 1),
			(s64)-EINVAL);
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_skb_change_proto, as_arg(skb), __builtin_bswap16(ETH_P_ARP), 0),
			(s64)-ENOTSUPP);
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_skb_change_proto, as_arg(skb), __builtin_bswap16(ETH_P_IPV6), 0), 0ULL);
	KTEST_EXPECT_EQ(t, skb->len, ETH_HLEN + 48U);
	KTEST_EXPECT_EQ(t, skb->protocol, __builtin_bswap16(ETH_P_IPV6));
	KTEST_EXPECT(t, skb_mac_header(skb) == skb->data && skb_network_header(skb) == skb->data + ETH_HLEN);
	KTEST_EXPECT_EQ(t, skb_transport_header(skb) - skb->data, (long)(ETH_HLEN + 40));
	bool kept = true, zeros = true;
	for (unsigned int i = 0; i < ETH_HLEN; i++)
		kept &= skb->data[i] == i;
	for (unsigned int i = ETH_HLEN; i < ETH_HLEN + 20; i++)
		zeros &= skb->data[i] == 0;
	for (unsigned int i = ETH_HLEN + 20; i < skb->len; i++)
		kept &= skb->data[i] == (u8)(i - 20);
	KTEST_EXPECT(t, kept && zeros);
	KTEST_EXPECT_EQ(t, (unsigned int)skb_shinfo(skb)->gso_type, (unsigned int)(SKB_GSO_TCPV6 | SKB_GSO_DODGY));
	KTEST_EXPECT_EQ(t, (int)skb_shinfo(skb)->gso_size, 980);
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_skb_change_proto, as_arg(skb), __builtin_bswap16(ETH_P_IP), 0), 0ULL);
	KTEST_EXPECT_EQ(t, skb->len, ETH_HLEN + 28U);
	KTEST_EXPECT_EQ(t, skb->protocol, __builtin_bswap16(ETH_P_IP));
	kept = true;
	for (unsigned int i = 0; i < skb->len; i++)
		kept &= skb->data[i] == (u8)i;
	KTEST_EXPECT(t, kept);
	KTEST_EXPECT_EQ(t, (int)skb_shinfo(skb)->gso_size, 1000);
	KTEST_EXPECT(t, skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4);
	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_type = 0;
	kfree_skb(skb);

	bpf_prog_free(fp);
	for (auto *d : dev) {
		unregister_netdev(d);
		free_netdev(d);
	}
}


/* A classifier of the test's own: notes where in traffic control each packet is and drops it. */
constinit u16 classified_at[2];
constinit int classified;

int note_place(struct sk_buff *skb, const struct tcf_proto *, struct tcf_result *)
{
	if (classified < 2)
		classified_at[classified] = skb->tc_verd & TC_AT_MASK;
	classified++;
	return TC_ACT_SHOT;
}

/* ---- a redirect into the receive of a device without a link-layer header ---- */

int zc_calls;
bool zc_success;

void note_zerocopy_done(struct ubuf_info *, bool success)
{
	zc_calls++;
	zc_success = success;
}

constinit struct ubuf_info zc_ubuf = { .callback = note_zerocopy_done, .ctx = nullptr, .desc = 0 };

void tunnel_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->type = 768; /* IP-in-IP: network packets, no link-layer header */
	dev->hard_header_len = 0;
	dev->netdev_ops = &redir_ops1;
}

/*
 * A packet still holding a sender's zero-copy pages that a program sends
 * into another device's receive gets private copies before it is queued
 * there: the sender is told at once that its pages are free again.
 */
void redirect_to_receive_copies_zerocopy_pages(struct ktest *t)
{
	struct net_device *dev = alloc_netdev(0, "ktrt%d", NET_NAME_USER, tunnel_setup);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	{
		RtnlGuard g;
		testnet_no_ipv6(dev);
		dev_change_flags(dev, dev->flags | IFF_UP);
	}
	struct sk_buff *skb = frame_on(dev, 60);
	struct page *page = skb ? alloc_page(GFP_KERNEL) : nullptr;
	KTEST_ASSERT(t, page);
	memset(page_address(page), 0x5a, 100);
	skb_fill_page_desc(skb, 0, page, 0, 100);
	skb->len += 100;
	skb->data_len += 100;
	skb->truesize += PAGE_SIZE;
	skb_shinfo(skb)->destructor_arg = &zc_ubuf;
	skb_shinfo(skb)->tx_flags |= SKBTX_DEV_ZEROCOPY;
	zc_calls = 0;
	zc_success = true;
	const long dropped = atomic_long_read(&dev->rx_dropped);

	rcu_read_lock();
	local_bh_disable();
	KTEST_EXPECT_EQ(t, __bpf_redirect(skb, dev, 1), NET_RX_SUCCESS);
	/* Queued for the receive, not yet taken from there. */
	KTEST_EXPECT_EQ(t, zc_calls, 1);
	KTEST_EXPECT_EQ(t, zc_success, false);
	local_bh_enable();
	rcu_read_unlock();
	synchronize_net();
	KTEST_EXPECT_EQ(t, zc_calls, 1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&dev->rx_dropped), dropped);

	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * Programs learn from the packet whether they run at ingress: the receive
 * path marks it so before ingress classifiers, the transmit path likewise
 * for egress. At ingress a redirect to a device with a link-layer header
 * counts that header, pushed back in front, in the packet's complete sum.
 */
void classifiers_know_the_ingress(struct ktest *t)
{
	struct net_device *dev = alloc_netdev(0, "ktrc%d", NET_NAME_USER, redir_setup1);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	{
		RtnlGuard g;
		testnet_no_ipv6(dev);
		dev_change_flags(dev, dev->flags | IFF_UP);
	}
	struct tcf_proto tp = {};
	tp.classify = note_place;
	tp.protocol = __builtin_bswap16(ETH_P_ALL);
	classified = 0;

	net_inc_ingress_queue();
	rcu_assign_pointer(dev->ingress_cl_list, &tp);
	struct sk_buff *skb = frame_on(dev, 60);
	KTEST_ASSERT(t, skb);
	skb->protocol = eth_type_trans(skb, dev);
	local_bh_disable();
	netif_receive_skb(skb);
	local_bh_enable();
	RCU_INIT_POINTER(dev->ingress_cl_list, nullptr);
	net_dec_ingress_queue();

	net_inc_egress_queue();
	rcu_assign_pointer(dev->egress_cl_list, &tp);
	skb = frame_on(dev, 60);
	KTEST_ASSERT(t, skb);
	dev_queue_xmit(skb);
	RCU_INIT_POINTER(dev->egress_cl_list, nullptr);
	net_dec_egress_queue();
	synchronize_net();
	KTEST_EXPECT_EQ(t, classified, 2);
	KTEST_EXPECT_EQ(t, classified_at[0], TC_AT_INGRESS);
	KTEST_EXPECT_EQ(t, classified_at[1], TC_AT_EGRESS);

	/* Received with a complete sum of what follows the link-layer header, redirected out at ingress. */
	atomic_set(&redir_xmits[1], 0);
	skb = frame_on(dev, 60);
	KTEST_ASSERT(t, skb);
	for (unsigned int i = 0; i < skb->len; i++)
		skb->data[i] = (u8)(i * 7 + 1);
	const __wsum payload = csum_partial(skb->data + ETH_HLEN, 60 - ETH_HLEN, 0);
	const __wsum whole = csum_partial(skb->data, 60, 0);
	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum = payload;
	skb_set_tc_at(skb, TC_AT_INGRESS);
	rcu_read_lock();
	local_bh_disable();
	KTEST_EXPECT_EQ(t, __bpf_redirect(skb, dev, 0), 0);
	local_bh_enable();
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, atomic_read(&redir_xmits[1]), 1);
	KTEST_EXPECT_EQ(t, csum_fold(redir_csum[1]), csum_fold(whole));

	/*
	 * A tag still in the bytes of a frame at ingress (data at the network
	 * header, the sum from there on): popping it keeps the sum of what
	 * follows the link-layer header.
	 */
	skb = frame_on(dev, 64);
	KTEST_ASSERT(t, skb);
	for (unsigned int i = 0; i < skb->len; i++)
		skb->data[i] = (u8)(i * 5 + 3);
	skb->data[12] = 0x81;
	skb->data[13] = 0x00;
	skb->data[16] = 0x08;
	skb->data[17] = 0x00;
	skb->protocol = __builtin_bswap16(ETH_P_8021Q);
	skb_set_network_header(skb, VLAN_ETH_HLEN);
	skb_reset_mac_len(skb);
	skb_pull(skb, VLAN_ETH_HLEN);
	skb->ip_summed = CHECKSUM_COMPLETE;
	skb->csum = csum_partial(skb->data, (int)skb->len, 0);
	skb_set_tc_at(skb, TC_AT_INGRESS);
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_skb_vlan_pop, as_arg(skb)), 0ULL);
	KTEST_EXPECT_EQ(t, skb->protocol, __builtin_bswap16(ETH_P_IP));
	KTEST_EXPECT(t, skb->data == skb_network_header(skb) && skb_network_header(skb) - skb_mac_header(skb) == ETH_HLEN);
	KTEST_EXPECT_EQ(t, csum_fold(skb->csum), csum_fold(csum_partial(skb->data, (int)skb->len, 0)));
	kfree_skb(skb);

	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * At ingress a program sees the data from the network header on, the
 * link-layer header just before it. A clone it sends out of a device
 * leaves with that header in front; a change between IPv4 and IPv6 moves
 * the header with the data and keeps its bytes, and the complete sum of
 * what follows it stays right.
 */
void ingress_helpers_keep_the_link_header(struct ktest *t)
{
	struct net_device *dev = alloc_netdev(0, "ktrd%d", NET_NAME_USER, redir_setup1);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	{
		RtnlGuard g;
		testnet_no_ipv6(dev);
		dev_change_flags(dev, dev->flags | IFF_UP);
	}
	struct sk_buff *skb = frame_on(dev, 60);
	KTEST_ASSERT(t, skb);
	for (unsigned int i = 0; i < skb->len; i++)
		skb->data[i] = (u8)i;
	skb_reset_mac_len(skb);
	skb_pull(skb, ETH_HLEN);
	skb_reset_transport_header(skb);
	skb_set_tc_at(skb, TC_AT_INGRESS);
	bpf_compute_data_end(skb);

	atomic_set(&redir_xmits[1], 0);
	rcu_read_lock();
	local_bh_disable();
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_clone_redirect, as_arg(skb), dev->ifindex, 0), 0ULL);
	local_bh_enable();
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, atomic_read(&redir_xmits[1]), 1);
	KTEST_EXPECT_EQ(t, redir_len[1], 60U);
	bool head = true;
	for (unsigned int i = 0; i < ETH_HLEN; i++)
		head &= redir_head[1][i] == i;
	KTEST_EXPECT(t, head);
	KTEST_EXPECT(t, skb->data == skb_network_header(skb) && skb->len == 60 - ETH_HLEN);

	/* Both ways: after each change the data still starts at the network header, the same header before it. */
	static const struct {
		const char *what;
		u16 proto;
		unsigned int len, moved;
	} changes[] = {
		{ "to IPv6", ETH_P_IPV6, 60 - ETH_HLEN + 20, 20 },
		{ "back to IPv4", ETH_P_IP, 60 - ETH_HLEN, 0 },
	};
	for (const auto &c : changes) {
		skb->ip_summed = CHECKSUM_COMPLETE;
		skb->csum = csum_partial(skb->data, (int)skb->len, 0);
		KTEST_CASE_EQ(t, c.what, helper(BPF_FUNC_skb_change_proto, as_arg(skb), __builtin_bswap16(c.proto), 0),
			      0ULL);
		KTEST_CASE_EQ(t, c.what, skb->len, c.len);
		KTEST_CASE_EQ(t, c.what, skb->protocol, __builtin_bswap16(c.proto));
		KTEST_CASE_EQ(t, c.what, (long)(skb->data - skb_network_header(skb)), 0L);
		KTEST_CASE_EQ(t, c.what, (long)(skb_network_header(skb) - skb_mac_header(skb)), (long)ETH_HLEN);
		bool mac = true, zeros = true, rest = true;
		for (unsigned int i = 0; i < ETH_HLEN; i++)
			mac &= skb_mac_header(skb)[i] == i;
		for (unsigned int i = 0; i < c.moved; i++)
			zeros &= skb->data[i] == 0;
		for (unsigned int i = c.moved; i < skb->len; i++)
			rest &= skb->data[i] == (u8)(ETH_HLEN + i - c.moved);
		KTEST_CASE_EQ(t, c.what, mac, true);
		KTEST_CASE_EQ(t, c.what, zeros && rest, true);
		KTEST_CASE_EQ(t, c.what, csum_fold(skb->csum), csum_fold(csum_partial(skb->data, (int)skb->len, 0)));
	}
	kfree_skb(skb);

	unregister_netdev(dev);
	free_netdev(dev);
}

/*
 * A packet sent by a route with an IP tunnel encapsulation has that
 * route's tunnel parameters as its own: the key is read from them. Other
 * encapsulations carry none.
 */
void classifier_tunnel_key_of_a_route_encapsulation(struct ktest *t)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	struct lwtunnel_state *lws = lwtunnel_state_alloc(sizeof(struct ip_tunnel_info));
	if (!lws)
		kfree_skb(skb);
	KTEST_ASSERT(t, lws);
	auto *info = reinterpret_cast<struct ip_tunnel_info *>(lws->data);
	info->mode = IP_TUNNEL_INFO_TX;
	info->key.tun_id = __builtin_bswap64(0x99aabbccULL);
	info->key.u.ipv4.src = __builtin_bswap32(0x0a000001);
	info->key.ttl = 17;
	struct dst_entry route = {};
	route.lwtstate = lws;

	static const struct {
		const char *what;
		u16 type;
		s64 ret;
	} cases[] = {
		{ "IP encapsulation", LWTUNNEL_ENCAP_IP, 0 },
		{ "MPLS encapsulation", LWTUNNEL_ENCAP_MPLS, -EINVAL },
	};
	rcu_read_lock();
	skb_dst_set_noref(skb, &route);
	for (const auto &c : cases) {
		struct bpf_tunnel_key key;

		lws->type = c.type;
		memset(&key, 0xff, sizeof(key));
		KTEST_CASE_EQ(t, c.what,
			      (s64)helper(BPF_FUNC_skb_get_tunnel_key, as_arg(skb), as_arg(&key), sizeof(key), 0), c.ret);
		const bool ok = c.ret == 0;
		KTEST_CASE_EQ(t, c.what, key.tunnel_id, ok ? 0x99aabbccU : 0U);
		KTEST_CASE_EQ(t, c.what, key.remote_ipv4, ok ? 0x0a000001U : 0U);
		KTEST_CASE_EQ(t, c.what, key.tunnel_ttl, ok ? 17 : 0);
	}
	skb_dst_drop(skb);
	rcu_read_unlock();
	kfree(lws);
	kfree_skb(skb);
}

/* Tunnel metadata: keys read from a received packet's route, keys and options set for sending. */
void classifier_tunnel_metadata(struct ktest *t)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	struct bpf_tunnel_key key;

	/* No tunnel information: refused, and the destination cleared. */
	memset(&key, 0xff, sizeof(key));
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_skb_get_tunnel_key, as_arg(skb), as_arg(&key), sizeof(key), 0),
			(s64)-EINVAL);
	KTEST_EXPECT_EQ(t, key.tunnel_id | key.remote_ipv4 | key.tunnel_label, 0U);

	/* What an IPv4 tunnel would have attached on receive. */
	struct metadata_dst *rx = metadata_dst_alloc(0, GFP_KERNEL);
	KTEST_ASSERT(t, rx);
	rx->u.tun_info.key.tun_id = __builtin_bswap64(0x1122334455ULL);
	rx->u.tun_info.key.u.ipv4.src = __builtin_bswap32(0x0a010203);
	rx->u.tun_info.key.tos = 4;
	rx->u.tun_info.key.ttl = 63;
	skb_dst_set(skb, &rx->dst);
	static const struct {
		const char *what;
		u64 size, flags;
		s64 ret;
	} gets[] = {
		{ "whole record", sizeof(struct bpf_tunnel_key), 0, 0 },
		{ "IPv4-only layout", 8, 0, 0 },
		{ "layout without the label", 24, 0, 0 },
		{ "IPv6 asked of an IPv4 tunnel", sizeof(struct bpf_tunnel_key), BPF_F_TUNINFO_IPV6, -EPROTO },
		{ "unknown flag", sizeof(struct bpf_tunnel_key), 2, -EINVAL },
		{ "unknown size", 10, 0, -EINVAL },
	};
	for (const auto &c : gets) {
		memset(&key, 0xff, sizeof(key));
		KTEST_CASE_EQ(t, c.what,
			      (s64)helper(BPF_FUNC_skb_get_tunnel_key, as_arg(skb), as_arg(&key), c.size, c.flags), c.ret);
		const bool ok = c.ret == 0;
		KTEST_CASE_EQ(t, c.what, key.tunnel_id, ok ? 0x22334455U : 0U);
		KTEST_CASE_EQ(t, c.what, key.remote_ipv4, ok ? 0x0a010203U : 0U);
		/* Only the caller's size is written. */
		if (c.size >= 24) {
			KTEST_CASE_EQ(t, c.what, key.tunnel_ttl, ok ? 63 : 0);
			KTEST_CASE_EQ(t, c.what, key.remote_ipv6[1], 0U);
		}
	}
	/* An IPv6 tunnel cannot answer in the IPv4-only layout. */
	rx->u.tun_info.mode = IP_TUNNEL_INFO_IPV6;
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_skb_get_tunnel_key, as_arg(skb), as_arg(&key), 8, BPF_F_TUNINFO_IPV6),
			(s64)-EINVAL);
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_skb_get_tunnel_key, as_arg(skb), as_arg(&key), sizeof(key), BPF_F_TUNINFO_IPV6),
			0ULL);
	/* Options only with the option flags; a destination too small is refused. */
	u8 opts[16];
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_skb_get_tunnel_opt, as_arg(skb), as_arg(opts), sizeof(opts)), (s64)-ENOENT);
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_skb_set_tunnel_opt, as_arg(skb), as_arg(opts), 8), (s64)-EINVAL);

	/* Setting a key puts this processor's metadata route on the packet. */
	struct bpf_tunnel_key out = {};
	out.tunnel_id = 7;
	out.remote_ipv4 = 0x0a090807;
	out.tunnel_ttl = 9;
	static const struct {
		const char *what;
		u64 size, flags;
		u32 label;
		s64 ret;
		u16 tun_flags;
	} sets[] = {
		{ "plain", sizeof(struct bpf_tunnel_key), 0, 0, 0, TUNNEL_KEY | TUNNEL_CSUM | TUNNEL_NOCACHE },
		{ "no checksum", sizeof(struct bpf_tunnel_key), BPF_F_ZERO_CSUM_TX, 0, 0, TUNNEL_KEY | TUNNEL_NOCACHE },
		{ "do not fragment", 24, BPF_F_DONT_FRAGMENT, 0, 0,
		  TUNNEL_KEY | TUNNEL_CSUM | TUNNEL_NOCACHE | TUNNEL_DONT_FRAGMENT },
		{ "a label without IPv6", sizeof(struct bpf_tunnel_key), 0, 5, -EINVAL, 0 },
		{ "unknown flag", sizeof(struct bpf_tunnel_key), 8, 0, -EINVAL, 0 },
		{ "unknown size", 23, 0, 0, -EINVAL, 0 },
	};
	migrate_disable();
	for (const auto &c : sets) {
		out.tunnel_label = c.label;
		KTEST_CASE_EQ(t, c.what,
			      (s64)helper(BPF_FUNC_skb_set_tunnel_key, as_arg(skb), as_arg(&out), c.size, c.flags), c.ret);
		if (c.ret)
			continue;
		struct metadata_dst *md = skb_metadata_dst(skb);
		KTEST_CASE_EQ(t, c.what, md != nullptr && md != rx, true);
		if (!md)
			continue;
		KTEST_CASE_EQ(t, c.what, md->u.tun_info.key.u.ipv4.dst, __builtin_bswap32(0x0a090807));
		KTEST_CASE_EQ(t, c.what, md->u.tun_info.key.tun_id, __builtin_bswap64(7ULL));
		KTEST_CASE_EQ(t, c.what, md->u.tun_info.key.tun_flags, c.tun_flags);
		KTEST_CASE_EQ(t, c.what, (int)md->u.tun_info.mode, IP_TUNNEL_INFO_TX);
	}
	/* Options on the metadata route: whole words, at most 255 bytes; read back with the option flag. */
	for (unsigned int i = 0; i < sizeof(opts); i++)
		opts[i] = (u8)(i + 1);
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_skb_set_tunnel_opt, as_arg(skb), as_arg(opts), 6), (s64)-EINVAL);
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_skb_set_tunnel_opt, as_arg(skb), as_arg(opts), 256), (s64)-ENOMEM);
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_skb_set_tunnel_opt, as_arg(skb), as_arg(opts), 8), 0ULL);
	skb_metadata_dst(skb)->u.tun_info.key.tun_flags |= TUNNEL_GENEVE_OPT;
	u8 back[16];
	memset(back, 0xff, sizeof(back));
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_skb_get_tunnel_opt, as_arg(skb), as_arg(back), 4), (s64)-ENOMEM);
	KTEST_EXPECT_EQ(t, back[0], 0);
	KTEST_EXPECT_EQ(t, helper(BPF_FUNC_skb_get_tunnel_opt, as_arg(skb), as_arg(back), sizeof(back)), 8ULL);
	KTEST_EXPECT_EQ(t, memcmp(back, opts, 8), 0);
	KTEST_EXPECT_EQ(t, back[8] | back[15], 0);
	skb_metadata_dst(skb)->u.tun_info.key.tun_flags &= ~TUNNEL_GENEVE_OPT;
	migrate_enable();
	kfree_skb(skb);
}

/*
 * The control-group membership of a packet's socket against the slots of a
 * control-group array: its own group (the root, where the test runs) and a
 * group below the root that the socket is not in; no socket, an index past
 * the array and an empty slot are refused.
 */
void classifier_socket_cgroup_membership(struct ktest *t)
{
	struct socket *sock = nullptr;
	KTEST_ASSERT(t, !sock_create_kern(&init_net, PF_INET, SOCK_DGRAM, 0, &sock));
	auto *array = static_cast<struct bpf_array *>(kzalloc(sizeof(struct bpf_array) + 2 * sizeof(void *), GFP_KERNEL));
	auto *child = static_cast<struct cgroup *>(kzalloc(sizeof(struct cgroup), GFP_KERNEL));
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (!array || !child || !skb) {
		kfree(array);
		kfree(child);
		kfree_skb(skb);
		sock_release(sock);
		KTEST_ASSERT(t, false);
	}
	array->map.max_entries = 2;
	array->ptrs[0] = sock_cgroup_ptr(&sock->sk->sk_cgrp_data);
	child->root = static_cast<struct cgroup *>(array->ptrs[0])->root;
	child->level = static_cast<struct cgroup *>(array->ptrs[0])->level + 1;

	const u64 map = as_arg(&array->map);
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_skb_under_cgroup, as_arg(skb), map, 0), (s64)-ENOENT);
	skb->sk = sock->sk;
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_skb_under_cgroup, as_arg(skb), map, 0), 1);
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_skb_under_cgroup, as_arg(skb), map, 2), (s64)-E2BIG);
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_skb_under_cgroup, as_arg(skb), map, 1), (s64)-EAGAIN);
	array->ptrs[1] = child;
	KTEST_EXPECT_EQ(t, (s64)helper(BPF_FUNC_skb_under_cgroup, as_arg(skb), map, 1), 0);
	skb->sk = nullptr;
	kfree_skb(skb);
	kfree(child);
	kfree(array);
	sock_release(sock);
}

/*
 * A reader that found an element of a hash map just before another processor
 * deleted it goes on from the element's next link while the grace period
 * lasts: deleting must leave that link alone. An element allocated on demand
 * records its map for the deferred free, pre-allocated ones go onto the free
 * list; neither may land on the next link. The element's layout is fixed:
 * the bucket link first, the key at byte 40, the value after the key rounded
 * up to 8.
 */
void hash_delete_keeps_a_readers_next_link(struct ktest *t)
{
	static const struct {
		const char *what;
		u32 map_flags;
	} cases[] = { { "allocated on demand", BPF_F_NO_PREALLOC }, { "pre-allocated", 0 } };

	for (const auto &c : cases) {
		union bpf_attr attr = {};
		mm_segment_t old_fs = get_fs();

		attr.map_type = BPF_MAP_TYPE_HASH;
		attr.key_size = 4;
		attr.value_size = 8;
		attr.max_entries = 4;
		attr.map_flags = c.map_flags;
		set_fs(KERNEL_DS);
		long fd = sys_bpf(BPF_MAP_CREATE, reinterpret_cast<union bpf_attr __user *>(&attr), sizeof(attr));
		set_fs(old_fs);
		KTEST_CASE_EQ(t, c.what, fd >= 0, true);
		if (fd < 0)
			continue;
		struct bpf_map *map = bpf_map_get_with_uref((u32)fd);
		KTEST_ASSERT(t, !IS_ERR(map));

		u32 key = 7;
		u64 value = 0x1234;
		migrate_disable();
		rcu_read_lock();
		KTEST_CASE_EQ(t, c.what, map->ops->map_update_elem(map, &key, &value, BPF_ANY), 0);
		auto *v = static_cast<char *>(map->ops->map_lookup_elem(map, &key));
		KTEST_CASE_EQ(t, c.what, v != nullptr, true);
		if (v) {
			void *const *next = reinterpret_cast<void *const *>(v - 8 - 40);
			void *before = READ_ONCE(*next);

			KTEST_CASE_EQ(t, c.what, map->ops->map_delete_elem(map, &key), 0);
			/* The lone element of its bucket: the reader's walk ends here. */
			KTEST_CASE_EQ(t, c.what, before == nullptr, true);
			KTEST_CASE_EQ(t, c.what, READ_ONCE(*next) == before, true);
		}
		rcu_read_unlock();
		migrate_enable();
		bpf_map_put_with_uref(map);
		__close_fd(current->files, (unsigned int)fd);
	}
}

/*
 * The first program stored into a program array fixes the type every later
 * one must have. Two processors offer programs of two types to the same row
 * of fresh arrays, walking it in the same order: one that falls behind meets
 * only refusals, which are quicker, so the two soon reach each array
 * together. On every array exactly one of them is taken.
 */
constexpr int OWNER_ARRAYS = 512;

struct owner_race {
	struct bpf_array *arrays;
	struct bpf_prog prog[2];
	atomic_t round;
	atomic_t done;
	bool took[2][OWNER_ARRAYS];
	int rounds;
};

void owner_race_walk(struct owner_race *r, int who)
{
	for (int i = 0; i < OWNER_ARRAYS; i++)
		r->took[who][i] = bpf_prog_array_compatible(&r->arrays[i], &r->prog[who]);
}

int owner_race_fn(void *data)
{
	auto *r = static_cast<struct owner_race *>(data);

	for (int n = 1; n <= r->rounds; n++) {
		while (atomic_read(&r->round) < n)
			cpu_relax();
		smp_rmb();
		owner_race_walk(r, 1);
		smp_wmb();
		atomic_set(&r->done, n);
	}
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

void prog_array_owner_is_set_once(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	auto *r = static_cast<struct owner_race *>(kzalloc(sizeof(struct owner_race), GFP_KERNEL));
	KTEST_ASSERT(t, r != nullptr);
	r->arrays = static_cast<struct bpf_array *>(kcalloc(OWNER_ARRAYS, sizeof(struct bpf_array), GFP_KERNEL));
	if (!r->arrays) {
		kfree(r);
		KTEST_ASSERT(t, false);
	}
	r->prog[0].type = BPF_PROG_TYPE_SOCKET_FILTER;
	r->prog[1].type = BPF_PROG_TYPE_SCHED_CLS;
	r->rounds = 100;

	migrate_disable();
	unsigned int other = cpumask_next((int)smp_processor_id(), cpu_online_mask);
	if (other >= nr_cpu_ids)
		other = cpumask_first(cpu_online_mask);
	struct task_struct *task = kthread_create(owner_race_fn, r, "ktest-bpfowner");
	if (IS_ERR(task)) {
		migrate_enable();
		kfree(r->arrays);
		kfree(r);
		KTEST_ASSERT(t, false);
	}
	kthread_bind(task, other);
	wake_up_process(task);

	int both = 0, neither = 0;
	for (int n = 1; n <= r->rounds; n++) {
		memset(r->arrays, 0, OWNER_ARRAYS * sizeof(struct bpf_array));
		smp_wmb();
		atomic_set(&r->round, n);
		owner_race_walk(r, 0);
		while (atomic_read(&r->done) < n)
			cpu_relax();
		smp_rmb();
		for (int i = 0; i < OWNER_ARRAYS; i++) {
			both += r->took[0][i] && r->took[1][i];
			neither += !r->took[0][i] && !r->took[1][i];
		}
	}
	migrate_enable();
	kthread_stop(task);
	KTEST_EXPECT_EQ(t, both, 0);
	KTEST_EXPECT_EQ(t, neither, 0);
	kfree(r->arrays);
	kfree(r);
}

} // namespace

KTEST_SUITE(bpf, KTEST_CASE(trace_call_bpf_does_not_nest), KTEST_CASE(user_program_bpf_trace), KTEST_CASE(user_program_bpf_sock),
	    KTEST_CASE(classifier_program_direct_access), KTEST_CASE(classifier_byte_helpers),
	    KTEST_CASE(classifier_checksum_fixups), KTEST_CASE(xdp_program_direct_access),
	    KTEST_CASE(perf_event_array_helpers), KTEST_CASE(classifier_redirects_and_reshapes), KTEST_CASE(classifiers_know_the_ingress),
	    KTEST_CASE(redirect_to_receive_copies_zerocopy_pages),
	    KTEST_CASE(classifier_tunnel_metadata), KTEST_CASE(classifier_socket_cgroup_membership),
	    KTEST_CASE(ingress_helpers_keep_the_link_header),
	    KTEST_CASE(classifier_tunnel_key_of_a_route_encapsulation), KTEST_CASE(hash_delete_keeps_a_readers_next_link),
	    KTEST_CASE(prog_array_owner_is_set_once));
