/*
 * AMD threshold banks and deferred errors.
 *
 * AMD processors count corrected errors per bank in threshold blocks (the
 * bank's MISC registers): a counter preset to 0xFFF - limit overflows after
 * limit errors and raises an extended local-APIC interrupt. Scalable (SMCA)
 * processors also report deferred errors through a second interrupt. Every
 * CPU programs its blocks when it comes up; the interrupts log a record;
 * sysfs shows each block's limit, count and interrupt switch under the
 * CPU's machinecheck device. A block register is only ever read, changed
 * and written on its own CPU.
 */
#include <varno/cpu.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/idle.h>
#include <asm/irq_vectors.h>
#include <asm/mce.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include "mce_amd_internal.h"
#include <varno/trace_events_irq_vectors.h>

/* Deferred-error configuration (MSR_CU_DEF_ERR). */
#define MASK_DEF_LVTOFF   0x000000F0
#define MASK_DEF_INT_TYPE 0x00000006
#define DEF_LVT_OFF       0x2
#define DEF_INT_TYPE_APIC 0x2
/* Scalable banks: the threshold LVT offset in MSR_CU_DEF_ERR. */
#define SMCA_THR_LVT_OFF  0xF000

/* CONFIG register of a scalable bank. */
#define SMCA_MCAX_HI                  (1U << 0)
#define SMCA_LOG_DEFERRED_IN_STAT_HI  (1U << 2)
#define SMCA_DEFERRED_INT_SUPPORTED   (1U << 5)	/* low half */
#define SMCA_DEFERRED_INT_TYPE_HI     (3U << 5)
#define SMCA_DEFERRED_INT_APIC_HI     (1U << 5)

enum smca_bank_types {
	SMCA_LS = 0, SMCA_IF, SMCA_L2_CACHE, SMCA_DE, SMCA_EX, SMCA_FP, SMCA_L3_CACHE,
	SMCA_CS, SMCA_PIE, SMCA_UMC, SMCA_PB, SMCA_PSP, SMCA_SMU, N_SMCA_BANK_TYPES
};

struct smca_bank_name {
	const char *name;
	const char *long_name;
};

struct smca_hwid_mcatype {
	unsigned int bank_type;
	u32 hwid_mcatype;	/* hardware id << 16 | MCA type */
	u32 xec_bitmap;
};

struct smca_bank_info {
	const struct smca_hwid_mcatype *type;
	u32 type_instance;
};

#define HWID_MCATYPE(hwid, mcatype) (((hwid) << 16) | (mcatype))

extern "C" {
const struct smca_bank_name smca_bank_names[N_SMCA_BANK_TYPES] = {
	{ "load_store", "Load Store Unit" },
	{ "insn_fetch", "Instruction Fetch Unit" },
	{ "l2_cache", "L2 Cache" },
	{ "decode_unit", "Decode Unit" },
	{ "execution_unit", "Execution Unit" },
	{ "floating_point", "Floating Point Unit" },
	{ "l3_cache", "L3 Cache" },
	{ "coherent_slave", "Coherent Slave" },
	{ "pie", "Power, Interrupts, etc." },
	{ "umc", "Unified Memory Controller" },
	{ "param_block", "Parameter Block" },
	{ "psp", "Platform Security Processor" },
	{ "smu", "System Management Unit" },
};

const struct smca_hwid_mcatype smca_hwid_mcatypes[N_SMCA_BANK_TYPES] = {
	{ SMCA_LS, HWID_MCATYPE(0xB0, 0x0), 0x1fffef },
	{ SMCA_IF, HWID_MCATYPE(0xB0, 0x1), 0x3fff },
	{ SMCA_L2_CACHE, HWID_MCATYPE(0xB0, 0x2), 0xf },
	{ SMCA_DE, HWID_MCATYPE(0xB0, 0x3), 0x1ff },
	{ SMCA_EX, HWID_MCATYPE(0xB0, 0x5), 0x7ff },
	{ SMCA_FP, HWID_MCATYPE(0xB0, 0x6), 0x7f },
	{ SMCA_L3_CACHE, HWID_MCATYPE(0xB0, 0x7), 0xff },
	{ SMCA_CS, HWID_MCATYPE(0x2E, 0x0), 0x1ff },
	{ SMCA_PIE, HWID_MCATYPE(0x2E, 0x1), 0xf },
	{ SMCA_UMC, HWID_MCATYPE(0x96, 0x0), 0x3f },
	{ SMCA_PB, HWID_MCATYPE(0x05, 0x0), 0x1 },
	{ SMCA_PSP, HWID_MCATYPE(0xFF, 0x0), 0x1 },
	{ SMCA_SMU, HWID_MCATYPE(0x01, 0x0), 0x1 },
};

struct smca_bank_info smca_banks[32];

void (*mce_threshold_vector)(void) = amd_default_threshold_interrupt;
void (*deferred_error_int_vector)(void) = amd_default_deferred_error_interrupt;
void (*threshold_cpu_callback)(unsigned long action, unsigned int cpu);
}
EXPORT_SYMBOL_GPL(smca_bank_names);
EXPORT_SYMBOL_GPL(smca_banks);

