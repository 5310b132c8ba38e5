/*
 * The PCI core on QEMU's own functions: power-state moves read back from
 * the control register of a function with a power-management capability
 * (the e1000e the machine is given), its configuration header saved and
 * written back, and the e1000's expansion ROM mapped and measured, and
 * read through its "rom" file by two readers at once.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/io.h>
#include <asm/io.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/vmalloc.h>

namespace {

struct pci_dev *find(unsigned int vendor, unsigned int device)
{
	return pci_get_device(vendor, device, nullptr);
}

u16 pmcsr(struct pci_dev *d)
{
	u16 v = 0xffff;
	pci_read_config_word(d, d->pm_cap + PCI_PM_CTRL, &v);
	return v;
}

/* D0, D3hot and back on a real function; its BARs survive. */
void power_states_read_back(struct ktest *t)
{
	struct pci_dev *d = find(0x8086, 0x10d3); /* e1000e */
	if (!d && !ktest_named("pci_devices"))
		KTEST_SKIP(t, "no e1000e in this machine");
	KTEST_ASSERT(t, d);
	KTEST_ASSERT(t, d->pm_cap);
	u32 bar0, bar0_after;
	pci_read_config_dword(d, PCI_BASE_ADDRESS_0, &bar0);
	pci_update_current_state(d, PCI_D0);
	KTEST_EXPECT_EQ(t, d->current_state, PCI_D0);
	struct Step {
		int to, want;
	};
	static const Step steps[] = {{PCI_D3hot, PCI_D3hot}, {PCI_D3hot, PCI_D3hot}, {PCI_D0, PCI_D0}};
	for (const Step &s : steps) {
		KTEST_EXPECT_EQ(t, pci_set_power_state(d, s.to), 0);
		KTEST_EXPECT_EQ(t, d->current_state, s.want);
		KTEST_EXPECT_EQ(t, pmcsr(d) & PCI_PM_CTRL_STATE_MASK, s.want);
	}
	pci_read_config_dword(d, PCI_BASE_ADDRESS_0, &bar0_after);
	KTEST_EXPECT_EQ(t, bar0_after, bar0);
	/* PME# is armed and disarmed at the register. */
	if (d->pme_support) {
		pci_pme_active(d, true);
		KTEST_EXPECT(t, pmcsr(d) & PCI_PM_CTRL_PME_ENABLE);
		pci_pme_active(d, false);
		KTEST_EXPECT_EQ(t, pmcsr(d) & PCI_PM_CTRL_PME_ENABLE, 0);
	}
	KTEST_EXPECT_EQ(t, pci_check_pme_status(d), false);
	pci_dev_put(d);
}

/* The header comes back as saved, once: a restore without a new save does nothing. */
void save_and_restore_header(struct ktest *t)
{
	struct pci_dev *d = find(0x8086, 0x100e); /* e1000 */
	KTEST_ASSERT(t, d);
	struct Reg {
		int where;
		u8 scribble;
	};
	static const Reg regs[] = {{PCI_INTERRUPT_LINE, 0x5a}, {PCI_LATENCY_TIMER, 0x40}, {PCI_CACHE_LINE_SIZE, 0x08}};
	u8 before[3];
	for (int i = 0; i < 3; i++)
		pci_read_config_byte(d, regs[i].where, &before[i]);
	KTEST_EXPECT_EQ(t, pci_save_state(d), 0);
	for (const Reg &r : regs)
		pci_write_config_byte(d, r.where, r.scribble);
	pci_restore_state(d);
	for (int i = 0; i < 3; i++) {
		u8 v;
		pci_read_config_byte(d, regs[i].where, &v);
		KTEST_CASE_EQ(t, "restored", v, before[i]);
	}
	pci_write_config_byte(d, PCI_INTERRUPT_LINE, 0x5a);
	pci_restore_state(d);
	u8 v;
	pci_read_config_byte(d, PCI_INTERRUPT_LINE, &v);
	KTEST_EXPECT_EQ(t, v, 0x5a);
	pci_write_config_byte(d, PCI_INTERRUPT_LINE, before[0]);
	pci_dev_put(d);
}

/* The e1000's ROM: placed when it has no address yet, a valid image chain, decoding off afterwards. */
void rom_of_a_device(struct ktest *t)
{
	struct pci_dev *d = find(0x8086, 0x100e);
	KTEST_ASSERT(t, d);
	size_t window = pci_resource_len(d, PCI_ROM_RESOURCE);
	KTEST_ASSERT(t, window);
	size_t size = 0;
	void *rom = pci_map_rom(d, &size);
	KTEST_ASSERT(t, rom);
	u32 reg;
	pci_read_config_dword(d, d->rom_base_reg, &reg);
	KTEST_EXPECT(t, reg & PCI_ROM_ADDRESS_ENABLE);
	KTEST_EXPECT_EQ(t, reg & PCI_ROM_ADDRESS_MASK, d->resource[PCI_ROM_RESOURCE].start);
	KTEST_EXPECT_EQ(t, readw(rom), 0xaa55);
	KTEST_EXPECT(t, size > 0 && size <= window && size % 512 == 0);
	KTEST_EXPECT_EQ(t, pci_get_rom_size(d, rom, window), size);
	pci_unmap_rom(d, rom);
	pci_read_config_dword(d, d->rom_base_reg, &reg);
	KTEST_EXPECT_EQ(t, reg & PCI_ROM_ADDRESS_ENABLE, 0);
	pci_dev_put(d);
}

