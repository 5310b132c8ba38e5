/*
 * BPF programs on tracing points: kprobe programs (the context is the
 * probed task's saved registers), tracepoint programs (the raw trace
 * record, whose first word the bridge replaces by a pointer to the
 * registers) and perf-event programs (the registers followed by the sample
 * period); the helpers they may call, and trace_call_bpf, through which
 * kprobe and trace events run them.
 *
 * Programs here run with preemption off, inside an RCU read-side section,
 * and never nest on one processor: bpf_prog_active counts the programs
 * (and map system calls) in progress on each.
 */
#include <varno/bpf.h>
#include <varno/bug.h>
#include <varno/cgroup.h>
#include <varno/cred.h>
#include <varno/ctype.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/perf_event.h>
#include <varno/preempt.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/trace_printk.h>
#include <varno/uaccess.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <asm/ptrace.h>
#include <asm/segment.h>

extern "C" unsigned int trace_call_bpf(struct bpf_prog *prog, void *ctx)
{
	unsigned int ret;

	/* Whatever the NMI interrupted may hold the locks the program's maps take. */
	if (in_nmi())
		return 1;
	preempt_disable();
	this_cpu_inc(bpf_prog_active);
	if (unlikely(this_cpu_read(bpf_prog_active) != 1)) {
		/* A program (or a map call) is already running here: no recursion, nothing recorded. */
		ret = 0;
	} else {
		rcu_read_lock();
		ret = bpf_prog_run(prog, ctx);
		rcu_read_unlock();
	}
	this_cpu_dec(bpf_prog_active);
	preempt_enable();
	return ret;
}

namespace {

constexpr int PT_REGS_SIZE = (int)sizeof(struct pt_regs);
/* The perf-event program's view: the registers, then the sample period. */
constexpr int PE_PERIOD_OFF = PT_REGS_SIZE;
constexpr int PE_CTX_SIZE = PT_REGS_SIZE + (int)sizeof(u64);

template <typename T> T *ptr(u64 v)
{
	return reinterpret_cast<T *>((unsigned long)v);
}

u64 err(int e)
{
	return (u64)(s64)e;
}

/* ---- the current task, memory and time ---- */

/* The whole range lies below the user address limit. */
bool user_range(u64 addr, u64 size)
{
	return addr + size >= addr && addr + size <= TASK_SIZE_MAX;
}

u64 bpf_probe_read(u64 r1, u64 r2, u64 r3, u64, u64)
{
	void *dst = ptr<void>(r1);
	size_t size = (size_t)r2;
	long ret = probe_kernel_read(dst, ptr<const void>(r3), size);

	/* The kernel's own accesses may not touch user pages: a user address is read as one. */
	if (ret < 0 && user_range(r3, r2)) {
		pagefault_disable();
		ret = copy_from_user(dst, reinterpret_cast<const void __user *>((unsigned long)r3), size) ? -EFAULT : 0;
		pagefault_enable();
	}
	if (unlikely(ret < 0))
		memset(dst, 0, size);
	return (u64)ret;
}

u64 bpf_probe_write_user(u64 r1, u64 r2, u64 r3, u64, u64)
{
	void __user *unsafe_ptr = reinterpret_cast<void __user *>((unsigned long)r1);
	const void *src = ptr<const void>(r2);
	size_t size = (size_t)r3;

	/* Only the task's own memory, from the task's own context. */
	if (unlikely(in_interrupt() || (current->flags & (PF_KTHREAD | PF_EXITING))))
		return err(-EPERM);
	if (unlikely(segment_eq(get_fs(), KERNEL_DS)))
		return err(-EPERM);
	if (unlikely(!user_range(r1, r3) || !access_ok(VERIFY_WRITE, unsafe_ptr, size)))
		return err(-EPERM);
	/* Without sleeping: a page that is not present fails the write. */
	pagefault_disable();
	unsigned long left = copy_to_user(unsafe_ptr, src, size);
	pagefault_enable();
	return left ? err(-EFAULT) : 0;
}

u64 bpf_get_current_pid_tgid(u64, u64, u64, u64, u64)
{
	struct task_struct *task = current;

	if (unlikely(!task))
		return err(-EINVAL);
	return (u64)(u32)task->tgid << 32 | (u32)task->pid;
}

u64 bpf_get_current_uid_gid(u64, u64, u64, u64, u64)
{
	struct task_struct *task = current;

	if (unlikely(!task))
		return err(-EINVAL);
	uid_t uid = from_kuid(&init_user_ns, current_uid());
	gid_t gid = from_kgid(&init_user_ns, current_gid());
	return (u64)gid << 32 | uid;
}

u64 bpf_get_current_comm(u64 r1, u64 r2, u64, u64, u64)
{
	struct task_struct *task = current;
	char *buf = ptr<char>(r1);
	u32 size = (u32)r2;

	if (unlikely(!task)) {
		memset(buf, 0, size);
		return err(-EINVAL);
	}
	/* Padded with NULs; the last byte always ends the name. */
	strncpy(buf, task->comm, size);
	buf[size - 1] = 0;
	return 0;
}

u64 bpf_get_current_task(u64, u64, u64, u64, u64)
{
	return (unsigned long)current;
}

/* ---- trace printing ---- */

/* The format was checked by the caller, conversion by conversion. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int trace_print3(const char *fmt, bool wide0, u64 a0, bool wide1, u64 a1, bool wide2, u64 a2)
{
	/* Each value goes as wide as its conversion reads it. */
	auto last = [&](auto x, auto y) {
		return wide2 ? __trace_printk(1, fmt, x, y, a2) : __trace_printk(1, fmt, x, y, (u32)a2);
	};
	auto second = [&](auto x) { return wide1 ? last(x, a1) : last(x, (u32)a1); };
	return wide0 ? second(a0) : second((u32)a0);
}
#pragma GCC diagnostic pop

