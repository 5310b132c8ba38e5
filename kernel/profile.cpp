/*
 * Kernel profiling ("profile="): every hit of the chosen kind adds one to the
 * counter of the kernel-text address it came from, at a granularity of
 * 2^prof_shift bytes. Hits are coalesced per processor in a small hash
 * (64 groups of 8 slots, a second hash as the probe stride) and reach the
 * shared counters when the hash is full or /proc/profile is read. Also the
 * notifier chains for task exit, task free and unmap events.
 */
#include <varno/atomic.h>
#include <varno/bitmap.h>
#include <varno/cmdline.h>
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/page_services.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/rw.h>
#include <varno/profile.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <asm/apic.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <asm/time.h>

// Gathers hits of one selected kind in tables private to each CPU and hands out the merged counts
// through /proc/profile. Order matters: profile_setup picks the kind and the shift, profile_init
// sizes the shared counters from them, and create_proc_profile then registers the hotplug
// callbacks that allocate the tables. profile_tick and profile_hits lead into do_profile_hits,
// which fills the running CPU's active table. A read switches the CPUs to their other table and
// drains the one just left; a write switches too, but throws the pending hits away. The notifier
// chains share none of this state.
extern "C" void force_schedstat_enabled(void);

// One slot: pc is a counter index, not an address, and hits == 0 marks the slot free whatever pc
// holds.
struct profile_hit {
	u32 pc, hits;
};
#define PROFILE_GRPSHIFT 3
#define PROFILE_GRPSZ    (1 << PROFILE_GRPSHIFT)
// A table is exactly one page, as profile_prepare_cpu allocates it. With 4096-byte pages and
// 8-byte slots that is 512 slots. Both this and the group count must stay powers of two, because
// the probe wraps with a mask.
#define NR_PROFILE_HIT   (PAGE_SIZE / sizeof(struct profile_hit))
#define NR_PROFILE_GRP   (NR_PROFILE_HIT / PROFILE_GRPSZ)

extern "C" {
constinit int prof_on;
}

namespace {

constinit atomic_t *prof_buffer;
constinit unsigned long prof_len;
constinit unsigned long prof_shift;
// Only profile_tick consults this mask; hits reported directly through profile_hits are counted on
// any CPU.
constinit struct cpumask prof_cpu_mask;
// Held across flip and drain: a second flip in between would make the table being drained the
// active one again.
constinit DEFINE_MUTEX(profile_flip_mutex);

// The flip index selects the table being filled, the other one is idle. A null entry means no
// table is allocated, and hits on that CPU are dropped.
DEFINE_PER_CPU(struct profile_hit *[2], cpu_profile_hits);
DEFINE_PER_CPU(int, cpu_profile_flip);

// Callbacks on the two blocking chains may sleep; those on the atomic task-free chain must not.
constinit BLOCKING_NOTIFIER_HEAD(task_exit_notifier);
constinit ATOMIC_NOTIFIER_HEAD(task_free_notifier);
constinit BLOCKING_NOTIFIER_HEAD(munmap_notifier);

constinit enum cpuhp_state online_state;

// Preemption stays off until put_cpu, so the caller cannot migrate and the returned number stays
// its own.
int get_cpu(void)
{
	preempt_disable();
	return smp_processor_id();
}

void put_cpu(void)
{
	preempt_enable();
}

/*
 * The shift as given, kept where a counter index and the step word (a
 * 32-bit 1 << shift) stay defined: a negative value means 0, more than 31
 * means 31 (one counter then covers all of the text).
 */
unsigned long profile_shift_of(int par)
{
	return (unsigned long)clamp(par, 0, 31);
}

} // namespace

