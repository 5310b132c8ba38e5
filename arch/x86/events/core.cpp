/*
 * What the event core asks of x86 when it builds a sample: the call chain
 * of the interrupted context (the kernel stack through the unwinder, the
 * user stack by its frame pointers), the instruction pointer to report and
 * the mode bits of the record header. User memory is read with the copy
 * that fails at once on a missing page, so a walk in an interrupt never
 * sleeps: a missing page ends the chain.
 */
#include <varno/perf_event.h>
#include <varno/mm_space.h>
#include <varno/personality.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/uaccess.h>
#include <asm/desc.h>
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/stacktrace.h>
#include <asm/thread_info.h>
#include <asm/tls.h>
#include <asm/tsc.h>
#include <varno/sched/clock.h>

namespace {

// Bits 3 and 5 are reserved in the processor's own flags register, so software markers placed
// there in a saved copy cannot be confused with a real flag.
constexpr unsigned long EFLAGS_VM_BIT = 1UL << 5; /* the saved flags' virtual-8086 marker */
constexpr unsigned long EFLAGS_EXACT_BIT = 1UL << 3; /* set by precise samplers */
// Both selectors carry privilege level 3 in their low two bits. The rest is the table index: 0x23
// is entry 4 and 0x33 is entry 6.
constexpr unsigned int USER32_CS = 0x23;
constexpr unsigned int USER64_CS = 0x33;

// The two words that a function prologue leaves at the frame pointer: the caller's saved frame
// pointer, then the return address. The layout must match user memory byte for byte, since a frame
// is copied whole.
struct stack_frame {
	u64 next_frame;
	u64 return_address;
};

struct stack_frame_ia32 {
	u32 next_frame;
	u32 return_address;
};

// Picks the end of user space that applies to the current task. A 32-bit address space ends at 3
// GB if the task's personality asks for it, otherwise 8 KB below 4 GB.
unsigned long user_limit(void)
{
	if (test_tsk_thread_flag(current, TIF_ADDR32))
		return (current->personality & ADDR_LIMIT_3GB) ? 0xc0000000UL : 0xffffe000UL;
	return TASK_SIZE_MAX;
}

bool frame_below_limit(unsigned long addr, unsigned long size)
{
	unsigned long limit = user_limit();
	// Subtracting from the limit, instead of adding size to addr, keeps a huge frame pointer from
	// wrapping past zero and passing. With limit 0xffffe000 and an 8-byte frame, the highest
	// address accepted is 0xffffdff8. The first test keeps the subtraction itself from going below
	// zero.
	return size <= limit && addr <= limit - size;
}

// Joins the two pieces of a segment descriptor's base: bits 16-39 hold its low 24 bits and bits
// 56-63 its top 8. For base 0x12345678 the pieces are 0x345678 and 0x12.
u64 desc_base(u64 raw)
{
	return ((raw >> 16) & 0xffffff) | (((raw >> 56) & 0xff) << 24);
}

// The 32-bit variant of the walk in perf_callchain_user. Saved frame pointers and return addresses
// are offsets into the stack and code segments, so the segment bases are added before use, and the
// frame pointer is cut to 32 bits so that it wraps as the task's own addressing does.
void callchain_user32(struct perf_callchain_entry_ctx *entry, struct pt_regs *regs)
{
	unsigned long cs_base = get_segment_base((unsigned int)regs->cs);
	unsigned long ss_base = get_segment_base((unsigned int)regs->ss);
	u32 fp = (u32)(ss_base + regs->bp);

	// User memory can hold frames that point back at each other. The walk does not look for that:
	// the entry limit is what ends such a chain.
	while (entry->nr < entry->max_stack) {
		struct stack_frame_ia32 frame;
		if (!frame_below_limit(fp, sizeof(frame)))
			break;
		if (copy_from_user_nmi(&frame, (const void __user *)(unsigned long)fp, sizeof(frame)))
			break;
		if (perf_callchain_store(entry, cs_base + frame.return_address))
			break;
		fp = (u32)(ss_base + frame.next_frame);
	}
}

} // namespace

extern "C" {

// Turns a selector into the base address of its segment. Bits 0-1 are the privilege level, bit 2
// chooses the task's local table over the global one, and the rest is the index. An index outside
// the table, or a missing local table, gives base 0, so callers can add the result without
// checking it.
unsigned long get_segment_base(unsigned int segment)
{
	unsigned int idx = segment >> 3;

	if (segment & SEGMENT_TI_MASK) {
		if (idx >= LDT_ENTRIES || !current->mm)
			return 0;
		// The acquire load makes the table's size and entries visible no later than the pointer to
		// it. The size is then checked before the entry is read.
		struct ldt_struct *ldt = __atomic_load_n(&current->mm->context.ldt, __ATOMIC_ACQUIRE);
		if (!ldt || idx >= (unsigned int)ldt->size)
			return 0;
		return desc_base(ldt->entries[idx].raw);
	}
	if (idx >= GDT_ENTRIES)
		return 0;
	return desc_base(this_cpu_ptr(&gdt_page)->gdt[idx].raw);
}

void perf_callchain_kernel(struct perf_callchain_entry_ctx *entry, struct pt_regs *regs)
{
	struct unwind_state state;
	// The callback pointer is read once into a local, so the test for null and the call through it
	// use the same value even if the pointer changes meanwhile.
	struct perf_guest_info_callbacks *cbs = READ_ONCE(perf_guest_cbs);

	/* The guest's stack is not ours to walk. */
	if (cbs && cbs->is_in_guest())
		return;

	// The interrupted instruction goes in first, ahead of the return addresses. A nonzero result
	// from the store ends the walk here and in the loop below.
	if (perf_callchain_store(entry, regs->ip))
		return;
	for (unwind_start(&state, current, regs, (unsigned long *)regs->sp); !unwind_done(&state);
	     unwind_next_frame(&state)) {
		// A zero address means the unwinder could not make sense of this frame, so the chain stops
		// here with the entries already gathered.
		unsigned long addr = unwind_get_return_address(&state);
		if (!addr || perf_callchain_store(entry, addr))
			return;
	}
}

// Walks the user stack by frame pointers, so code built without them gives a short chain. Nothing
// is recorded for a guest or for virtual-8086 mode, whose registers do not describe a flat user
// stack.
void perf_callchain_user(struct perf_callchain_entry_ctx *entry, struct pt_regs *regs)
{
	struct perf_guest_info_callbacks *cbs = READ_ONCE(perf_guest_cbs);
	if ((cbs && cbs->is_in_guest()) || (regs->flags & EFLAGS_VM_BIT))
		return;
	perf_callchain_store(entry, regs->ip);
	// A task without an address space has no user stack to read: the chain then holds the
	// instruction pointer alone.
	if (!current->mm)
		return;
	if (test_tsk_thread_flag(current, TIF_IA32)) {
		callchain_user32(entry, regs);
		return;
	}
	unsigned long fp = regs->bp;
	while (entry->nr < entry->max_stack) {
		struct stack_frame frame;
		if (!frame_below_limit(fp, sizeof(frame)))
			break;
		if (copy_from_user_nmi(&frame, (const void __user *)fp, sizeof(frame)))
			break;
		if (perf_callchain_store(entry, frame.return_address))
			break;
		fp = frame.next_frame;
	}
}

unsigned long perf_instruction_pointer(struct pt_regs *regs)
{
	struct perf_guest_info_callbacks *cbs = READ_ONCE(perf_guest_cbs);
	if (cbs && cbs->is_in_guest())
		return cbs->get_guest_ip();
	unsigned long ip = regs->ip;
	unsigned int cs = (unsigned int)regs->cs;

	/* A user code segment other than the flat ones has a base of its own. */
	if ((cs & 3) && cs != USER64_CS && cs != USER32_CS)
		ip += get_segment_base(cs);
	return ip;
}

// Classifies the sample for the record header. Outside a guest, the low two bits of the saved code
// selector give the mode: zero is the kernel, anything else is user. The exact-address marker is
// added on top of either answer.
unsigned long perf_misc_flags(struct pt_regs *regs)
{
	struct perf_guest_info_callbacks *cbs = READ_ONCE(perf_guest_cbs);
	unsigned long misc;
	if (cbs && cbs->is_in_guest())
		misc = cbs->is_user_mode() ? PERF_RECORD_MISC_GUEST_USER : PERF_RECORD_MISC_GUEST_KERNEL;
	else
		misc = (regs->cs & 3) ? PERF_RECORD_MISC_USER : PERF_RECORD_MISC_KERNEL;

	if (regs->flags & EFLAGS_EXACT_BIT)
		misc |= PERF_RECORD_MISC_EXACT_IP;
	return misc;
}

/* Raised while the "rdpmc" file says 2: every address space may read the counters. */
constinit atomic_t rdpmc_always_available = ATOMIC_INIT(0);

} // extern "C"

/*
 * The "cpu" PMU: the processor's counters as perf events. A model (Intel,
 * ...) describes the hardware by filling x86_pmu at start-up; everything
 * below reads it. Events are collected into this processor's list by add,
 * given counters by a scheduling pass (the most constrained first), and
 * programmed only when the PMU is enabled again, so that a group or a
 * whole context is placed once. A counter keeps its event over enables
 * while nothing else used it (the slot's tag and the CPU are unchanged).
 */
#include "perf_event.h"
#include <varno/cpuhotplug.h>
#include <varno/init.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sched/clock.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/bitops.h>
#include <varno/topology.h>
#include <varno/cpumask.h>
#include <asm/apic.h>
#include <asm/topology.h>
#include <asm/apicdef.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/nmi.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>

