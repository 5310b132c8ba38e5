/*
 * Thermal throttling events and AMD threshold blocks.
 *
 * QEMU's processors have no thermal sensors and no threshold blocks: the
 * event processing is driven directly on this CPU's state, and a threshold
 * block is made up on bank 0's MISC register (which QEMU keeps as plain
 * storage), programmed through the same sysfs operations and restart code
 * the real blocks use and read back. The vectors of the thermal, threshold
 * and deferred-error interrupts are sent to this CPU as IPIs.
 */
#include <varno/ktest.h>
#include <varno/cpu.h>
#include <varno/cpu_device.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_name_calls.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/preempt.h>
#include <varno/rw.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/therm_throt.h>
#include "ktest_log.h"
#include "ktest_sysfs_files.h"
#include "ktest_threads.h"
#include "ktest_user_page.h"
#include "ktest_vfs.h"
#include "../../arch/x86/kernel/cpu/mcheck/mce_amd_internal.h"

using ktest_user::KernelAccess;

namespace {

constexpr size_t LOG_TEXT = 8192;

/* Whether the log since seq holds needle, and how often. */
int log_count(u64 seq, const char *needle)
{
	static char text[LOG_TEXT], dict[512];
	int n = 0;

	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	for (const char *p = strstr(text, needle); p; p = strstr(p + 1, needle))
		n++;
	return n;
}

/* This CPU's thermal state, zeroed for a case and given back afterwards. */
class [[nodiscard]] FreshThermalState {
public:
	FreshThermalState()
	{
		saved_ = *this_cpu_ptr(&thermal_state);
		*this_cpu_ptr(&thermal_state) = {};
	}
	~FreshThermalState() { *this_cpu_ptr(&thermal_state) = saved_; }
	FreshThermalState(const FreshThermalState &) = delete;
	FreshThermalState &operator=(const FreshThermalState &) = delete;

private:
	struct thermal_state saved_;
};

/*
 * Throttling starts, stops and starts again within the quiet period: the
 * start and the stop are reported, the second start only counted, until
 * the quiet period is over. Power-limit events are counted silently.
 */
void throttle_reports_rate_limited(struct ktest *t)
{
	ktest_threads::OnBootCpu pin;
	FreshThermalState fresh;
	struct _thermal_state *core = &this_cpu_ptr(&thermal_state)->core_throttle;
	int cpu = smp_processor_id();
	char above[96], normal[64];

	snprintf(above, sizeof(above), "CPU%d: Core temperature above threshold, cpu clock throttled (total events = ", cpu);
	snprintf(normal, sizeof(normal), "CPU%d: Core temperature/speed normal", cpu);

	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, therm_throt_process(true, THERMAL_THROTTLING_EVENT, CORE_LEVEL), 1);
	KTEST_EXPECT_EQ(t, therm_throt_process(false, THERMAL_THROTTLING_EVENT, CORE_LEVEL), 1);
	KTEST_EXPECT_EQ(t, therm_throt_process(true, THERMAL_THROTTLING_EVENT, CORE_LEVEL), 0);
	KTEST_EXPECT_EQ(t, therm_throt_process(false, THERMAL_THROTTLING_EVENT, CORE_LEVEL), 0);
	KTEST_EXPECT_EQ(t, therm_throt_process(true, THERMAL_THROTTLING_EVENT, CORE_LEVEL), 0);
	KTEST_EXPECT_EQ(t, core->count, 3UL);
	KTEST_EXPECT_EQ(t, log_count(seq, above), 1);
	KTEST_EXPECT_EQ(t, log_count(seq, normal), 1);
	KTEST_EXPECT(t, time_after64(core->next_check, get_jiffies_64() + 299 * HZ));

