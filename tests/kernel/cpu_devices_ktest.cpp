/*
 * Processor, cache, topology and node devices seen through sysfs (mounted on
 * /ktsd): the root masks and their text forms, the cache leaves against
 * CPUID, taking a processor off line through its "online" file and back
 * (with its uevents, its "topology" and "cache" directories following), the
 * node files, and the memory blocks of boot memory.
 */
#include <varno/ktest.h>
#include <varno/cacheinfo.h>
#include <varno/cpu.h>
#include <varno/cpu_device.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_name_calls.h>
#include <varno/kobject.h>
#include <varno/memory.h>
#include <varno/node.h>
#include <varno/nodemask.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sparse.h>
#include <varno/sparse_walk.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/topology.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/topology.h>
#include <asm/special_insns.h>
#include <varno/kstrtox.h>
#include "ktest_user_page.h"
#include "../../drivers/base/cpu_text.h"
#include "ktest_vfs.h"

using ktest_user::KernelAccess;


namespace {

constexpr const char *MNT = "/ktsd";

bool mounted;

bool ready(struct ktest *t)
{
	if (!mounted) {
		if (ktest_vfs::make_dir(MNT) == 0) {
			KernelAccess ka;
			mounted = !sys_mount((char *)"sysfs", (char *)MNT, (char *)"sysfs", 0, nullptr);
		}
	}
	if (!mounted)
		ktest_fail(t, __FILE__, __LINE__, "sysfs could not be mounted on %s", MNT);
	return mounted;
}

/* The text of MNT/rel (NUL-terminated), or the error. */
ssize_t read_file(const char *rel, char *buf, size_t len)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/%s", MNT, rel);
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n;
	{
		KernelAccess ka;
		n = vfs_read(f, buf, len - 1, &pos);
	}
	buf[n > 0 ? n : 0] = '\0';
	filp_close(f, nullptr);
	return n;
}

ssize_t write_file(const char *rel, const char *text)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/%s", MNT, rel);
	struct file *f = filp_open(path, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n;
	{
		KernelAccess ka;
		n = vfs_write(f, text, strlen(text), &pos);
	}
	filp_close(f, nullptr);
	return n;
}

bool exists(const char *rel)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/%s", MNT, rel);
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return false;
	filp_close(f, nullptr);
	return true;
}

/* Expects the file to read exactly want. */
void expect_text(struct ktest *t, const char *rel, const char *want)
{
	char buf[256];
	ssize_t n = read_file(rel, buf, sizeof(buf));
	if (n < 0 || strcmp(buf, want))
		ktest_fail(t, __FILE__, __LINE__, "%s: read %zd \"%s\", expected \"%s\"", rel, n,
			   n < 0 ? "" : buf, want);
}

/* The first decimal number in s (0 when there is none). */
unsigned long first_number(const char *s)
{
	while (*s && (*s < '0' || *s > '9'))
		s++;
	return simple_strtoul(s, nullptr, 10);
}

/* A processor other than 0 that is online and may be taken off line, or -1. */
int hotpluggable_cpu(void)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cpu && cpu_is_hotpluggable(cpu))
			return (int)cpu;
	return -1;
}

/* ---- processor devices ---- */

void every_possible_cpu_has_a_device(struct ktest *t)
{
	unsigned int cpu;
	char rel[64];

	if (!ready(t))
		return;
	for_each_possible_cpu(cpu) {
		struct device *dev = get_cpu_device(cpu);
		KTEST_ASSERT(t, dev);
		KTEST_EXPECT_EQ(t, dev->id, cpu);
		KTEST_EXPECT(t, dev->bus == &cpu_subsys);
		char name[16];
		snprintf(name, sizeof(name), "cpu%u", cpu);
		KTEST_EXPECT_STREQ(t, dev_name(dev), name);
		snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%u/crash_notes_size", cpu);
		expect_text(t, rel, "368\n");
		/* Each processor links to its node, and the node back to it. */
		snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%u/node%d/cpulist", cpu,
			 cpu_to_node(cpu));
		KTEST_EXPECT(t, exists(rel));
		snprintf(rel, sizeof(rel), "devices/system/node/node%d/cpu%u/crash_notes_size",
			 cpu_to_node(cpu), cpu);
		KTEST_EXPECT(t, exists(rel));
	}
	KTEST_EXPECT(t, get_cpu_device(nr_cpu_ids) == nullptr);
	KTEST_EXPECT(t, get_cpu_device(100000) == nullptr);
	/* The boot processor of this machine may not be taken off line. */
	KTEST_EXPECT(t, !cpu_is_hotpluggable(0) || boot_cpu_data.x86_vendor == X86_VENDOR_INTEL);
}

