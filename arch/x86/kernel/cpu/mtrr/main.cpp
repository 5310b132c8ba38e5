/*
 * Memory-type range registers: start-up on the boot processor, the copy into
 * every other processor, and adding and removing variable ranges with a
 * reference count per register.
 */
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/stop_machine.h>
#include <asm/page.h>
#include <asm/pat.h>
#include <asm/smp.h>
#include "mtrr.h"

extern "C" {
const struct mtrr_ops *mtrr_if;
bool __mtrr_enabled;
unsigned int num_var_ranges;
unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
u64 size_or_mask, size_and_mask;
bool mtrr_aps_delayed_init;
struct mtrr_cpuinfo mtrr_boot_cpu;
unsigned int mtrr_phys_addr_bits = 32;
}

static DEFINE_MUTEX(mtrr_mutex);

static const char *const mtrr_strings[MTRR_NUM_TYPES] = {
	"uncachable", "write-combining", "?", "?", "write-through", "write-protect", "write-back",
};

extern "C" const char *mtrr_attrib_to_str(int x)
{
	return (x >= 0 && x < MTRR_NUM_TYPES) ? mtrr_strings[x] : "?";
}

static bool mtrr_enabled(void)
{
	return __mtrr_enabled;
}

/* Two host bridges corrupt write-combined transfers, whatever the processor offers. */
static bool have_wrcomb(void)
{
	struct pci_dev *dev = pci_get_class(PCI_CLASS_BRIDGE_HOST << 8, nullptr);
	if (dev) {
		bool broken = false;
		if (dev->vendor == 0x1166 && dev->device == 0x0009 && dev->revision <= 5) {
			pr_info("mtrr: Serverworks LE rev < 6 detected. Write-combining disabled.\n");
			broken = true;
		} else if (dev->vendor == 0x8086 && dev->device == 0x84ca) {
			pr_info("mtrr: Intel 450NX MMC detected. Write-combining disabled.\n");
			broken = true;
		}
		pci_dev_put(dev);
		if (broken)
			return false;
	}
	return mtrr_if->have_wrcomb ? mtrr_if->have_wrcomb() != 0 : false;
}

static void init_table(void)
{
	unsigned int max = num_var_ranges;

	for (unsigned int i = 0; i < max; i++)
		mtrr_usage_table[i] = 1;
}

static int mtrr_rendezvous_handler(void *info)
{
	const struct set_mtrr_data *data = (const struct set_mtrr_data *)info;

	if (data->smp_reg != ~0U) {
		mtrr_if->set(data->smp_reg, data->smp_base, data->smp_size, data->smp_type);
	} else if (mtrr_aps_delayed_init || !cpu_online(mtrr_hw_cpu())) {
		mtrr_if->set_all();
	}
	return 0;
}

static void set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	struct set_mtrr_data data = { .smp_base = base, .smp_size = size, .smp_reg = reg,
				      .smp_type = type };

	stop_machine(mtrr_rendezvous_handler, &data, cpu_online_mask);
}

static void set_mtrr_from_inactive_cpu(unsigned int reg, unsigned long base, unsigned long size,
				       mtrr_type type)
{
	struct set_mtrr_data data = { .smp_base = base, .smp_size = size, .smp_reg = reg,
				      .smp_type = type };

	stop_machine_from_inactive_cpu(mtrr_rendezvous_handler, &data, cpu_callout_mask);
}

static bool types_compatible(mtrr_type type1, mtrr_type type2)
{
	return type1 == MTRR_TYPE_UNCACHABLE || type2 == MTRR_TYPE_UNCACHABLE ||
	       (type1 == MTRR_TYPE_WRTHROUGH && type2 == MTRR_TYPE_WRBACK) ||
	       (type1 == MTRR_TYPE_WRBACK && type2 == MTRR_TYPE_WRTHROUGH);
}

/*
 * mtrr_mutex held: a range overlapping an existing one must match it (or
 * enclose ranges of its own type, which it replaces); the register, or -EINVAL.
 */
