/*
 * The system-wide /proc files read through the file system: their formats,
 * and their figures against the counters they come from and against each
 * other (meminfo's sums, one /proc/stat line and one /proc/interrupts
 * column per online CPU, the slabinfo and schedstat layouts, the
 * fragmentation indices). Addresses in /proc/iomem are hidden from a
 * reader without CAP_SYS_ADMIN. The page-frame files give one word per
 * frame that matches the frame's descriptor.
 */
#include <varno/ktest.h>
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/cpumask.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/irqnr.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mount.h>
#include <varno/pid_namespace.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/gfp.h>
#include <varno/mm_fault.h>
#include <asm/setup.h>
#include "../../fs/proc/sysfiles.h"
#include "../../mm/vmstat_files.h"

namespace {

constexpr size_t TEXT_SIZE = 64 * 1024;

/* The whole text of a /proc file, NUL-terminated, in a buffer the caller frees; NULL on failure. */
char *read_proc(const char *name)
{
	struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;
	struct file *f = file_open_root(mnt->mnt_root, mnt, name, O_RDONLY, 0);
	if (IS_ERR(f))
		return nullptr;
	char *buf = static_cast<char *>(kmalloc(TEXT_SIZE, GFP_KERNEL));
	size_t len = 0;
	while (buf && len < TEXT_SIZE - 1) {
		int n = kernel_read(f, (loff_t)len, buf + len, TEXT_SIZE - 1 - len);
		if (n <= 0)
			break;
		len += (size_t)n;
	}
	fput(f);
	if (buf)
		buf[len] = 0;
	return buf;
}

/* The line starting with prefix (at a line start), or NULL. */
const char *find_line(const char *text, const char *prefix)
{
	const size_t n = strlen(prefix);
	for (const char *p = text; p && *p;) {
		if (!strncmp(p, prefix, n))
			return p;
		p = strchr(p, '\n');
		if (p)
			p++;
	}
	return nullptr;
}

/* The number after the prefix of a "label: N kB" line; -1 when missing or malformed. */
long meminfo_value(const char *text, const char *label)
{
	const char *l = find_line(text, label);
	if (!l)
		return -1;
	l += strlen(label);
	while (*l == ' ')
		l++;
	char *end;
	long v = (long)simple_strtoul(l, &end, 10);
	return (end != l && !strncmp(end, " kB\n", 4)) ? v : -1;
}

/* Whitespace-separated numbers on the line, up to its end; -1 when a field is not a number. */
int count_numbers(const char *p)
{
	int n = 0;
	while (*p && *p != '\n') {
		while (*p == ' ')
			p++;
		if (!*p || *p == '\n')
			break;
		if (*p < '0' || *p > '9')
			return -1;
		while (*p >= '0' && *p <= '9')
			p++;
		n++;
	}
	return n;
}

int count_lines_starting(const char *text, const char *prefix, bool digit_after)
{
	int n = 0;
	const size_t len = strlen(prefix);
	for (const char *p = text; p && *p;) {
		if (!strncmp(p, prefix, len) && (!digit_after || (p[len] >= '0' && p[len] <= '9')))
			n++;
		p = strchr(p, '\n');
		if (p)
			p++;
	}
	return n;
}

void meminfo_against_counters(struct ktest *t)
{
	char *m = read_proc("meminfo");
	KTEST_ASSERT(t, m != nullptr);
	KTEST_EXPECT_EQ(t, meminfo_value(m, "MemTotal:"), (long)(totalram_pages * (PAGE_SIZE / 1024)));
	long free_kb = meminfo_value(m, "MemFree:");
	KTEST_EXPECT(t, free_kb > 0 && free_kb <= meminfo_value(m, "MemTotal:"));
	KTEST_EXPECT(t, meminfo_value(m, "MemAvailable:") >= 0);
	/* The sums the file prints must add up from its own lines. */
	KTEST_EXPECT_EQ(t, meminfo_value(m, "Slab:"),
			meminfo_value(m, "SReclaimable:") + meminfo_value(m, "SUnreclaim:"));
	KTEST_EXPECT_EQ(t, meminfo_value(m, "Active:"),
			meminfo_value(m, "Active(anon):") + meminfo_value(m, "Active(file):"));
	KTEST_EXPECT_EQ(t, meminfo_value(m, "Inactive:"),
			meminfo_value(m, "Inactive(anon):") + meminfo_value(m, "Inactive(file):"));
	KTEST_EXPECT_EQ(t, meminfo_value(m, "VmallocTotal:"), 34359738367L);
	KTEST_EXPECT(t, meminfo_value(m, "CommitLimit:") > 0);
	KTEST_EXPECT(t, meminfo_value(m, "KernelStack:") > 0);
	KTEST_EXPECT(t, find_line(m, "HardwareCorrupted:     0 kB\n") != nullptr);
	/* The direct map covers at least all RAM. */
	long direct = meminfo_value(m, "DirectMap4k:") + meminfo_value(m, "DirectMap2M:");
	if (find_line(m, "DirectMap1G:"))
		direct += meminfo_value(m, "DirectMap1G:");
	KTEST_EXPECT(t, direct >= meminfo_value(m, "MemTotal:"));
	kfree(m);
}

/* One meminfo line: label, value right-aligned in eight columns, longer values pushing on. */
void meminfo_line_widths(struct ktest *t)
{
	static const struct {
		unsigned long pages;
		const char *line;
	} cases[] = {
		{ 0, "MemTotal:              0 kB\n" },
		{ 25, "MemTotal:            100 kB\n" },
		{ 24999999, "MemTotal:       99999996 kB\n" },
		{ 123456789 / 4 + 1, "MemTotal:       123456792 kB\n" },
	};
	char buf[64];
	for (const auto &c : cases) {
		struct seq_file m = {};
		m.buf = buf;
		m.size = sizeof(buf);
		show_val_kb(&m, "MemTotal:       ", c.pages);
		KTEST_ASSERT(t, m.count < sizeof(buf));
		buf[m.count] = 0;
		KTEST_EXPECT_STREQ(t, buf, c.line);
	}
}

void stat_lines_per_cpu(struct ktest *t)
{
	char *s = read_proc("stat");
	KTEST_ASSERT(t, s != nullptr);
	KTEST_EXPECT_EQ(t, count_lines_starting(s, "cpu", true), (long)num_online_cpus());
	const char *sum = find_line(s, "cpu  ");
	KTEST_ASSERT(t, sum != nullptr);
	KTEST_EXPECT_EQ(t, count_numbers(sum + 5), 10);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		char prefix[16];
		snprintf(prefix, sizeof(prefix), "cpu%u ", cpu);
		const char *l = find_line(s, prefix);
		KTEST_EXPECT(t, l && count_numbers(l + strlen(prefix)) == 10);
	}
	/* The total, then one count per interrupt number. */
	const char *intr = find_line(s, "intr ");
	KTEST_EXPECT(t, intr && count_numbers(intr + 5) == nr_irqs + 1);
	const char *softirq = find_line(s, "softirq ");
	KTEST_ASSERT(t, softirq != nullptr);
	KTEST_EXPECT_EQ(t, count_numbers(softirq + 8), 11);
	/* The softirq total is the sum of the ten counts that follow it. */
	const char *p = softirq + 8;
	char *end;
	unsigned long long total = simple_strtoull(p, &end, 10), parts = 0;
	for (int i = 0; i < 10; i++) {
		while (*end == ' ')
			end++;
		parts += simple_strtoull(end, &end, 10);
	}
	KTEST_EXPECT_EQ(t, total, parts);
	static const char *const keys[] = { "ctxt ", "btime ", "processes ", "procs_running ", "procs_blocked " };
	for (const char *key : keys) {
		const char *l = find_line(s, key);
		KTEST_EXPECT(t, l && count_numbers(l + strlen(key)) == 1);
	}
	kfree(s);
}

