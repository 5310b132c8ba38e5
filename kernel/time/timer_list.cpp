/*
 * The timer list report: every CPU's high-resolution timer bases with their
 * armed timers, the CPU's tickless-idle state and the clock event devices.
 * The same printers write into a sequential file (the /proc report) or, with
 * no file, to the kernel log (the system-request dump).
 */
#include <varno/timer_list.h>
#include <varno/hrtimer.h>
#include <varno/tick.h>
#include <varno/clockchips.h>
#include <varno/seq_file.h>
#include <varno/printk.h>
#include <varno/kallsyms.h>
#include <varno/cpumask.h>
#include <varno/jiffies.h>
#include <varno/timekeeping.h>
#include <varno/spinlock.h>
#include <varno/percpu.h>
#include "tick-internal.h"
#include "tick-sched.h"

namespace {

// Prints the report one record at a time, either driven by the sequential-file operations or
// straight through by sysrq_timer_list_show(). For a file, start and next move a timer_list_iter
// whose CPU number and second_pass flag select the record, and show prints it: the header, then
// the CPUs' timer bases, then the broadcast device, then the per-CPU tick devices. Both ways
// sample the time once and pass that value down, so the remaining times in one report share a
// reference. A null seq_file pointer travels through the same printers and selects the kernel log.
__printf(2, 3) void SEQ_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	if (m)
		seq_vprintf(m, fmt, args);
	else
		vprintk_default(fmt, args);
	va_end(args);
}

/* An address that is no known symbol (a timer on a stack or in the heap) stays hidden. */
void print_name_offset(struct seq_file *m, const void *sym)
{
	char symname[KSYM_NAME_LEN];

	if (lookup_symbol_name((unsigned long)sym, symname) < 0)
		SEQ_printf(m, "<%pK>", sym);
	else
		SEQ_printf(m, "%s", symname);
}

// Prints from a copy of the timer. taddr is the live timer's address and is used only for the
// symbol lookup, never dereferenced, because the timer may be gone by the time this runs. The
// remaining times are signed, so an overdue timer shows negative values: with now at 1000, a soft
// expiry of 1500 and a hard one of 1800 print as "in 500 to 800", and an expiry of 900 prints as
// -100.
void print_timer(struct seq_file *m, struct hrtimer *taddr, struct hrtimer *timer, int idx, u64 now)
{
	SEQ_printf(m, " #%d: ", idx);
	print_name_offset(m, taddr);
	SEQ_printf(m, ", ");
	print_name_offset(m, (const void *)timer->function);
	SEQ_printf(m, ", S:%02x", timer->state);
	SEQ_printf(m, "\n");
	SEQ_printf(m, " # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n",
		   (unsigned long long)ktime_to_ns(hrtimer_get_softexpires(timer)),
		   (unsigned long long)ktime_to_ns(hrtimer_get_expires(timer)),
		   (long long)(ktime_to_ns(hrtimer_get_softexpires(timer)) - (s64)now),
		   (long long)(ktime_to_ns(hrtimer_get_expires(timer)) - (s64)now));
}

void print_active_timers(struct seq_file *m, struct hrtimer_clock_base *base, u64 now)
{
	struct hrtimer *timer, tmp;
	unsigned long next = 0, i;
	struct timerqueue_node *curr;
	unsigned long flags;

	/* The lock is never held while printing: walk again to the n-th timer each time. */
next_one:
	// Each round restarts from the earliest timer and steps over the next ones already printed, so
	// n timers cost n + 1 walks. With two timers the third walk runs off the end and finishes the
	// loop. Timers armed or removed between rounds shift the positions, so one may be missed or
	// shown twice.
	i = 0;
	raw_spin_lock_irqsave(&base->cpu_base->lock, flags);
	curr = timerqueue_getnext(&base->active);
	while (curr && i < next) {
		curr = timerqueue_iterate_next(curr);
		i++;
	}
	if (curr) {
		timer = container_of(curr, struct hrtimer, node);
		// The copy must be taken under the lock, since the timer can be changed or freed as soon
		// as the lock is dropped.
		tmp = *timer;
		raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
		print_timer(m, timer, &tmp, (int)i, now);
		next++;
		goto next_one;
	}
	raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
}