static int mtrr_add_page_locked(unsigned long base, unsigned long size, unsigned int type,
				bool increment)
{
	unsigned long lbase, lsize;
	int i, replace = -1;
	mtrr_type ltype;

	lockdep_assert_held(&mtrr_mutex);
	for (i = 0; i < (int)num_var_ranges; ++i) {
		mtrr_if->get(i, &lbase, &lsize, &ltype);
		if (!lsize || base > lbase + lsize - 1 || base + size - 1 < lbase)
			continue;
		/* The new range lies inside this one (or is equal to it). */
		if (base < lbase || base + size - 1 > lbase + lsize - 1) {
			if (base <= lbase && base + size - 1 >= lbase + lsize - 1) {
				/* The new range encloses this one. */
				if (type == ltype) {
					replace = replace == -1 ? i : -2;
					continue;
				} else if (types_compatible(type, ltype)) {
					continue;
				}
			}
			pr_warn("mtrr: 0x%lx000,0x%lx000 overlaps existing 0x%lx000,0x%lx000\n",
				base, size, lbase, lsize);
			return -EINVAL;
		}
		if (ltype != type) {
			if (types_compatible(type, ltype))
				continue;
			pr_warn("mtrr: type mismatch for %lx000,%lx000 old: %s new: %s\n", base,
				size, mtrr_attrib_to_str(ltype), mtrr_attrib_to_str(type));
			return -EINVAL;
		}
		if (increment)
			++mtrr_usage_table[i];
		return i;
	}

	i = mtrr_if->get_free_region(base, size, replace);
	if (i >= 0) {
		set_mtrr(i, base, size, type);
		if (replace < 0) {
			mtrr_usage_table[i] = 1;
		} else {
			mtrr_usage_table[i] = mtrr_usage_table[replace];
			if (increment)
				mtrr_usage_table[i]++;
			if (i != replace) {
				set_mtrr(replace, 0, 0, 0);
				mtrr_usage_table[replace] = 0;
			}
		}
	} else {
		pr_info("mtrr: no more MTRRs available\n");
	}
	return i;
}

extern "C" int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type,
			     bool increment)
{
	int error;

	if (!mtrr_enabled())
		return -ENXIO;

	error = mtrr_if->validate_add_page(base, size, type);
	if (error)
		return error;

	if (type >= MTRR_NUM_TYPES) {
		pr_warn("mtrr: type: %u invalid\n", type);
		return -EINVAL;
	}

	if (type == MTRR_TYPE_WRCOMB && !have_wrcomb()) {
		pr_warn("mtrr: your processor doesn't support write-combining\n");
		return -ENOSYS;
	}

	if (!size) {
		pr_warn("mtrr: zero sized request\n");
		return -EINVAL;
	}

	if ((base | (base + size - 1)) >> (mtrr_phys_addr_bits - PAGE_SHIFT)) {
		pr_warn("mtrr: base or size exceeds the MTRR width\n");
		return -EINVAL;
	}

	get_online_cpus();
	{
		MutexGuard guard(mtrr_mutex);
		error = mtrr_add_page_locked(base, size, type, increment);
	}
	put_online_cpus();
	return error;
}

static int mtrr_check(unsigned long base, unsigned long size)
{
	if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1))) {
		pr_warn("mtrr: size and base must be multiples of 4 kiB\n");
		pr_debug("mtrr: size: 0x%lx  base: 0x%lx\n", size, base);
		dump_stack();
		return -1;
	}
	return 0;
}

extern "C" int mtrr_add(unsigned long base, unsigned long size, unsigned int type,
			bool increment)
{
	if (!mtrr_enabled())
		return -ENODEV;
	if (mtrr_check(base, size))
		return -EINVAL;
	return mtrr_add_page(base >> PAGE_SHIFT, size >> PAGE_SHIFT, type, increment);
}

/* mtrr_mutex held: the first register holding base and size, or -EINVAL. */
static int mtrr_find_page_locked(unsigned long base, unsigned long size)
{
	mtrr_type ltype;
	unsigned long lbase, lsize;

	lockdep_assert_held(&mtrr_mutex);
	for (int i = 0; i < (int)num_var_ranges; ++i) {
		mtrr_if->get(i, &lbase, &lsize, &ltype);
		if (lbase == base && lsize == size)
			return i;
	}
	pr_debug("mtrr: no MTRR for %lx000,%lx000 found\n", base, size);
	return -EINVAL;
}