void interrupts_columns(struct ktest *t)
{
	char *s = read_proc("interrupts");
	KTEST_ASSERT(t, s != nullptr);
	const int ncpu = (int)num_online_cpus();
	int headers = 0;
	for (const char *p = s; *p && *p != '\n'; p++)
		headers += !strncmp(p, "CPU", 3);
	KTEST_EXPECT_EQ(t, headers, ncpu);
	/*
	 * Every row (after the header) has a label, a colon and one count per online CPU; the
	 * error and mismatch rows have one system-wide count.
	 */
	int rows = 0;
	bool loc = false;
	for (const char *p = strchr(s, '\n') + 1; *p; p = strchr(p, '\n') + 1) {
		const char *colon = strchr(p, ':');
		const char *eol = strchr(p, '\n');
		KTEST_ASSERT(t, colon && eol && colon < eol);
		const char *q = colon + 1;
		int cols = 0;
		while (cols < ncpu) {
			char *end;
			while (*q == ' ')
				q++;
			simple_strtoul(q, &end, 10);
			if (end == q)
				break;
			q = end;
			cols++;
		}
		const bool global = !strncmp(colon - 3, "ERR", 3) || !strncmp(colon - 3, "MIS", 3);
		KTEST_EXPECT_EQ(t, cols, global ? 1 : ncpu);
		loc |= !strncmp(colon - 3, "LOC", 3);
		rows++;
	}
	KTEST_EXPECT(t, rows > 1);
	KTEST_EXPECT(t, loc);
	kfree(s);
}