	/* The quiet period over: the next change is reported with the full count. */
	core->next_check = get_jiffies_64() - 1;
	seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, therm_throt_process(true, THERMAL_THROTTLING_EVENT, CORE_LEVEL), 1);
	KTEST_EXPECT_EQ(t, log_count(seq, "(total events = 4)"), 1);

	/* Package throttling reports under its own name; power limits say nothing. */
	seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, therm_throt_process(true, THERMAL_THROTTLING_EVENT, PACKAGE_LEVEL), 1);
	KTEST_EXPECT_EQ(t, therm_throt_process(true, POWER_LIMIT_EVENT, CORE_LEVEL), 1);
	KTEST_EXPECT_EQ(t, therm_throt_process(false, POWER_LIMIT_EVENT, CORE_LEVEL), 1);
	KTEST_EXPECT_EQ(t, this_cpu_ptr(&thermal_state)->core_power_limit.count, 1UL);
	KTEST_EXPECT_EQ(t, log_count(seq, "Package temperature above threshold"), 1);
	KTEST_EXPECT_EQ(t, log_count(seq, "power"), 0);

	/* Neither a known level nor a known event: nothing. */
	KTEST_EXPECT_EQ(t, therm_throt_process(true, THERMAL_THROTTLING_EVENT, 2), 0);
	KTEST_EXPECT_EQ(t, therm_throt_process(true, 2, CORE_LEVEL), 0);
}

bool mount_sysfs(struct ktest *t)
{
	if (!ktest_sysfs::mounted())
		ktest_fail(t, __FILE__, __LINE__, "sysfs could not be mounted on %s", ktest_sysfs::MNT);
	return ktest_sysfs::mounted();
}

using ktest_sysfs::read_at;