void root_files(struct ktest *t)
{
	char want[128];

	if (!ready(t))
		return;
	expect_text(t, "devices/system/cpu/kernel_max", "511\n");
	snprintf(want, sizeof(want), "%*pbl\n", cpumask_pr_args(cpu_online_mask));
	expect_text(t, "devices/system/cpu/online", want);
	snprintf(want, sizeof(want), "%*pbl\n", cpumask_pr_args(cpu_possible_mask));
	expect_text(t, "devices/system/cpu/possible", want);
	expect_text(t, "devices/system/cpu/present", want);
	expect_text(t, "devices/system/cpu/isolated", "\n");

	char buf[4096];
	KTEST_EXPECT(t, read_file("devices/system/cpu/modalias", buf, sizeof(buf)) > 0);
	KTEST_EXPECT(t, !strncmp(buf, "cpu:type:x86,ven", 16));
	KTEST_EXPECT(t, read_file("devices/system/cpu/vulnerabilities/meltdown", buf,
				  sizeof(buf)) > 0);
	KTEST_EXPECT(t, read_file("devices/system/cpu/vulnerabilities/spectre_v2", buf,
				  sizeof(buf)) > 0);
}

void offline_text_cases(struct ktest *t)
{
	static const struct {
		unsigned int described, limit;
		const char *want;
	} cases[] = {
		{ 0, 4, "2\n" },     /* the platform gives no count */
		{ 4, 4, "2\n" },     /* every described processor is usable */
		{ 6, 4, "2,4-5\n" }, /* a range the system can't use */
		{ 5, 4, "2,4\n" },   /* one number */
	};
	cpumask_t possible, online;
	cpumask_clear(&possible);
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		cpumask_set_cpu(cpu, &possible);
	cpumask_copy(&online, &possible);
	cpumask_clear_cpu(2, &online);

	char buf[PAGE_SIZE];
	for (const auto &c : cases) {
		ssize_t n = cpu_offline_text(buf, &possible, &online, c.described, c.limit);
		if (n != (ssize_t)strlen(c.want) || strcmp(buf, c.want))
			ktest_fail(t, __FILE__, __LINE__, "total %u: \"%s\", expected \"%s\"",
				   c.described, buf, c.want);
	}
	/* Nothing off line and nothing beyond the limit: an empty line. */
	cpu_offline_text(buf, &possible, &possible, 0, 4);
	KTEST_EXPECT_STREQ(t, buf, "\n");
	/* All off line but processor 0, and processors beyond: the comma still joins them. */
	cpumask_clear(&online);
	cpumask_set_cpu(0, &online);
	cpu_offline_text(buf, &possible, &online, 8, 4);
	KTEST_EXPECT_STREQ(t, buf, "1-3,4-7\n");
}

