/*
 * STAND-IN for the breakpoint PMU of the performance-event core, until it
 * is built: user breakpoint events are allocated outside any event
 * context, checked by the architecture and changed in place, and the
 * debug-exception handler is put on the die chain. Events are never
 * scheduled onto a processor's slots (the breakpoint PMU will do that when
 * a task runs). The kprobe blacklist is kprobes' own.
 */
#include <varno/sched.h>
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/slab.h>
#include <varno/init.h>
#include <varno/kdebug.h>
#include <varno/notifier.h>
#include <varno/hw_breakpoint.h>

static int validate(struct perf_event *bp)
{
	int ret = arch_validate_hwbkpt_settings(bp);

	if (ret)
		return ret;
	/* User breakpoints watch user addresses only. */
	if (arch_check_bp_in_kernelspace(bp) && bp->attr.exclude_kernel)
		return -EINVAL;
	return 0;
}

extern "C" struct perf_event *register_user_hw_breakpoint(struct perf_event_attr *attr,
							  perf_overflow_handler_t triggered, void *,
							  struct task_struct *tsk)
{
	struct perf_event *bp = (struct perf_event *)kzalloc(sizeof(*bp), GFP_KERNEL);

	if (!bp)
		return (struct perf_event *)ERR_PTR(-ENOMEM);
	bp->attr = *attr;
	bp->overflow_handler = triggered;
	bp->owner = tsk;
	int ret = validate(bp);
	if (ret) {
		kfree(bp);
		return (struct perf_event *)ERR_PTR(ret);
	}
	return bp;
}

extern "C" int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_event_attr *attr)
{
	struct perf_event tmp = *bp;

	tmp.attr = *attr;
	int ret = validate(&tmp);
	if (ret)
		return ret;
	*bp = tmp;
	return 0;
}

extern "C" void unregister_hw_breakpoint(struct perf_event *bp)
{
	kfree(bp);
}

extern "C" void perf_bp_event(struct perf_event *bp, void *data)
{
	if (bp->overflow_handler && !bp->attr.disabled)
		bp->overflow_handler(bp, nullptr, (struct pt_regs *)data);
}

static struct notifier_block hw_breakpoint_exceptions_nb = {
	.notifier_call = hw_breakpoint_exceptions_notify,
	.priority = 0x7fffffff, /* before the debuggers */
};

static int __init init_hw_breakpoint(void)
{
	return register_die_notifier(&hw_breakpoint_exceptions_nb);
}
core_initcall(init_hw_breakpoint);