namespace {

// The safe register accessors report a faulting access as an error code. check_hw_exists and
// check_msr depend on this to probe registers that may not exist.
int native_pmu_rdmsr(u32 msr, u64 *val) { return rdmsrl_safe(msr, val); }
int native_pmu_wrmsr(u32 msr, u64 val) { return wrmsrl_safe(msr, val); }
u64 native_pmu_rdpmc(int counter) { return native_read_pmc(counter); }
void native_pmu_cpuid(u32 leaf, u32 sub, u32 regs[4]) { cpuid_count(leaf, sub, &regs[0], &regs[1], &regs[2], &regs[3]); }
void native_pmu_lvtpc(u32 val) { apic_write(APIC_LVTPC, val); }

// Number of holders of the counter reservation. Its steps from 0 to 1 and from 1 to 0 happen under
// pmc_reserve_mutex, while further users come and go without the lock.
constinit atomic_t pmc_refcount = ATOMIC_INIT(0);
DEFINE_MUTEX(pmc_reserve_mutex);
// The distance to overflow last armed in each counter of this CPU. x86_perf_event_set_period
// writes it and perf_event_print_debug prints it.
DEFINE_PER_CPU(u64[X86_IDX_MAX], pmc_prev_left);

constexpr u32 APIC_LVT_PMI_NMI = APIC_DM_NMI;

// The interrupt handler pointer doubles as the sign that the unit is usable. init_hw_perf_events
// clears it when the hardware check fails, which turns event set-up and the enable and disable
// paths off together.
bool pmu_initialised() { return x86_pmu.handle_irq != nullptr; }

/* Inline atomic helpers for a word shared with the NMI handler. */
bool inc_not_zero(atomic_t *v)
{
	// Raises the count only while it is above zero. If another CPU changes the value first, the
	// exchange returns what it saw and the loop tries again from there. False tells the caller
	// that it may be the first user and has to take the mutex.
	int old = atomic_read(v);
	while (old) {
		int seen = atomic_cmpxchg(v, old, old + 1);
		if (seen == old)
			return true;
		old = seen;
	}
	return false;
}

} // namespace

extern "C" {

constinit struct x86_pmu x86_pmu = {};
constinit const struct x86_pmu_hw_access x86_pmu_native_hw = {
	.read_msr = native_pmu_rdmsr,
	.write_msr = native_pmu_wrmsr,
	.rdpmc = native_pmu_rdpmc,
	.cpuid = native_pmu_cpuid,
	.write_lvtpc = native_pmu_lvtpc,
};
// Register access goes through this pointer, so another implementation can be put in place of the
// native one without touching the code that uses it.
constinit const struct x86_pmu_hw_access *x86_pmu_hw = &x86_pmu_native_hw;
// Handed out when no constraint matches an event. The value here is a placeholder until
// init_hw_perf_events fills in the number of general counters.
constinit struct event_constraint unconstrained = EVENT_CONSTRAINT_END;
// Weight 0 means that no counter will do. validate_event refuses an event that is given this
// constraint.
constinit struct event_constraint emptyconstraint = EVENT_CONSTRAINT(0, 0, 0);
// Lets the NMI handler leave at once while nothing uses the unit. Events raise it in
// x86_pmu_event_init, exclusive users in x86_add_exclusive, and each must drop what it took.
constinit atomic_t active_events = ATOMIC_INIT(0);
// Indexed by cache, operation and result, as decoded in x86_setup_perfctr. An entry of 0 is
// reported as -ENOENT and one of all ones as -EINVAL.
constinit u64 hw_cache_event_ids[7][3][2] = {};
constinit u64 hw_cache_extra_regs[7][3][2] = {};
DEFINE_PER_CPU(struct cpu_hw_events, cpu_hw_events);

/* ---- Counter reservation against the NMI watchdog ---- */

int x86_reserve_hardware(void)
{
	// Later users only add to the count. The first one falls through, takes the mutex and looks at
	// the count again, because another first user may have finished the reservation while it
	// waited.
	if (inc_not_zero(&pmc_refcount))
		return 0;
	MutexGuard guard(pmc_reserve_mutex);
	if (atomic_read(&pmc_refcount) == 0) {
		int i;
		for (i = 0; i < x86_pmu.num_counters; i++)
			if (!reserve_perfctr_nmi((unsigned int)x86_pmu_event_addr(i)))
				goto perfctr_fail;
		for (i = 0; i < x86_pmu.num_counters; i++)
			if (!reserve_evntsel_nmi((unsigned int)x86_pmu_config_addr(i)))
				goto eventsel_fail;
		goto buffers;
eventsel_fail:
		// The register that failed was not obtained, so the undo starts one below it. If event
		// select 2 is refused, selects 1 and 0 are released, then i is set to the counter count so
		// that the next loop releases the whole set of counter registers.
		for (i--; i >= 0; i--)
			release_evntsel_nmi((unsigned int)x86_pmu_config_addr(i));
		i = x86_pmu.num_counters;
perfctr_fail:
		for (i--; i >= 0; i--)
			release_perfctr_nmi((unsigned int)x86_pmu_event_addr(i));
		return -EBUSY;
buffers:
		reserve_ds_buffers();
	}
	// The count is raised only after the registers and buffers are held, because the path without
	// the lock takes a nonzero count as proof that they are.
	atomic_inc(&pmc_refcount);
	return 0;
}

void x86_release_hardware(void)
{
	/*
	 * The last user drops the count with the mutex held: a first user
	 * coming in meanwhile waits for the release instead of finding the
	 * count at 0 while the registers and buffers are still held.
	 */
	if (!atomic_dec_and_mutex_lock(&pmc_refcount, &pmc_reserve_mutex))
		return;
	for (int i = 0; i < x86_pmu.num_counters; i++) {
		release_perfctr_nmi((unsigned int)x86_pmu_event_addr(i));
		release_evntsel_nmi((unsigned int)x86_pmu_config_addr(i));
	}
	release_ds_buffers();
	mutex_unlock(&pmc_reserve_mutex);
}

// Last-branch, branch-trace and processor-trace users shut each other out, but users of the same
// kind can share. The first of a kind checks the other kinds under the mutex and gets -EBUSY if
// one is in use. Where the model lets tracing coexist, trace users are not counted at all, and
// x86_del_exclusive must skip them by the same test.
int x86_add_exclusive(unsigned int what)
{
	if (x86_pmu.lbr_pt_coexist && what == X86_EXCL_PT)
		return 0;
	if (!inc_not_zero(&x86_pmu.lbr_exclusive[what])) {
		MutexGuard guard(pmc_reserve_mutex);
		for (unsigned int i = 0; i < X86_EXCL_MAX; i++)
			if (i != what && atomic_read(&x86_pmu.lbr_exclusive[i]))
				return -EBUSY;
		atomic_inc(&x86_pmu.lbr_exclusive[what]);
	}
	// An exclusive user may need the NMI handler even with no counter event open, so it counts as
	// active too.
	atomic_inc(&active_events);
	return 0;
}

void x86_del_exclusive(unsigned int what)
{
	if (x86_pmu.lbr_pt_coexist && what == X86_EXCL_PT)
		return;
	atomic_dec(&x86_pmu.lbr_exclusive[what]);
	atomic_dec(&active_events);
}

} // extern "C"

namespace {

// Gives back the two things x86_pmu_event_init took: the hardware reservation and the active
// count.
void hw_perf_event_destroy(struct perf_event *event)
{
	x86_release_hardware();
	atomic_dec(&active_events);
}

} // namespace

// Used by branch-trace events, which hold the exclusive claim besides the usual reservation. Such
// an event raised active_events twice, once in x86_pmu_event_init and once in x86_add_exclusive,
// and both are dropped here.
extern "C" void hw_perf_lbr_event_destroy(struct perf_event *event)
{
	hw_perf_event_destroy(event);
	x86_del_exclusive(X86_EXCL_LBR);
}

