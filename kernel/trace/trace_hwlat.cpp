/*
 * The hardware latency detector ("hwlat"): a kernel thread spins with
 * interrupts off, reading the local trace clock as fast as it can. Nothing
 * in the kernel can run on that processor meanwhile, so a gap between two
 * readings longer than the threshold is time the hardware or firmware took
 * (an SMI, a hypervisor, a stall of the emulator). NMIs can still come in:
 * the NMI handler reports them here so that a record says how much of the
 * gap they were.
 */
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kthread.h>
#include <varno/mutex.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/trace_clock.h>
#include <varno/tracefs.h>
#include <varno/uaccess.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/rw.h>
#include <varno/fs.h>
#include <varno/printk.h>

#include <varno/trace_hwlat.h>

#include "trace.h"

namespace {

constexpr u64 DEFAULT_SAMPLE_WINDOW = 1000000; /* microseconds */
constexpr u64 DEFAULT_SAMPLE_WIDTH = 500000;   /* microseconds */
constexpr u64 DEFAULT_LAT_THRESHOLD = 10000;   /* nanoseconds */

struct hwlat_data {
	struct mutex lock; /* the two settings */
	u64 count;	   /* samples recorded: also the records' sequence numbers */
	u64 sample_window; /* one sample and the sleep after it */
	u64 sample_width;  /* the spinning part of a window */
};

constinit struct hwlat_data hwlat_data = {
	.lock = {},
	.count = 0,
	.sample_window = DEFAULT_SAMPLE_WINDOW,
	.sample_width = DEFAULT_SAMPLE_WIDTH,
};

constinit struct trace_array *hwlat_trace;
constinit struct task_struct *hwlat_kthread;
constinit bool hwlat_busy;
constinit unsigned long save_tracing_thresh;
constinit unsigned long last_tracing_thresh = DEFAULT_LAT_THRESHOLD;

/* The processor being sampled and what its NMIs cost meanwhile. */
constinit int nmi_cpu;
constinit int nmi_count;
constinit u64 nmi_ts_start;
constinit u64 nmi_total_ts;

constinit bool disable_migrate;
constinit struct cpumask save_cpumask;
constinit struct cpumask *current_mask = &save_cpumask;

struct hwlat_sample {
	u64 seqnum;
	u64 duration;	    /* the largest gap between two readings, microseconds */
	u64 outer_duration; /* the largest gap between two passes, microseconds */
	u64 nmi_total_ts;   /* microseconds */
	struct timespec64 timestamp;
	int nmi_count;
};

void trace_hwlat_sample(const struct hwlat_sample *sample)
{
	struct trace_array *tr = hwlat_trace;
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	unsigned long flags;

	local_save_flags(flags);
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_HWLAT, sizeof(struct hwlat_entry), flags, preempt_count());
	if (!event)
		return;
	auto *entry = static_cast<struct hwlat_entry *>(ring_buffer_event_data(event));
	entry->seqnum = (u32)sample->seqnum;
	entry->duration = sample->duration;
	entry->outer_duration = sample->outer_duration;
	entry->timestamp = sample->timestamp;
	entry->nmi_total_ts = sample->nmi_total_ts;
	entry->nmi_count = (u32)sample->nmi_count;
	__buffer_unlock_commit(buffer, event);
}

/*
 * One sample, interrupts off: the largest gap between two clock readings
 * (inner) and between the end of one pass and the start of the next
 * (outer), over sample_width microseconds. Only a gap beyond the
 * threshold is recorded.
 */