void modalias_text(struct ktest *t)
{
	static struct cpuinfo_x86 c;
	char *buf = static_cast<char *>(kzalloc(PAGE_SIZE + 16, GFP_KERNEL));
	KTEST_ASSERT(t, buf);

	memset(&c, 0, sizeof(c));
	c.x86_vendor = X86_VENDOR_AMD;
	c.x86 = 0x17;
	c.x86_model = 0x31;
	set_bit(0, (unsigned long *)c.x86_capability);
	set_bit(3, (unsigned long *)c.x86_capability);
	ssize_t n = cpu_modalias_text(buf, &c);
	buf[n] = '\0';
	KTEST_EXPECT_STREQ(t, buf, "cpu:type:x86,ven0002fam0017mod0031:feature:,0000,0003\n");

	/* Every feature bit: the list stops before the page would overflow, the newline stays. */
	memset(c.x86_capability, 0xff, sizeof(c.x86_capability));
	n = cpu_modalias_text(buf, &c);
	KTEST_EXPECT(t, n <= (ssize_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, buf[n - 1], '\n');
	kfree(buf);
}

/* ---- taking a processor off line through sysfs ---- */

void online_file_takes_cpu_down_and_up(struct ktest *t)
{
	char rel[96];
	char want[64];

	if (!ready(t))
		return;
	int cpu = hotpluggable_cpu();
	if (cpu < 0)
		KTEST_SKIP(t, "needs a second processor");

	snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%d/online", cpu);
	expect_text(t, rel, "1\n");

	u64 seq = uevent_seqnum;
	KTEST_EXPECT_EQ(t, write_file(rel, "0\n"), 2);
	KTEST_EXPECT(t, !cpu_online(cpu));
	KTEST_EXPECT(t, get_cpu_device(cpu)->offline);
	KTEST_EXPECT(t, uevent_seqnum > seq);
	expect_text(t, rel, "0\n");
	char off[64];
	KTEST_EXPECT(t, read_file("devices/system/cpu/offline", off, sizeof(off)) > 0);
	snprintf(want, sizeof(want), "%d", cpu);
	KTEST_EXPECT(t, strstr(off, want) != nullptr);

	/* Its topology group and cache directory went with it. */
	snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%d/topology/core_id", cpu);
	KTEST_EXPECT(t, !exists(rel));
	snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%d/cache/index0/level", cpu);
	KTEST_EXPECT(t, !exists(rel));
	KTEST_EXPECT(t, get_cpu_cacheinfo(cpu)->info_list == nullptr);

	/* Off line twice: nothing to do, nothing sent. */
	snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%d/online", cpu);
	seq = uevent_seqnum;
	KTEST_EXPECT_EQ(t, write_file(rel, "0"), 1);
	KTEST_EXPECT_EQ(t, uevent_seqnum, seq);

	KTEST_EXPECT_EQ(t, write_file(rel, "1"), 1);
	KTEST_EXPECT(t, cpu_online(cpu));
	KTEST_EXPECT(t, !get_cpu_device(cpu)->offline);
	KTEST_EXPECT(t, uevent_seqnum > seq);
	expect_text(t, rel, "1\n");
	snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%d/topology/core_id", cpu);
	KTEST_EXPECT(t, exists(rel));
	snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%d/cache/index0/level", cpu);
	KTEST_EXPECT(t, exists(rel));

	/* Garbage is refused and changes nothing. */
	snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%d/online", cpu);
	KTEST_EXPECT(t, write_file(rel, "maybe") < 0);
	KTEST_EXPECT(t, cpu_online(cpu));
}

/* ---- the hotplug ladder's files ---- */

void hotplug_files_show_and_drive_the_ladder(struct ktest *t)
{
	char rel[96], want[32];
	static char buf[PAGE_SIZE];

	if (!ready(t))
		return;

	/* Each named state once, in ascending number, from offline to online. */
	ssize_t n = read_file("devices/system/cpu/hotplug/states", buf, sizeof(buf));
	KTEST_ASSERT(t, n > 0);
	KTEST_EXPECT(t, strncmp(buf, "  0: offline\n", 13) == 0);
	KTEST_EXPECT(t, n >= 12 && strcmp(buf + n - 12, "150: online\n") == 0);
	KTEST_EXPECT(t, strstr(buf, "149: sched:active\n") != nullptr);
	KTEST_EXPECT(t, strstr(buf, " 97:") == nullptr); /* unnamed */
	long last = -1;
	for (const char *line = buf; *line; line = strchr(line, '\n') + 1) {
		long no = (long)first_number(line);
		KTEST_EXPECT(t, no > last);
		last = no;
	}

	snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%d/hotplug/state", __boot_cpu_id);
	expect_text(t, rel, "150\n");

	int cpu = hotpluggable_cpu();
	if (cpu < 0)
		KTEST_SKIP(t, "needs a second processor");
	snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%d/hotplug/target", cpu);
	static const struct {
		const char *text;
		ssize_t ret; /* the byte count or the error */
		bool online_after;
	} cases[] = {
		{ "97", -EINVAL, true },   /* not an end of the ladder */
		{ "49", -EINVAL, true },
		{ "-1", -EINVAL, true },
		{ "up", -EINVAL, true },
		{ "150", 3, true },        /* already there: nothing to do */
		{ "0", 1, false },
		{ "0", 1, false },         /* already down */
		{ "150\n", 4, true },
	};
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, write_file(rel, c.text), c.ret);
		KTEST_EXPECT_EQ(t, cpu_online(cpu), c.online_after);
		snprintf(want, sizeof(want), "%d\n", c.online_after ? 150 : 0);
		char srel[96];
		snprintf(srel, sizeof(srel), "devices/system/cpu/cpu%d/hotplug/state", cpu);
		expect_text(t, srel, want);
	}
	expect_text(t, rel, "150\n");
}