/* The counter files of a CPU: the core one always, the others only with their features. */
void counter_files(struct ktest *t)
{
	if (!mount_sysfs(t))
		return;

	ktest_threads::OnBootCpu pin;
	FreshThermalState fresh;
	int cpu = smp_processor_id();
	struct device *dev = get_cpu_device(cpu);
	const struct cpuinfo_x86 *c = &cpu_data(cpu);
	char rel[96], buf[32];
	bool created_here = false;

	KTEST_ASSERT(t, dev);
	snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%d/thermal_throttle/core_throttle_count", cpu);
	if (read_at(rel, buf, sizeof(buf)) == -ENOENT) {
		KTEST_ASSERT(t, thermal_throttle_add_dev(dev, cpu) == 0);
		created_here = true;
	}

	this_cpu_ptr(&thermal_state)->core_throttle.count = 7;
	KTEST_EXPECT_EQ(t, read_at(rel, buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "7\n");

	/* The package file needs PTS; the power-limit ones PLN and "int_pln_enable", which no test boot gives. */
	static const struct {
		const char *name;
		bool needs_pts;
	} files[] = {
		{ "package_throttle_count", true },
		{ "core_power_limit_count", false },
		{ "package_power_limit_count", false },
	};
	for (const auto &f : files) {
		bool want = f.needs_pts && cpu_has(c, X86_FEATURE_PTS);
		snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%d/thermal_throttle/%s", cpu, f.name);
		bool there = read_at(rel, buf, sizeof(buf)) >= 0;
		if (there != want)
			ktest_fail(t, __FILE__, __LINE__, "%s: present %d", f.name, there);
	}

	if (created_here) {
		thermal_throttle_remove_dev(dev);
		snprintf(rel, sizeof(rel), "devices/system/cpu/cpu%d/thermal_throttle", cpu);
		KTEST_EXPECT_EQ(t, read_at(rel, buf, sizeof(buf)), (ssize_t)-ENOENT);
	}
}

/* Sends vector to this CPU and waits for its counter to move. */
bool self_ipi(int vector, unsigned int *counter)
{
	unsigned int before = READ_ONCE(*counter);

	apic->send_IPI_self(vector);
	return ktest_threads::yield_until([&] { return READ_ONCE(*counter) != before; });
}

/* Each vector reaches its handler and its counter; the defaults say so. */
void vectors_reach_handlers(struct ktest *t)
{
	ktest_threads::OnBootCpu pin;
	irq_cpustat_t *stat = this_cpu_ptr(&irq_stat);
	char thermal_msg[64];

	snprintf(thermal_msg, sizeof(thermal_msg), "CPU%d: Unexpected LVT thermal interrupt!",
		 smp_processor_id());

	static const struct {
		int vector;
		unsigned int irq_cpustat_t::*counter;
	} cases[] = {
		{ THERMAL_APIC_VECTOR, &irq_cpustat_t::irq_thermal_count },
		{ THRESHOLD_APIC_VECTOR, &irq_cpustat_t::irq_threshold_count },
		{ DEFERRED_ERROR_VECTOR, &irq_cpustat_t::irq_deferred_error_count },
	};
	u64 seq = ktest_log::seq_now();
	for (const auto &c : cases)
		if (!self_ipi(c.vector, &(stat->*c.counter)))
			ktest_fail(t, __FILE__, __LINE__, "vector %#x not counted", c.vector);

	/* Without thermal monitoring or threshold blocks the defaults are in place. */
	if (smp_thermal_vector != unexpected_thermal_interrupt)
		return;
	KTEST_EXPECT_EQ(t, log_count(seq, thermal_msg), 1);
	if (mce_threshold_vector == amd_default_threshold_interrupt)
		KTEST_EXPECT_EQ(t, log_count(seq, "Unexpected threshold interrupt at vector f9"), 1);
	if (deferred_error_int_vector == amd_default_deferred_error_interrupt)
		KTEST_EXPECT_EQ(t, log_count(seq, "Unexpected deferred interrupt at vector f4"), 1);
}

/* A made-up block on bank 0's MISC register of this CPU; the register is given back. */
class [[nodiscard]] FakeBlock {
public:
	explicit FakeBlock(bool capable)
	{
		b.bank = 0;
		b.block = 0;
		b.cpu = smp_processor_id();
		b.address = MSR_IA32_MCx_MISC(0);
		b.threshold_limit = THRESHOLD_MAX;
		b.interrupt_capable = capable;
		b.interrupt_enable = capable;
		usable_ = !rdmsrl_safe(b.address, &saved_);
	}
	~FakeBlock()
	{
		if (usable_)
			wrmsrl_safe(b.address, saved_);
	}
	FakeBlock(const FakeBlock &) = delete;
	FakeBlock &operator=(const FakeBlock &) = delete;

	bool set_high(u32 hi) { return usable_ && !wrmsrl_safe(b.address, (u64)hi << 32); }
	u32 high() const
	{
		u64 v = 0;
		rdmsrl_safe(b.address, &v);
		return (u32)(v >> 32);
	}
	ssize_t store_limit(const char *text) { return amd_threshold_limit_store(&b, text, strlen(text)); }

	struct threshold_block b = {};

private:
	u64 saved_ = 0;
	bool usable_;
};

/* A new limit keeps the count; a limit below the count starts afresh. */
void limit_keeps_or_resets_count(struct ktest *t)
{
	ktest_threads::OnBootCpu pin;
	FakeBlock f(false);
	char buf[16];

	if (!f.set_high(MASK_VALID_HI | MASK_CNTP_HI | 0x100 | MASK_OVERFLOW_HI))
		KTEST_SKIP(t, "bank 0's MISC register cannot be written");

	/* 0x100 counted so far is above a limit of 0x80: reset to 0xFFF - 0x80, overflow cleared. */
	KTEST_EXPECT_EQ(t, f.store_limit("0x80"), 4);
	KTEST_EXPECT_EQ(t, f.high() & MASK_ERR_COUNT_HI, (u32)(THRESHOLD_MAX - 0x80));
	KTEST_EXPECT_EQ(t, f.high() & (MASK_OVERFLOW_HI | MASK_COUNT_EN_HI), MASK_COUNT_EN_HI);
	amd_error_count_show(&f.b, buf);
	KTEST_EXPECT_STREQ(t, buf, "0\n");

	/* Five errors, then a limit not below the counter field: still five. */
	KTEST_ASSERT(t, f.set_high(MASK_VALID_HI | MASK_CNTP_HI | (THRESHOLD_MAX - 0x80 + 5)));
	KTEST_EXPECT_EQ(t, f.store_limit("4095"), 4);
	KTEST_EXPECT_EQ(t, f.b.threshold_limit, THRESHOLD_MAX);
	amd_error_count_show(&f.b, buf);
	KTEST_EXPECT_STREQ(t, buf, "5\n");
	amd_threshold_limit_show(&f.b, buf);
	KTEST_EXPECT_STREQ(t, buf, "4095\n");

	/* The limit is clamped to 1..0xFFF; text that is no number is refused. */
	static const struct {
		const char *text;
		ssize_t ret;
		u16 limit;
	} cases[] = {
		{ "0", 1, 1 }, { "5000", 4, THRESHOLD_MAX }, { "0x10", 4, 0x10 }, { "ten", -EINVAL, 0x10 },
	};
	for (const auto &c : cases) {
		ssize_t ret = f.store_limit(c.text);
		if (ret != c.ret || f.b.threshold_limit != c.limit)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %zd, limit %u", c.text, ret,
				   f.b.threshold_limit);
	}
}