namespace {

const char *const th_names[] = {
	"load_store", "insn_fetch", "combined_unit", "decode_unit", "northbridge", "execution_unit",
};

const char *const smca_umc_block_names[] = { "dram_ecc", "misc_umc" };

char buf_mcatype[30];

/*
 * Serialises the writes of the block files: a limit write carries the count
 * over from the limit it replaces, and two writers interleaved between
 * storing their limits and reprogramming the block would each carry it
 * from the wrong one.
 */
DEFINE_MUTEX(threshold_store_mutex);

} // namespace

DEFINE_PER_CPU(unsigned int, bank_map);
DEFINE_PER_CPU(struct threshold_bank **, threshold_banks);

namespace {

/* Bank 4 of processors without scalable banks belongs to the northbridge. */
inline bool is_shared_bank(unsigned int bank)
{
	return !mce_flags.smca && bank == 4;
}

/* Identifies a scalable bank from its IPID register (CPU 0 only). */
void smca_configure_bank(unsigned int bank)
{
	u32 low, high;

	if (smp_processor_id() != 0 || bank >= ARRAY_SIZE(smca_banks))
		return;
	if (rdmsr_safe(MSR_AMD64_SMCA_MCx_IPID(bank), &low, &high)) {
		pr_warn("Failed to read MCA_IPID for bank %d\n", bank);
		return;
	}
	u32 hwid_mcatype = HWID_MCATYPE(high & 0xFFF, (high & 0xFFFF0000) >> 16);
	for (const auto &t : smca_hwid_mcatypes) {
		if (hwid_mcatype == t.hwid_mcatype) {
			smca_banks[bank].type = &t;
			smca_banks[bank].type_instance = low;
			break;
		}
	}
}

bool lvt_interrupt_supported(unsigned int bank, u32 msr_high_bits)
{
	/* Bank 4 can always interrupt; the others when IntP says so. */
	return bank == 4 || (msr_high_bits & MASK_IntP_HI);
}

/* The offset in a block register against the one reserved: only a match is written. */
bool lvt_off_valid(struct threshold_block *b, int apic, u32 lo, u32 hi)
{
	int msr = (int)((hi & MASK_LVTOFF_HI) >> 20);

	if (apic < 0) {
		pr_err("[Firmware Bug]: cpu %d, failed to setup threshold interrupt for bank %d, block %d (MSR%08X=0x%x%08x)\n",
		       b->cpu, b->bank, b->block, b->address, hi, lo);
		return false;
	}
	if (apic != msr) {
		/* Scalable banks do not use the field. */
		if (mce_flags.smca)
			return false;
		pr_err("[Firmware Bug]: cpu %d, invalid threshold interrupt offset %d for bank %d, block %d (MSR%08X=0x%x%08x)\n",
		       b->cpu, apic, b->bank, b->block, b->address, hi, lo);
		return false;
	}
	return true;
}

/* Reserves the extended LVT entry for the vector; 1 when it is ours now. */
int setup_apic_eilvt_offset(int new_offset, u8 vector)
{
	return setup_APIC_eilvt((u8)new_offset, vector, APIC_EILVT_MSG_FIX, 0) == 0;
}

void amd_threshold_interrupt(void);
void amd_deferred_error_interrupt(void);

int prepare_threshold_block(unsigned int bank, unsigned int block, u32 addr, int offset,
			    u32 misc_high)
{
	unsigned int cpu = smp_processor_id();
	struct threshold_block b = {};
	struct thresh_restart tr = {};
	int new_offset;

	if (!block)
		per_cpu(bank_map, cpu) |= 1U << bank;

	b.cpu = cpu;
	b.bank = bank;
	b.block = block;
	b.address = addr;
	b.interrupt_capable = lvt_interrupt_supported(bank, misc_high);

	if (!b.interrupt_capable)
		goto done;

	b.interrupt_enable = 1;

	if (!mce_flags.smca) {
		new_offset = (int)((misc_high & MASK_LVTOFF_HI) >> 20);
	} else {
		u32 smca_low, smca_high;
		u32 smca_addr = MSR_AMD64_SMCA_MCx_CONFIG(bank);

		if (!rdmsr_safe(smca_addr, &smca_low, &smca_high)) {
			smca_high |= SMCA_MCAX_HI;
			smca_high &= ~SMCA_LOG_DEFERRED_IN_STAT_HI;
			if ((smca_low & SMCA_DEFERRED_INT_SUPPORTED) &&
			    !(smca_high & SMCA_DEFERRED_INT_TYPE_HI))
				smca_high |= SMCA_DEFERRED_INT_APIC_HI;
			wrmsr(smca_addr, smca_low, smca_high);
		}

		u32 low, high;
		if (rdmsr_safe(MSR_CU_DEF_ERR, &low, &high)) {
			pr_err("Cannot read MCA_THR_LVT_OFF\n");
			return offset;
		}
		new_offset = (int)((low & SMCA_THR_LVT_OFF) >> 12);
	}

	if (offset < 0 && setup_apic_eilvt_offset(new_offset, THRESHOLD_APIC_VECTOR))
		offset = new_offset;
	if (offset == new_offset)
		mce_threshold_vector = amd_threshold_interrupt;

done:
	b.threshold_limit = THRESHOLD_MAX;
	tr.b = &b;
	tr.set_lvt_off = 1;
	tr.lvt_off = offset;
	threshold_restart_bank(&tr);
	return offset;
}

void deferred_error_interrupt_enable(void)
{
	u32 low = 0, high = 0;
	int def_offset;

	if (rdmsr_safe(MSR_CU_DEF_ERR, &low, &high))
		return;

	def_offset = (int)((low & MASK_DEF_LVTOFF) >> 4);
	if (!def_offset) {
		pr_err("[Firmware Bug]: Your BIOS is not setting up LVT offset 0x2 for deferred error IRQs correctly.\n");
		def_offset = DEF_LVT_OFF;
		low = (low & ~MASK_DEF_LVTOFF) | (DEF_LVT_OFF << 4);
	}

	if (!setup_APIC_eilvt((u8)def_offset, DEFERRED_ERROR_VECTOR, APIC_EILVT_MSG_FIX, 0))
		deferred_error_int_vector = amd_deferred_error_interrupt;

	low = (low & ~MASK_DEF_INT_TYPE) | DEF_INT_TYPE_APIC;
	wrmsr(MSR_CU_DEF_ERR, low, high);
}

/* Reads a block register on its CPU; false on a fault. */
bool read_block(unsigned int cpu, u32 address, u32 *low, u32 *high)
{
	if (cpu == (unsigned int)smp_processor_id())
		return !rdmsr_safe(address, low, high);
	return !rdmsr_safe_on_cpu(cpu, address, low, high);
}

/* A record of the error in a bank's status (or deferred-status) register; the status is cleared. */
void __log_error(unsigned int bank, bool deferred_err, bool threshold_err, u64 misc)
{
	u32 msr_status = msr_ops.status((int)bank);
	u32 msr_addr = msr_ops.addr((int)bank);
	struct mce m;
	u64 status;

	WARN_ON_ONCE(deferred_err && threshold_err);

	if (deferred_err && mce_flags.smca) {
		msr_status = MSR_AMD64_SMCA_MCx_DESTAT(bank);
		msr_addr = MSR_AMD64_SMCA_MCx_DEADDR(bank);
	}

	rdmsrl(msr_status, status);
	if (!(status & MCI_STATUS_VAL))
		return;

	mce_setup(&m);
	m.status = status;
	m.bank = (unsigned char)bank;
	if (threshold_err)
		m.misc = misc;

	if (m.status & MCI_STATUS_ADDRV) {
		rdmsrl(msr_addr, m.addr);
		/* Scalable banks: the address is valid from the bit the register names up to 55. */
		if (mce_flags.smca) {
			u8 lsb = (u8)MCI_ADDR_SMCA_LSB(m.addr);
			m.addr &= ((1ULL << 56) - 1) & ~((1ULL << lsb) - 1);
		}
	}

	if (mce_flags.smca) {
		rdmsrl(MSR_AMD64_SMCA_MCx_IPID(bank), m.ipid);
		if (m.status & MCI_STATUS_SYNDV)
			rdmsrl(MSR_AMD64_SMCA_MCx_SYND(bank), m.synd);
	}

	mce_log(&m);
	wrmsrl(msr_status, 0);
}

void amd_deferred_error_interrupt(void)
{
	for (unsigned int bank = 0; bank < mca_cfg.banks; ++bank) {
		u32 msr_status = mce_flags.smca ? MSR_AMD64_SMCA_MCx_DESTAT(bank)
						: msr_ops.status((int)bank);
		u64 status;

		rdmsrl(msr_status, status);
		if ((status & MCI_STATUS_VAL) && (status & MCI_STATUS_DEFERRED)) {
			__log_error(bank, true, false, 0);
			break;
		}
	}
}

/* The first overflowed block of this CPU is logged; the counter stays as it is. */
void amd_threshold_interrupt(void)
{
	unsigned int cpu = smp_processor_id();
	u32 low = 0, high = 0, address = 0;

	for (unsigned int bank = 0; bank < mca_cfg.banks; ++bank) {
		if (!(per_cpu(bank_map, cpu) & (1U << bank)))
			continue;
		for (unsigned int block = 0; block < NR_BLOCKS; ++block) {
			address = amd_get_block_address(cpu, address, low, high, bank, block);
			if (!address)
				break;
			if (rdmsr_safe(address, &low, &high))
				break;
			if (!(high & MASK_VALID_HI)) {
				if (block)
					continue;
				break;
			}
			if (!(high & MASK_CNTP_HI) || (high & MASK_LOCKED_HI))
				continue;
			if (high & MASK_OVERFLOW_HI) {
				__log_error(bank, false, true, ((u64)high << 32) | low);
				return;
			}
		}
	}
}

/* sysfs of the blocks. */
struct threshold_attr {
	struct attribute attr;
	ssize_t (*show)(struct threshold_block *, char *);
	ssize_t (*store)(struct threshold_block *, const char *, size_t count);
};

inline struct threshold_block *to_block(struct kobject *kobj)
{
	return container_of(kobj, struct threshold_block, kobj);
}

inline struct threshold_attr *to_attr(struct attribute *attr)
{
	return container_of(attr, struct threshold_attr, attr);
}

ssize_t block_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct threshold_attr *a = to_attr(attr);

