/*
 * The simulated hypervisor's side of the paravirtual MMU calls: multicalls,
 * directly issued calls through the hypercall page, physdev_op, and the
 * CPU's lazy mode that the generic paravirtual layer keeps.
 */
#include "xen_sim.h"

#include <csetjmp>
#include <csignal>
#include <cstring>

#include "host_prefix.h"
#include <varno/xen/hypercall.h>
#include <varno/xen/page.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <asm/paravirt.h>
#include <asm/pci_x86.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/x86_init.h>
#include <varno/acpi_tables_standin.h>
#include <varno/init.h>
#include <varno/jump_label.h>
#include <varno/smp.h>
#include <asm/qspinlock.h>
#include <varno/cpu.h>
#include <varno/cpu_device.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <asm/topology.h>
#include <varno/kexec.h>
#include <varno/notifier.h>
#include <asm/reboot.h>
#include <varno/hvc_console.h>
#include <varno/cpuhotplug.h>
#include <varno/moduleparam.h>
#include <asm/page.h>
#include <asm/tlbflush.h>
#include <varno/sched.h>
#include <varno/thread_info.h>
#include <asm/pgtable_64.h>
#include <varno/mm_space.h>
#include <varno/list.h>
#include "common/physmem_host.h"
#include "host_unprefix.h"

namespace xensim {
Mmu mmu;
bool frontend_bus_started;
std::vector<std::string> kernel_calls;
unsigned long cpus_refusing_offline;
bool kexec_loaded_crash;
struct notifier_block *reboot_nb;
std::vector<HvcChannel> hvcs;
std::vector<std::pair<uint32_t, int>> hvc_instantiated;
int (*cpuhp_prepare)(unsigned int cpu);
int (*cpuhp_dead)(unsigned int cpu);
std::vector<std::pair<int, std::string>> cpuhp_states;
int cpuhp_refuse_state = -1;

void setup_p2m(unsigned long nr_pages, unsigned long mfn_offset)
{
	static struct start_info si;
	si = {};
	si.nr_pages = nr_pages;
	mmu.mfn_list.assign((nr_pages + 511) & ~511UL, 0);
	mmu.m2p.assign(nr_pages + mfn_offset, ~0UL);
	for (unsigned long pfn = 0; pfn < nr_pages; pfn++) {
		mmu.mfn_list[pfn] = pfn + mfn_offset;
		mmu.m2p[pfn + mfn_offset] = pfn;
	}
	si.mfn_list = (unsigned long)mmu.mfn_list.data();
	xen_start_info = &si;
	xen_setup_machphys_mapping();
	xen_build_dynamic_phys_to_machine();
}
}

using namespace xensim;

static long do_call(unsigned long op, const unsigned long *args, bool batched)
{
	Call c = {};
	c.op = op;
	memcpy(c.args, args, sizeof(c.args));
	c.batched = batched;
	if (op == __HYPERVISOR_mmu_update) {
		auto *req = reinterpret_cast<const struct mmu_update *>(args[0]);
		for (unsigned long i = 0; i < args[1]; i++)
			c.updates.emplace_back(req[i].ptr, req[i].val);
	} else if (op == __HYPERVISOR_mmuext_op) {
		auto *req = reinterpret_cast<const struct mmuext_op *>(args[0]);
		for (unsigned long i = 0; i < args[1]; i++) {
			c.exts.emplace_back(req[i].cmd, req[i].arg1.mfn);
			if (req[i].cmd == MMUEXT_TLB_FLUSH_MULTI || req[i].cmd == MMUEXT_INVLPG_MULTI)
				c.masks.push_back(*static_cast<const uint64_t *>(req[i].arg2.vcpumask));
		}
	}
	if (op == __HYPERVISOR_set_trap_table) {
		struct entry { uint8_t vector, flags; uint16_t cs; uint32_t pad; unsigned long address; };
		for (auto *t = reinterpret_cast<const entry *>(args[0]); t->address; t++)
			c.traps.push_back({ t->vector, t->flags, t->cs, t->address });
	} else if (op == __HYPERVISOR_set_gdt) {
		auto *f = reinterpret_cast<const unsigned long *>(args[0]);
		for (unsigned long i = 0; i < (args[1] * 8 + 4095) / 4096; i++)
			c.frames.push_back(f[i]);
	}
	mmu.calls.push_back(std::move(c));
	auto it = mmu.result.find(op);
	return it == mmu.result.end() ? 0 : it->second;
}