extern "C" {

/* ---- Event set-up ---- */

int x86_pmu_extra_regs(u64 config, struct perf_event *event)
{
	if (!x86_pmu.extra_regs)
		return 0;
	// The table ends at the entry whose msr is 0. The first entry whose masked event code matches
	// decides: stray bits in config1 give -EINVAL, a register that cannot be accessed gives
	// -ENXIO. An event that matches nothing needs no extra register and succeeds.
	for (struct extra_reg *er = x86_pmu.extra_regs; er->msr; er++) {
		if (er->event != (config & er->config_mask))
			continue;
		if (event->attr.config1 & ~er->valid_mask)
			return -EINVAL;
		if (!er->extra_msr_access)
			return -ENXIO;
		event->hw.extra_reg.idx = er->idx;
		event->hw.extra_reg.config = event->attr.config1;
		event->hw.extra_reg.reg = er->msr;
		break;
	}
	return 0;
}

/*
 * The branch-trace store: only where the buffers exist, only for user
 * mode, and never beside last-branch or trace users.
 */
int x86_pmu_bts_config(struct perf_event *event)
{
	if (!x86_pmu.bts_active)
		return -EOPNOTSUPP;
	if (!event->attr.exclude_kernel)
		return -EOPNOTSUPP;
	if (x86_add_exclusive(X86_EXCL_LBR))
		return -EBUSY;
	// Replacing the destroy hook straight after the claim means that a later failure in
	// x86_pmu_event_init, which calls that hook, drops the claim as well.
	event->destroy = hw_perf_lbr_event_destroy;
	return 0;
}

int x86_setup_perfctr(struct perf_event *event)
{
	struct perf_event_attr *attr = &event->attr;
	struct hw_perf_event *hwc = &event->hw;
	u64 config;

	// An event that only counts still gets a period, the longest the counter allows, so that an
	// overflow is noticed and folded into the count before the counter can wrap unseen. After this
	// point sample_period no longer tells sampling from counting.
	if (!hwc->sample_period) {
		hwc->sample_period = x86_pmu.max_period;
		hwc->last_period = hwc->sample_period;
		hwc->period_left = (s64)hwc->sample_period;
	}
	if (attr->type == PERF_TYPE_RAW)
		return x86_pmu_extra_regs(event->attr.config, event);
	if (attr->type == PERF_TYPE_HW_CACHE) {
		// One byte each for cache, operation and result: config 0x10002 is cache 2, operation 0,
		// result 1. The ranges are checked before they index the tables.
		unsigned int type = attr->config & 0xff, op = (attr->config >> 8) & 0xff,
			     result = (attr->config >> 16) & 0xff;
		if (type >= 7 || op >= 3 || result >= 2)
			return -EINVAL;
		u64 val = hw_cache_event_ids[type][op][result];
		if (val == 0)
			return -ENOENT;
		if (val == ~0ULL)
			return -EINVAL;
		hwc->config |= val;
		// The extra-register value comes from the model's table, overwriting config1 before
		// x86_pmu_extra_regs checks and copies it.
		attr->config1 = hw_cache_extra_regs[type][op][result];
		return x86_pmu_extra_regs(val, event);
	}
	// The bound keeps event_map inside the model's table. The comparison is unsigned, so a huge
	// config cannot slip through as a negative index.
	if (attr->config >= (u64)x86_pmu.max_events)
		return -EINVAL;
	config = x86_pmu.event_map((int)attr->config);
	if (config == 0)
		return -ENOENT;
	if (config == ~0ULL)
		return -EINVAL;
	/* Branch instructions one at a time ask for the branch-trace store. */
	if (attr->config == PERF_COUNT_HW_BRANCH_INSTRUCTIONS && !attr->freq && hwc->sample_period == 1) {
		int err = x86_pmu_bts_config(event);
		if (err)
			return err;
	}
	hwc->config |= config;
	return 0;
}

// Translates the request into the control register value, refusing what the model cannot do. The
// checks on sample_period must come before the call to x86_setup_perfctr, which replaces a zero
// period with the maximum.
int x86_pmu_hw_config(struct perf_event *event)
{
	struct perf_event_attr *attr = &event->attr;

	/* Branch stacks come from the last-branch records: a model without them has none to give. */
	if ((attr->sample_type & PERF_SAMPLE_BRANCH_STACK) && !x86_pmu.lbr_nr)
		return -EOPNOTSUPP;

	if (attr->precise_ip) {
		// Counts the precision levels this model offers. Working PEBS gives one, last-branch
		// records or a record format of at least 2 give a second, and precise distribution gives
		// one more, so a model with the three accepts precise_ip up to 3.
		int precise = 0;
		if (x86_pmu.pebs_active && !x86_pmu.pebs_broken) {
			precise++;
			if (x86_pmu.lbr_nr || x86_pmu.intel_cap.pebs_format >= 2)
				precise++;
			if (x86_pmu.pebs_prec_dist)
				precise++;
		}
		if (attr->precise_ip > (unsigned int)precise)
			return -EOPNOTSUPP;
		if (!event->hw.sample_period && !attr->freq)
			return -EINVAL;
		/*
		 * Before PEBS records carry the exact address, the instruction is
		 * found from the last branch taken: the event needs every branch
		 * of the levels it counts.
		 */
		if (attr->precise_ip > 1 && x86_pmu.intel_cap.pebs_format < 2) {
			// An event that counts user mode only needs user branches only. If the caller asked
			// for a branch stack as well, its filter must already cover exactly these levels and
			// every branch type, because one set of records serves both purposes.
			u64 levels = (attr->exclude_user ? 0 : PERF_SAMPLE_BRANCH_USER) |
				     (attr->exclude_kernel ? 0 : PERF_SAMPLE_BRANCH_KERNEL);
			u64 *br_type = &attr->branch_sample_type;
			if (attr->sample_type & PERF_SAMPLE_BRANCH_STACK) {
				if (!(*br_type & PERF_SAMPLE_BRANCH_ANY) ||
				    (*br_type & (PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL)) != levels)
					return -EOPNOTSUPP;
			} else {
				*br_type = PERF_SAMPLE_BRANCH_ANY | levels;
			}
		}
	}
	// The value starts with the overflow interrupt enabled and the two mode bits. The event code
	// is ORed in afterwards, here for raw events or in x86_setup_perfctr for the others. The
	// enable bit is left to the functions that start a counter.
	event->hw.config = ARCH_PERFMON_EVENTSEL_INT;
	if (!attr->exclude_user)
		event->hw.config |= ARCH_PERFMON_EVENTSEL_USR;
	if (!attr->exclude_kernel)
		event->hw.config |= ARCH_PERFMON_EVENTSEL_OS;
	if (attr->type == PERF_TYPE_RAW)
		event->hw.config |= attr->config & X86_RAW_EVENT_MASK;
	// If the model's limit would lengthen the requested period, the period is too short for the
	// hardware and the event is refused now instead of sampling at another rate.
	if (event->hw.sample_period && x86_pmu.limit_period &&
	    x86_pmu.limit_period(event, (unsigned)event->hw.sample_period) > event->hw.sample_period)
		return -EINVAL;
	return x86_setup_perfctr(event);
}

} // extern "C"

/* ---- Collecting and scheduling ---- */

namespace {

// Tests the PMU pointer, which is why x86_pmu_event_init sets event->pmu for the time of
// validation.
bool is_x86_event(const struct perf_event *event) { return event->pmu == &x86_cpu_pmu; }

/* Adds the leader (and with dogrp its live x86 siblings) to the list; the new length, or -EINVAL when full. */
int collect_events(struct cpu_hw_events *cpuc, struct perf_event *leader, bool dogrp)
{
	int max = x86_pmu.num_counters + x86_pmu.num_counters_fixed;
	// Appends past n_events but does not store the new length. The caller does that once it
	// accepts the result, so a failed attempt leaves the list as long as it was.
	int n = cpuc->n_events;

	if (is_x86_event(leader)) {
		if (n >= max)
			return -EINVAL;
		cpuc->event_list[n++] = leader;
	}
	if (!dogrp)
		return n;
	struct perf_event *sib;
	list_for_each_entry(sib, &leader->sibling_list, group_entry) {
		// Software events in a mixed group take no counter here, and siblings that are switched
		// off will not be scheduled, so neither counts towards the fit.
		if (!is_x86_event(sib) || sib->state <= PERF_EVENT_STATE_OFF)
			continue;
		if (n >= max)
			return -EINVAL;
		cpuc->event_list[n++] = sib;
	}
	return n;
}

/* A scratch state for validating an event or group, with extra-register accounts of its own. */
struct cpu_hw_events *allocate_fake_cpuc()
{
	auto *cpuc = (struct cpu_hw_events *)kzalloc(sizeof(struct cpu_hw_events), GFP_KERNEL);
	if (!cpuc)
		return nullptr;
	// The mark keeps validation apart from the state of the real CPU: x86_schedule_events does not
	// halve the counters for a fake one.
	cpuc->is_fake = 1;
	if (x86_pmu.extra_regs) {
		cpuc->shared_regs = allocate_shared_regs((int)raw_smp_processor_id());
		if (!cpuc->shared_regs) {
			kfree(cpuc);
			return nullptr;
		}
	}
	return cpuc;
}

void free_fake_cpuc(struct cpu_hw_events *cpuc)
{
	kfree(cpuc->shared_regs);
	kfree(cpuc);
}

void x86_pmu_start(struct perf_event *event, int flags);

// Tells whether the event can go on with the counter it had. The counter number, the CPU and the
// tag must agree; the tag changes whenever this list position is handed out again, so an old match
// cannot be taken for a current one.
bool match_prev_assignment(struct hw_perf_event *hwc, struct cpu_hw_events *cpuc, int i)
{
	return hwc->idx == cpuc->assign[i] && hwc->last_cpu == (int)smp_processor_id() &&
	       hwc->last_tag == cpuc->tags[i];
}

// Records the new assignment and works out the registers that go with it. If position 0 has tag 4,
// the event given it gets tag 5; once another event takes the position the tag becomes 6, and the
// first event no longer matches.
void x86_assign_hw_event(struct perf_event *event, struct cpu_hw_events *cpuc, int i)
{
	struct hw_perf_event *hwc = &event->hw;

	hwc->idx = cpuc->assign[i];
	hwc->last_cpu = (int)smp_processor_id();
	hwc->last_tag = ++cpuc->tags[i];
	// The branch-trace store is no counter and has no register pair, so its addresses are 0. The
	// update and period functions leave early for this index.
	if (hwc->idx == X86_IDX_FIXED_BTS) {
		hwc->config_base = 0;
		hwc->event_base = 0;
	} else if (hwc->idx >= X86_IDX_FIXED) {
		// Fixed counters share one control register, while each has its own count register. Bit 30
		// in the RDPMC index selects the fixed set: the second fixed counter is read with
		// 0x40000001.
		hwc->config_base = MSR_ARCH_PERFMON_FIXED_CTR_CTRL;
		hwc->event_base = MSR_ARCH_PERFMON_FIXED_CTR0 + (unsigned long)(hwc->idx - X86_IDX_FIXED);
		hwc->event_base_rdpmc = (hwc->idx - X86_IDX_FIXED) | 1 << 30;
	} else {
		hwc->config_base = (unsigned long)x86_pmu_config_addr(hwc->idx);
		hwc->event_base = (unsigned long)x86_pmu_event_addr(hwc->idx);
		hwc->event_base_rdpmc = x86_pmu.rdpmc_index ? x86_pmu.rdpmc_index(hwc->idx) : hwc->idx;
	}
}

} // namespace