void loadavg_and_uptime_parse(struct ktest *t)
{
	char *l = read_proc("loadavg");
	KTEST_ASSERT(t, l != nullptr);
	unsigned int a, b, c, d, e, f;
	long running;
	int threads, last;
	char end;
	KTEST_EXPECT_EQ(t, sscanf(l, "%u.%2u %u.%2u %u.%2u %ld/%d %d%c", &a, &b, &c, &d, &e, &f, &running,
				  &threads, &last, &end),
			10);
	KTEST_EXPECT(t, running >= 1 && threads >= running && last > 0 && end == '\n');
	kfree(l);

	char *u = read_proc("uptime");
	KTEST_ASSERT(t, u != nullptr);
	unsigned long up_s, up_c, idle_s, idle_c;
	KTEST_EXPECT_EQ(t, sscanf(u, "%lu.%2lu %lu.%2lu%c", &up_s, &up_c, &idle_s, &idle_c, &end), 5);
	KTEST_EXPECT(t, up_c < 100 && idle_c < 100 && end == '\n');
	/* Idle time is summed over processors: at most uptime times their number (plus one tick each). */
	KTEST_EXPECT(t, idle_s <= (up_s + 1) * num_possible_cpus());
	kfree(u);
}

void slabinfo_layout(struct ktest *t)
{
	char *s = read_proc("slabinfo");
	KTEST_ASSERT(t, s != nullptr);
	static const char header[] = "slabinfo - version: 2.1\n# name            <active_objs> <num_objs> "
				     "<objsize> <objperslab> <pagesperslab> : tunables <limit> <batchcount> "
				     "<sharedfactor> : slabdata <active_slabs> <num_slabs> <sharedavail>\n";
	KTEST_EXPECT(t, !strncmp(s, header, sizeof(header) - 1));
	const char *k = find_line(s, "kmalloc-64 ");
	KTEST_ASSERT(t, k != nullptr);
	char name[32];
	unsigned long active, num, aslabs, nslabs, shared;
	unsigned int size, perslab, limit, batch, sh;
	int pages;
	KTEST_EXPECT_EQ(t, sscanf(k, "%31s %lu %lu %u %u %d : tunables %u %u %u : slabdata %lu %lu %lu", name,
				  &active, &num, &size, &perslab, &pages, &limit, &batch, &sh, &aslabs, &nslabs,
				  &shared),
			12);
	KTEST_EXPECT_EQ(t, size, 64u);
	KTEST_EXPECT(t, active <= num && num <= nslabs * perslab && aslabs == nslabs);
	KTEST_EXPECT_EQ(t, limit + batch + sh + shared, 0);
	kfree(s);
}

void zone_files_per_zone(struct ktest *t)
{
	char *b = read_proc("buddyinfo");
	char *z = read_proc("zoneinfo");
	KTEST_ASSERT(t, b && z);
	struct zone *zone;
	for_each_populated_zone(zone) {
		char prefix[48];
		snprintf(prefix, sizeof(prefix), "Node %d, zone %8s ", zone->node, zone->name);
		const char *l = find_line(b, prefix);
		KTEST_EXPECT(t, l && count_numbers(l + strlen(prefix)) == MAX_ORDER);
		snprintf(prefix, sizeof(prefix), "Node %d, zone %8s\n", zone->node, zone->name);
		KTEST_EXPECT(t, find_line(z, prefix) != nullptr);
	}
	/* The node block comes once per node, before its first zone. */
	KTEST_EXPECT_EQ(t, count_lines_starting(z, "  per-node stats", false), (long)num_online_nodes());
	kfree(b);
	kfree(z);

	char *v = read_proc("vmstat");
	KTEST_ASSERT(t, v != nullptr);
	KTEST_EXPECT_EQ(t, count_lines_starting(v, "", false), 114);
	KTEST_EXPECT(t, !strncmp(v, "nr_free_pages ", 14));
	KTEST_EXPECT(t, find_line(v, "balloon_migrate ") != nullptr);
	kfree(v);
}