/* Reads the ROM through the "rom" file's handler, round after round, counting chunks unlike the reference. */
struct RomReader {
	struct pci_dev *dev;
	const u8 *ref;
	size_t size;
	u8 *chunk;
	int mismatches;
	bool *stop;   /* set: read one chunk a tick until it is true, instead of whole rounds */
	bool *finished;
	struct completion done;
};

constexpr size_t ROM_CHUNK = 4096;

ssize_t rom_file_read(struct pci_dev *d, u8 *buf, loff_t off)
{
	struct bin_attribute *a = d->rom_attr;
	return a->read(nullptr, &d->dev.kobj, a, reinterpret_cast<char *>(buf), off, ROM_CHUNK);
}

int rom_reader_fn(void *arg)
{
	auto *r = static_cast<RomReader *>(arg);
	auto check = [r](size_t off) {
		ssize_t n = rom_file_read(r->dev, r->chunk, static_cast<loff_t>(off));
		if (n <= 0 || memcmp(r->chunk, r->ref + off, static_cast<size_t>(n)) != 0)
			r->mismatches++;
	};
	if (r->stop) {
		for (size_t off = 0; !READ_ONCE(*r->stop); off = (off + ROM_CHUNK) % r->size) {
			check(off);
			schedule_timeout_uninterruptible(1);
		}
	} else {
		for (int round = 0; round < 8; round++)
			for (size_t off = 0; off < r->size; off += ROM_CHUNK)
				check(off);
		WRITE_ONCE(*r->finished, true);
	}
	complete(&r->done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

/*
 * Two readers of the e1000's "rom" file at once: each read turns decoding
 * on and off around its copy, and neither may copy while the other has
 * turned it off (all ones). One reads whole rounds; the other, above it,
 * reads a chunk each tick, so it comes in during the first one's copies.
 */
void concurrent_rom_file_reads(struct ktest *t)
{
	struct pci_dev *d = find(0x8086, 0x100e);
	KTEST_ASSERT(t, d);
	if (!d->rom_attr) {
		pci_dev_put(d);
		KTEST_ASSERT(t, d->rom_attr);
	}
	int enabled = d->rom_attr_enabled;
	d->rom_attr_enabled = 1;
	size_t window = pci_resource_len(d, PCI_ROM_RESOURCE);
	auto *ref = static_cast<u8 *>(vzalloc(window));
	RomReader r[2] = {};
	KTEST_ASSERT(t, ref);
	size_t size = 0;
	for (ssize_t n; size < window && (n = rom_file_read(d, ref + size, static_cast<loff_t>(size))) > 0;)
		size += static_cast<size_t>(n);
	KTEST_EXPECT(t, size > 0 && ref[0] == 0x55 && ref[1] == 0xaa);
	struct task_struct *tsk[2] = {};
	bool finished = false;
	for (int i = 0; i < 2; i++) {
		r[i].dev = d;
		r[i].ref = ref;
		r[i].size = size;
		r[i].chunk = static_cast<u8 *>(kmalloc(ROM_CHUNK, GFP_KERNEL));
		r[i].stop = i ? &finished : nullptr;
		r[i].finished = &finished;
		init_completion(&r[i].done);
		if (r[i].chunk)
			tsk[i] = kthread_create(rom_reader_fn, &r[i], "rom_reader%d", i);
		KTEST_CASE_EQ(t, "reader started", r[i].chunk && !IS_ERR_OR_NULL(tsk[i]), true);
	}
	if (!IS_ERR_OR_NULL(tsk[1])) {
		struct sched_param sp = {10};
		sched_setscheduler_nocheck(tsk[1], SCHED_FIFO, &sp);
		kthread_bind(tsk[1], 0);
	}
	if (!IS_ERR_OR_NULL(tsk[0]))
		kthread_bind(tsk[0], 0);
	else
		finished = true;
	for (int i = 0; i < 2; i++)
		if (!IS_ERR_OR_NULL(tsk[i]))
			wake_up_process(tsk[i]);
	for (int i = 0; i < 2; i++) {
		if (IS_ERR_OR_NULL(tsk[i]))
			continue;
		KTEST_CASE_EQ(t, "reader done", wait_for_completion_timeout(&r[i].done, 60 * HZ) != 0, true);
		KTEST_CASE_EQ(t, "chunks unlike the ROM", r[i].mismatches, 0);
		kthread_stop(tsk[i]);
	}
	for (int i = 0; i < 2; i++)
		kfree(r[i].chunk);
	/* Decoding is off again afterwards. */
	u32 reg;
	pci_read_config_dword(d, d->rom_base_reg, &reg);
	KTEST_EXPECT_EQ(t, reg & PCI_ROM_ADDRESS_ENABLE, 0);
	d->rom_attr_enabled = enabled;
	vfree(ref);
	pci_dev_put(d);
}

} // namespace

KTEST_SUITE(pci_devices,
	KTEST_CASE(power_states_read_back),
	KTEST_CASE(save_and_restore_header),
	KTEST_CASE(rom_of_a_device),
	KTEST_CASE(concurrent_rom_file_reads));