extern "C" {

// The first table entry that matches wins, so a narrower entry has to stand before a broader one.
// The entry's flags are added to the event, and without a match the result is the unconstrained
// set, so the result here is not null.
struct event_constraint *x86_get_event_constraints(struct cpu_hw_events *, int, struct perf_event *event)
{
	struct event_constraint *c;

	if (x86_pmu.event_constraints) {
		for_each_event_constraint(c, x86_pmu.event_constraints) {
			if ((event->hw.config & c->cmask) == c->code) {
				event->hw.flags |= c->flags;
				return c;
			}
		}
	}
	return &unconstrained;
}

// Finds a counter for each of the n listed events, or fails as a whole. With assign null it is a
// dry run: the fit is tested, and constraints taken for events not yet committed are given back.
// The start and stop hooks bracket the whole pass, on failure too.
int x86_schedule_events(struct cpu_hw_events *cpuc, int n, int *assign)
{
	struct event_constraint *c;
	u64 used_mask = 0;
	int wmin = X86_IDX_MAX, wmax = 0, unsched = 0, i;

	if (x86_pmu.start_scheduling)
		x86_pmu.start_scheduling(cpuc);
	for (i = 0; i < n; i++) {
		cpuc->event_constraint[i] = nullptr;
		c = x86_pmu.get_event_constraints(cpuc, i, cpuc->event_list[i]);
		cpuc->event_constraint[i] = c;
		// The lightest and heaviest constraint set the range of weights that perf_assign_events
		// goes through.
		wmin = min(wmin, c->weight);
		wmax = max(wmax, c->weight);
	}
	/* Fast path: every event keeps the counter it had. */
	for (i = 0; i < n; i++) {
		struct hw_perf_event *hwc = &cpuc->event_list[i]->hw;
		c = cpuc->event_constraint[i];
		// Any event without a usable previous counter, or whose counter an earlier one in the list
		// has claimed, ends the shortcut. The full search then places the whole list again and
		// overwrites what was written to assign.
		if (hwc->idx == -1)
			break;
		if (!(c->idxmsk64 & (1ULL << hwc->idx)))
			break;
		if (used_mask & (1ULL << hwc->idx))
			break;
		used_mask |= 1ULL << hwc->idx;
		if (assign)
			assign[i] = hwc->idx;
	}
	if (i != n) {
		int gpmax = x86_pmu.num_counters;
		/* While a thread of this core owns counters exclusively, each thread gets half. */
		if ((x86_pmu.flags & X86_PMUF_EXCL_ENABLED) && !cpuc->is_fake && cpuc->excl_cntrs &&
		    READ_ONCE(cpuc->excl_cntrs->exclusive_present))
			gpmax /= 2;
		unsched = perf_assign_events(cpuc->event_constraint, n, wmin, wmax, gpmax, assign);
	}
	if (!unsched && assign) {
		for (i = 0; i < n; i++) {
			// Marks the event as placed. If a later attempt to add another event fails, the
			// clean-up below skips the marked ones, so they keep the constraints they are running
			// with.
			cpuc->event_list[i]->hw.flags |= X86_EVF_COMMITTED;
			if (x86_pmu.commit_scheduling)
				x86_pmu.commit_scheduling(cpuc, i, assign[i]);
		}
	} else {
		for (i = 0; i < n; i++) {
			struct perf_event *e = cpuc->event_list[i];
			if ((e->hw.flags & X86_EVF_COMMITTED) == 0 && x86_pmu.put_event_constraints)
				x86_pmu.put_event_constraints(cpuc, e);
		}
	}
	if (x86_pmu.stop_scheduling)
		x86_pmu.stop_scheduling(cpuc);
	// A nonzero count of unplaced events becomes -EINVAL. The contents of assign are then
	// incomplete and the callers do not use them.
	return unsched ? -EINVAL : 0;
}

/* ---- Counter operations ---- */

void x86_pmu_enable_event(struct perf_event *event)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct hw_perf_event *hwc = &event->hw;

	// While the whole unit is off, nothing is written: x86_pmu_enable sets the flag and then lets
	// enable_all program the active counters together.
	if (!cpuc->enabled)
		return;
	// The extra register is written before the counter is enabled, so that the counter does not
	// begin counting with a previous event's selection.
	if (hwc->extra_reg.reg)
		x86_pmu_wrmsr(hwc->extra_reg.reg, hwc->extra_reg.config);
	x86_pmu_wrmsr((u32)hwc->config_base, (hwc->config | ARCH_PERFMON_EVENTSEL_ENABLE) & ~cpuc->perf_ctr_virt_mask);
}

void x86_pmu_disable_event(struct perf_event *event)
{
	x86_pmu_wrmsr((u32)event->hw.config_base, event->hw.config);
}

void x86_pmu_enable_all(int)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);

	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		if (!test_bit(idx, cpuc->active_mask))
			continue;
		struct hw_perf_event *hwc = &cpuc->events[idx]->hw;
		if (hwc->extra_reg.reg)
			x86_pmu_wrmsr(hwc->extra_reg.reg, hwc->extra_reg.config);
		x86_pmu_wrmsr((u32)hwc->config_base,
			      (hwc->config | ARCH_PERFMON_EVENTSEL_ENABLE) & ~cpuc->perf_ctr_virt_mask);
	}
}

void x86_pmu_disable_all(void)
{
	// Only the hardware enable bits are cleared. active_mask stays as it is, which lets
	// x86_pmu_enable_all find the same counters and start them again. Counters already off are not
	// written a second time.
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);

	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		if (!test_bit(idx, cpuc->active_mask))
			continue;
		u64 val = x86_pmu_rdmsr((u32)x86_pmu_config_addr(idx));
		if (!(val & ARCH_PERFMON_EVENTSEL_ENABLE))
			continue;
		x86_pmu_wrmsr((u32)x86_pmu_config_addr(idx), val & ~ARCH_PERFMON_EVENTSEL_ENABLE);
	}
}

/* The counter's count since the last update, modulo its width; the NMI may update it meanwhile. */
u64 x86_perf_event_update(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	// Shifting both values up to the top of 64 bits drops everything above the counter's width, so
	// a wrap still gives the right difference. With 48-bit counters the shift is 16: from
	// 0xfffffffffffe to 0x3 the delta is 5.
	int shift = 64 - x86_pmu.cntval_bits;
	u64 prev, now;

	if (hwc->idx == X86_IDX_FIXED_BTS)
		return 0;
	// If an NMI updates the same event between the load and the exchange, the exchange fails and
	// both values are read again. Without this, the same stretch would be added to the count
	// twice.
	do {
		prev = __atomic_load_n(&hwc->prev_count, __ATOMIC_RELAXED);
		now = x86_pmu_hw->rdpmc(hwc->event_base_rdpmc);
	} while (!__atomic_compare_exchange_n(&hwc->prev_count, &prev, now, false, __ATOMIC_RELAXED,
					      __ATOMIC_RELAXED));
	u64 delta = ((now << shift) - (prev << shift)) >> shift;
	atomic64_add((long)delta, &event->count);
	hwc->period_left -= (s64)delta;
	return now;
}

// Arms the counter for the rest of the period and returns 1 if a new period began, which is when a
// sample is due. With period 1000, a remainder of 300 is armed as it is and returns 0, while -200
// becomes 800 and returns 1.
int x86_perf_event_set_period(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	s64 left = hwc->period_left, period = (s64)hwc->sample_period;
	int ret = 0, idx = hwc->idx;

	if (idx == X86_IDX_FIXED_BTS)
		return 0;
	// More than a whole period was missed, so the lag is dropped and a full period starts. With
	// period 1000, a remainder of -1500 becomes 1000, where adding one period would still leave it
	// negative.
	if (left <= -period) {
		left = period;
		hwc->period_left = left;
		hwc->last_period = (u64)period;
		ret = 1;
	}
	if (left <= 0) {
		left += period;
		hwc->period_left = left;
		hwc->last_period = (u64)period;
		ret = 1;
	}
	/* A period of one would interrupt again before the handler returns. */
	if (left < 2)
		left = 2;
	// period_left keeps its full value when the armed part is cut here, so the rest is counted in
	// later stretches.
	if (left > (s64)x86_pmu.max_period)
		left = (s64)x86_pmu.max_period;
	/*
	 * The model's limit takes 32 bits: a longer stretch (full-width
	 * counters) is armed in 32-bit steps, the rest stays in period_left
	 * for the next overflow, which then begins no new period.
	 */
	if (x86_pmu.limit_period)
		left = x86_pmu.limit_period(event, (unsigned)min(left, (s64)UINT_MAX));
	(*this_cpu_ptr(&pmc_prev_left))[idx] = (u64)left;
	// The counter counts upward, so it is loaded with minus the distance and overflows after that
	// many events. prev_count takes the same starting point, cut to the counter's width only for
	// the register, so the next update measures from there. An auto-reloaded counter is left alone
	// if it already has this start value.
	if (!(hwc->flags & X86_EVF_AUTO_RELOAD) || hwc->prev_count != (u64)-left) {
		__atomic_store_n(&hwc->prev_count, (u64)-left, __ATOMIC_RELAXED);
		x86_pmu_wrmsr((u32)hwc->event_base, (u64)(-left) & x86_pmu.cntval_mask);
	}
	if (x86_pmu.perfctr_second_write)
		x86_pmu_wrmsr((u32)hwc->event_base, (u64)(-left) & x86_pmu.cntval_mask);
	perf_event_update_userpage(event);
	return ret;
}

// Visits the general counters, brings each active one up to date and emits a sample where a period
// ended. The return value is the number of overflows claimed, which tells the NMI code whether
// this interrupt belonged to the counters.
int x86_pmu_handle_irq(struct pt_regs *regs)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct perf_sample_data data;
	int handled = 0;

	// The local APIC masks this vector when it delivers a counter interrupt. Writing the entry
	// again unmasks it, without which no further overflow would arrive.
	x86_pmu_hw->write_lvtpc(APIC_LVT_PMI_NMI);
	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		if (!test_bit(idx, cpuc->active_mask)) {
			/* A counter just stopped may still interrupt once: that one is ours. */
			if (__test_and_clear_bit(idx, cpuc->running))
				handled++;
			continue;
		}
		struct perf_event *event = cpuc->events[idx];
		u64 val = x86_perf_event_update(event);
		// A counter armed with a negative value keeps its top bit set until it overflows. With 48
		// bits, -1000 is 0xfffffffffc18, so a set bit 47 means that this counter did not cause the
		// interrupt.
		if (val & (1ULL << (x86_pmu.cntval_bits - 1)))
			continue;
		handled++;
		perf_sample_data_init(&data, 0, event->hw.last_period);
		// A return of 0 means that only one stretch of a long period ended. The interrupt is still
		// claimed, but no sample is taken.
		if (!x86_perf_event_set_period(event))
			continue;
		// A nonzero answer asks for the event to be stopped. The count was updated a few lines
		// above, so the stop needs no update flag.
		if (perf_event_overflow(event, &data, regs))
			x86_pmu_stop(event, 0);
	}
	if (handled)
		inc_irq_stat(apic_perf_irqs);
	return handled;
}

// Points the counter interrupt at the NMI vector of the local APIC. It does nothing without an
// APIC or a usable unit.
void perf_events_lapic_init(void)
{
	if (!x86_pmu.apic || !pmu_initialised())
		return;
	x86_pmu_hw->write_lvtpc(APIC_LVT_PMI_NMI);
}

} // extern "C"