int get_sample(void)
{
	struct trace_array *tr = hwlat_trace;
	u64 thresh = tracing_thresh / NSEC_PER_USEC;
	u64 start, t1, t2, last_t2 = 0, total, last_total = 0, diff;
	u64 inner_max = 0, outer_max = 0;
	bool have_last = false;
	int ret = -1;

	nmi_cpu = (int)smp_processor_id();
	nmi_total_ts = 0;
	nmi_count = 0;
	barrier();
	WRITE_ONCE(trace_hwlat_callback_enabled, true);

	start = trace_clock_local();
	do {
		t1 = trace_clock_local();
		t2 = trace_clock_local();
		if (have_last) {
			diff = (t1 - last_t2) / NSEC_PER_USEC;
			if (diff > outer_max)
				outer_max = diff;
		}
		total = (t2 - start) / NSEC_PER_USEC;
		if (have_last && total < last_total) {
			pr_err("Time total overflowed\n");
			break;
		}
		last_total = total;
		diff = (t2 - t1) / NSEC_PER_USEC;
		if (diff > inner_max)
			inner_max = diff;
		last_t2 = t2;
		have_last = true;
	} while (total <= hwlat_data.sample_width);

	barrier();
	WRITE_ONCE(trace_hwlat_callback_enabled, false);
	barrier();

	if (inner_max > thresh || outer_max > thresh) {
		struct hwlat_sample s;

		ret = 1;
		if (nmi_total_ts)
			nmi_total_ts /= NSEC_PER_USEC;
		hwlat_data.count++;
		s.seqnum = hwlat_data.count;
		s.duration = inner_max;
		s.outer_duration = outer_max;
		s.timestamp = current_kernel_time64();
		s.nmi_total_ts = nmi_total_ts;
		s.nmi_count = nmi_count;
		trace_hwlat_sample(&s);
		/* Only the inner gap counts as the array's latency. */
		if (inner_max > tr->max_latency)
			tr->max_latency = (unsigned long)inner_max;
	}
	return ret;
}

/* The tracing processors online now, as the current mask. */
void tracing_online_mask(void)
{
	get_online_cpus();
	cpumask_and(current_mask, cpu_online_mask, &tracing_buffer_mask);
	put_online_cpus();
}

/*
 * Sampling moves round the tracing processors, one per window. Someone
 * pinning the thread elsewhere stops the round until the next run.
 */
void move_to_next_cpu(bool first)
{
	unsigned int next_cpu;

	if (disable_migrate)
		return;
	if (first) {
		tracing_online_mask();
		next_cpu = cpumask_first(current_mask);
	} else {
		if (!cpumask_equal(current_mask, &current->cpus_allowed)) {
			disable_migrate = true;
			return;
		}
		tracing_online_mask();
		next_cpu = cpumask_next((int)smp_processor_id(), current_mask);
		if (next_cpu >= nr_cpu_ids)
			next_cpu = cpumask_first(current_mask);
	}
	if (next_cpu >= nr_cpu_ids) {
		disable_migrate = true;
		return;
	}
	cpumask_clear(current_mask);
	cpumask_set_cpu(next_cpu, current_mask);
	sched_setaffinity(0, current_mask);
}

/*
 * The sleep between two samples, interruptible; true when it was cut
 * short. kthread_stop() wakes it: a tracer change must not wait out a long
 * window (msleep_interruptible would sleep on after that wake-up, since
 * the thread has no signal pending). A window of more than UINT_MAX
 * milliseconds sleeps that long.
 */
bool hwlat_sleep(u64 msecs)
{
	long timeout = (long)msecs_to_jiffies((unsigned int)min_t(u64, msecs, UINT_MAX)) + 1;

	while (timeout > 0) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop() || signal_pending(current)) {
			__set_current_state(TASK_RUNNING);
			return true;
		}
		timeout = schedule_timeout(timeout);
	}
	return false;
}

int kthread_fn(void *)
{
	bool first = true;

	while (!kthread_should_stop()) {
		u64 interval;

		move_to_next_cpu(first);
		first = false;

		local_irq_disable();
		get_sample();
		local_irq_enable();

		{
			MutexGuard guard(hwlat_data.lock);
			interval = hwlat_data.sample_window - hwlat_data.sample_width;
		}
		interval /= USEC_PER_MSEC;
		if (interval < 1)
			interval = 1;
		if (hwlat_sleep(interval))
			break;
	}
	return 0;
}

int start_kthread(struct trace_array *)
{
	struct task_struct *kthread = kthread_create(kthread_fn, nullptr, "hwlatd");

	if (IS_ERR(kthread)) {
		pr_err("hwlat_detector: could not start sampling thread\n");
		return -ENOMEM;
	}
	hwlat_kthread = kthread;
	wake_up_process(kthread);
	return 0;
}

void stop_kthread(void)
{
	if (!hwlat_kthread)
		return;
	kthread_stop(hwlat_kthread);
	hwlat_kthread = nullptr;
}

/* --- "hwlat_detector/width" and "hwlat_detector/window" --- */

