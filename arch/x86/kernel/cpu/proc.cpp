/*
 * The processor information file: one text record per online processor.
 * The record printer writes into a seq_buf (host tests use it directly);
 * show_cpuinfo hands it the sequential file's buffer.
 */
#include <varno/kernel.h>
#include <varno/seq_buf.h>
#include <varno/seq_file_buf.h>
#include <varno/cpumask.h>
#include <varno/smp.h>
#include <varno/topology.h>
#include "cpu.h"
#include <asm/tsc.h>
#include <varno/jiffies.h>
#include <varno/cpufreq.h>

/* The frequency driver's view of the processor first; without one, the calibrated rate. */
static unsigned int cpuinfo_khz(unsigned int cpu)
{
	const unsigned int freq = cpufreq_quick_get(cpu);

	return freq ? freq : cpu_khz;
}

extern "C" int cpuinfo_print(struct seq_buf *m, const struct cpuinfo_x86 *c)
{
	unsigned int cpu = c->cpu_index;

	seq_buf_printf(m,
		       "processor\t: %u\n"
		       "vendor_id\t: %s\n"
		       "cpu family\t: %d\n"
		       "model\t\t: %u\n"
		       "model name\t: %s\n",
		       cpu, c->x86_vendor_id[0] ? c->x86_vendor_id : "unknown", c->x86,
		       c->x86_model, c->x86_model_id[0] ? c->x86_model_id : "unknown");

	if (c->x86_mask || c->cpuid_level >= 0)
		seq_buf_printf(m, "stepping\t: %d\n", c->x86_mask);
	else
		seq_buf_printf(m, "stepping\t: unknown\n");
	if (c->microcode)
		seq_buf_printf(m, "microcode\t: 0x%x\n", c->microcode);

	if (cpu_has(c, X86_FEATURE_TSC)) {
		unsigned int freq = cpuinfo_khz(cpu);
		seq_buf_printf(m, "cpu MHz\t\t: %u.%03u\n", freq / 1000, freq % 1000);
	}

	if (c->x86_cache_size >= 0)
		seq_buf_printf(m, "cache size\t: %d KB\n", c->x86_cache_size);

	seq_buf_printf(m, "physical id\t: %d\n", c->phys_proc_id);
	seq_buf_printf(m, "siblings\t: %d\n", cpumask_weight(topology_core_cpumask(cpu)));
	seq_buf_printf(m, "core id\t\t: %d\n", c->cpu_core_id);
	seq_buf_printf(m, "cpu cores\t: %d\n", c->booted_cores);
	seq_buf_printf(m, "apicid\t\t: %d\n", c->apicid);
	seq_buf_printf(m, "initial apicid\t: %d\n", c->initial_apicid);

	seq_buf_printf(m,
		       "fpu\t\t: yes\n"
		       "fpu_exception\t: yes\n"
		       "cpuid level\t: %d\n"
		       "wp\t\t: yes\n",
		       c->cpuid_level);

	seq_buf_puts(m, "flags\t\t:");
	for (unsigned int i = 0; i < 32 * NCAPINTS; i++)
		if (cpu_has(c, i) && x86_cap_flags[i])
			seq_buf_printf(m, " %s", x86_cap_flags[i]);

	seq_buf_puts(m, "\nbugs\t\t:");
	for (unsigned int i = 0; i < 32 * NBUGINTS; i++)
		if (cpu_has_bug(c, X86_BUG(i)) && x86_bug_flags[i])
			seq_buf_printf(m, " %s", x86_bug_flags[i]);

	/* bogomips = lpj / (500000 / HZ), with two decimals. */
	seq_buf_printf(m, "\nbogomips\t: %lu.%02lu\n", c->loops_per_jiffy / (500000 / HZ),
		       (c->loops_per_jiffy / (5000 / HZ)) % 100);

	if (c->x86_tlbsize > 0)
		seq_buf_printf(m, "TLB size\t: %d 4K pages\n", c->x86_tlbsize);
	seq_buf_printf(m, "clflush size\t: %u\n", c->x86_clflush_size);
	seq_buf_printf(m, "cache_alignment\t: %d\n", c->x86_cache_alignment);
	seq_buf_printf(m, "address sizes\t: %u bits physical, %u bits virtual\n", c->x86_phys_bits,
		       c->x86_virt_bits);

	seq_buf_puts(m, "power management:");
	for (unsigned int i = 0; i < 32; i++) {
		if (!(c->x86_power & (1U << i)))
			continue;
		if (x86_power_flags[i])
			seq_buf_printf(m, "%s%s", x86_power_flags[i][0] ? " " : "", x86_power_flags[i]);
		else
			seq_buf_printf(m, " [%d]", i);
	}

	seq_buf_puts(m, "\n\n");
	return 0;
}

static int show_cpuinfo(struct seq_file *m, void *v)
{
	return seq_file_print_buf(m, [v](struct seq_buf *s) {
		return cpuinfo_print(s, static_cast<const struct cpuinfo_x86 *>(v));
	});
}

static void *c_start(struct seq_file *m, loff_t *pos)
{
	*pos = (loff_t)cpumask_next((int)*pos - 1, cpu_online_mask);
	if ((unsigned long)*pos < nr_cpu_ids)
		return &cpu_data((unsigned int)*pos);
	return nullptr;
}

static void *c_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return c_start(m, pos);
}

static void c_stop(struct seq_file *m, void *v)
{
}

constinit const struct seq_operations cpuinfo_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_cpuinfo,
};