namespace {

int perf_event_nmi_handler(unsigned int, struct pt_regs *regs)
{
	// With no user of the unit, the NMI is passed on to the other handlers unclaimed.
	if (!atomic_read(&active_events))
		return NMI_DONE;
	u64 start = sched_clock();
	int ret = x86_pmu.handle_irq(regs);
	// The time spent is reported to the event core, which can lower the permitted sample rate when
	// handling takes too long.
	perf_sample_event_took(sched_clock() - start);
	return ret;
}

/* ---- The PMU operations ---- */

int validate_event(struct perf_event *event)
{
	struct cpu_hw_events *fake = allocate_fake_cpuc();
	if (!fake)
		return -ENOMEM;
	int ret = 0;
	struct event_constraint *c = x86_pmu.get_event_constraints(fake, -1, event);
	if (!c || !c->weight)
		ret = -EINVAL;
	if (x86_pmu.put_event_constraints)
		x86_pmu.put_event_constraints(fake, event);
	free_fake_cpuc(fake);
	return ret;
}

/* Would the new event and its group's live members fit on an empty unit? */
int validate_group(struct perf_event *event)
{
	struct perf_event *leader = event->group_leader;
	struct cpu_hw_events *fake = allocate_fake_cpuc();
	if (!fake)
		return -ENOMEM;
	int ret = -EINVAL;
	// The leader and its live siblings are collected first and the new event separately, since it
	// is not yet on the leader's sibling list. The null assign makes the scheduling a dry run.
	int n = collect_events(fake, leader, true);
	if (n >= 0) {
		fake->n_events = n;
		n = collect_events(fake, event, false);
		if (n >= 0) {
			fake->n_events = n;
			ret = x86_pmu.schedule_events(fake, n, nullptr);
		}
	}
	free_fake_cpuc(fake);
	return ret;
}

// Sets an event up without touching a counter. The reservation comes first and is recorded in the
// destroy hook straight after, so any later failure is undone through that hook. Types this unit
// does not serve give -ENOENT, which lets the event core try another PMU.
int x86_pmu_event_init(struct perf_event *event)
{
	switch (event->attr.type) {
	case PERF_TYPE_RAW:
	case PERF_TYPE_HARDWARE:
	case PERF_TYPE_HW_CACHE:
		break;
	default:
		return -ENOENT;
	}
	if (!pmu_initialised())
		return -ENODEV;
	int err = x86_reserve_hardware();
	if (err)
		return err;
	atomic_inc(&active_events);
	event->destroy = hw_perf_event_destroy;
	event->hw.idx = -1;
	event->hw.last_cpu = -1;
	// A tag of all ones and a CPU of -1 agree with no real slot, so the event's first placement
	// programs its registers in full.
	event->hw.last_tag = ~0ULL;
	event->hw.flags = 0;
	event->hw.config = 0;
	event->hw.extra_reg.idx = EXTRA_REG_NONE;
	event->hw.branch_reg.idx = EXTRA_REG_NONE;
	err = x86_pmu.hw_config(event);
	if (!err) {
		struct pmu *tmp = event->pmu;
		event->pmu = &x86_cpu_pmu;
		if (event->group_leader != event)
			err = validate_group(event);
		else
			err = validate_event(event);
		event->pmu = tmp;
	}
	if (err) {
		// The hook may have been replaced by the branch-trace variant during configuration, so the
		// one now stored is called. It is then cleared so that the same resources cannot be
		// released twice.
		if (event->destroy)
			event->destroy(event);
		event->destroy = nullptr;
	}
	// The permission is copied when the event is created. A later write to the rdpmc file changes
	// new events only.
	if (x86_pmu.attr_rdpmc)
		event->hw.flags |= X86_EVF_RDPMC_ALLOWED;
	return err;
}

// Puts the event on this CPU's list and, outside a transaction, finds counters for the whole list.
// The registers are not programmed here: x86_pmu_enable does that for everything gathered since
// the unit was disabled. The lengths are stored only after success, so a failure leaves the list
// unchanged.
int x86_pmu_add(struct perf_event *event, int flags)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct hw_perf_event *hwc = &event->hw;
	int assign[X86_IDX_MAX];
	int n0 = cpuc->n_events;
	int n = collect_events(cpuc, event, false);

	if (n < 0)
		return n;
	// The event begins stopped, with nothing to fold into its count. KEEP_STOPPED tells
	// x86_pmu_enable to give it a counter but not to start it.
	hwc->state = HW_STATE_UPTODATE | HW_STATE_STOPPED;
	if (!(flags & PMU_FLAG_START))
		hwc->state |= HW_STATE_KEEP_STOPPED;
	/* Inside a group's transaction the fit is tested once, at commit. */
	if (!(cpuc->txn_flags & PMU_TXN_KIND_ADD)) {
		int ret = x86_pmu.schedule_events(cpuc, n, assign);
		if (ret)
			return ret;
		memcpy(cpuc->assign, assign, (size_t)n * sizeof(int));
	}
	cpuc->n_events = n;
	// n_added covers the events waiting for x86_pmu_enable, n_txn those a cancel would have to
	// take back.
	cpuc->n_added += n - n0;
	cpuc->n_txn += n - n0;
	if (x86_pmu.add)
		x86_pmu.add(event);
	return 0;
}

// Starts a stopped event on the counter it was already given. Reload arms the period first and
// expects the count to be up to date, since the old counter value is overwritten.
void x86_pmu_start(struct perf_event *event, int flags)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	int idx = event->hw.idx;

	if (WARN_ON_ONCE(!(event->hw.state & HW_STATE_STOPPED)))
		return;
	if (WARN_ON_ONCE(idx == -1))
		return;
	if (flags & PMU_FLAG_RELOAD) {
		WARN_ON_ONCE(!(event->hw.state & HW_STATE_UPTODATE));
		x86_perf_event_set_period(event);
	}
	event->hw.state = 0;
	// The event pointer is stored before the active bit, because the interrupt handler follows the
	// pointer for any bit it finds set. The running bit outlives a stop, so that one late
	// interrupt can still be recognised.
	cpuc->events[idx] = event;
	__set_bit(idx, cpuc->active_mask);
	__set_bit(idx, cpuc->running);
	x86_pmu.enable(event);
	perf_event_update_userpage(event);
}

} // namespace

// Can be called again on a stopped event without harm: the active bit lets the hardware part run
// once, and the up-to-date flag keeps the same stretch from being added twice.
extern "C" void x86_pmu_stop(struct perf_event *event, int flags)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	struct hw_perf_event *hwc = &event->hw;

	if (hwc->idx >= 0 && __test_and_clear_bit(hwc->idx, cpuc->active_mask)) {
		// The counter is switched off before the final update below, so that no events are counted
		// after the last read. An interrupt arriving in between finds the active bit clear and
		// claims itself through the running bit.
		x86_pmu.disable(event);
		cpuc->events[hwc->idx] = nullptr;
		WARN_ON_ONCE(hwc->state & HW_STATE_STOPPED);
		hwc->state |= HW_STATE_STOPPED;
	}
	if ((flags & PMU_FLAG_UPDATE) && !(hwc->state & HW_STATE_UPTODATE)) {
		x86_perf_event_update(event);
		hwc->state |= HW_STATE_UPTODATE;
	}
}

namespace {

// Takes the event off its counter and off the list, folding in its last count. Inside a
// transaction the list is left alone, because x86_pmu_cancel_txn shortens it by the number of
// events collected.
void x86_pmu_del(struct perf_event *event, int)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	int i;

	// The event is no longer placed, so a later failed scheduling pass may give back its
	// constraint.
	event->hw.flags &= ~X86_EVF_COMMITTED;
	/* Inside a transaction cancel drops what it collected. */
	if (cpuc->txn_flags & PMU_TXN_KIND_ADD)
		goto do_del;
	x86_pmu_stop(event, PMU_FLAG_UPDATE);
	for (i = 0; i < cpuc->n_events; i++)
		if (event == cpuc->event_list[i])
			break;
	if (WARN_ON_ONCE(i == cpuc->n_events))
		return;
	// New events sit at the end of the list. With 5 events of which 2 are new, removing position 3
	// lowers n_added to 1, while removing position 1 leaves it at 2.
	if (i >= cpuc->n_events - cpuc->n_added)
		--cpuc->n_added;
	if (x86_pmu.put_event_constraints)
		x86_pmu.put_event_constraints(cpuc, event);
	// Events and their constraints move down together, so that position i describes the same event
	// in both arrays and the list has no gap.
	while (++i < cpuc->n_events) {
		cpuc->event_list[i - 1] = cpuc->event_list[i];
		cpuc->event_constraint[i - 1] = cpuc->event_constraint[i];
	}
	--cpuc->n_events;
	perf_event_update_userpage(event);
do_del:
	if (x86_pmu.del)
		x86_pmu.del(event);
}

void x86_pmu_read(struct perf_event *event) { x86_perf_event_update(event); }

// Carries out the placement decided since the last disable, then turns the unit on. Two passes are
// needed: say A holds counter 0 and new event B may use only counter 0, so A was moved to 1. A
// must be stopped and its count read before B is loaded into counter 0, or A's count would be
// lost.
void x86_pmu_enable(struct pmu *)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);

	if (!pmu_initialised() || cpuc->enabled)
		return;
	int added = cpuc->n_added;
	if (cpuc->n_added) {
		int n_running = cpuc->n_events - cpuc->n_added;
		/* Events that move take their count along: stop them first. */
		for (int i = 0; i < n_running; i++) {
			struct perf_event *event = cpuc->event_list[i];
			struct hw_perf_event *hwc = &event->hw;
			if (hwc->idx == -1 || match_prev_assignment(hwc, cpuc, i))
				continue;
			// The event was stopped before the move, so it must not be started by the second pass
			// merely because it changed counters.
			if (hwc->state & HW_STATE_STOPPED)
				hwc->state |= HW_STATE_KEEP_STOPPED;
			x86_pmu_stop(event, PMU_FLAG_UPDATE);
		}
		for (int i = 0; i < cpuc->n_events; i++) {
			struct perf_event *event = cpuc->event_list[i];
			struct hw_perf_event *hwc = &event->hw;
			// An older event that kept its counter is still set up and is skipped. A new event
			// must be started even if its previous counter happens to match.
			if (!match_prev_assignment(hwc, cpuc, i))
				x86_assign_hw_event(event, cpuc, i);
			else if (i < n_running)
				continue;
			if (hwc->state & HW_STATE_KEEP_STOPPED)
				continue;
			x86_pmu_start(event, PMU_FLAG_RELOAD);
		}
		cpuc->n_added = 0;
		perf_events_lapic_init();
	}
	cpuc->enabled = 1;
	// The number of added events is passed on from a copy, because n_added has been reset by now.
	x86_pmu.enable_all(added);
}

// A second call finds the unit already off and returns. Otherwise the flag is cleared before the
// hardware is stopped, so x86_pmu_enable_event writes nothing until the unit is on again.
void x86_pmu_disable(struct pmu *)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);

	if (!pmu_initialised() || !cpuc->enabled)
		return;
	cpuc->n_added = 0;
	cpuc->enabled = 0;
	x86_pmu.disable_all();
}