/* Also reached at run time, through /sys/kernel/profiling: not init code. */
extern "C" int profile_setup(char *str)
{
	static const char schedstr[] = "schedule";
	static const char sleepstr[] = "sleep";
	static const char kvmstr[] = "kvm";
	int par;

	// Only the prefix is compared, and the number is optional: "sleep,2" sets the shift to 2,
	// while plain "sleep" leaves it as it was.
	if (!strncmp(str, sleepstr, strlen(sleepstr))) {
		force_schedstat_enabled();
		prof_on = SLEEP_PROFILING;
		if (str[strlen(sleepstr)] == ',')
			str += strlen(sleepstr) + 1;
		if (get_option(&str, &par))
			prof_shift = profile_shift_of(par);
		pr_info("kernel sleep profiling enabled (shift: %ld)\n", prof_shift);
	} else if (!strncmp(str, schedstr, strlen(schedstr))) {
		prof_on = SCHED_PROFILING;
		if (str[strlen(schedstr)] == ',')
			str += strlen(schedstr) + 1;
		if (get_option(&str, &par))
			prof_shift = profile_shift_of(par);
		pr_info("kernel schedule profiling enabled (shift: %ld)\n", prof_shift);
	} else if (!strncmp(str, kvmstr, strlen(kvmstr))) {
		prof_on = KVM_PROFILING;
		if (str[strlen(kvmstr)] == ',')
			str += strlen(kvmstr) + 1;
		if (get_option(&str, &par))
			prof_shift = profile_shift_of(par);
		// A bare number selects CPU profiling: "2" gives one counter for every 4 bytes of text.
		// Input that is neither a keyword nor a number changes nothing.
		pr_info("kernel KVM profiling enabled (shift: %ld)\n", prof_shift);
	} else if (get_option(&str, &par)) {
		prof_shift = profile_shift_of(par);
		prof_on = CPU_PROFILING;
		pr_info("kernel profiling enabled (shift: %ld)\n", prof_shift);
	}
	return 1;
}
__setup("profile=", profile_setup);