	return a->show ? a->show(to_block(kobj), buf) : -EIO;
}

ssize_t block_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct threshold_attr *a = to_attr(attr);

	return a->store ? a->store(to_block(kobj), buf, count) : -EIO;
}

const struct sysfs_ops threshold_ops = {
	.show = block_show,
	.store = block_store,
};

struct threshold_attr interrupt_enable = {
	{ "interrupt_enable", 0644 }, amd_interrupt_enable_show, amd_interrupt_enable_store,
};
struct threshold_attr threshold_limit = {
	{ "threshold_limit", 0644 }, amd_threshold_limit_show, amd_threshold_limit_store,
};
struct threshold_attr error_count = {
	{ "error_count", 0444 }, amd_error_count_show, nullptr,
};

/* interrupt_enable last: it is dropped for blocks that cannot interrupt. */
struct attribute *default_attrs[] = {
	&threshold_limit.attr,
	&error_count.attr,
	&interrupt_enable.attr,
	nullptr,
};
struct attribute *default_attrs_no_int[] = {
	&threshold_limit.attr,
	&error_count.attr,
	nullptr,
};

void threshold_block_release(struct kobject *kobj)
{
	kfree(to_block(kobj));
}

const struct kobj_type threshold_ktype = {
	.release = threshold_block_release,
	.sysfs_ops = &threshold_ops,
	.default_attrs = default_attrs,
};
const struct kobj_type threshold_ktype_no_int = {
	.release = threshold_block_release,
	.sysfs_ops = &threshold_ops,
	.default_attrs = default_attrs_no_int,
};