// Opens a group transaction. For adding, the PMU stays disabled until commit or cancel, so the
// group is placed in one pass. Other kinds only record their flags.
void x86_pmu_start_txn(struct pmu *pmu, unsigned int txn_flags)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);

	WARN_ON_ONCE(cpuc->txn_flags);
	cpuc->txn_flags = txn_flags;
	if (txn_flags & ~PMU_TXN_KIND_ADD)
		return;
	perf_pmu_disable(pmu);
	cpuc->n_txn = 0;
}

void x86_pmu_cancel_txn(struct pmu *pmu)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	unsigned int txn_flags = cpuc->txn_flags;

	WARN_ON_ONCE(!txn_flags);
	cpuc->txn_flags = 0;
	if (txn_flags & ~PMU_TXN_KIND_ADD)
		return;
	// The collected events are the last n_txn of the list, so shortening the two counts is enough
	// to drop them.
	cpuc->n_added -= cpuc->n_txn;
	cpuc->n_events -= cpuc->n_txn;
	perf_pmu_enable(pmu);
}

// Places the whole list, now including the group. On failure the transaction flags stay set and
// the PMU stays disabled, so the caller has to follow with x86_pmu_cancel_txn, which undoes both.
int x86_pmu_commit_txn(struct pmu *pmu)
{
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	int assign[X86_IDX_MAX];

	WARN_ON_ONCE(!cpuc->txn_flags);
	if (cpuc->txn_flags & ~PMU_TXN_KIND_ADD) {
		cpuc->txn_flags = 0;
		return 0;
	}
	if (!pmu_initialised())
		return -EAGAIN;
	int ret = x86_pmu.schedule_events(cpuc, cpuc->n_events, assign);
	if (ret)
		return ret;
	memcpy(cpuc->assign, assign, (size_t)cpuc->n_events * sizeof(int));
	cpuc->txn_flags = 0;
	perf_pmu_enable(pmu);
	return 0;
}

// Gives user space the RDPMC index plus one, because 0 stands for "do not read". Counter 0 is
// reported as 1 and the second fixed counter as 0x40000002.
int x86_pmu_event_idx(struct perf_event *event)
{
	int idx = event->hw.idx;

	if (!(event->hw.flags & X86_EVF_RDPMC_ALLOWED) || idx < 0)
		return 0;
	if (x86_pmu.num_counters_fixed && idx >= X86_IDX_FIXED)
		idx = (idx - X86_IDX_FIXED) | 1 << 30;
	return idx + 1;
}

// Brings this CPU's permission for user-mode RDPMC in line with the address space loaded on it.
// active_mm is used because a kernel thread has none of its own and runs on a borrowed one. CR4 is
// written only when the bit has to change.
void refresh_pce(void *)
{
	struct mm_struct *mm = current->active_mm;
	if (!mm)
		return;
	bool on = atomic_read(&rdpmc_always_available) || __atomic_load_n(&mm->context.perf_rdpmc_allowed, __ATOMIC_RELAXED);
	bool is_on = __read_cr4() & X86_CR4_PCE;
	if (on && !is_on)
		cr4_set_bits(X86_CR4_PCE);
	else if (!on && is_on)
		cr4_clear_bits(X86_CR4_PCE);
}

void x86_pmu_event_mapped(struct perf_event *event)
{
	if (!(event->hw.flags & X86_EVF_RDPMC_ALLOWED) || !current->mm)
		return;
	// Only the first mapping in an address space changes the answer, so only then are the CPUs
	// using it interrupted. The unmap side does the same when the last mapping goes.
	if (__atomic_add_fetch(&current->mm->context.perf_rdpmc_allowed, 1, __ATOMIC_RELAXED) == 1)
		on_each_cpu_mask(mm_cpumask(current->mm), refresh_pce, nullptr, true);
}

void x86_pmu_event_unmapped(struct perf_event *event)
{
	if (!(event->hw.flags & X86_EVF_RDPMC_ALLOWED) || !current->mm)
		return;
	if (__atomic_sub_fetch(&current->mm->context.perf_rdpmc_allowed, 1, __ATOMIC_RELAXED) == 0)
		on_each_cpu_mask(mm_cpumask(current->mm), refresh_pce, nullptr, true);
}

void x86_pmu_sched_task(struct perf_event_context *ctx, bool sched_in)
{
	if (x86_pmu.sched_task)
		x86_pmu.sched_task(ctx, sched_in);
}

/* ---- Files under /sys/bus/event_source/devices/cpu ---- */

ssize_t get_attr_rdpmc(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, 40, "%d\n", x86_pmu.attr_rdpmc);
}

constinit DEFINE_MUTEX(rdpmc_attr_mutex);

ssize_t set_attr_rdpmc(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	unsigned long val;
	int ret = kstrtoul(buf, 0, &val);
	if (ret)
		return ret;
	if (val > 2)
		return -EINVAL;
	if (x86_pmu.attr_rdpmc_broken)
		return -ENOTSUPP;
	/*
	 * One writer at a time: two writes of 2 that both saw 1 would raise
	 * the count twice, and a later 0 would leave every address space
	 * reading the counters.
	 */
	MutexGuard guard(rdpmc_attr_mutex);
	// Only a change to or from 2 touches the global count and the CPUs. Going from 1 to 2 raises
	// it and from 2 to 0 lowers it, while a step between 0 and 1 matters only to events created
	// later.
	if ((val == 2) != (x86_pmu.attr_rdpmc == 2)) {
		if (val == 2)
			atomic_inc(&rdpmc_always_available);
		else
			atomic_dec(&rdpmc_always_available);
		on_each_cpu(refresh_pce, nullptr, 1);
	}
	x86_pmu.attr_rdpmc = (int)val;
	return (ssize_t)count;
}

constinit struct device_attribute dev_attr_rdpmc = __ATTR(rdpmc, 0600, get_attr_rdpmc, set_attr_rdpmc);
constinit struct attribute *x86_pmu_attrs[] = { &dev_attr_rdpmc.attr, nullptr };
constinit struct attribute_group x86_pmu_attr_group = { .attrs = x86_pmu_attrs };

} // namespace

extern "C" {

// Prints the entry's fixed string if it has one. Otherwise its id is translated by the model's map
// and formatted by the model's function.
ssize_t events_sysfs_show(struct device *, struct device_attribute *attr, char *page)
{
	auto *pmu_attr = container_of(attr, struct perf_pmu_events_attr, attr);
	if (pmu_attr->event_str)
		return sprintf(page, "%s", pmu_attr->event_str);
	return x86_pmu.events_sysfs_show(page, x86_pmu.event_map((int)pmu_attr->id));
}

ssize_t events_ht_sysfs_show(struct device *, struct device_attribute *attr, char *page)
{
	auto *pmu_attr = container_of(attr, struct perf_pmu_events_ht_attr, attr);
	// Two event strings exist because an event may need another encoding when threads share a
	// core. The choice follows the largest thread count seen per core.
	return sprintf(page, "%s", topology_max_smt_threads() > 1 ? pmu_attr->event_str_ht : pmu_attr->event_str_noht);
}

// Builds one null-terminated list from two, in order. Only the array is new, the attributes stay
// shared, so the caller frees the array alone. Null means that memory ran out.
struct attribute **merge_attr(struct attribute **a, struct attribute **b)
{
	size_t na = 0, nb = 0;
	while (a[na])
		na++;
	while (b[nb])
		nb++;
	auto **out = (struct attribute **)kmalloc_array(na + nb + 1, sizeof(struct attribute *), GFP_KERNEL);
	if (!out)
		return nullptr;
	for (size_t i = 0; i < na; i++)
		out[i] = a[i];
	for (size_t i = 0; i < nb; i++)
		out[na + i] = b[i];
	out[na + nb] = nullptr;
	return out;
}

// Probes whether a register exists and keeps the bits in mask: it flips them, reads the register
// back and restores the old value. With old 0x5 and mask 0x3, it must read back 0x6. Any failed
// access counts as no.
bool check_msr(unsigned long msr, u64 mask)
{
	u64 old, val, back;
	if (x86_pmu_hw->read_msr((u32)msr, &old))
		return false;
	val = old ^ mask;
	if (x86_pmu_hw->write_msr((u32)msr, val))
		return false;
	bool same = !x86_pmu_hw->read_msr((u32)msr, &back) && back == val;
	(void)x86_pmu_hw->write_msr((u32)msr, old);
	return same;
}

struct intel_shared_regs *allocate_shared_regs(int cpu)
{
	auto *regs = (struct intel_shared_regs *)kzalloc_node(sizeof(struct intel_shared_regs), GFP_KERNEL,
								 cpu_to_node(cpu));
	if (!regs)
		return nullptr;
	for (auto &er : regs->regs)
		raw_spin_lock_init(&er.lock);
	// The zeroed memory would read as core 0, so -1 marks the record as not yet belonging to a
	// core.
	regs->core_id = -1;
	return regs;
}

} // extern "C"

