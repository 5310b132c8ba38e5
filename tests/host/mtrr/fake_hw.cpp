/* Fake register file and service doubles for the memory-type range register code. */
#include <varno/cpumask.h>
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/stop_machine.h>
#include <asm/e820.h>
#include <asm/pat.h>
#include <asm/smp.h>
#include "../../../arch/x86/kernel/cpu/mtrr/mtrr.h"
#include <varno/pci.h>
#include "fake_hw.h"

// At most 64 distinct MSRs can be touched between resets. find() traps on the 65th, so raise this
// if a test needs more.
#define FAKE_MSRS 64

namespace {
struct reg {
	uint32_t msr;
	uint64_t val;
	// Counts successful writes through mtrr_hw_wrmsr_safe. Values planted by fake_msr_write leave
	// it alone.
	int writes;
	bool faults;
	bool used;
};
reg regs[FAKE_MSRS];

// Looks msr up by a linear scan. With create unset a miss gives null, so a plain read takes up no
// slot; with create set the result is a valid entry.
reg *find(uint32_t msr, bool create)
{
	for (auto &r : regs)
		if (r.used && r.msr == msr)
			return &r;
	if (!create)
		return nullptr;
	for (auto &r : regs)
		if (!r.used) {
			// Assigning the whole entry wipes the value, write count and fault flag left by an
			// earlier test. That is why fake_hw_reset() can free a slot by clearing used alone.
			r = { msr, 0, 0, false, true };
			return &r;
		}
	__builtin_trap();
}
} // namespace

extern "C" {
struct fake_cpu_id fake_cpu;
int fake_taints, fake_pat_disabled, fake_stop_machine;
bool fake_pat_enabled;
struct cpumask __cpu_online_mask = { { 1UL } };
/* The processors told to start (SMP bring-up): only the boot processor here. */
cpumask_var_t cpu_callout_mask = { { { 1UL } } };

/* The boot processor is the only one here, and the caller. */
int smp_call_function_single(int cpu, void (*func)(void *), void *info, int wait)
{
	if (cpu != 0)
		return -ENXIO;
	func(info);
	return 0;
}

struct fake_host_bridge fake_host_bridge;
int fake_pci_refs;
static struct pci_dev fake_bridge_dev;

struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from)
{
	// Passing the previous device back continues the search: its reference is dropped and the walk
	// ends, as there is at most one bridge. A caller that stops early balances the count with
	// pci_dev_put().
	if (from) {
		fake_pci_refs--;
		return nullptr;
	}
	if (class_ != PCI_CLASS_BRIDGE_HOST << 8 || !fake_host_bridge.vendor)
		return nullptr;
	fake_bridge_dev.vendor = fake_host_bridge.vendor;
	fake_bridge_dev.device = fake_host_bridge.device;
	fake_bridge_dev.revision = fake_host_bridge.revision;
	fake_bridge_dev.class_ = PCI_CLASS_BRIDGE_HOST << 8;
	fake_pci_refs++;
	return &fake_bridge_dev;
}

void pci_dev_put(struct pci_dev *dev)
{
	if (dev)
		fake_pci_refs--;
}

void fake_hw_reset(void)
{
	fake_host_bridge = {};
	fake_pci_refs = 0;
	for (auto &r : regs)
		r.used = false;
	// An Intel family 6 model 15 with 36 address bits, which matches WIDTH in the fixture. A test
	// that needs another processor must assign fake_cpu after the reset.
	fake_cpu = { X86_VENDOR_INTEL, 6, 15, 1, true, true, true, 36 };
	fake_taints = fake_pat_disabled = fake_stop_machine = 0;
	fake_pat_enabled = false;
	fake_nr_e820_updates = fake_update_e820_calls = 0;
}

void fake_msr_write(uint32_t msr, uint64_t v) { find(msr, true)->val = v; }
uint64_t fake_msr_read(uint32_t msr) { reg *r = find(msr, false); return r ? r->val : 0; }
void fake_msr_make_faulting(uint32_t msr) { find(msr, true)->faults = true; }
int fake_msr_writes(uint32_t msr) { reg *r = find(msr, false); return r ? r->writes : 0; }

void mtrr_hw_identify(struct mtrr_cpuinfo *c)
{
	c->vendor = fake_cpu.vendor;
	c->family = fake_cpu.family;
	c->model = fake_cpu.model;
	c->stepping = fake_cpu.stepping;
	c->has_mtrr = fake_cpu.has_mtrr;
	c->has_pge = fake_cpu.has_pge;
	c->has_ext_leaf_8 = fake_cpu.has_ext_leaf_8;
	c->ext_leaf_8_eax = fake_cpu.ext_leaf_8_eax;
}

void mtrr_hw_rdmsr(u32 msr, u32 *lo, u32 *hi)
{
	uint64_t v = fake_msr_read(msr);
	*lo = (u32)v;
	*hi = (u32)(v >> 32);
}

// The fault flag is honoured here and in the write below, while mtrr_hw_rdmsr ignores it and
// returns the stored value.
int mtrr_hw_rdmsr_safe(u32 msr, u32 *lo, u32 *hi)
{
	reg *r = find(msr, false);
	if (r && r->faults) {
		*lo = *hi = 0;
		return -EIO;
	}
	mtrr_hw_rdmsr(msr, lo, hi);
	return 0;
}

int mtrr_hw_wrmsr_safe(u32 msr, u32 lo, u32 hi)
{
	// A faulting register keeps its old value and write count.
	reg *r = find(msr, true);
	if (r->faults)
		return -EIO;
	r->val = ((uint64_t)hi << 32) | lo;
	r->writes++;
	return 0;
}

void mtrr_hw_cache_disable(void) {}
void mtrr_hw_cache_enable(void) {}
void mtrr_hw_wbinvd(void) {}
void mtrr_hw_flush_tlb(void) {}
static unsigned long fake_cr4 = 0x80;
unsigned long mtrr_hw_read_cr4(void) { return fake_cr4; }
void mtrr_hw_write_cr4(unsigned long cr4) { fake_cr4 = cr4; }
unsigned int mtrr_hw_cpu(void) { return 0; }

// Runs fn at once in the caller. The inactive-processor variant comes through here too, so one
// counter covers both.
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	fake_stop_machine++;
	return fn(data);
}
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	return stop_machine(fn, data, cpus);
}
void get_online_cpus(void) {}
void put_online_cpus(void) {}
bool pat_enabled(void) { return fake_pat_enabled; }
void pat_disable(const char *reason) { fake_pat_disabled++; }
void pat_init(void) {}
void add_taint(unsigned int flag, int lockdep_ok)
{
	if (flag == TAINT_FIRMWARE_WORKAROUND)
		fake_taints++;
}
void dump_stack(void) {}

struct fake_e820_update fake_e820_updates[16];
int fake_nr_e820_updates, fake_update_e820_calls;

/* Every trimmed range is RAM in the fake map: the whole size changes type. */
u64 e820_update_range(u64 start, u64 size, unsigned old_type, unsigned new_type)
{
	// Updates past the sixteenth are not stored, yet the full size is still returned as changed.
	if (fake_nr_e820_updates < 16)
		fake_e820_updates[fake_nr_e820_updates++] = { start, size, old_type, new_type };
	return size;
}
void update_e820(void) { fake_update_e820_calls++; }
}