/* Unusable and fragmentation indices over a zone's free lists, for orders 0 and 3. */
void fragmentation_indices(struct ktest *t)
{
	static const struct {
		unsigned long nr_free[MAX_ORDER];
		unsigned int order;
		int unusable, extfrag;
	} cases[] = {
		/* Nothing free: all unusable, and failure is for lack of memory. */
		{ {}, 0, 1000, 0 },
		/* Can be served now. */
		{ { 4, 0, 0, 1 }, 3, 333, -1000 },
		/* Twelve single pages, no block of 8. */
		{ { 12 }, 3, 1000, 1000 - (1000 + 12 * 1000 / 8) / 12 },
	};
	auto *zone = static_cast<struct zone *>(kzalloc(sizeof(struct zone), GFP_KERNEL));
	KTEST_ASSERT(t, zone != nullptr);
	for (const auto &c : cases) {
		for (int o = 0; o < MAX_ORDER; o++)
			zone->free_area[o].nr_free = c.nr_free[o];
		const struct contig_page_info info = fill_contig_page_info(zone, c.order);
		KTEST_EXPECT_EQ(t, unusable_free_index(c.order, &info), c.unusable);
		KTEST_EXPECT_EQ(t, __fragmentation_index(c.order, &info), c.extfrag);
	}
	kfree(zone);
}

void schedstat_layout(struct ktest *t)
{
	char *s = read_proc("schedstat");
	KTEST_ASSERT(t, s != nullptr);
	KTEST_EXPECT(t, !strncmp(s, "version 15\ntimestamp ", 21));
	KTEST_EXPECT_EQ(t, count_lines_starting(s, "cpu", true), (long)num_online_cpus());
	/* A domain line: its span, then 3 x 8 balancing counts and 12 more. */
	for (const char *p = find_line(s, "domain"); p; p = find_line(p + 1, "domain")) {
		const char *span = strchr(p, ' ');
		KTEST_ASSERT(t, span != nullptr);
		const char *counts = strchr(span + 1, ' ');
		KTEST_ASSERT(t, counts != nullptr);
		KTEST_EXPECT_EQ(t, count_numbers(counts), 36);
	}
	kfree(s);
}

/* A reader without CAP_SYS_ADMIN (at open) sees every /proc/iomem address as zeros. */
void iomem_hides_addresses(struct ktest *t)
{
	char *priv = read_proc("iomem");
	KTEST_ASSERT(t, priv != nullptr);
	const char *ram = strstr(priv, " : System RAM\n");
	KTEST_EXPECT(t, ram != nullptr);

	struct cred *c = prepare_creds();
	KTEST_ASSERT(t, c != nullptr);
	cap_lower(&c->cap_effective, CAP_SYS_ADMIN);
	const struct cred *old = override_creds(c);
	char *unpriv = read_proc("iomem");
	revert_creds(old);
	put_cred(c);
	KTEST_ASSERT(t, unpriv != nullptr);
	int lines = 0;
	for (const char *p = unpriv; *p; p = strchr(p, '\n') + 1) {
		while (*p == ' ')
			p++;
		KTEST_EXPECT(t, !strncmp(p, "00000000-00000000 : ", 20));
		lines++;
	}
	KTEST_EXPECT_EQ(t, lines, count_lines_starting(priv, "", false));
	kfree(priv);
	kfree(unpriv);

	/* Port addresses have four digits at the least, memory addresses eight. */
	char *ports = read_proc("ioports");
	KTEST_ASSERT(t, ports != nullptr);
	for (const char *p = ports; *p; p = strchr(p, '\n') + 1) {
		while (*p == ' ')
			p++;
		KTEST_EXPECT(t, strchr(p, '-') - p >= 4 && strchr(p, '-') - p == strstr(p, " : ") - strchr(p, '-') - 1);
	}
	/* The ports every PC decodes are claimed at the top level from start-up on. */
	static const char *const standard[] = {
		"0000-001f : dma1\n",  "0020-0021 : pic1\n",   "0040-0043 : timer0\n",
		"0050-0053 : timer1\n", "0060-0060 : keyboard\n", "0064-0064 : keyboard\n",
		"0080-008f : dma page reg\n", "00a0-00a1 : pic2\n", "00c0-00df : dma2\n",
		"00f0-00ff : fpu\n",
	};
	for (const char *line : standard)
		KTEST_EXPECT(t, find_line(ports, line) != nullptr);
	kfree(ports);
}