u64 bpf_trace_printk(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	char *fmt = ptr<char>(r1);
	u32 fmt_size = (u32)r2;
	u64 args[3] = { r3, r4, r5 };
	bool wide[3] = {};
	bool str_seen = false;
	char buf[64] = {};
	int fmt_cnt = 0;

	if (fmt[fmt_size - 1] != 0)
		return err(-EINVAL);
	for (u32 i = 0; i + 1 < fmt_size; i++) {
		unsigned char c = (unsigned char)fmt[i];

		if (c >= 0x80 || (!isprint(c) && !isspace(c)))
			return err(-EINVAL);
		if (c != '%')
			continue;
		if (fmt_cnt >= 3)
			return err(-EINVAL);
		/* The NUL at fmt_size - 1 ends every look-ahead. */
		i++;
		if (fmt[i] == 'l') {
			wide[fmt_cnt] = true;
			i++;
			if (fmt[i] == 'l')
				i++;
			if (fmt[i] != 'd' && fmt[i] != 'u' && fmt[i] != 'x')
				return err(-EINVAL);
		} else if (fmt[i] == 'p' || fmt[i] == 's') {
			wide[fmt_cnt] = true;
			unsigned char next = (unsigned char)fmt[i + 1];
			if (next && !isspace(next) && !ispunct(next))
				return err(-EINVAL);
			if (fmt[i] == 's') {
				if (str_seen)
					return err(-EINVAL);
				str_seen = true;
				strncpy_from_unsafe(buf, ptr<const void>(args[fmt_cnt]), sizeof(buf));
				args[fmt_cnt] = (unsigned long)buf;
			}
		} else if (fmt[i] != 'd' && fmt[i] != 'u' && fmt[i] != 'x') {
			return err(-EINVAL);
		}
		fmt_cnt++;
	}
	return err(trace_print3(fmt, wide[0], args[0], wide[1], args[1], wide[2], args[2]));
}

/* ---- perf events held in arrays ---- */

struct perf_event *array_event(struct bpf_map *map, u64 flags, int *error)
{
	struct bpf_array *array = container_of(map, struct bpf_array, map);
	u64 index = flags & BPF_F_INDEX_MASK;

	if (index == BPF_F_CURRENT_CPU)
		index = (u64)smp_processor_id();
	if (unlikely(index >= array->map.max_entries)) {
		*error = -E2BIG;
		return nullptr;
	}
	auto *ee = static_cast<struct bpf_event_entry *>(READ_ONCE(array->ptrs[index]));
	if (!ee) {
		*error = -ENOENT;
		return nullptr;
	}
	return ee->event;
}