int allocate_threshold_blocks(unsigned int cpu, unsigned int bank, unsigned int block,
			      u32 address)
{
	struct threshold_block *b = nullptr;
	u32 low, high;
	int err;

	if (bank >= mca_cfg.banks || block >= NR_BLOCKS)
		return 0;

	if (!read_block(cpu, address, &low, &high))
		return 0;

	if (!(high & MASK_VALID_HI)) {
		if (block)
			goto recurse;
		return 0;
	}

	if (!(high & MASK_CNTP_HI) || (high & MASK_LOCKED_HI))
		goto recurse;

	b = static_cast<struct threshold_block *>(kzalloc(sizeof(*b), GFP_KERNEL));
	if (!b)
		return -ENOMEM;

	b->block = block;
	b->bank = bank;
	b->cpu = cpu;
	b->address = address;
	b->threshold_limit = THRESHOLD_MAX;
	b->interrupt_capable = lvt_interrupt_supported(bank, high);
	b->interrupt_enable = b->interrupt_capable;
	INIT_LIST_HEAD(&b->miscj);

	{
		struct threshold_bank *tb = per_cpu(threshold_banks, cpu)[bank];

		if (tb->blocks)
			list_add(&b->miscj, &tb->blocks->miscj);
		else
			tb->blocks = b;

		err = kobject_init_and_add(&b->kobj,
					   b->interrupt_capable ? &threshold_ktype
								: &threshold_ktype_no_int,
					   tb->kobj, "%s", amd_threshold_name(bank, (int)block, address));
		if (err)
			goto out_free;
	}

recurse:
	address = amd_get_block_address(cpu, address, low, high, bank, ++block);
	if (!address)
		return 0;

	err = allocate_threshold_blocks(cpu, bank, block, address);
	if (err)
		goto out_free;

	if (b)
		kobject_uevent(&b->kobj, KOBJ_ADD);
	return 0;

out_free:
	if (b) {
		struct threshold_bank *tb = per_cpu(threshold_banks, cpu)[bank];

		if (tb->blocks == b)
			tb->blocks = list_empty(&b->miscj)
					     ? nullptr
					     : list_first_entry(&b->miscj, struct threshold_block, miscj);
		list_del(&b->miscj);
		kobject_put(&b->kobj);
	}
	return err;
}