/* ---- topology ---- */

void topology_files(struct ktest *t)
{
	char rel[96], want[64];
	unsigned int cpu;

	if (!ready(t))
		return;
	for_each_online_cpu(cpu) {
		snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%u/topology/physical_package_id",
			 cpu);
		snprintf(want, sizeof(want), "%d\n", (int)cpu_data(cpu).phys_proc_id);
		expect_text(t, rel, want);
		snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%u/topology/core_id", cpu);
		snprintf(want, sizeof(want), "%d\n", (int)cpu_data(cpu).cpu_core_id);
		expect_text(t, rel, want);
		/* A processor is always its own thread sibling. */
		snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%u/topology/thread_siblings_list",
			 cpu);
		char buf[64];
		KTEST_EXPECT(t, read_file(rel, buf, sizeof(buf)) > 0);
		snprintf(want, sizeof(want), "%*pbl\n", cpumask_pr_args(topology_sibling_cpumask(cpu)));
		KTEST_EXPECT_STREQ(t, buf, want);
		snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%u/topology/core_siblings", cpu);
		snprintf(want, sizeof(want), "%*pb\n", cpumask_pr_args(topology_core_cpumask(cpu)));
		expect_text(t, rel, want);
	}
}

/* ---- cache leaves ---- */

struct leaf_text {
	char level[16], type[24], size[24], line[16], ways[16], sets[16], shared[64];
};

bool read_leaf(unsigned int cpu, unsigned int idx, leaf_text *l)
{
	char rel[96];
	const struct {
		const char *file;
		char *out;
		size_t len;
	} files[] = {
		{ "level", l->level, sizeof(l->level) },
		{ "type", l->type, sizeof(l->type) },
		{ "size", l->size, sizeof(l->size) },
		{ "coherency_line_size", l->line, sizeof(l->line) },
		{ "ways_of_associativity", l->ways, sizeof(l->ways) },
		{ "number_of_sets", l->sets, sizeof(l->sets) },
		{ "shared_cpu_list", l->shared, sizeof(l->shared) },
	};
	for (const auto &f : files) {
		snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%u/cache/index%u/%s", cpu, idx,
			 f.file);
		if (read_file(rel, f.out, f.len) <= 0)
			return false;
	}
	return true;
}

/*
 * What CPUID says about one leaf, decoded here on its own: the deterministic
 * leaf (4, or 0x8000001d on AMD with topology extensions) sub-leaf idx.
 */
struct raw_leaf {
	unsigned int type, level, line, ways, parts, sets;
};