void print_base(struct seq_file *m, struct hrtimer_clock_base *base, u64 now)
{
	SEQ_printf(m, "  .base:       %pK\n", base);
	SEQ_printf(m, "  .index:      %d\n", base->index);
	SEQ_printf(m, "  .resolution: %u nsecs\n", hrtimer_resolution);
	SEQ_printf(m, "  .get_time:   ");
	print_name_offset(m, (const void *)base->get_time);
	SEQ_printf(m, "\n");
	SEQ_printf(m, "  .offset:     %Lu nsecs\n", (unsigned long long)ktime_to_ns(base->offset));
	SEQ_printf(m, "active timers:\n");
	// Expiry times are in the base's own clock, so the offset is added to now before they are
	// compared. With now at 1000 and an offset of 500, a timer expiring at 1700 has 200 nsecs
	// left.
	print_active_timers(m, base, now + (u64)ktime_to_ns(base->offset));
}

// Reads the counters and the tick state without a lock, so on a running CPU the values may not
// belong to one single moment.
void print_cpu(struct seq_file *m, int cpu, u64 now)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);
	int i;

	SEQ_printf(m, "cpu: %d\n", cpu);
	for (i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		SEQ_printf(m, " clock %d:\n", i);
		print_base(m, cpu_base->clock_base + i, now);
	}
// The field name becomes both the printed label and the member that is read. The pair is defined
// again below with ts in place of cpu_base.
#define P(x) SEQ_printf(m, "  .%-15s: %Lu\n", #x, (unsigned long long)(cpu_base->x))
#define P_ns(x) SEQ_printf(m, "  .%-15s: %Lu nsecs\n", #x, (unsigned long long)(ktime_to_ns(cpu_base->x)))
	P_ns(expires_next);
	P(hres_active);
	P(nr_events);
	P(nr_retries);
	P(nr_hangs);
	P(max_hang_time);
#undef P
#undef P_ns

#define P(x) SEQ_printf(m, "  .%-15s: %Lu\n", #x, (unsigned long long)(ts->x))
#define P_ns(x) SEQ_printf(m, "  .%-15s: %Lu nsecs\n", #x, (unsigned long long)(ktime_to_ns(ts->x)))
	{
		struct tick_sched *ts = tick_get_tick_sched(cpu);
		P(nohz_mode);
		P_ns(last_tick);
		P(tick_stopped);
		P(idle_jiffies);
		P(idle_calls);
		P(idle_sleeps);
		P_ns(idle_entrytime);
		P_ns(idle_waketime);
		P_ns(idle_exittime);
		P_ns(idle_sleeptime);
		P_ns(iowait_sleeptime);
		P(last_jiffies);
		P(next_timer);
		P_ns(idle_expires);
		SEQ_printf(m, "jiffies: %Lu\n", (unsigned long long)jiffies);
	}
#undef P
#undef P_ns
	SEQ_printf(m, "\n");
}