/*
 * FIXME: bank 4 of one northbridge node is shared by its CPUs once the AMD
 * northbridge records exist; until then no node has a record and every CPU
 * keeps a bank-4 descriptor of its own, as the rules for a CPU without one say.
 */
int threshold_create_bank(unsigned int cpu, unsigned int bank)
{
	struct device *dev = per_cpu(mce_device, cpu);
	struct threshold_bank *b;
	int err;

	if (!dev)
		return -ENODEV;

	b = static_cast<struct threshold_bank *>(kzalloc(sizeof(*b), GFP_KERNEL));
	if (!b)
		return -ENOMEM;

	b->kobj = kobject_create_and_add(amd_threshold_name(bank, -1, 0), &dev->kobj);
	if (!b->kobj) {
		kfree(b);
		return -EINVAL;
	}

	per_cpu(threshold_banks, cpu)[bank] = b;
	if (is_shared_bank(bank))
		atomic_set(&b->cpus, 1);

	err = allocate_threshold_blocks(cpu, bank, 0, msr_ops.misc((int)bank));
	if (err) {
		per_cpu(threshold_banks, cpu)[bank] = nullptr;
		kobject_put(b->kobj);
		kfree(b);
	}
	return err;
}

void deallocate_threshold_blocks(struct threshold_bank *head)
{
	struct threshold_block *first = head->blocks, *pos, *tmp;

	if (!first)
		return;
	list_for_each_entry_safe(pos, tmp, &first->miscj, miscj) {
		list_del(&pos->miscj);
		kobject_put(&pos->kobj);
	}
	kobject_put(&first->kobj);
	head->blocks = nullptr;
}