struct LimitWriter {
	FakeBlock *f;
	const char *limit;
	int rounds;
	u64 until_ns;
	bool done;
};

/*
 * Each write is a cross-processor call to the bank's processor: on a loaded
 * host one can take milliseconds, so a writer stops at its time limit too.
 * Alone the rounds end first (about two seconds for both).
 */
int limit_writer(void *arg)
{
	auto *w = static_cast<LimitWriter *>(arg);
	for (int i = 0; i < w->rounds && ktime_get_ns() < w->until_ns; i++)
		w->f->store_limit(w->limit);
	ktest_threads::set_done(w->done);
	return ktest_threads::park_until_stopped();
}

/*
 * Two writers switch the limit between two values that keep the count: the
 * errors counted so far survive every write, however the writers interleave.
 */
void concurrent_limit_writes_keep_count(struct ktest *t)
{
	ktest_threads::OnBootCpu pin;
	FakeBlock f(false);
	char buf[16];

	if (!f.set_high(MASK_VALID_HI | MASK_CNTP_HI | 5))
		KTEST_SKIP(t, "bank 0's MISC register cannot be written");
	/* Five errors under a limit of 0xFFF; 0xFF0 and 0xFFF both stay above the counter field. */
	const u64 until = ktime_get_ns() + 5ULL * NSEC_PER_SEC;
	LimitWriter w[2] = { { &f, "0xff0", 20000, until, false }, { &f, "0xfff", 20000, until, false } };
	struct task_struct *tasks[2];
	for (int i = 0; i < 2; i++) {
		tasks[i] = kthread_run(limit_writer, &w[i], "amd_limit%d", i);
		KTEST_ASSERT(t, !IS_ERR(tasks[i]));
	}
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(w[i].done); },
							   60ULL * NSEC_PER_SEC));
	for (auto *task : tasks)
		kthread_stop(task);
	amd_error_count_show(&f.b, buf);
	KTEST_EXPECT_STREQ(t, buf, "5\n");
}

/* Only a block that can interrupt takes the switch; it sets and clears the APIC type. */
void interrupt_switch(struct ktest *t)
{
	ktest_threads::OnBootCpu pin;
	char buf[16];
	{
		FakeBlock f(false);
		if (!f.set_high(MASK_VALID_HI | MASK_CNTP_HI))
			KTEST_SKIP(t, "bank 0's MISC register cannot be written");
		KTEST_EXPECT_EQ(t, amd_interrupt_enable_store(&f.b, "1", 1), (ssize_t)-EINVAL);
		KTEST_EXPECT_EQ(t, f.high() & MASK_INT_TYPE_HI, 0U);
	}
	FakeBlock f(true);
	KTEST_ASSERT(t, f.set_high(MASK_VALID_HI | MASK_CNTP_HI | MASK_IntP_HI | (3U << 20)));
	KTEST_EXPECT_EQ(t, amd_interrupt_enable_store(&f.b, "0", 1), 1);
	KTEST_EXPECT_EQ(t, f.high() & MASK_INT_TYPE_HI, 0U);
	amd_interrupt_enable_show(&f.b, buf);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_EQ(t, amd_interrupt_enable_store(&f.b, "1", 1), 1);
	KTEST_EXPECT_EQ(t, f.high() & MASK_INT_TYPE_HI, (u32)INT_TYPE_APIC);
	/* The switch leaves the interrupt offset alone. */
	KTEST_EXPECT_EQ(t, (f.high() & MASK_LVTOFF_HI) >> 20, 3U);
	KTEST_EXPECT_EQ(t, amd_interrupt_enable_store(&f.b, "x", 1), (ssize_t)-EINVAL);
}

/*
 * A block whose CPU is not online (it is going down; its files go when it is
 * dead): the count cannot be read and writes cannot reach the register, so
 * each file says so and the block keeps its settings.
 */
void offline_cpu_block_refuses(struct ktest *t)
{
	FakeBlock f(true);
	char buf[16] = "";

	f.b.cpu = nr_cpu_ids;
	KTEST_EXPECT_EQ(t, amd_error_count_show(&f.b, buf), (ssize_t)-ENXIO);
	KTEST_EXPECT_EQ(t, f.store_limit("0x10"), (ssize_t)-ENXIO);
	KTEST_EXPECT_EQ(t, f.b.threshold_limit, THRESHOLD_MAX);
	KTEST_EXPECT_EQ(t, amd_interrupt_enable_store(&f.b, "0", 1), (ssize_t)-ENXIO);
	KTEST_EXPECT_EQ(t, f.b.interrupt_enable, 1);
}