extern "C" {

long HYPERVISOR_multicall(struct multicall_entry *calls, unsigned int nr_calls)
{
	mmu.multicalls++;
	for (unsigned int i = 0; i < nr_calls; i++)
		calls[i].result = do_call(calls[i].op, calls[i].args, true);
	return 0;
}

long xen_single_call(unsigned int op, unsigned long a1, unsigned long a2, unsigned long a3,
		     unsigned long a4, unsigned long a5)
{
	const unsigned long args[6] = { a1, a2, a3, a4, a5, 0 };
	return do_call(op, args, false);
}

long HYPERVISOR_mmu_update(struct mmu_update *req, unsigned int count, unsigned int *done,
			   domid_t domid)
{
	const unsigned long args[6] = { (unsigned long)req, count, (unsigned long)done, domid, 0, 0 };
	const long rc = do_call(__HYPERVISOR_mmu_update, args, false);
	/* A record Xen refuses stops the call there: those before it are done. */
	if (mmu.refuse_update < count) {
		if (done)
			*done = mmu.refuse_update;
		mmu.refuse_update = ~0u;
		return mmu.refuse_error;
	}
	if (done)
		*done = count;
	return rc;
}

long HYPERVISOR_mmuext_op(struct mmuext_op *op, unsigned int count, unsigned int *done,
			  domid_t domid)
{
	const unsigned long args[6] = { (unsigned long)op, count, (unsigned long)done, domid, 0, 0 };
	return do_call(__HYPERVISOR_mmuext_op, args, false);
}

long HYPERVISOR_update_va_mapping(unsigned long va, u64 new_val, unsigned long flags)
{
	mmu.va_updates.emplace_back(va, new_val);
	if (!physmem_host_contains(reinterpret_cast<const void *>(va), 1) && !(va & 0xfff) &&
	    setup.windows_enabled)
		window_map(va, (unsigned long)((new_val & PTE_PFN_MASK) >> 12));
	return 0;
}

long __probe_kernel_read(void *dst, const void *src, size_t size)
{
	/* Nothing of the host backs the kernel half: a probe there faults. */
	if (mmu.faulting.count(src) || (unsigned long)src >= 0xffff800000000000UL)
		return -EFAULT;
	memcpy(dst, src, size);
	return 0;
}

long HYPERVISOR_physdev_op(int cmd, void *arg)
{
	if (mmu.physdev_enosys)
		return -ENOSYS;
	/* The first word of the record; the two-byte records of adding and removing a device are all there is. */
	uint32_t first = 0;
	memcpy(&first, arg, cmd == 15 || cmd == 16 ? 2 : sizeof(first));
	mmu.physdev.emplace_back(cmd, first);
	if (mmu.physdev_answer)
		return mmu.physdev_answer(cmd, arg);
	return mmu.physdev_result;
}

long HYPERVISOR_physdev_op_compat(struct physdev_op *op)
{
	uint32_t first;
	memcpy(&first, op->u.raw, sizeof(first));
	mmu.physdev.emplace_back(-(int)op->cmd - 1, first);
	/* The IRQ status query answers its flags word. */
	if (op->cmd == 5)
		memset(op->u.raw + 4, 0xab, 4);
	return mmu.physdev_result;
}

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance)
{
	if (state == CPUHP_XEN_EVTCHN_PREPARE && !invoke) {
		cpuhp_prepare = startup;
		cpuhp_dead = teardown;
	}
	if (!invoke)
		cpuhp_states.emplace_back((int)state, name);
	if ((int)state == cpuhp_refuse_state)
		return -ENOSPC;
	return 0;
}

const struct kernel_param_ops param_ops_bool = {};

u32 xen_cpuid_base(void)
{
	return hv.cpuid_base;
}

/* The hypervisor-console layer as the console front end sees it. */
struct hvc_struct *hvc_alloc(uint32_t vtermno, int data, const struct hv_ops *ops, int outbuf_size)
{
	hvcs.push_back({ vtermno, data, ops, outbuf_size, false });
	return reinterpret_cast<struct hvc_struct *>(hvcs.size());
}

int hvc_remove(struct hvc_struct *hp)
{
	hvcs.at((size_t)hp - 1).removed = true;
	return 0;
}

int hvc_instantiate(uint32_t vtermno, int index, const struct hv_ops *ops)
{
	hvc_instantiated.emplace_back(vtermno, index);
	hvcs.push_back({ vtermno, -1, ops, 0, false });
	return 0;
}

int notifier_add_irq(struct hvc_struct *hp, int irq) { return 0; }
void notifier_del_irq(struct hvc_struct *hp, int irq) {}
void notifier_hangup_irq(struct hvc_struct *hp, int irq) {}