void read_raw_leaf(void *arg)
{
	auto *r = static_cast<raw_leaf *>(arg);
	u32 eax, ebx, ecx, edx;
	u32 op = boot_cpu_data.x86_vendor == X86_VENDOR_AMD ? 0x8000001d : 4;
	cpuid_count(op, r->type, &eax, &ebx, &ecx, &edx);
	r->type = eax & 0x1f;
	r->level = (eax >> 5) & 7;
	r->line = (ebx & 0xfff) + 1;
	r->parts = ((ebx >> 12) & 0x3ff) + 1;
	r->ways = ((ebx >> 22) & 0x3ff) + 1;
	r->sets = ecx + 1;
}

void cache_leaves_match_cpuid(struct ktest *t)
{
	if (!ready(t))
		return;
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(0);
	if (!ci->num_leaves)
		KTEST_SKIP(t, "the processor reports no cache leaves");
	bool deterministic = boot_cpu_data.x86_vendor != X86_VENDOR_AMD ||
			     boot_cpu_has(X86_FEATURE_TOPOEXT);
	static const char *const type_names[] = { "", "Data\n", "Instruction\n", "Unified\n" };

	for (unsigned int idx = 0; idx < ci->num_leaves; idx++) {
		leaf_text l;
		KTEST_ASSERT(t, read_leaf(0, idx, &l));
		unsigned int size_k = (unsigned int)first_number(l.size);
		unsigned int line = (unsigned int)first_number(l.line);
		unsigned int ways = (unsigned int)first_number(l.ways);
		unsigned int sets = (unsigned int)first_number(l.sets);
		unsigned int level = (unsigned int)first_number(l.level);
		/* The geometry multiplies up to the size (one line partition per way here). */
		struct cacheinfo *leaf = &ci->info_list[idx];
		KTEST_EXPECT_EQ(t, (unsigned long)size_k * 1024,
				(unsigned long)sets * line * ways * leaf->physical_line_partition);
		/* Processor 0 always shares its own caches. */
		KTEST_EXPECT(t, l.shared[0] == '0');

		if (deterministic) {
			raw_leaf r = { idx, 0, 0, 0, 0, 0 };
			smp_call_function_single(0, read_raw_leaf, &r, 1);
			KTEST_EXPECT_EQ(t, level, r.level);
			KTEST_EXPECT_STREQ(t, l.type, type_names[r.type & 3]);
			KTEST_EXPECT_EQ(t, line, r.line);
			KTEST_EXPECT_EQ(t, ways, r.ways);
			KTEST_EXPECT_EQ(t, sets, r.sets);
		} else if (idx == 0) {
			/* AMD without the extensions: L1 data from 0x80000005 ECX. */
			u32 eax, ebx, ecx, edx;
			cpuid(0x80000005, &eax, &ebx, &ecx, &edx);
			KTEST_EXPECT_EQ(t, level, 1u);
			KTEST_EXPECT_STREQ(t, l.type, "Data\n");
			KTEST_EXPECT_EQ(t, size_k, ecx >> 24);
			KTEST_EXPECT_EQ(t, line, ecx & 0xff);
		}
	}
	/* Sharing is mutual: j in i's mask for a leaf exactly when i is in j's. */
	unsigned int i, j;
	for_each_online_cpu(i) {
		struct cpu_cacheinfo *ci_i = get_cpu_cacheinfo(i);
		for (unsigned int idx = 0; ci_i->info_list && idx < ci_i->num_leaves; idx++) {
			KTEST_EXPECT(t, cpumask_test_cpu(i, &ci_i->info_list[idx].shared_cpu_map));
			for_each_cpu(j, &ci_i->info_list[idx].shared_cpu_map) {
				struct cpu_cacheinfo *ci_j = get_cpu_cacheinfo(j);
				if (!ci_j->info_list || idx >= ci_j->num_leaves ||
				    !cpumask_test_cpu(i, &ci_j->info_list[idx].shared_cpu_map))
					ktest_fail(t, __FILE__, __LINE__,
						   "leaf %u: cpu%u shares with cpu%u, not back", idx,
						   i, j);
			}
		}
	}

	/* No directory for a leaf that isn't there. */
	char rel[96];
	snprintf(rel, sizeof(rel), "devices/system/cpu/cpu0/cache/index%u/level", ci->num_leaves);
	KTEST_EXPECT(t, !exists(rel));
}