namespace {

// Declares an event file that has an id but no string, so both its contents and whether it appears
// at all depend on the model's event_map.
#define EVENT_ATTR(var, fname, gid) \
	constinit perf_pmu_events_attr event_attr_##var = { __ATTR(fname, 0444, events_sysfs_show, nullptr), gid, nullptr }

EVENT_ATTR(cpu_cycles, cpu-cycles, PERF_COUNT_HW_CPU_CYCLES);
EVENT_ATTR(instructions, instructions, PERF_COUNT_HW_INSTRUCTIONS);
EVENT_ATTR(cache_references, cache-references, PERF_COUNT_HW_CACHE_REFERENCES);
EVENT_ATTR(cache_misses, cache-misses, PERF_COUNT_HW_CACHE_MISSES);
EVENT_ATTR(branch_instructions, branch-instructions, PERF_COUNT_HW_BRANCH_INSTRUCTIONS);
EVENT_ATTR(branch_misses, branch-misses, PERF_COUNT_HW_BRANCH_MISSES);
EVENT_ATTR(bus_cycles, bus-cycles, PERF_COUNT_HW_BUS_CYCLES);
EVENT_ATTR(stalled_cycles_frontend, stalled-cycles-frontend, PERF_COUNT_HW_STALLED_CYCLES_FRONTEND);
EVENT_ATTR(stalled_cycles_backend, stalled-cycles-backend, PERF_COUNT_HW_STALLED_CYCLES_BACKEND);
EVENT_ATTR(ref_cycles, ref-cycles, PERF_COUNT_HW_REF_CPU_CYCLES);

constinit struct attribute *const events_attr_all[] = {
	&event_attr_cpu_cycles.attr.attr, &event_attr_instructions.attr.attr,
	&event_attr_cache_references.attr.attr, &event_attr_cache_misses.attr.attr,
	&event_attr_branch_instructions.attr.attr, &event_attr_branch_misses.attr.attr,
	&event_attr_bus_cycles.attr.attr, &event_attr_stalled_cycles_frontend.attr.attr,
	&event_attr_stalled_cycles_backend.attr.attr, &event_attr_ref_cycles.attr.attr,
};
/* The generic events the model supports, filled at start-up. */
constinit struct attribute *events_attr[ARRAY_SIZE(events_attr_all) + 1] = {};

// Stands in where a model supplies no list, so that the two groups do not hold a null attribute
// pointer.
constinit struct attribute *empty_attrs[] = { nullptr };
constinit struct attribute_group x86_pmu_format_group = { .name = "format", .attrs = empty_attrs };
constinit struct attribute_group x86_pmu_events_group = { .name = "events", .attrs = empty_attrs };
constinit const struct attribute_group *x86_pmu_attr_groups[] = { &x86_pmu_attr_group, &x86_pmu_format_group,
								  &x86_pmu_events_group, nullptr };

/* Keeps the generic events the model encodes; an event's id stays its position among all of them. */
void filter_events(struct attribute **out, struct attribute *const *all, size_t nr)
{
	// Copies the entries in order and ends with a null, so out needs one slot more than nr. An
	// event the model maps to 0 is left out unless it has a string of its own.
	size_t j = 0;
	for (size_t i = 0; i < nr; i++) {
		auto *pa = container_of(container_of(all[i], struct device_attribute, attr), struct perf_pmu_events_attr,
					attr);
		if (pa->event_str || x86_pmu.event_map((int)pa->id))
			out[j++] = all[i];
	}
	out[j] = nullptr;
}

/* ---- CPU life cycle ---- */

int x86_pmu_prepare_cpu(unsigned int cpu)
{
	struct cpu_hw_events *cpuc = per_cpu_ptr(&cpu_hw_events, cpu);
	// Cleared before the model's prepare hook runs, so that whatever this bring-up leaves here is
	// all that x86_pmu_online_cpu will free.
	cpuc->kfree_on_online[0] = cpuc->kfree_on_online[1] = nullptr;
	return x86_pmu.cpu_prepare ? x86_pmu.cpu_prepare((int)cpu) : 0;
}

int x86_pmu_dead_cpu(unsigned int cpu)
{
	if (x86_pmu.cpu_dead)
		x86_pmu.cpu_dead((int)cpu);
	return 0;
}

int x86_pmu_starting_cpu(unsigned int cpu)
{
	if (x86_pmu.cpu_starting)
		x86_pmu.cpu_starting((int)cpu);
	return 0;
}

int x86_pmu_dying_cpu(unsigned int cpu)
{
	if (x86_pmu.cpu_dying)
		x86_pmu.cpu_dying((int)cpu);
	return 0;
}

// Frees what earlier bring-up steps set aside on this CPU. The pointers are cleared afterwards so
// that a second pass frees nothing twice.
int x86_pmu_online_cpu(unsigned int cpu)
{
	struct cpu_hw_events *cpuc = per_cpu_ptr(&cpu_hw_events, cpu);
	for (auto &p : cpuc->kfree_on_online) {
		kfree(p);
		p = nullptr;
	}
	return 0;
}

/*
 * Firmware may own counters, and an emulator may offer registers that do
 * not count: a counter must take a written value back before the driver
 * trusts the unit.
 */
bool check_hw_exists(void)
{
	u64 val, val_fail = 0, val_new = ~0ULL;
	int reg = 0, reg_fail = -1, ret;
	bool bios_fail = false;
	int usable = -1;

	// A counter whose enable bit is already set belongs to someone else, so it is noted for the
	// warning and not used for the write test. The last idle counter is kept for that test; if
	// there is none, the check fails.
	for (int i = 0; i < x86_pmu.num_counters; i++) {
		reg = x86_pmu_config_addr(i);
		ret = x86_pmu_hw->read_msr((u32)reg, &val);
		if (ret)
			goto msr_fail;
		if (val & ARCH_PERFMON_EVENTSEL_ENABLE) {
			bios_fail = true;
			val_fail = val;
			reg_fail = reg;
		} else {
			usable = i;
		}
	}
	if (x86_pmu.num_counters_fixed) {
		reg = MSR_ARCH_PERFMON_FIXED_CTR_CTRL;
		ret = x86_pmu_hw->read_msr((u32)reg, &val);
		if (ret)
			goto msr_fail;
		for (int i = 0; i < x86_pmu.num_counters_fixed; i++) {
			// Each fixed counter has four control bits, the low two of which enable it for the
			// kernel and for user mode. For the second counter the mask is 0x30.
			if (val & (0x03ULL << (i * 4))) {
				bios_fail = true;
				val_fail = val;
				reg_fail = reg;
			}
		}
	}
	if (usable < 0)
		goto msr_fail;
	reg = x86_pmu_event_addr(usable);
	if (x86_pmu_hw->read_msr((u32)reg, &val))
		goto msr_fail;
	// Flipping the low 16 bits makes sure the written value differs from the present one, so a
	// register that ignores writes is found out. A value of 0 must read back as 0xffff.
	val ^= 0xffffULL;
	ret = x86_pmu_hw->write_msr((u32)reg, val);
	ret |= x86_pmu_hw->read_msr((u32)reg, &val_new);
	if (ret || val != val_new)
		goto msr_fail;
	// Counters taken by the firmware lead to a warning only: the write test passed, so the unit is
	// still used.
	if (bios_fail) {
		pr_cont("Broken BIOS detected, complain to your hardware vendor.\n");
		pr_err("[Firmware Bug]: the BIOS has corrupted hw-PMU resources (MSR %x is %Lx)\n", reg_fail,
		       (unsigned long long)val_fail);
	}
	return true;
msr_fail:
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR)) {
		pr_cont("PMU not available due to virtualization, using software events only.\n");
	} else {
		pr_cont("Broken PMU hardware detected, using software events only.\n");
		pr_err("Failed to access perfctr msr (MSR %x is %Lx)\n", reg, (unsigned long long)val_new);
	}
	return false;
}

} // namespace

/* The vendor from leaf 0, asked through the driver's hardware access. */
extern "C" int x86_pmu_vendor(void)
{
	u32 r[4];
	x86_pmu_hw->cpuid(0, 0, r);
	if (r[1] == 0x756e6547 && r[3] == 0x49656e69 && r[2] == 0x6c65746e) /* "GenuineIntel" */
		return X86_VENDOR_INTEL;
	if (r[1] == 0x68747541 && r[3] == 0x69746e65 && r[2] == 0x444d4163) /* "AuthenticAMD" */
		return X86_VENDOR_AMD;
	return -1;
}

namespace {

bool hotplug_states_up;
/* The "events" list with the model's own entries, kept to be freed when the unit starts again. */
struct attribute **merged_events;

} // namespace