/* The generic reboot, panic and kexec services the guest's paths reach. */
struct machine_ops machine_ops;
void (*pm_power_off)(void);
bool kexec_in_progress;
int orderly_poweroff(bool force)
{
	kernel_calls.push_back(force ? "orderly_poweroff(force)" : "orderly_poweroff");
	return 0;
}
void ctrl_alt_del(void) { kernel_calls.push_back("ctrl_alt_del"); }
void handle_sysrq(int key) { kernel_calls.push_back(std::string("sysrq ") + (char)key); }
int register_reboot_notifier(struct notifier_block *nb)
{
	reboot_nb = nb;
	return 0;
}
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb)
{
	nb->next = nh->head;
	nh->head = nb;
	return 0;
}
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb)
{
	for (struct notifier_block **p = &nh->head; *p; p = &(*p)->next)
		if (*p == nb) {
			*p = nb->next;
			return 0;
		}
	return -ENOENT;
}
struct atomic_notifier_head panic_notifier_list;
int kexec_crash_loaded(void) { return kexec_loaded_crash; }
void native_machine_shutdown(void) { kernel_calls.push_back("native_machine_shutdown"); }
void native_machine_crash_shutdown(struct pt_regs *regs) { kernel_calls.push_back("native_machine_crash_shutdown"); }
int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb)
{
	/* Start-up runs once per boot but once per test here: a block is on the chain at most once. */
	for (struct notifier_block *n = nh->head; n; n = n->next)
		if (n == nb)
			return 0;
	nb->next = nh->head;
	nh->head = nb;
	return 0;
}

/* The interrupt-flag and lock operation tables, and the generic pieces the guest's point at. */
struct pv_irq_ops pv_irq_ops;
struct pv_lock_ops pv_lock_ops;
struct static_key_false paravirt_ticketlocks_enabled;
unsigned int setup_max_cpus = 64;
void __pv_init_lock_hash(void) { kernel_calls.push_back("pv_init_lock_hash"); }
void __pv_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val) {}
void __raw_callee_save___pv_queued_spin_unlock(struct qspinlock *lock) {}

/* CPU hotplug as the vCPU availability code reaches it. */
static struct device cpu_devices[NR_VCPUS];
struct device *get_cpu_device(unsigned int cpu) { return cpu < NR_VCPUS ? &cpu_devices[cpu] : nullptr; }
int cpu_down(unsigned int cpu)
{
	kernel_calls.push_back("cpu_down " + std::to_string(cpu));
	if (cpus_refusing_offline & (1UL << cpu))
		return -EBUSY;
	set_cpu_online(cpu, false);
	return 0;
}
int device_offline(struct device *dev)
{
	unsigned int cpu = (unsigned int)(dev - cpu_devices);
	kernel_calls.push_back("device_offline " + std::to_string(cpu));
	if (cpus_refusing_offline & (1UL << cpu))
		return -EBUSY;
	set_cpu_online(cpu, false);
	return 0;
}
void lock_device_hotplug(void) { kernel_calls.push_back("lock"); }
void unlock_device_hotplug(void) { kernel_calls.push_back("unlock"); }
int arch_register_cpu(int num)
{
	kernel_calls.push_back("register " + std::to_string(num));
	return 0;
}
void arch_unregister_cpu(int num) { kernel_calls.push_back("unregister " + std::to_string(num)); }

/* What start-up reads and changes of the generic x86 set-up. */
struct pv_info pv_info = { 0, 1, 0, "bare hardware" };
struct x86_init_ops x86_init;
pteval_t __supported_pte_mask = ~0ULL;
gfp_t __userpte_alloc_gfp = GFP_KERNEL | __GFP_HIGHMEM;
int acpi_numa;
bool early_boot_irqs_disabled;
unsigned int pci_probe = PCI_PROBE_BIOS | 2;
int nx_configured;
void x86_configure_nx(void) { nx_configured++; }

/* The paravirtual MMU table and the generic members the guest's table points at. */
struct pv_mmu_ops pv_mmu_ops;
void _paravirt_nop(void) {}
void paravirt_enter_lazy_mmu(void) { mmu.lazy_mode = PARAVIRT_LAZY_MMU; }
void paravirt_flush_lazy_mmu(void) {}
pte_t __ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	pte_t old = *ptep;
	ptep->pte = 0;
	return old;
}
void __ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
	*ptep = pte;
}

bool __virt_addr_valid(unsigned long x)
{
	return physmem_host_contains((const void *)x, 1);
}