// A negative cpu marks the broadcast device, which belongs to no single CPU.
void print_tickdevice(struct seq_file *m, struct tick_device *td, int cpu)
{
	struct clock_event_device *dev = td->evtdev;

	SEQ_printf(m, "Tick Device: mode:     %d\n", td->mode);
	if (cpu < 0)
		SEQ_printf(m, "Broadcast device\n");
	else
		SEQ_printf(m, "Per CPU device: %d\n", cpu);

	SEQ_printf(m, "Clock Event Device: ");
	// A tick device may have no event device yet; nothing below may touch dev in that case.
	if (!dev) {
		SEQ_printf(m, "<NULL>\n");
		return;
	}
	SEQ_printf(m, "%s\n", dev->name);
	SEQ_printf(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
	SEQ_printf(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
	SEQ_printf(m, " mult:           %u\n", dev->mult);
	SEQ_printf(m, " shift:          %u\n", dev->shift);
	SEQ_printf(m, " mode:           %d\n", clockevent_get_state(dev));
	SEQ_printf(m, " next_event:     %Ld nsecs\n", (long long)ktime_to_ns(dev->next_event));

	SEQ_printf(m, " set_next_event: ");
	print_name_offset(m, (const void *)dev->set_next_event);
	SEQ_printf(m, "\n");

	// The state callbacks are optional, so a line appears only for those the driver supplies.
	if (dev->set_state_shutdown) {
		SEQ_printf(m, " shutdown: ");
		print_name_offset(m, (const void *)dev->set_state_shutdown);
		SEQ_printf(m, "\n");
	}
	if (dev->set_state_periodic) {
		SEQ_printf(m, " periodic: ");
		print_name_offset(m, (const void *)dev->set_state_periodic);
		SEQ_printf(m, "\n");
	}
	if (dev->set_state_oneshot) {
		SEQ_printf(m, " oneshot:  ");
		print_name_offset(m, (const void *)dev->set_state_oneshot);
		SEQ_printf(m, "\n");
	}
	if (dev->set_state_oneshot_stopped) {
		SEQ_printf(m, " oneshot stopped: ");
		print_name_offset(m, (const void *)dev->set_state_oneshot_stopped);
		SEQ_printf(m, "\n");
	}
	if (dev->tick_resume) {
		SEQ_printf(m, " resume:   ");
		print_name_offset(m, (const void *)dev->tick_resume);
		SEQ_printf(m, "\n");
	}

	SEQ_printf(m, " event_handler:  ");
	print_name_offset(m, (const void *)dev->event_handler);
	SEQ_printf(m, "\n");
	SEQ_printf(m, " retries:        %lu\n", dev->retries);
	SEQ_printf(m, "\n");
}

void timer_list_show_tickdevices_header(struct seq_file *m)
{
	print_tickdevice(m, tick_get_broadcast_device(), -1);
	SEQ_printf(m, "tick_broadcast_mask: %*pb\n", (int)nr_cpu_ids,
		   cpumask_bits(tick_get_broadcast_mask()));
	SEQ_printf(m, "tick_broadcast_oneshot_mask: %*pb\n", (int)nr_cpu_ids,
		   cpumask_bits(tick_get_broadcast_oneshot_mask()));
	SEQ_printf(m, "\n");
}

void timer_list_header(struct seq_file *m, u64 now)
{
	SEQ_printf(m, "Timer List Version: v0.8\n");
	SEQ_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
	SEQ_printf(m, "now at %Ld nsecs\n", (long long)now);
	SEQ_printf(m, "\n");
}

// Advances by offset records over the online CPUs, twice. With CPUs 0 and 1 online, position 0 is
// the header, 1 and 2 are the CPUs, 3 is the broadcast device, 4 and 5 are the tick devices, and 6
// returns null to end the file.
void *move_iter(struct timer_list_iter *iter, loff_t offset)
{
	for (; offset; offset--) {
		iter->cpu = (int)cpumask_next(iter->cpu, cpu_online_mask);
		if ((unsigned int)iter->cpu >= nr_cpu_ids) {
			if (!iter->second_pass) {
				// Going back to -1 makes the start of the second pass a record of its own, which
				// show prints as the broadcast part.
				iter->cpu = -1;
				iter->second_pass = true;
			} else {
				return nullptr;
			}
		}
	}
	return iter;
}

} // namespace

extern "C" {

void sysrq_timer_list_show(void)
{
	u64 now = (u64)ktime_to_ns(ktime_get());
	int cpu;

	timer_list_header(nullptr, now);
	for_each_online_cpu(cpu)
		print_cpu(nullptr, cpu, now);
	timer_list_show_tickdevices_header(nullptr);
	for_each_online_cpu(cpu)
		print_tickdevice(nullptr, tick_get_device(cpu), cpu);
}

int timer_list_show(struct seq_file *m, void *v)
{
	auto *iter = static_cast<struct timer_list_iter *>(v);

	// The pair of cpu and second_pass names the record; cpu is -1 at the head of either pass.
	if (iter->cpu == -1 && !iter->second_pass)
		timer_list_header(m, iter->now);
	else if (!iter->second_pass)
		print_cpu(m, iter->cpu, iter->now);
	else if (iter->cpu == -1)
		timer_list_show_tickdevices_header(m);
	else
		print_tickdevice(m, tick_get_device(iter->cpu), iter->cpu);
	return 0;
}

void *timer_list_start(struct seq_file *file, loff_t *offset)
{
	auto *iter = static_cast<struct timer_list_iter *>(file->private_);

	/* A read from the start samples the time every record then reports. */
	if (!*offset)
		iter->now = (u64)ktime_to_ns(ktime_get());
	// The position is replayed from the beginning on each start, so a resumed read depends on the
	// offset and on the CPUs online now, while iter->now keeps the time of the first read.
	iter->cpu = -1;
	iter->second_pass = false;
	return move_iter(iter, *offset);
}

void *timer_list_next(struct seq_file *file, void *v, loff_t *offset)
{
	auto *iter = static_cast<struct timer_list_iter *>(file->private_);
	++*offset;
	return move_iter(iter, 1);
}

// Nothing to release: start and next take no lock, and the iterator stays in the file's private
// data.
void timer_list_stop(struct seq_file *seq, void *v) {}

const struct seq_operations timer_list_sops = {
	.start = timer_list_start,
	.stop = timer_list_stop,
	.next = timer_list_next,
	.show = timer_list_show,
};

} // extern "C"