namespace {

void __profile_flip_buffers(void *unused)
{
	int cpu = smp_processor_id();

	per_cpu(cpu_profile_flip, cpu) = !per_cpu(cpu_profile_flip, cpu);
}

void profile_flip_buffers(void)
{
	int i, j, cpu;

	mutex_lock(&profile_flip_mutex);
	// The index is read before the flip, so it names the table that was being filled until now; it
	// is then used for every online CPU.
	j = per_cpu(cpu_profile_flip, get_cpu());
	put_cpu();
	// The final 1 waits until each CPU has run the flip, so draining starts only after the switch.
	on_each_cpu(__profile_flip_buffers, nullptr, 1);
	for_each_online_cpu(cpu) {
		struct profile_hit *hits = per_cpu(cpu_profile_hits, cpu)[j];
		if (!hits)
			continue;
		for (i = 0; i < (int)NR_PROFILE_HIT; ++i) {
			if (!hits[i].hits) {
				if (hits[i].pc)
					hits[i].pc = 0;
				continue;
			}
			// Atomic because a CPU whose table is full adds to the same counters directly, without
			// taking the mutex.
			atomic_add((int)hits[i].hits, &prof_buffer[hits[i].pc]);
			hits[i].hits = hits[i].pc = 0;
		}
	}
	mutex_unlock(&profile_flip_mutex);
}

void profile_discard_flip_buffers(void)
{
	int i, cpu;

	mutex_lock(&profile_flip_mutex);
	i = per_cpu(cpu_profile_flip, get_cpu());
	put_cpu();
	on_each_cpu(__profile_flip_buffers, nullptr, 1);
	for_each_online_cpu(cpu) {
		struct profile_hit *hits = per_cpu(cpu_profile_hits, cpu)[i];
		if (hits)
			memset(hits, 0, NR_PROFILE_HIT * sizeof(struct profile_hit));
	}
	mutex_unlock(&profile_flip_mutex);
}

void do_profile_hits(int type, void *__pc, unsigned int nr_hits)
{
	unsigned long primary, secondary, flags, pc = (unsigned long)__pc;
	int i, j, cpu;
	struct profile_hit *hits;

	// An address below _stext wraps to a huge value, so it lands in the last counter just like one
	// beyond the text. Offset 0x1234 with shift 4 gives index 0x123, or 291.
	pc = min((pc - (unsigned long)_stext) >> prof_shift, prof_len - 1);
	i = (int)(primary = (pc & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT);
	// Shifting left and inverting always leaves the lowest bit set, hence an odd stride. Index 291
	// starts at group 35 (slot 280) with stride 57 groups (456 slots), so the next probe is (280 +
	// 456) & 511 = slot 224, group 28.
	secondary = (~(pc << 1) & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT;
	cpu = get_cpu();
	hits = per_cpu(cpu_profile_hits, cpu)[per_cpu(cpu_profile_flip, cpu)];
	if (!hits) {
		put_cpu();
		return;
	}
	/*
	 * A full group moves the probe on by the second hash (an odd group
	 * count), so every group is visited once before it comes back.
	 */
	local_irq_save(flags);
	do {
		for (j = 0; j < PROFILE_GRPSZ; ++j) {
			// Slots are never freed singly, so meeting a free one proves that the index is not
			// stored further along the probe path. A cleared slot also matches index 0, which
			// simply starts its count.
			if (hits[i + j].pc == pc) {
				hits[i + j].hits += nr_hits;
				goto out;
			} else if (!hits[i + j].hits) {
				hits[i + j].pc = (u32)pc;
				hits[i + j].hits = nr_hits;
				goto out;
			}
		}
		i = (int)((i + secondary) & (NR_PROFILE_HIT - 1));
	} while (i != (int)primary);

	/* Every slot is taken: this hit goes straight to the counters, and so does the whole table. */
	atomic_add((int)nr_hits, &prof_buffer[pc]);
	// Emptying the whole table makes room again; otherwise each new index would probe all 512
	// slots in vain.
	for (i = 0; i < (int)NR_PROFILE_HIT; ++i) {
		atomic_add((int)hits[i].hits, &prof_buffer[hits[i].pc]);
		hits[i].pc = hits[i].hits = 0;
	}
out:
	local_irq_restore(flags);
	put_cpu();
}

// Also the rollback for a failed profile_prepare_cpu, so either table may be missing. Pending hits
// are not moved to the counters.
int profile_dead_cpu(unsigned int cpu)
{
	struct page *page;
	int i;

	cpumask_clear_cpu(cpu, &prof_cpu_mask);
	for (i = 0; i < 2; i++) {
		if (per_cpu(cpu_profile_hits, cpu)[i]) {
			page = virt_to_page(per_cpu(cpu_profile_hits, cpu)[i]);
			per_cpu(cpu_profile_hits, cpu)[i] = nullptr;
			__free_page(page);
		}
	}
	return 0;
}

int profile_prepare_cpu(unsigned int cpu)
{
	int i, node = cpu_to_mem((int)cpu);
	struct page *page;

	per_cpu(cpu_profile_flip, cpu) = 0;
	for (i = 0; i < 2; i++) {
		if (per_cpu(cpu_profile_hits, cpu)[i])
			continue;
		// The page must come zeroed, since a slot counts as free only when its hits are 0.
		page = __alloc_pages_node(node, GFP_KERNEL | __GFP_ZERO, 0);
		if (!page) {
			profile_dead_cpu(cpu);
			return -ENOMEM;
		}
		per_cpu(cpu_profile_hits, cpu)[i] = static_cast<struct profile_hit *>(page_address(page));
	}
	return 0;
}

int profile_online_cpu(unsigned int cpu)
{
	cpumask_set_cpu(cpu, &prof_cpu_mask);
	return 0;
}

// The data is one step word followed by prof_len counters. With shift 2 and 1000 counters it is
// 4004 bytes: reading 8 bytes at offset 0 returns the step 4 and counter 0, and a 100-byte read at
// offset 4000 is cut to the 4 bytes of counter 999.
ssize_t read_profile(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long p = (unsigned long)*ppos;
	ssize_t read;
	char *pnt;
	unsigned int sample_step = 1U << prof_shift;

	profile_flip_buffers();
	if (p >= (prof_len + 1) * sizeof(unsigned int))
		return 0;
	if (count > (prof_len + 1) * sizeof(unsigned int) - p)
		count = (prof_len + 1) * sizeof(unsigned int) - p;
	read = 0;

	while (p < sizeof(unsigned int) && count > 0) {
		if (put_user(*((char *)(&sample_step) + p), buf))
			return -EFAULT;
		buf++;
		p++;
		count--;
		read++;
	}
	// Steps back over the step word, so file offset 4 maps to the first counter.
	pnt = (char *)prof_buffer + p - sizeof(atomic_t);
	if (copy_to_user(buf, (void *)pnt, count))
		return -EFAULT;
	read += (ssize_t)count;
	*ppos += read;
	return read;
}

ssize_t write_profile(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	if (count == sizeof(int)) {
		unsigned int multiplier;

		if (copy_from_user(&multiplier, buf, sizeof(int)))
			return -EFAULT;
		/* A request to change the profiling timer's multiplier: not possible on this platform. */
		int err = setup_profiling_timer(multiplier);
		if (err)
			return err;
	}
	// Pending hits go first; in the reverse order, a table filling up in between could flush old
	// hits into counters already zeroed.
	profile_discard_flip_buffers();
	memset(prof_buffer, 0, prof_len * sizeof(atomic_t));
	return (ssize_t)count;
}

constinit const struct file_operations proc_profile_operations = {
	.llseek = default_llseek,
	.read = read_profile,
	.write = write_profile,
};

int prof_cpu_mask_proc_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%*pb\n", (int)nr_cpu_ids, cpumask_bits(&prof_cpu_mask));
	return 0;
}

int prof_cpu_mask_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, prof_cpu_mask_proc_show, nullptr);
}