/* Set-up writes the reserved offset only where the register agrees; firmware faults are told. */
void interrupt_offset_checked(struct ktest *t)
{
	if (mce_flags.smca)
		KTEST_SKIP(t, "scalable banks do not use the offset field");

	ktest_threads::OnBootCpu pin;
	FakeBlock f(true);
	char failed[64], invalid[64];
	snprintf(failed, sizeof(failed), "cpu %d, failed to setup threshold interrupt for bank 0",
		 smp_processor_id());
	snprintf(invalid, sizeof(invalid), "cpu %d, invalid threshold interrupt offset 2 for bank 0",
		 smp_processor_id());

	static const struct {
		int lvt_off;
		const char *message; /* nullptr, "failed" or "invalid" */
	} cases[] = { { 1, nullptr }, { -1, "failed" }, { 2, "invalid" } };
	for (const auto &c : cases) {
		if (!f.set_high(MASK_VALID_HI | MASK_CNTP_HI | MASK_IntP_HI | (1U << 20)))
			KTEST_SKIP(t, "bank 0's MISC register cannot be written");
		struct thresh_restart tr = {};
		tr.b = &f.b;
		tr.set_lvt_off = 1;
		tr.lvt_off = c.lvt_off;
		u64 seq = ktest_log::seq_now();
		threshold_restart_bank(&tr);
		KTEST_EXPECT_EQ(t, (f.high() & MASK_LVTOFF_HI) >> 20, 1U);
		KTEST_EXPECT_EQ(t, f.high() & (MASK_INT_TYPE_HI | MASK_COUNT_EN_HI),
				(u32)(INT_TYPE_APIC | MASK_COUNT_EN_HI));
		KTEST_EXPECT_EQ(t, log_count(seq, failed), c.message && c.message[0] == 'f' ? 1 : 0);
		KTEST_EXPECT_EQ(t, log_count(seq, invalid), c.message && c.message[0] == 'i' ? 1 : 0);
	}
}

/* Block addresses and directory names of banks without scalable registers. */
void addresses_and_names(struct ktest *t)
{
	if (mce_flags.smca)
		KTEST_SKIP(t, "scalable banks");

	unsigned int cpu = smp_processor_id();
	KTEST_EXPECT_EQ(t, amd_get_block_address(cpu, 0, 0, 0, 3, 0), (u32)MSR_IA32_MCx_MISC(3));
	KTEST_EXPECT_EQ(t, amd_get_block_address(cpu, 0x413, 0x01000000, 0, 4, 1), 0xC0000408U);
	KTEST_EXPECT_EQ(t, amd_get_block_address(cpu, 0x413, 0, 0, 4, 1), 0U);
	KTEST_EXPECT_EQ(t, amd_get_block_address(cpu, 0xC0000408, 0, 0, 4, 2), 0xC0000409U);

	static const struct {
		unsigned int bank;
		int block;
		u32 address;
		const char *name;
	} cases[] = {
		{ 0, -1, 0, "load_store" },	   { 1, 0, 0x407, "insn_fetch" },
		{ 2, -1, 0, "combined_unit" },	   { 3, -1, 0, "decode_unit" },
		{ 4, -1, 0, "northbridge" },	   { 5, 0, 0x417, "execution_unit" },
		{ 4, 0, 0x413, "dram" },	   { 4, 1, 0xC0000408, "ht_links" },
		{ 4, 2, 0xC0000409, "l3_cache" },
	};
	for (const auto &c : cases)
		if (strcmp(amd_threshold_name(c.bank, c.block, c.address), c.name))
			ktest_fail(t, __FILE__, __LINE__, "bank %u block %d: \"%s\"", c.bank, c.block,
				   amd_threshold_name(c.bank, c.block, c.address));
}

/*
 * A made-up block on bank 0 of this CPU for the sysfs tree: the tree is
 * built and removed around a case; the CPU's own descriptors are given back.
 */