extern "C" {

// The list head starts out linked to itself, which is how init_hw_perf_events can tell whether the
// PMU is registered. task_ctx_size makes the event core keep room for the model's data in each
// task context.
constinit struct pmu x86_cpu_pmu = {
	.entry = LIST_HEAD_INIT(x86_cpu_pmu.entry),
	.dev = nullptr,
	.name = "cpu",
	.type = PERF_TYPE_RAW,
	.capabilities = 0,
	.task_ctx_nr = perf_hw_context,
	.event_init = x86_pmu_event_init,
	.add = x86_pmu_add,
	.del = x86_pmu_del,
	.start = x86_pmu_start,
	.stop = x86_pmu_stop,
	.read = x86_pmu_read,
	.pmu_enable = x86_pmu_enable,
	.pmu_disable = x86_pmu_disable,
	.start_txn = x86_pmu_start_txn,
	.commit_txn = x86_pmu_commit_txn,
	.cancel_txn = x86_pmu_cancel_txn,
	.event_idx = x86_pmu_event_idx,
	.event_mapped = x86_pmu_event_mapped,
	.event_unmapped = x86_pmu_event_unmapped,
	.sched_task = x86_pmu_sched_task,
	.attr_groups = x86_pmu_attr_groups,
	.pmu_disable_count = nullptr,
	.task_ctx_size = sizeof(struct x86_perf_task_context),
};

// Writes the encoding in the form the event parser accepts, naming only the fields that are set.
// Event 0x3c with unit mask 1 gives "event=0x3c,umask=0x01" and a newline. The event code is a
// separate argument and is not taken from config.
ssize_t x86_event_sysfs_show(char *page, u64 config, u64 event)
{
	union x86_pmu_config c;
	c.value = config;
	ssize_t ret = sprintf(page, "event=0x%02llx", (unsigned long long)event);
	if (c.bits.umask)
		ret += sprintf(page + ret, ",umask=0x%02llx", (unsigned long long)c.bits.umask);
	if (c.bits.edge)
		ret += sprintf(page + ret, ",edge");
	if (c.bits.pc)
		ret += sprintf(page + ret, ",pc");
	if (c.bits.__reserved1)
		ret += sprintf(page + ret, ",any");
	if (c.bits.inv)
		ret += sprintf(page + ret, ",inv");
	if (c.bits.cmask)
		ret += sprintf(page + ret, ",cmask=0x%02llx", (unsigned long long)c.bits.cmask);
	ret += sprintf(page + ret, "\n");
	return ret;
}

// Chooses the model's driver, checks the hardware, publishes the sysfs files and registers the
// PMU. Missing or unusable hardware is no error: it returns 0 and the system goes on with software
// events. It can run again with another model, so it resets what an earlier run left.
int init_hw_perf_events(void)
{
	int err;

	pr_info("Performance Events: ");
	switch (x86_pmu_vendor()) {
	case X86_VENDOR_INTEL:
		err = intel_pmu_init();
		break;
	case X86_VENDOR_AMD:
		err = amd_pmu_init();
		break;
	default:
		err = -ENOTSUPP;
	}
	if (err) {
		pr_cont("no PMU driver, software events only.\n");
		return 0;
	}
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		x86_pmu.apic = 0;
		pr_cont("no APIC, boot with the \"lapic\" boot parameter to force-enable it.\n");
		pr_info("no hardware sampling interrupt available.\n");
		// Without the APIC the counters cannot interrupt, so the capability tells the event core
		// not to accept sampling on this PMU. Plain counting still works.
		x86_cpu_pmu.capabilities |= PERF_PMU_CAP_NO_INTERRUPT;
	}
	if (!check_hw_exists()) {
		x86_pmu.handle_irq = nullptr;
		return 0;
	}
	pr_cont("%s PMU driver.\n", x86_pmu.name);
	// Set before the quirks run, so that a quirk's own choice is not overwritten.
	x86_pmu.attr_rdpmc = 1;
	for (struct x86_pmu_quirk *q = x86_pmu.quirks; q; q = q->next)
		q->func();
	if (!x86_pmu.intel_ctrl)
		x86_pmu.intel_ctrl = (1ULL << x86_pmu.num_counters) - 1;
	perf_events_lapic_init();
	static bool nmi_registered;
	if (!nmi_registered) {
		register_nmi_handler(NMI_LOCAL, perf_event_nmi_handler, 0, "PMI");
		nmi_registered = true;
	}
	unconstrained = {};
	// One bit for each general counter, with the weight equal to the number of bits: 4 counters
	// give mask 0xf and weight 4. Fixed counters are left out.
	unconstrained.idxmsk64 = (1ULL << x86_pmu.num_counters) - 1;
	unconstrained.weight = x86_pmu.num_counters;
	x86_pmu_format_group.attrs = x86_pmu.format_attrs ? x86_pmu.format_attrs : empty_attrs;
	if (x86_pmu.event_attrs) {
		x86_pmu_events_group.attrs = x86_pmu.event_attrs;
	} else if (!x86_pmu.events_sysfs_show) {
		x86_pmu_events_group.attrs = empty_attrs;
	} else {
		filter_events(events_attr, events_attr_all, ARRAY_SIZE(events_attr_all));
		x86_pmu_events_group.attrs = events_attr;
	}
	// The list from an earlier run can go now, because the events group was pointed at another one
	// just above.
	kfree(merged_events);
	merged_events = nullptr;
	if (x86_pmu.cpu_events) {
		merged_events = merge_attr(x86_pmu_events_group.attrs, x86_pmu.cpu_events);
		if (merged_events)
			x86_pmu_events_group.attrs = merged_events;
		else
			pr_warn("perf: could not add the model's events to the \"events\" directory\n");
	}
	pr_info("... version:                %d\n", x86_pmu.version);
	pr_info("... bit width:              %d\n", x86_pmu.cntval_bits);
	pr_info("... generic registers:      %d\n", x86_pmu.num_counters);
	pr_info("... value mask:             %016Lx\n", (unsigned long long)x86_pmu.cntval_mask);
	pr_info("... max period:             %016Lx\n", (unsigned long long)x86_pmu.max_period);
	pr_info("... fixed-purpose events:   %d\n", x86_pmu.num_counters_fixed);
	pr_info("... event mask:             %016Lx\n", (unsigned long long)x86_pmu.intel_ctrl);

	/* Set up again on a restart, so that the model now in place prepares every CPU. */
	{
		// The three stages are installed in the order a CPU passes through them, and the error
		// path below removes them in reverse. Installing a state also runs its callback for CPUs
		// that are already up.
		err = cpuhp_setup_state(CPUHP_PERF_X86_PREPARE, "perf/x86:prepare", x86_pmu_prepare_cpu,
					x86_pmu_dead_cpu);
		if (err)
			return err;
		err = cpuhp_setup_state(CPUHP_AP_PERF_X86_STARTING, "perf/x86:starting", x86_pmu_starting_cpu,
					x86_pmu_dying_cpu);
		if (err)
			goto out;
		err = cpuhp_setup_state(CPUHP_AP_PERF_X86_ONLINE, "perf/x86:online", x86_pmu_online_cpu, nullptr);
		if (err)
			goto out1;
		hotplug_states_up = true;
	}
	/* Started again (a test's other hardware): the unit is registered already. */
	if (!list_empty(&x86_cpu_pmu.entry))
		return 0;
	err = perf_pmu_register(&x86_cpu_pmu, "cpu", PERF_TYPE_RAW);
	if (err)
		goto out2;
	return 0;
out2:
	cpuhp_remove_state(CPUHP_AP_PERF_X86_ONLINE);
out1:
	cpuhp_remove_state(CPUHP_AP_PERF_X86_STARTING);
out:
	cpuhp_remove_state(CPUHP_PERF_X86_PREPARE);
	hotplug_states_up = false;
	return err;
}

void perf_event_print_debug(void)
{
	if (!x86_pmu.num_counters)
		return;
	unsigned long flags;
	// With interrupts off the code stays on this CPU, so the registers read and the per-CPU data
	// printed belong together.
	local_irq_save(flags);
	int cpu = (int)smp_processor_id();
	struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
	// The global control and status registers exist only from version 2 of the performance
	// monitoring architecture on.
	if (x86_pmu.version >= 2) {
		u64 ctrl = x86_pmu_rdmsr(MSR_CORE_PERF_GLOBAL_CTRL), status = x86_pmu_rdmsr(MSR_CORE_PERF_GLOBAL_STATUS),
		    overflow = x86_pmu_rdmsr(MSR_CORE_PERF_GLOBAL_OVF_CTRL),
		    fixed = x86_pmu_rdmsr(MSR_ARCH_PERFMON_FIXED_CTR_CTRL);
		pr_info("\n");
		pr_info("CPU#%d: ctrl:       %016llx\n", cpu, (unsigned long long)ctrl);
		pr_info("CPU#%d: status:     %016llx\n", cpu, (unsigned long long)status);
		pr_info("CPU#%d: overflow:   %016llx\n", cpu, (unsigned long long)overflow);
		pr_info("CPU#%d: fixed:      %016llx\n", cpu, (unsigned long long)fixed);
		if (x86_pmu.pebs_constraints) {
			constexpr u32 MSR_IA32_PEBS_ENABLE = 0x3f1;
			pr_info("CPU#%d: pebs:       %016llx\n", cpu,
				(unsigned long long)x86_pmu_rdmsr(MSR_IA32_PEBS_ENABLE));
		}
		if (x86_pmu.lbr_nr)
			pr_info("CPU#%d: debugctl:   %016llx\n", cpu, (unsigned long long)x86_pmu_rdmsr(MSR_IA32_DEBUGCTLMSR));
	}
	pr_info("CPU#%d: active:     %016llx\n", cpu, (unsigned long long)cpuc->active_mask[0]);
	for (int idx = 0; idx < x86_pmu.num_counters; idx++) {
		u64 ctrl = x86_pmu_rdmsr((u32)x86_pmu_config_addr(idx)), count = x86_pmu_rdmsr((u32)x86_pmu_event_addr(idx));
		u64 left = (*this_cpu_ptr(&pmc_prev_left))[idx];
		pr_info("CPU#%d:   gen-PMC%d ctrl:  %016llx\n", cpu, idx, (unsigned long long)ctrl);
		pr_info("CPU#%d:   gen-PMC%d count: %016llx\n", cpu, idx, (unsigned long long)count);
		pr_info("CPU#%d:   gen-PMC%d left:  %016llx\n", cpu, idx, (unsigned long long)left);
	}
	for (int idx = 0; idx < x86_pmu.num_counters_fixed; idx++)
		pr_info("CPU#%d: fixed-PMC%d count: %016llx\n", cpu, idx,
			(unsigned long long)x86_pmu_rdmsr(MSR_ARCH_PERFMON_FIXED_CTR0 + (u32)idx));
	local_irq_restore(flags);
}

void perf_get_x86_pmu_capability(struct x86_pmu_capability *cap)
{
	cap->version = x86_pmu.version;
	cap->num_counters_gp = x86_pmu.num_counters;
	cap->num_counters_fixed = x86_pmu.num_counters_fixed;
	cap->bit_width_gp = x86_pmu.cntval_bits;
	cap->bit_width_fixed = x86_pmu.cntval_bits;
	cap->events_mask = (unsigned int)x86_pmu.events_maskl;
	cap->events_mask_len = x86_pmu.events_mask_len;
}

/*
 * What a reader of the mmap page needs beside the counter: whether RDPMC may
 * read it and how wide it is, and, with a stable scheduler clock, the TSC's
 * conversion to it (ns = offset + (tsc * mult >> shift)), taken under the
 * conversion's read protocol.
 */
void arch_perf_update_userpage(struct perf_event *event, struct perf_event_mmap_page *userpg, u64 now)
{
	// The time flags start at 0 and stay so when the scheduler clock is not stable, which tells a
	// reader not to convert the TSC itself.
	userpg->cap_user_time = 0;
	userpg->cap_user_time_zero = 0;
	/* The flags are the counters' own: other events keep other state in their place. */
	userpg->cap_user_rdpmc = event->pmu == &x86_cpu_pmu && (event->hw.flags & X86_EVF_RDPMC_ALLOWED);
	userpg->pmc_width = (u16)x86_pmu.cntval_bits;
	if (!sched_clock_stable())
		return;
	struct cyc2ns_data *data = cyc2ns_read_begin();
	userpg->cap_user_time = 1;
	// For a 2 GHz counter, a multiplier of 512 with shift 10 means half a nanosecond per cycle:
	// 3000 cycles give 3000 * 512 >> 10 = 1500 ns.
	userpg->time_mult = data->cyc2ns_mul;
	userpg->time_shift = (u16)data->cyc2ns_shift;
	userpg->time_offset = data->cyc2ns_offset - now;
	// An event with a clock of its own does not use the scheduler clock for its timestamps, so the
	// offset to that clock is not offered.
	if (!event->attr.use_clockid) {
		userpg->cap_user_time_zero = 1;
		userpg->time_zero = data->cyc2ns_offset;
	}
	cyc2ns_read_end(data);
}

// Without a model hook the list is empty. The count is set to 0 as well, so a caller that loops
// over it does nothing with the null result.
struct perf_guest_switch_msr *perf_guest_get_msrs(int *nr)
{
	if (x86_pmu.guest_get_msrs)
		return x86_pmu.guest_get_msrs(nr);
	*nr = 0;
	return nullptr;
}

void perf_check_microcode(void)
{
	if (x86_pmu.check_microcode)
		x86_pmu.check_microcode();
}

} // extern "C"

namespace {
int __init x86_pmu_boot_init(void) { return init_hw_perf_events(); }
} // namespace
early_initcall(x86_pmu_boot_init);