/* mtrr_mutex held: drops a use of register reg (or of the one holding base and size when reg < 0). */
static int mtrr_del_page_locked(int reg, unsigned long base, unsigned long size)
{
	int max = (int)num_var_ranges;
	mtrr_type ltype;
	unsigned long lbase, lsize;

	lockdep_assert_held(&mtrr_mutex);
	if (reg < 0) {
		reg = mtrr_find_page_locked(base, size);
		if (reg < 0)
			return reg;
	}
	if (reg >= max) {
		pr_warn("mtrr: register: %d too big\n", reg);
		return -EINVAL;
	}
	mtrr_if->get(reg, &lbase, &lsize, &ltype);
	if (lsize < 1) {
		pr_warn("mtrr: MTRR %d not used\n", reg);
		return -EINVAL;
	}
	if (mtrr_usage_table[reg] < 1) {
		pr_warn("mtrr: reg: %d has count=0\n", reg);
		return -EINVAL;
	}
	if (--mtrr_usage_table[reg] < 1)
		set_mtrr(reg, 0, 0, 0);
	return reg;
}

extern "C" int mtrr_del_page(int reg, unsigned long base, unsigned long size)
{
	int error;

	if (!mtrr_enabled())
		return -ENODEV;

	get_online_cpus();
	{
		MutexGuard guard(mtrr_mutex);
		error = mtrr_del_page_locked(reg, base, size);
	}
	put_online_cpus();
	return error;
}

/*
 * Drops a use of the register holding base and size for an owner that
 * counts its uses per register in counts (num_var_ranges entries). A
 * register the owner holds no use of is refused before anything changes:
 * another owner's use is not dropped behind an error.
 */
extern "C" int mtrr_del_page_owned(unsigned long base, unsigned long size, unsigned int *counts)
{
	int reg;

	if (!mtrr_enabled())
		return -ENODEV;

	get_online_cpus();
	{
		MutexGuard guard(mtrr_mutex);
		reg = mtrr_find_page_locked(base, size);
		if (reg >= 0 && !counts[reg])
			reg = -EINVAL;
		else if (reg >= 0)
			reg = mtrr_del_page_locked(reg, 0, 0);
		if (reg >= 0)
			--counts[reg];
	}
	put_online_cpus();
	return reg;
}

extern "C" int mtrr_del(int reg, unsigned long base, unsigned long size)
{
	if (!mtrr_enabled())
		return -ENODEV;
	if (mtrr_check(base, size))
		return -EINVAL;
	return mtrr_del_page(reg, base >> PAGE_SHIFT, size >> PAGE_SHIFT);
}

/*
 * One register and its usage count for the listing; an unused register's
 * count is reset. Under mtrr_mutex, so the reset cannot land between an add
 * that takes the register and the count that add sets.
 */
extern "C" unsigned int mtrr_get_listed(unsigned int reg, unsigned long *base, unsigned long *size,
					mtrr_type *type)
{
	MutexGuard guard(mtrr_mutex);

	mtrr_if->get(reg, base, size, type);
	if (!*size)
		mtrr_usage_table[reg] = 0;
	return mtrr_usage_table[reg];
}

/* Handles are register numbers offset so that 0 can mean "nothing was added". */
#define MTRR_TO_PHYS_WC_OFFSET 1000

extern "C" int arch_phys_wc_add(unsigned long base, unsigned long size)
{
	if (pat_enabled() || !mtrr_enabled())
		return 0;

	int ret = mtrr_add(base, size, MTRR_TYPE_WRCOMB, true);
	if (ret < 0) {
		pr_warn("Failed to add WC MTRR for [%p-%p]; performance may suffer.",
			(void *)base, (void *)(base + size - 1));
		return ret;
	}
	return ret + MTRR_TO_PHYS_WC_OFFSET;
}

extern "C" void arch_phys_wc_del(int handle)
{
	if (handle >= 1) {
		if (handle < MTRR_TO_PHYS_WC_OFFSET)
			warn_slowpath_null(__FILE__, __LINE__);
		mtrr_del(handle - MTRR_TO_PHYS_WC_OFFSET, 0, 0);
	}
}

extern "C" int arch_phys_wc_index(int handle)
{
	if (handle < MTRR_TO_PHYS_WC_OFFSET)
		return -1;
	return handle - MTRR_TO_PHYS_WC_OFFSET;
}