u64 bpf_perf_event_read(u64 r1, u64 flags, u64, u64, u64)
{
	int error = 0;

	if (unlikely(flags & ~BPF_F_INDEX_MASK))
		return err(-EINVAL);
	struct perf_event *event = array_event(ptr<struct bpf_map>(r1), flags, &error);
	if (!event)
		return err(error);
	if (unlikely(event->attr.type != PERF_TYPE_HARDWARE && event->attr.type != PERF_TYPE_RAW))
		return err(-EINVAL);
	if (unlikely(event->oncpu != smp_processor_id()))
		return err(-EINVAL);
	/* A counter its PMU must compute on demand cannot be read locally. */
	if (unlikely(event->pmu->count))
		return err(-EINVAL);
	/* An error and a count look alike to the program. */
	return perf_event_read_local(event);
}

int event_output(struct pt_regs *regs, struct bpf_map *map, u64 flags, struct perf_raw_record *raw)
{
	int error = 0;
	struct perf_event *event = array_event(map, flags, &error);

	if (!event)
		return error;
	if (unlikely(event->attr.type != PERF_TYPE_SOFTWARE || event->attr.config != PERF_COUNT_SW_BPF_OUTPUT))
		return -EINVAL;
	if (unlikely(event->oncpu != smp_processor_id()))
		return -EOPNOTSUPP;
	struct perf_sample_data sample_data;
	perf_sample_data_init(&sample_data, 0, 0);
	sample_data.raw = raw;
	perf_event_output(event, &sample_data, regs);
	return 0;
}

u64 bpf_perf_event_output(u64 r1, u64 r2, u64 flags, u64 r4, u64 size)
{
	struct perf_raw_record raw = { (u32)size, ptr<void>(r4), nullptr };

	if (unlikely(flags & ~BPF_F_INDEX_MASK))
		return err(-EINVAL);
	return err(event_output(ptr<struct pt_regs>(r1), ptr<struct bpf_map>(r2), flags, &raw));
}

/* Tracepoint and perf-event contexts begin with the pointer to the registers. */
u64 bpf_perf_event_output_tp(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	return bpf_perf_event_output((unsigned long)*ptr<struct pt_regs *>(r1), r2, r3, r4, r5);
}

u64 bpf_get_stackid_tp(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
	return bpf_get_stackid_proto.func((unsigned long)*ptr<struct pt_regs *>(r1), r2, r3, r4, r5);
}

u64 bpf_current_task_under_cgroup(u64 r1, u64 r2, u64, u64, u64)
{
	struct bpf_array *array = container_of(ptr<struct bpf_map>(r1), struct bpf_array, map);
	u32 idx = (u32)r2;

	if (unlikely(in_interrupt()))
		return err(-EINVAL);
	if (unlikely(idx >= array->map.max_entries))
		return err(-E2BIG);
	auto *cgrp = static_cast<struct cgroup *>(READ_ONCE(array->ptrs[idx]));
	if (unlikely(!cgrp))
		return err(-EAGAIN);
	return cgroup_is_descendant(task_css_set(current)->dfl_cgrp, cgrp) ? 1 : 0;
}

} // namespace

/* ---- helper records ---- */