/* ---- nodes ---- */

void node_files(struct ktest *t)
{
	char want[128], buf[4096], rel[96];

	if (!ready(t))
		return;
	snprintf(want, sizeof(want), "%*pbl\n", nodemask_pr_args(&node_states[N_ONLINE]));
	expect_text(t, "devices/system/node/online", want);
	snprintf(want, sizeof(want), "%*pbl\n", nodemask_pr_args(&node_states[N_CPU]));
	expect_text(t, "devices/system/node/has_cpu", want);

	int nid;
	for_each_online_node(nid) {
		snprintf(rel, sizeof(rel), "devices/system/node/node%d/cpulist", nid);
		snprintf(want, sizeof(want), "%*pbl\n", cpumask_pr_args(cpumask_of_node(nid)));
		expect_text(t, rel, want);

		snprintf(rel, sizeof(rel), "devices/system/node/node%d/meminfo", nid);
		KTEST_ASSERT(t, read_file(rel, buf, sizeof(buf)) > 0);
		/* 25 fixed lines in the "Node N Name:   value kB" layout, MemTotal first. */
		char head[48];
		snprintf(head, sizeof(head), "Node %d MemTotal:       ", nid);
		KTEST_EXPECT(t, !strncmp(buf, head, strlen(head)));
		const char *total_p = strstr(buf, "MemTotal:");
		const char *free_p = strstr(buf, "MemFree:");
		const char *used_p = strstr(buf, "MemUsed:");
		KTEST_ASSERT(t, total_p && free_p && used_p);
		unsigned long total = first_number(total_p);
		unsigned long free_kb = first_number(free_p);
		unsigned long used = first_number(used_p);
		KTEST_EXPECT(t, total > 0);
		KTEST_EXPECT_EQ(t, used, total - free_kb);
		KTEST_EXPECT(t, strstr(buf, "SUnreclaim:") != nullptr);

		snprintf(rel, sizeof(rel), "devices/system/node/node%d/distance", nid);
		KTEST_ASSERT(t, read_file(rel, buf, sizeof(buf)) > 0);
		snprintf(want, sizeof(want), "%d", node_distance(nid, first_node(node_states[N_ONLINE])));
		KTEST_EXPECT(t, !strncmp(buf, want, strlen(want)) || !node_online(0));

		snprintf(rel, sizeof(rel), "devices/system/node/node%d/numastat", nid);
		KTEST_ASSERT(t, read_file(rel, buf, sizeof(buf)) > 0);
		KTEST_EXPECT(t, !strncmp(buf, "numa_hit ", 9));
		KTEST_EXPECT(t, strstr(buf, "\nother_node ") != nullptr);
	}
	/* A node that is not online is not registered. */
	KTEST_EXPECT_EQ(t, register_one_node(MAX_NUMNODES - 1), 0);
	KTEST_EXPECT(t, node_devices[MAX_NUMNODES - 1] == nullptr);

	/*
	 * A processor or a block without a node (NUMA_NO_NODE, or a number past
	 * the node limit) links nowhere, without looking the number up.
	 */
	static const int no_nodes[] = { NUMA_NO_NODE, MAX_NUMNODES, -2 };
	unsigned long first = next_present_section_nr(0);
	KTEST_ASSERT(t, first < NR_MEM_SECTIONS);
	struct memory_block *mem = find_memory_block(__nr_to_section(first));
	KTEST_ASSERT(t, mem);
	for (int bad : no_nodes) {
		KTEST_EXPECT_EQ(t, register_cpu_under_node(0, (unsigned int)bad), 0);
		KTEST_EXPECT_EQ(t, unregister_cpu_under_node(0, (unsigned int)bad), 0);
		KTEST_EXPECT_EQ(t, register_mem_sect_under_node(mem, bad), 0);
	}
	put_device(&mem->dev);
}

/* ---- memory blocks ---- */