class [[nodiscard]] FakeTree {
public:
	FakeTree() : cpu_(smp_processor_id()), dev_(per_cpu(mce_device, cpu_)), block_(false)
	{
		usable_ = !mce_flags.smca && dev_ && mca_cfg.banks >= 2 &&
			  block_.set_high(MASK_VALID_HI | MASK_CNTP_HI);
		saved_map_ = per_cpu(bank_map, cpu_);
		saved_banks_ = per_cpu(threshold_banks, cpu_);
		per_cpu(threshold_banks, cpu_) = nullptr;
		snprintf(limit_file, sizeof(limit_file),
			 "devices/system/machinecheck/machinecheck%u/load_store/load_store/threshold_limit", cpu_);
	}
	~FakeTree()
	{
		if (per_cpu(threshold_banks, cpu_))
			threshold_remove_device(cpu_);
		per_cpu(bank_map, cpu_) = saved_map_;
		per_cpu(threshold_banks, cpu_) = saved_banks_;
	}
	FakeTree(const FakeTree &) = delete;
	FakeTree &operator=(const FakeTree &) = delete;

	/* Banks 0 (the made-up block) and the others of map, if usable. */
	bool usable() const { return usable_; }
	int create(unsigned int map)
	{
		per_cpu(bank_map, cpu_) = map;
		return threshold_create_device(cpu_);
	}
	bool has_array() const { return per_cpu(threshold_banks, cpu_) != nullptr; }
	unsigned int cpu() const { return cpu_; }
	struct device *dev() const { return dev_; }

	char limit_file[128];

private:
	unsigned int cpu_;
	struct device *dev_;
	FakeBlock block_;
	bool usable_;
	unsigned int saved_map_;
	struct threshold_bank **saved_banks_;
};

/* A made-up block gets its directory and files; removing the tree takes them away. */
void tree_built_and_removed(struct ktest *t)
{
	if (!mount_sysfs(t))
		return;
	ktest_threads::OnBootCpu pin;
	FakeTree tree;
	char buf[16];

	if (!tree.usable())
		KTEST_SKIP(t, "no machinecheck device, scalable banks or bank 0's MISC register not writable");
	KTEST_EXPECT_EQ(t, tree.create(1U << 0), 0);
	KTEST_EXPECT_EQ(t, read_at(tree.limit_file, buf, sizeof(buf)), 5);
	KTEST_EXPECT_STREQ(t, buf, "4095\n");
	threshold_remove_device(tree.cpu());
	KTEST_EXPECT(t, !tree.has_array());
	KTEST_EXPECT_EQ(t, read_at(tree.limit_file, buf, sizeof(buf)), (ssize_t)-ENOENT);
}

/*
 * A bank that cannot be made (its directory name is taken, which warns)
 * after bank 0 was: the creation fails, and bank 0's directory and the
 * CPU's descriptor array go too, since no hook may be left to remove them.
 */
void failed_tree_removed_whole(struct ktest *t)
{
	if (!ktest_named("mce_amd_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	if (!mount_sysfs(t))
		return;
	ktest_threads::OnBootCpu pin;
	FakeTree tree;
	char buf[16];

	if (!tree.usable())
		KTEST_SKIP(t, "no machinecheck device, scalable banks or bank 0's MISC register not writable");
	struct kobject *taken = kobject_create_and_add(amd_threshold_name(1, -1, 0), &tree.dev()->kobj);
	KTEST_ASSERT(t, taken);
	KTEST_EXPECT_EQ(t, tree.create((1U << 0) | (1U << 1)), -EINVAL);
	KTEST_EXPECT(t, !tree.has_array());
	KTEST_EXPECT_EQ(t, read_at(tree.limit_file, buf, sizeof(buf)), (ssize_t)-ENOENT);
	kobject_put(taken);
}

} // namespace

KTEST_SUITE(therm_throt, KTEST_CASE(throttle_reports_rate_limited), KTEST_CASE(counter_files),
	    KTEST_CASE(vectors_reach_handlers));
KTEST_SUITE(mce_amd, KTEST_CASE(limit_keeps_or_resets_count), KTEST_CASE(concurrent_limit_writes_keep_count),
	    KTEST_CASE(interrupt_switch), KTEST_CASE(offline_cpu_block_refuses), KTEST_CASE(interrupt_offset_checked),
	    KTEST_CASE(addresses_and_names), KTEST_CASE(tree_built_and_removed));
KTEST_SUITE(mce_amd_warn, KTEST_CASE(failed_tree_removed_whole));