void threshold_remove_bank(unsigned int cpu, unsigned int bank)
{
	struct threshold_bank *b = per_cpu(threshold_banks, cpu)[bank];

	if (!b)
		return;
	if (b->blocks && is_shared_bank(bank) && !atomic_dec_and_test(&b->cpus)) {
		per_cpu(threshold_banks, cpu)[bank] = nullptr;
		return;
	}
	deallocate_threshold_blocks(b);
	kobject_del(b->kobj);
	kobject_put(b->kobj);
	kfree(b);
	per_cpu(threshold_banks, cpu)[bank] = nullptr;
}

} // namespace

void threshold_remove_device(unsigned int cpu)
{
	struct threshold_bank **banks = per_cpu(threshold_banks, cpu);

	if (!banks)
		return;
	for (unsigned int bank = 0; bank < mca_cfg.banks; ++bank) {
		if (per_cpu(bank_map, cpu) & (1U << bank))
			threshold_remove_bank(cpu, bank);
	}
	kfree(banks);
	per_cpu(threshold_banks, cpu) = nullptr;
}

int threshold_create_device(unsigned int cpu)
{
	struct threshold_bank **bp;
	int err = 0;

	bp = static_cast<struct threshold_bank **>(kzalloc(sizeof(*bp) * mca_cfg.banks, GFP_KERNEL));
	if (!bp)
		return -ENOMEM;
	per_cpu(threshold_banks, cpu) = bp;

	for (unsigned int bank = 0; bank < mca_cfg.banks; ++bank) {
		if (!(per_cpu(bank_map, cpu) & (1U << bank)))
			continue;
		err = threshold_create_bank(cpu, bank);
		if (err) {
			/* The banks made so far go too: no hook may be left to remove them later. */
			threshold_remove_device(cpu);
			return err;
		}
	}
	return err;
}

namespace {

void amd_64_threshold_cpu_callback(unsigned long action, unsigned int cpu)
{
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		threshold_create_device(cpu);
		break;
	case CPU_DEAD:
		threshold_remove_device(cpu);
		break;
	default:
		break;
	}
}

int __init threshold_init_device(void)
{
	unsigned int lcpu;

	/* No CPU comes or goes between the walk and the hook. */
	get_online_cpus();
	for_each_online_cpu(lcpu) {
		int err = threshold_create_device(lcpu);
		if (err) {
			/* Without the hook nothing would remove the trees of the CPUs before. */
			for_each_online_cpu(lcpu)
				threshold_remove_device(lcpu);
			put_online_cpus();
			return err;
		}
	}
	threshold_cpu_callback = amd_64_threshold_cpu_callback;
	put_online_cpus();
	return 0;
}
late_initcall(threshold_init_device);

} // namespace