void memory_block_files(struct ktest *t)
{
	char rel[96], want[64], buf[64];

	if (!ready(t))
		return;
	snprintf(want, sizeof(want), "%lx\n", get_memory_block_size());
	expect_text(t, "devices/system/memory/block_size_bytes", want);
	expect_text(t, "devices/system/memory/auto_online_blocks", "offline\n");
	KTEST_EXPECT_EQ(t, write_file("devices/system/memory/auto_online_blocks", "online\n"), 7);
	expect_text(t, "devices/system/memory/auto_online_blocks", "online\n");
	KTEST_EXPECT_EQ(t, write_file("devices/system/memory/auto_online_blocks", "offline\n"), 8);
	expect_text(t, "devices/system/memory/auto_online_blocks", "offline\n");
	KTEST_EXPECT_EQ(t, write_file("devices/system/memory/auto_online_blocks", "sometimes"),
			-EINVAL);

	/*
	 * "probe" adds memory only under the device-hotplug lock: a writer that
	 * finds it taken restarts. Block 0 is boot memory already, so the probe
	 * that gets through is refused as a clash.
	 */
	KTEST_EXPECT_EQ(t, write_file("devices/system/memory/probe", "0x1000"), -EINVAL);
	lock_device_hotplug();
	KTEST_EXPECT_EQ(t, write_file("devices/system/memory/probe", "0"), -ERESTARTNOINTR);
	KTEST_EXPECT(t, test_and_clear_tsk_thread_flag(current, TIF_SIGPENDING));
	unlock_device_hotplug();
	KTEST_EXPECT_EQ(t, write_file("devices/system/memory/probe", "0"), -EEXIST);

	/* Every present section of boot memory is in an online block of its number. */
	int blocks = 0;
	int spb = memory_sections_per_block();
	KTEST_ASSERT(t, spb > 0);
	for (unsigned long nr = 0; nr < NR_MEM_SECTIONS && blocks < 4; nr += (unsigned long)spb) {
		if (!present_section_nr(nr))
			continue;
		struct memory_block *mem = find_memory_block(__nr_to_section(nr));
		KTEST_ASSERT(t, mem);
		unsigned long id = nr / (unsigned long)spb;
		KTEST_EXPECT_EQ(t, mem->dev.id, id);
		KTEST_EXPECT(t, !is_memblock_offlined(mem));
		put_device(&mem->dev);

		snprintf(rel, sizeof(rel), "devices/system/memory/memory%lu/phys_index", id);
		snprintf(want, sizeof(want), "%08lx\n", id);
		expect_text(t, rel, want);
		snprintf(rel, sizeof(rel), "devices/system/memory/memory%lu/state", id);
		expect_text(t, rel, "online\n");
		/* Already on line: the request is refused. */
		KTEST_EXPECT_EQ(t, write_file(rel, "online_movable"), -EINVAL);
		KTEST_EXPECT_EQ(t, write_file(rel, "sideways"), -EINVAL);
		expect_text(t, rel, "online\n");
		snprintf(rel, sizeof(rel), "devices/system/memory/memory%lu/phys_device", id);
		expect_text(t, rel, "0\n");
		snprintf(rel, sizeof(rel), "devices/system/memory/memory%lu/valid_zones", id);
		KTEST_EXPECT(t, read_file(rel, buf, sizeof(buf)) > 0);
		blocks++;
	}
	KTEST_EXPECT(t, blocks > 0);
}

} // namespace

KTEST_SUITE(cpu_devices, KTEST_CASE(every_possible_cpu_has_a_device), KTEST_CASE(root_files),
	    KTEST_CASE(offline_text_cases), KTEST_CASE(modalias_text),
	    KTEST_CASE(online_file_takes_cpu_down_and_up),
	    KTEST_CASE(hotplug_files_show_and_drive_the_ladder), KTEST_CASE(topology_files),
	    KTEST_CASE(cache_leaves_match_cpuid), KTEST_CASE(node_files),
	    KTEST_CASE(memory_block_files));