ssize_t prof_cpu_mask_proc_write(struct file *file, const char __user *buffer, size_t count, loff_t *pos)
{
	struct cpumask new_value;

	// Parsing into a local mask leaves the active one untouched when the input is bad.
	cpumask_clear(&new_value);
	int err = cpumask_parse_user(buffer, (int)count, &new_value);
	if (err)
		return err;
	cpumask_copy(&prof_cpu_mask, &new_value);
	return (ssize_t)count;
}

constinit const struct file_operations prof_cpu_mask_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = prof_cpu_mask_proc_write,
	.open = prof_cpu_mask_proc_open,
	.release = single_release,
};

} // namespace

extern "C" {

int profile_init(void)
{
	size_t buffer_bytes;

	if (!prof_on)
		return 0;

	/* only text is profiled */
	prof_len = ((unsigned long)_etext - (unsigned long)_stext) >> prof_shift;
	/* A shift wider than the text still leaves the one counter every hit falls into. */
	if (!prof_len)
		prof_len = 1;
	buffer_bytes = prof_len * sizeof(atomic_t);

	cpumask_copy(&prof_cpu_mask, cpu_possible_mask);

	// Tries physically contiguous memory first and falls back to vzalloc, which needs only
	// contiguous addresses. The first two attempts suppress the failure warning because another
	// follows. For 16 MiB of text, shift 2 needs 16 MiB of counters and shift 12 only 16 KiB.
	prof_buffer = static_cast<atomic_t *>(kzalloc(buffer_bytes, GFP_KERNEL | __GFP_NOWARN));
	if (prof_buffer)
		return 0;
	prof_buffer = static_cast<atomic_t *>(alloc_pages_exact(buffer_bytes, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN));
	if (prof_buffer)
		return 0;
	prof_buffer = static_cast<atomic_t *>(vzalloc(buffer_bytes));
	if (prof_buffer)
		return 0;
	return -ENOMEM;
}

int profile_event_register(enum profile_type type, struct notifier_block *n)
{
	switch (type) {
	case PROFILE_TASK_EXIT:
		return blocking_notifier_chain_register(&task_exit_notifier, n);
	case PROFILE_MUNMAP:
		return blocking_notifier_chain_register(&munmap_notifier, n);
	}
	return -EINVAL;
}

int profile_event_unregister(enum profile_type type, struct notifier_block *n)
{
	switch (type) {
	case PROFILE_TASK_EXIT:
		return blocking_notifier_chain_unregister(&task_exit_notifier, n);
	case PROFILE_MUNMAP:
		return blocking_notifier_chain_unregister(&munmap_notifier, n);
	}
	return -EINVAL;
}

void profile_task_exit(struct task_struct *task)
{
	blocking_notifier_call_chain(&task_exit_notifier, 0, task);
}

int profile_handoff_task(struct task_struct *task)
{
	int ret = atomic_notifier_call_chain(&task_free_notifier, 0, task);
	// Only NOTIFIER_RESULT_OK from the chain becomes 1; every other result becomes 0.
	return (ret == NOTIFIER_RESULT_OK) ? 1 : 0;
}

void profile_munmap(unsigned long addr)
{
	blocking_notifier_call_chain(&munmap_notifier, 0, (void *)addr);
}

int task_handoff_register(struct notifier_block *n)
{
	return atomic_notifier_chain_register(&task_free_notifier, n);
}

int task_handoff_unregister(struct notifier_block *n)
{
	return atomic_notifier_chain_unregister(&task_free_notifier, n);
}

void profile_hits(int type, void *__pc, unsigned int nr_hits)
{
	// do_profile_hits depends on this check: before profile_init has run, prof_len is 0 and
	// prof_len - 1 would wrap.
	if (prof_on != type || !prof_buffer)
		return;
	do_profile_hits(type, __pc, nr_hits);
}

void profile_tick(int type)
{
	// Needs the registers saved at interrupt entry, so it belongs in interrupt context. Ticks that
	// hit user mode are ignored.
	struct pt_regs *regs = get_irq_regs();

	if (!user_mode(regs) && cpumask_test_cpu((unsigned int)smp_processor_id(), &prof_cpu_mask))
		profile_hit(type, (void *)profile_pc(regs));
}

void create_prof_cpu_mask(void)
{
	proc_create("irq/prof_cpu_mask", 0600, nullptr, &prof_cpu_mask_proc_fops);
}

int create_proc_profile(void)
{
	struct proc_dir_entry *entry;
	int err;

	if (!prof_on)
		return 0;

	// Registered before the online state, so a CPU has its tables before it enters the mask. CPUs
	// already up get the callbacks run during registration.
	err = cpuhp_setup_state(CPUHP_PROFILE_PREPARE, "PROFILE_PREPARE", profile_prepare_cpu,
				profile_dead_cpu);
	if (err)
		return err;

	err = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "AP_PROFILE_ONLINE", profile_online_cpu, nullptr);
	// A dynamic state returns its allocated number on success, so only negative values are errors.
	// The number is kept because removal needs it.
	if (err < 0)
		goto err_state_prep;
	online_state = (enum cpuhp_state)err;
	err = 0;

	entry = proc_create("profile", S_IWUSR | S_IRUGO, nullptr, &proc_profile_operations);
	if (!entry)
		goto err_state_onl;
	proc_set_size(entry, (loff_t)((1 + prof_len) * sizeof(atomic_t)));
	return err;

// Undoes the registrations in reverse order; removing the prepare state runs profile_dead_cpu,
// which frees the tables.
err_state_onl:
	cpuhp_remove_state(online_state);
err_state_prep:
	cpuhp_remove_state(CPUHP_PROFILE_PREPARE);
	return err;
}
subsys_initcall(create_proc_profile);

} // extern "C"