extern "C" {

void amd_default_threshold_interrupt(void)
{
	pr_err("Unexpected threshold interrupt at vector %x\n", THRESHOLD_APIC_VECTOR);
}

void amd_default_deferred_error_interrupt(void)
{
	pr_err("Unexpected deferred interrupt at vector %x\n", DEFERRED_ERROR_VECTOR);
}

u32 amd_get_block_address(unsigned int cpu, u32 current_addr, u32 low, u32 high, unsigned int bank,
			  unsigned int block)
{
	u32 addr = 0, offset = 0;

	if (mce_flags.smca) {
		if (!block)
			return MSR_AMD64_SMCA_MCx_MISC(bank);

		/* Further blocks only when the bank uses the scalable registers and names them. */
		u32 lo, hi;
		if (!read_block(cpu, MSR_AMD64_SMCA_MCx_CONFIG(bank), &lo, &hi))
			return 0;
		if (!(hi & SMCA_MCAX_HI))
			return 0;
		if (!read_block(cpu, MSR_AMD64_SMCA_MCx_MISC(bank), &lo, &hi))
			return 0;
		if (!(lo & MASK_BLKPTR_LO))
			return 0;
		return MSR_AMD64_SMCA_MCx_MISCy(bank, block - 1);
	}

	if (!block)
		return msr_ops.misc((int)bank);
	if (block == 1) {
		offset = (low & MASK_BLKPTR_LO) >> 21;
		if (offset)
			addr = MSR_AMD64_MCx_MISC_BLOCKS + offset;
	} else {
		addr = current_addr + 1;
	}
	return addr;
}

void threshold_restart_bank(void *_tr)
{
	struct thresh_restart *tr = static_cast<struct thresh_restart *>(_tr);
	u32 hi, lo;

	rdmsr(tr->b->address, lo, hi);

	/* A limit below the count so far: start counting afresh. */
	if (tr->b->threshold_limit < (hi & THRESHOLD_MAX))
		tr->reset = 1;

	if (tr->reset) {
		hi = (hi & ~(MASK_ERR_COUNT_HI | MASK_OVERFLOW_HI)) |
		     (THRESHOLD_MAX - tr->b->threshold_limit);
	} else if (tr->old_limit) {
		/* A new limit keeps the errors counted so far. */
		int new_count = (int)(hi & THRESHOLD_MAX) + tr->old_limit - tr->b->threshold_limit;

		hi = (hi & ~MASK_ERR_COUNT_HI) | ((u32)new_count & THRESHOLD_MAX);
	}

	hi &= ~MASK_INT_TYPE_HI;

	if (tr->b->interrupt_capable) {
		if (tr->set_lvt_off && lvt_off_valid(tr->b, tr->lvt_off, lo, hi)) {
			hi &= ~MASK_LVTOFF_HI;
			hi |= (u32)tr->lvt_off << 20;
		}
		if (tr->b->interrupt_enable)
			hi |= INT_TYPE_APIC;
	}

	hi |= MASK_COUNT_EN_HI;
	wrmsr(tr->b->address, lo, hi);
}

const char *amd_threshold_name(unsigned int bank, int block, u32 address)
{
	if (!mce_flags.smca) {
		if (block >= 0 && bank == 4) {
			switch (address) {
			case MSR_AMD64_MC4_MISC0:
				return "dram";
			case MSR_AMD64_MC4_MISC1:
				return "ht_links";
			case MSR_AMD64_MC4_MISC1 + 1:
				return "l3_cache";
			default:
				WARN(1, "Funny MSR: 0x%08x\n", address);
				return "";
			}
		}
		return bank < ARRAY_SIZE(th_names) ? th_names[bank] : "";
	}

	if (bank >= ARRAY_SIZE(smca_banks) || !smca_banks[bank].type)
		return "";

	unsigned int bank_type = smca_banks[bank].type->bank_type;
	if (bank_type == SMCA_UMC && block >= 0) {
		if ((unsigned int)block < ARRAY_SIZE(smca_umc_block_names))
			return smca_umc_block_names[block];
		return "";
	}

	snprintf(buf_mcatype, sizeof(buf_mcatype), "%s_%x", smca_bank_names[bank_type].name,
		 smca_banks[bank].type_instance);
	return buf_mcatype;
}

ssize_t amd_interrupt_enable_show(struct threshold_block *b, char *buf)
{
	return sprintf(buf, "%lu\n", (unsigned long)b->interrupt_enable);
}

ssize_t amd_interrupt_enable_store(struct threshold_block *b, const char *buf, size_t size)
{
	struct thresh_restart tr = {};
	unsigned long new_val;

	if (!b->interrupt_capable)
		return -EINVAL;
	if (kstrtoul(buf, 0, &new_val) < 0)
		return -EINVAL;

	MutexGuard guard(threshold_store_mutex);
	u16 old_enable = b->interrupt_enable;
	b->interrupt_enable = !!new_val;
	tr.b = b;
	/* A CPU on its way down cannot take the change: the block keeps what it has. */
	int err = smp_call_function_single((int)b->cpu, threshold_restart_bank, &tr, 1);
	if (err) {
		b->interrupt_enable = old_enable;
		return err;
	}
	return (ssize_t)size;
}

ssize_t amd_threshold_limit_show(struct threshold_block *b, char *buf)
{
	return sprintf(buf, "%u\n", (unsigned int)b->threshold_limit);
}

ssize_t amd_threshold_limit_store(struct threshold_block *b, const char *buf, size_t size)
{
	struct thresh_restart tr = {};
	unsigned long new_val;

	if (kstrtoul(buf, 0, &new_val) < 0)
		return -EINVAL;

	if (new_val > THRESHOLD_MAX)
		new_val = THRESHOLD_MAX;
	if (new_val < 1)
		new_val = 1;

	MutexGuard guard(threshold_store_mutex);
	tr.old_limit = b->threshold_limit;
	b->threshold_limit = (u16)new_val;
	tr.b = b;
	int err = smp_call_function_single((int)b->cpu, threshold_restart_bank, &tr, 1);
	if (err) {
		b->threshold_limit = tr.old_limit;
		return err;
	}
	return (ssize_t)size;
}

ssize_t amd_error_count_show(struct threshold_block *b, char *buf)
{
	u32 lo, hi;

	/* The register of a CPU on its way down cannot be read: no count rather than a made-up one. */
	int err = rdmsr_on_cpu(b->cpu, b->address, &lo, &hi);
	if (err)
		return err;
	return sprintf(buf, "%u\n", ((hi & THRESHOLD_MAX) - (THRESHOLD_MAX - b->threshold_limit)));
}

void mce_amd_feature_init(struct cpuinfo_x86 *c)
{
	u32 low = 0, high = 0, address = 0;
	int offset = -1;

	for (unsigned int bank = 0; bank < mca_cfg.banks; ++bank) {
		if (mce_flags.smca)
			smca_configure_bank(bank);

		for (unsigned int block = 0; block < NR_BLOCKS; ++block) {
			address = amd_get_block_address((unsigned int)smp_processor_id(), address, low,
							high, bank, block);
			if (!address)
				break;
			if (rdmsr_safe(address, &low, &high))
				break;
			if (!(high & MASK_VALID_HI))
				continue;
			if (!(high & MASK_CNTP_HI) || (high & MASK_LOCKED_HI))
				continue;
			offset = prepare_threshold_block(bank, block, address, offset, high);
		}
	}

	if (mce_flags.succor)
		deferred_error_interrupt_enable();
}

void smp_threshold_interrupt(struct pt_regs *regs)
{
	irq_enter();
	exit_idle();
	inc_irq_stat(irq_threshold_count);
	mce_threshold_vector();
	ack_APIC_irq();
	irq_exit();
}

void smp_deferred_error_interrupt(struct pt_regs *regs)
{
	irq_enter();
	exit_idle();
	inc_irq_stat(irq_deferred_error_count);
	deferred_error_int_vector();
	ack_APIC_irq();
	irq_exit();
}

void smp_trace_threshold_interrupt(struct pt_regs *regs)
{
	irq_enter();
	exit_idle();
	trace_threshold_apic_entry(THRESHOLD_APIC_VECTOR);
	inc_irq_stat(irq_threshold_count);
	mce_threshold_vector();
	trace_threshold_apic_exit(THRESHOLD_APIC_VECTOR);
	ack_APIC_irq();
	irq_exit();
}

void smp_trace_deferred_error_interrupt(struct pt_regs *regs)
{
	irq_enter();
	exit_idle();
	trace_deferred_error_apic_entry(DEFERRED_ERROR_VECTOR);
	inc_irq_stat(irq_deferred_error_count);
	deferred_error_int_vector();
	trace_deferred_error_apic_exit(DEFERRED_ERROR_VECTOR);
	ack_APIC_irq();
	irq_exit();
}

} // extern "C"