/* The word of frame pfn read from a page-frame file through f, or ~0 when the read fails. */
u64 kpage_word(struct file *f, unsigned long pfn)
{
	u64 w = ~0ULL;
	return kernel_read(f, (loff_t)pfn * 8, reinterpret_cast<char *>(&w), 8) == 8 ? w : ~0ULL;
}

void kpage_words(struct ktest *t)
{
	struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;
	struct file *count = file_open_root(mnt->mnt_root, mnt, "kpagecount", O_RDONLY, 0);
	struct file *flags = file_open_root(mnt->mnt_root, mnt, "kpageflags", O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(count) && !IS_ERR(flags));

	/* Whole words only; nothing past the last frame. */
	u64 w;
	KTEST_EXPECT_EQ(t, kernel_read(count, 4, reinterpret_cast<char *>(&w), 8), -EINVAL);
	KTEST_EXPECT_EQ(t, kernel_read(count, 0, reinterpret_cast<char *>(&w), 6), -EINVAL);
	KTEST_EXPECT_EQ(t, kernel_read(flags, (loff_t)max_pfn * 8, reinterpret_cast<char *>(&w), 8), 0);

	/* A compound block: head and tail marks, no mappings. */
	struct page *block = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	KTEST_ASSERT(t, block != nullptr);
	const unsigned long pfn = page_to_pfn(block);
	KTEST_EXPECT_EQ(t, kpage_word(flags, pfn) & (1ULL << 15 | 1ULL << 16 | 1ULL << 20), 1ULL << 15);
	KTEST_EXPECT_EQ(t, kpage_word(flags, pfn + 3) & (1ULL << 15 | 1ULL << 16), 1ULL << 16);
	KTEST_EXPECT_EQ(t, kpage_word(count, pfn), 0ULL);
	__free_pages(block, 2);

	/* A slab page counts no mappings; the shared zero page is marked. */
	void *obj = kmalloc(64, GFP_KERNEL);
	KTEST_ASSERT(t, obj != nullptr);
	KTEST_EXPECT(t, kpage_word(flags, page_to_pfn(virt_to_page(obj))) & (1ULL << 7));
	KTEST_EXPECT_EQ(t, kpage_word(count, page_to_pfn(virt_to_page(obj))), 0ULL);
	kfree(obj);
	KTEST_EXPECT(t, kpage_word(flags, zero_pfn) & (1ULL << 24));

	/* A frame without a descriptor (a hole below the last frame, if any) reads as "no page". */
	for (unsigned long p = 0; p < max_pfn; p++) {
		if (!pfn_valid(p)) {
			KTEST_EXPECT_EQ(t, kpage_word(flags, p), 1ULL << 20);
			KTEST_EXPECT_EQ(t, kpage_word(count, p), 0ULL);
			break;
		}
	}
	fput(count);
	fput(flags);
}

} // namespace

KTEST_SUITE(proc_sysfiles, KTEST_CASE(meminfo_against_counters), KTEST_CASE(meminfo_line_widths),
	    KTEST_CASE(stat_lines_per_cpu), KTEST_CASE(interrupts_columns), KTEST_CASE(loadavg_and_uptime_parse),
	    KTEST_CASE(slabinfo_layout), KTEST_CASE(zone_files_per_zone), KTEST_CASE(fragmentation_indices),
	    KTEST_CASE(schedstat_layout), KTEST_CASE(iomem_hides_addresses), KTEST_CASE(kpage_words));