/* Physical address width and the masks derived from it. */
static void mtrr_set_address_width(const struct mtrr_cpuinfo *c)
{
	unsigned int phys_addr = 32;

	size_or_mask = 0xffffffffff000000ULL;	/* 36 bits */
	size_and_mask = 0x00f00000;
	if (c->has_ext_leaf_8) {
		phys_addr = c->ext_leaf_8_eax & 0xff;
		/* Some Xeons report 40 bits but implement 36. */
		if (c->vendor == X86_VENDOR_INTEL && c->family == 0xF && c->model == 0x3 &&
		    (c->stepping == 0x3 || c->stepping == 0x4))
			phys_addr = 36;
		size_or_mask = ~((1ULL << (phys_addr - PAGE_SHIFT)) - 1);
		size_and_mask = ~size_or_mask & 0xfffff00000ULL;
	} else if (c->vendor == X86_VENDOR_CENTAUR && c->family == 6) {
		size_or_mask = 0xfffffffffff00000ULL;	/* 32 bits */
		size_and_mask = 0;
		phys_addr = 32;
	} else {
		phys_addr = 36;
	}
	mtrr_phys_addr_bits = phys_addr;
}

extern "C" void __init mtrr_bp_init(void)
{
	mtrr_hw_identify(&mtrr_boot_cpu);
	mtrr_phys_addr_bits = 32;

	if (mtrr_boot_cpu.has_mtrr) {
		mtrr_if = &generic_mtrr_ops;
		mtrr_set_address_width(&mtrr_boot_cpu);
	}

	if (mtrr_if) {
		u32 config, dummy;

		__mtrr_enabled = true;
		mtrr_hw_rdmsr(MSR_MTRRcap, &config, &dummy);
		num_var_ranges = config & 0xff;
		init_table();
		if (mtrr_if->use_intel_if) {
			__mtrr_enabled = get_mtrr_state();
			if (mtrr_enabled())
				mtrr_bp_pat_init();
			if (mtrr_cleanup(mtrr_phys_addr_bits)) {
				changed_by_mtrr_cleanup = 1;
				mtrr_if->set_all();
			}
		}
	}

	if (!mtrr_enabled()) {
		pr_info("MTRR: Disabled\n");
		pat_disable("MTRRs disabled, skipping PAT initialization too.");
	}
}

extern "C" void mtrr_ap_init(void)
{
	if (!mtrr_enabled() || !mtrr_if->use_intel_if || mtrr_aps_delayed_init)
		return;
	/* The new processor copies the reference settings while the others wait. */
	set_mtrr_from_inactive_cpu(~0U, 0, 0, 0);
}

extern "C" void mtrr_save_state(void)
{
	if (!mtrr_enabled())
		return;
	get_online_cpus();
	smp_call_function_single((int)cpumask_first(cpu_online_mask), mtrr_save_fixed_ranges, nullptr, 1);
	put_online_cpus();
}

extern "C" void set_mtrr_aps_delayed_init(void)
{
	if (!mtrr_enabled() || !mtrr_if->use_intel_if)
		return;
	mtrr_aps_delayed_init = true;
}

extern "C" void mtrr_aps_init(void)
{
	if (!mtrr_if || !mtrr_if->use_intel_if || !mtrr_enabled())
		return;
	if (!mtrr_aps_delayed_init)
		return;
	set_mtrr(~0U, 0, 0, 0);
	mtrr_aps_delayed_init = false;
}

extern "C" void mtrr_bp_restore(void)
{
	if (!mtrr_enabled() || !mtrr_if->use_intel_if)
		return;
	mtrr_if->set_all();
}

extern "C" void mtrr_state_warn(void)
{
	unsigned long mask = smp_changes_mask;

	if (!mask)
		return;
	if (mask & MTRR_CHANGE_MASK_FIXED)
		pr_warn("mtrr: your CPUs had inconsistent fixed MTRR settings\n");
	if (mask & MTRR_CHANGE_MASK_VARIABLE)
		pr_warn("mtrr: your CPUs had inconsistent variable MTRR settings\n");
	if (mask & MTRR_CHANGE_MASK_DEFTYPE)
		pr_warn("mtrr: your CPUs had inconsistent MTRRdefType settings\n");
	pr_info("mtrr: probably your BIOS does not setup all CPUs.\n");
	pr_info("mtrr: corrected configuration.\n");
}

extern "C" int __init mtrr_init_finialize(void)
{
	if (!mtrr_enabled())
		return 0;
	/* Every table here uses the architectural interface: no suspend copy is needed. */
	if (mtrr_if->use_intel_if && !changed_by_mtrr_cleanup)
		mtrr_state_warn();
	return 0;
}
subsys_initcall(mtrr_init_finialize);