ssize_t hwlat_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[22];
	auto *entry = static_cast<u64 *>(filp->private_data);

	if (!entry)
		return -EFAULT;
	if (cnt > sizeof(buf))
		cnt = sizeof(buf);
	int len = snprintf(buf, sizeof(buf), "%llu\n", (unsigned long long)*entry);
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)len);
}

/* A new setting, kept only while the width stays below the window. */
template <bool Width>
ssize_t hwlat_setting_write(struct file *, const char __user *ubuf, size_t cnt, loff_t *)
{
	unsigned long long val;
	int err = kstrtoull_from_user(ubuf, cnt, 10, &val);

	if (err)
		return err;
	MutexGuard guard(hwlat_data.lock);
	if (Width ? val >= hwlat_data.sample_window : val <= hwlat_data.sample_width)
		return -EINVAL;
	(Width ? hwlat_data.sample_width : hwlat_data.sample_window) = val;
	return (ssize_t)cnt;
}

/* "width": below the window. */
ssize_t hwlat_width_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return hwlat_setting_write<true>(filp, ubuf, cnt, ppos);
}

/* "window": above the width. */
ssize_t hwlat_window_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return hwlat_setting_write<false>(filp, ubuf, cnt, ppos);
}

constinit const struct file_operations width_fops = {
	.llseek = default_llseek,
	.read = hwlat_read,
	.write = hwlat_width_write,
	.open = tracing_open_generic,
};

constinit const struct file_operations window_fops = {
	.llseek = default_llseek,
	.read = hwlat_read,
	.write = hwlat_window_write,
	.open = tracing_open_generic,
};

int init_tracefs(void)
{
	struct dentry *top = tracefs_create_dir("hwlat_detector", nullptr);

	if (!top)
		return -ENOMEM;
	if (!tracefs_create_file("window", 0640, top, &hwlat_data.sample_window, &window_fops) ||
	    !tracefs_create_file("width", 0644, top, &hwlat_data.sample_width, &width_fops)) {
		tracefs_remove_recursive(top);
		return -ENOMEM;
	}
	return 0;
}

/* --- the tracer --- */

void hwlat_tracer_start(struct trace_array *tr)
{
	if (hwlat_kthread)
		return;
	if (start_kthread(tr))
		pr_err("hwlat_detector: Cannot start hwlat kthread\n");
}

void hwlat_tracer_stop(struct trace_array *)
{
	stop_kthread();
}

int hwlat_tracer_init(struct trace_array *tr)
{
	/* One array at a time: the thread and its counters are global. */
	if (hwlat_busy)
		return -EBUSY;
	hwlat_trace = tr;
	disable_migrate = false;
	hwlat_data.count = 0;
	tr->max_latency = 0;
	save_tracing_thresh = tracing_thresh;
	if (!tracing_thresh)
		tracing_thresh = last_tracing_thresh;
	if (tracer_tracing_is_on(tr))
		hwlat_tracer_start(tr);
	hwlat_busy = true;
	return 0;
}

void hwlat_tracer_reset(struct trace_array *)
{
	stop_kthread();
	/* A threshold the user chose while sampling is kept for the next run. */
	last_tracing_thresh = tracing_thresh;
	tracing_thresh = save_tracing_thresh;
	hwlat_busy = false;
}

constinit struct tracer hwlat_tracer = {
	.name = "hwlat",
	.init = hwlat_tracer_init,
	.reset = hwlat_tracer_reset,
	.start = hwlat_tracer_start,
	.stop = hwlat_tracer_stop,
	.print_header = nullptr,
	.print_line = nullptr,
	.next = nullptr,
	.enabled = 0,
	.ref = 0,
	.print_max = false,
	.allow_instances = true,
};

int __init init_hwlat_tracer(void)
{
	mutex_init(&hwlat_data.lock);
	int ret = register_tracer(&hwlat_tracer);
	if (ret)
		return ret;
	init_tracefs();
	return 0;
}
late_initcall(init_hwlat_tracer);

} // namespace

constinit bool trace_hwlat_callback_enabled;

/*
 * From the NMI handler, on entry and exit, while a sample runs. Every NMI
 * of the sample adds its time: the record's total is what NMIs took of it.
 */
void trace_hwlat_callback(bool enter)
{
	if ((int)smp_processor_id() != nmi_cpu)
		return;
	if (enter) {
		nmi_ts_start = trace_clock_local();
		nmi_count++;
	} else {
		nmi_total_ts += trace_clock_local() - nmi_ts_start;
	}
}