pte_t *lookup_address(unsigned long address, unsigned int *level)
{
	*level = PG_LEVEL_4K;
	if (area_contains(address))
		return reinterpret_cast<pte_t *>(area_lookup(address));
	if (physmem_host_contains((const void *)address, 1)) {
		/* The direct map: a writable kernel entry for the page's machine frame. */
		static pte_t direct;
		direct.pte = ((u64)pfn_to_mfn(__pa(address) >> 12) << 12) | 0x63;
		return &direct;
	}
	auto area = area_ptes.find(address & ~0xfffUL);
	if (area != area_ptes.end())
		return reinterpret_cast<pte_t *>(area->second);
	auto it = mmu.kernel_ptes.find(address & ~0xfffUL);
	return it == mmu.kernel_ptes.end() ? nullptr : reinterpret_cast<pte_t *>(&it->second);
}

enum paravirt_lazy_mode paravirt_get_lazy_mode(void)
{
	return (enum paravirt_lazy_mode)mmu.lazy_mode;
}

void paravirt_leave_lazy_mmu(void)
{
	mmu.lazy_mode = PARAVIRT_LAZY_NONE;
}

/* The generic context-switch batching, as the x86 layer does it. */
void paravirt_start_context_switch(struct task_struct *prev)
{
	if (mmu.lazy_mode == PARAVIRT_LAZY_MMU) {
		pv_mmu_ops.lazy_mode.leave();
		set_ti_thread_flag(task_thread_info(prev), TIF_LAZY_MMU_UPDATES);
	}
	mmu.lazy_mode = PARAVIRT_LAZY_CPU;
}

void paravirt_end_context_switch(struct task_struct *next)
{
	mmu.lazy_mode = PARAVIRT_LAZY_NONE;
	if (test_and_clear_ti_thread_flag(task_thread_info(next), TIF_LAZY_MMU_UPDATES))
		pv_mmu_ops.lazy_mode.enter();
}

/* The address-space lists the table-pinning code reaches (init_mm and cpu_tlbstate: cpu_sim.cpp). */
LIST_HEAD(pgd_list);
DEFINE_SPINLOCK(pgd_lock);

void leave_mm(int cpu)
{
	mmu.left_mm.push_back(cpu);
	this_cpu_write(cpu_tlbstate.active_mm, &init_mm);
}

/* A cross-CPU call runs at once on each target vCPU in turn. */
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	const int self = host_cpu;
	for (int cpu = 0; cpu < (int)NR_VCPUS; cpu++) {
		if (cpu == self || !cpumask_test_cpu(cpu, mask))
			continue;
		mmu.cross_calls.push_back(cpu);
		host_cpu = cpu;
		func(info);
	}
	host_cpu = self;
}

} // extern "C"

/*
 * The kernel image's table of 2 MiB mappings and the end of its break
 * area, the generic page-table set-up, and the page at the shared-info
 * fixmap slot: the host cannot back that address, so a store there ends
 * the step under test (run_until_shared_page_store).
 */
extern "C" {
[[gnu::aligned(4096)]] pmd_t level2_kernel_pgt[PTRS_PER_PMD];
unsigned long _brk_start, _brk_end;
void paging_init(void) { kernel_calls.push_back("paging_init"); }
}

namespace xensim {
static sigjmp_buf shared_store_jump;
static void *shared_store_addr;

static void shared_store_fault(int, siginfo_t *info, void *)
{
	shared_store_addr = info->si_addr;
	siglongjmp(shared_store_jump, 1);
}

bool run_until_shared_page_store(const std::function<void()> &step)
{
	struct sigaction sa = {}, old_segv = {}, old_bus = {};
	sa.sa_sigaction = shared_store_fault;
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigaction(SIGSEGV, &sa, &old_segv);
	sigaction(SIGBUS, &sa, &old_bus);
	shared_store_addr = nullptr;
	bool faulted = true;
	if (sigsetjmp(shared_store_jump, 1) == 0) {
		step();
		faulted = false;
	}
	sigaction(SIGSEGV, &old_segv, nullptr);
	sigaction(SIGBUS, &old_bus, nullptr);
	return faulted;
}
} // namespace xensim

/* The move onto the kernel's own tables runs on the image's tables: a real hypervisor's business. */
namespace xensim { unsigned int kernel_pagetable_takeovers; }
extern "C" void xen_setup_kernel_pagetable(pgd_t *pgd, unsigned long max_pfn)
{
	xensim::kernel_pagetable_takeovers++;
}