extern "C" {

const struct bpf_func_proto bpf_probe_read_proto = {
	.func = bpf_probe_read,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_RAW_STACK,
	.arg2_type = ARG_CONST_STACK_SIZE,
	.arg3_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_probe_write_user_proto = {
	.func = bpf_probe_write_user,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_ANYTHING,
	.arg2_type = ARG_PTR_TO_STACK,
	.arg3_type = ARG_CONST_STACK_SIZE,
};

const struct bpf_func_proto bpf_get_current_pid_tgid_proto = {
	.func = bpf_get_current_pid_tgid,
	.ret_type = RET_INTEGER,
};

const struct bpf_func_proto bpf_get_current_uid_gid_proto = {
	.func = bpf_get_current_uid_gid,
	.ret_type = RET_INTEGER,
};

const struct bpf_func_proto bpf_get_current_comm_proto = {
	.func = bpf_get_current_comm,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_RAW_STACK,
	.arg2_type = ARG_CONST_STACK_SIZE,
};

const struct bpf_func_proto bpf_get_current_task_proto = {
	.func = bpf_get_current_task,
	.ret_type = RET_INTEGER,
};

const struct bpf_func_proto bpf_trace_printk_proto = {
	.func = bpf_trace_printk,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_STACK,
	.arg2_type = ARG_CONST_STACK_SIZE,
};

const struct bpf_func_proto bpf_perf_event_read_proto = {
	.func = bpf_perf_event_read,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_perf_event_output_proto = {
	.func = bpf_perf_event_output,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_CONST_MAP_PTR,
	.arg3_type = ARG_ANYTHING,
	.arg4_type = ARG_PTR_TO_STACK,
	.arg5_type = ARG_CONST_STACK_SIZE,
};

const struct bpf_func_proto bpf_perf_event_output_proto_tp = {
	.func = bpf_perf_event_output_tp,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_CONST_MAP_PTR,
	.arg3_type = ARG_ANYTHING,
	.arg4_type = ARG_PTR_TO_STACK,
	.arg5_type = ARG_CONST_STACK_SIZE,
};

const struct bpf_func_proto bpf_get_stackid_proto_tp = {
	.func = bpf_get_stackid_tp,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_CONST_MAP_PTR,
	.arg3_type = ARG_ANYTHING,
};

const struct bpf_func_proto bpf_current_task_under_cgroup_proto = {
	.func = bpf_current_task_under_cgroup,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_ANYTHING,
};

/*
 * Packet programs have no saved registers to describe their sample; each
 * processor keeps a block filled for the caller instead (output runs with
 * preemption off, so one block per processor is never shared).
 */
DEFINE_PER_CPU(struct pt_regs, bpf_pt_regs);

u64 bpf_event_output(struct bpf_map *map, u64 flags, void *meta, u64 meta_size, void *ctx, u64 ctx_size,
		     bpf_ctx_copy_t ctx_copy)
{
	struct pt_regs *regs = this_cpu_ptr(&bpf_pt_regs);
	struct perf_raw_frag ctx_frag = { nullptr, ctx_copy, ctx, (u32)ctx_size };
	struct perf_raw_record raw = { (u32)meta_size, meta, ctx_size ? &ctx_frag : nullptr };

	memset(regs, 0, sizeof(*regs));
	regs->ip = (unsigned long)__builtin_return_address(0);
	regs->bp = (unsigned long)__builtin_frame_address(0);
	regs->sp = (unsigned long)__builtin_frame_address(0);
	regs->cs = __KERNEL_CS;
	/* The callers check the bits above the index and take the context size from them. */
	return err(event_output(regs, map, flags & BPF_F_INDEX_MASK, &raw));
}

const struct bpf_func_proto *bpf_get_trace_printk_proto(void)
{
	trace_printk_init_buffers();
	return &bpf_trace_printk_proto;
}

} // extern "C"

namespace {

/* The helpers every tracing program may call. */
const struct bpf_func_proto *tracing_func_proto(enum bpf_func_id func_id)
{
	switch (func_id) {
	case BPF_FUNC_map_lookup_elem:
		return &bpf_map_lookup_elem_proto;
	case BPF_FUNC_map_update_elem:
		return &bpf_map_update_elem_proto;
	case BPF_FUNC_map_delete_elem:
		return &bpf_map_delete_elem_proto;
	case BPF_FUNC_probe_read:
		return &bpf_probe_read_proto;
	case BPF_FUNC_ktime_get_ns:
		return &bpf_ktime_get_ns_proto;
	case BPF_FUNC_tail_call:
		return &bpf_tail_call_proto;
	case BPF_FUNC_get_current_pid_tgid:
		return &bpf_get_current_pid_tgid_proto;
	case BPF_FUNC_get_current_task:
		return &bpf_get_current_task_proto;
	case BPF_FUNC_get_current_uid_gid:
		return &bpf_get_current_uid_gid_proto;
	case BPF_FUNC_get_current_comm:
		return &bpf_get_current_comm_proto;
	case BPF_FUNC_trace_printk:
		return bpf_get_trace_printk_proto();
	case BPF_FUNC_get_smp_processor_id:
		return &bpf_get_smp_processor_id_proto;
	case BPF_FUNC_get_prandom_u32:
		return &bpf_get_prandom_u32_proto;
	case BPF_FUNC_probe_write_user:
		pr_warn_ratelimited("%s[%d] is installing a program with bpf_probe_write_user helper that may corrupt user memory!\n",
				    current->comm, task_pid_nr(current));
		return &bpf_probe_write_user_proto;
	case BPF_FUNC_perf_event_read:
		return &bpf_perf_event_read_proto;
	case BPF_FUNC_current_task_under_cgroup:
		return &bpf_current_task_under_cgroup_proto;
	default:
		return nullptr;
	}
}

const struct bpf_func_proto *kprobe_prog_func_proto(enum bpf_func_id func_id)
{
	switch (func_id) {
	case BPF_FUNC_perf_event_output:
		return &bpf_perf_event_output_proto;
	case BPF_FUNC_get_stackid:
		return &bpf_get_stackid_proto;
	default:
		return tracing_func_proto(func_id);
	}
}

const struct bpf_func_proto *tp_prog_func_proto(enum bpf_func_id func_id)
{
	switch (func_id) {
	case BPF_FUNC_perf_event_output:
		return &bpf_perf_event_output_proto_tp;
	case BPF_FUNC_get_stackid:
		return &bpf_get_stackid_proto_tp;
	default:
		return tracing_func_proto(func_id);
	}
}

/* ---- context checks ---- */

bool kprobe_prog_is_valid_access(int off, int size, enum bpf_access_type type, enum bpf_reg_type *)
{
	if (off < 0 || off >= PT_REGS_SIZE)
		return false;
	if (type != BPF_READ)
		return false;
	return off % size == 0;
}

bool tp_prog_is_valid_access(int off, int size, enum bpf_access_type type, enum bpf_reg_type *)
{
	/* The first word is the bridge's pointer to the registers. */
	if (off < (int)sizeof(void *) || off >= PERF_MAX_TRACE_SIZE)
		return false;
	if (type != BPF_READ)
		return false;
	return off % size == 0;
}

bool pe_prog_is_valid_access(int off, int size, enum bpf_access_type type, enum bpf_reg_type *)
{
	if (off < 0 || off >= PE_CTX_SIZE)
		return false;
	if (type != BPF_READ)
		return false;
	if (off % size != 0)
		return false;
	/* Registers and the period are read as whole words: the rewrite below knows no narrower loads. */
	return size == (int)sizeof(u64);
}

u32 pe_prog_convert_ctx_access(enum bpf_access_type, int dst_reg, int src_reg, int ctx_off, struct bpf_insn *insn_buf,
			       struct bpf_prog *)
{
	struct bpf_insn *insn = insn_buf;

	if (ctx_off == PE_PERIOD_OFF) {
		*insn++ = BPF_LDX_MEM(BPF_DW, (u8)dst_reg, (u8)src_reg,
				      (s16)offsetof(struct bpf_perf_event_data_kern, data));
		*insn++ = BPF_LDX_MEM(BPF_DW, (u8)dst_reg, (u8)dst_reg, (s16)offsetof(struct perf_sample_data, period));
	} else {
		*insn++ = BPF_LDX_MEM(BPF_DW, (u8)dst_reg, (u8)src_reg,
				      (s16)offsetof(struct bpf_perf_event_data_kern, regs));
		*insn++ = BPF_LDX_MEM(BPF_DW, (u8)dst_reg, (u8)dst_reg, (s16)ctx_off);
	}
	return (u32)(insn - insn_buf);
}

constinit const struct bpf_verifier_ops kprobe_prog_ops = {
	.get_func_proto = kprobe_prog_func_proto,
	.is_valid_access = kprobe_prog_is_valid_access,
};

constinit const struct bpf_verifier_ops tracepoint_prog_ops = {
	.get_func_proto = tp_prog_func_proto,
	.is_valid_access = tp_prog_is_valid_access,
};

constinit const struct bpf_verifier_ops perf_event_prog_ops = {
	.get_func_proto = tp_prog_func_proto,
	.is_valid_access = pe_prog_is_valid_access,
	.convert_ctx_access = pe_prog_convert_ctx_access,
};

struct bpf_prog_type_list kprobe_tl = { .ops = &kprobe_prog_ops, .type = BPF_PROG_TYPE_KPROBE };
struct bpf_prog_type_list tracepoint_tl = { .ops = &tracepoint_prog_ops, .type = BPF_PROG_TYPE_TRACEPOINT };
struct bpf_prog_type_list perf_event_tl = { .ops = &perf_event_prog_ops, .type = BPF_PROG_TYPE_PERF_EVENT };

int __init register_kprobe_prog_ops(void)
{
	bpf_register_prog_type(&kprobe_tl);
	bpf_register_prog_type(&tracepoint_tl);
	bpf_register_prog_type(&perf_event_tl);
	return 0;
}
late_initcall(register_kprobe_prog_ops);

} // namespace
