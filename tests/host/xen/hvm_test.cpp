/*
 * The image as an HVM Xen guest against the simulated hypervisor and its
 * device model: detection, start-up, vCPU pinning, and the unplug of the
 * emulated devices that decides whether the paravirtual drivers are used.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "xen_sim.h"
#include "cpu_sim.h"
#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/xen/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/interface_x86.h>
#include <varno/cpuhotplug.h>
#include <varno/errno.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <asm/cpufeature.h>
#include <asm/hypervisor.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/reboot.h>
#include <asm/smp.h>
#include <asm/x86_init.h>
#include "../../../arch/x86/xen/xen-ops.h"
#include <varno/mm_space.h>
#include <asm/paravirt.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>
#include <varno/irq.h>
#include <varno/pci.h>
#include <varno/pm.h>
#include "host_unprefix.h"

extern "C" char hypercall_page[4096];
extern "C" struct atomic_notifier_head panic_notifier_list;

using namespace xensim;

extern "C" int platform_pci_init(void);

namespace {

/* The Xen platform device of the device model: its ports, and what was written to them. */
struct PlatformDevice {
	uint16_t magic = 0x49d2;
	int8_t protocol = 1;
	bool blacklist = false;	/* the magic changes once the driver version is written */
	std::vector<std::tuple<uint16_t, uint32_t, int>> writes;
	unsigned int reads = 0;
	void attach()
	{
		port_in_hook = [this](uint16_t port, int width) -> uint32_t {
			reads++;
			if (port == 0x10 && width == 2)
				return magic;
			if (port == 0x12 && width == 1)
				return (uint8_t)protocol;
			return ~0u;
		};
		port_out_hook = [this](uint16_t port, uint32_t value, int width) {
			writes.emplace_back(port, value, width);
			if (port == 0x10 && width == 4 && blacklist)
				magic = 0xdead;
		};
	}
};

struct XenHvm : ::testing::Test {
	void SetUp() override
	{
		reset(false);
		host_log_reset();
		csim = CpuSim{};
		xen_emul_unplug = 0;
		xen_platform_pci_unplug = 0;
	}
	void TearDown() override
	{
		port_in_hook = nullptr;
		port_out_hook = nullptr;
		xen_emul_unplug = 0;
		xen_platform_pci_unplug = 0;
		xen_domain_type = XEN_PV_DOMAIN;
		xen_nopv = false;
	}
};

/* Xen hears of each dying address space once it said it cares; a crash kernel asks it what was RAM. */
TEST_F(XenHvm, DyingPageTablesAndTheCrashKernelsRamTest)
{
	struct mm_struct mm {};
	mm.pgd = static_cast<pgd_t *>(__va(0x123000));

	pv_mmu_ops.exit_mmap = nullptr;
	xen_hvm_init_mmu_ops();
	EXPECT_EQ(pv_mmu_ops.exit_mmap, nullptr) << "an older Xen does not take the notice";
	EXPECT_EQ(oldmem_pfn_is_ram, &xen_oldmem_pfn_is_ram);

	hv.pagetable_dying_supported = true;
	xen_hvm_init_mmu_ops();
	ASSERT_EQ(pv_mmu_ops.exit_mmap, &xen_hvm_exit_mmap);
	EXPECT_EQ(hv.dying_tables, std::vector<uint64_t>{ 0 }) << "the probe names no table";
	pv_mmu_ops.exit_mmap(&mm);
	EXPECT_EQ(hv.dying_tables, (std::vector<uint64_t>{ 0, 0x123000 }));
	pv_mmu_ops.exit_mmap = nullptr;

	hv.mem_types = { { 10, 0 }, { 11, HVMMEM_mmio_dm } };
	EXPECT_EQ(xen_oldmem_pfn_is_ram(10), 1);
	EXPECT_EQ(xen_oldmem_pfn_is_ram(11), 0);
	EXPECT_EQ(xen_oldmem_pfn_is_ram(12), -ENXIO);
}

bool logged(const std::string &text)
{
	for (const std::string &line : host_log_texts())
		if (line.find(text) != std::string::npos)
			return true;
	return false;
}

/* The event upcall of an HVM guest comes on its own vector, whose gate goes in once. */
TEST_F(XenHvm, TheCallbackVectorIsAskedForAndItsGateInstalledOnce)
{
	xen_have_vector_callback = 1;
	xen_callback_vector();
	EXPECT_EQ(xen_have_vector_callback, 0) << "an older Xen refused it: events come another way";
	EXPECT_TRUE(logged("Request for Xen HVM callback vector failed"));

	hv.set_param_supported = true;
	xen_have_vector_callback = 1;
	setup.gates.clear();
	clear_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors);
	xen_callback_vector();
	EXPECT_EQ(hv.hvm_params[HVM_PARAM_CALLBACK_IRQ], 0x02000000000000f3ULL);
	EXPECT_TRUE(logged("Xen HVM callback vector for event delivery is enabled"));
	const void *stub = (const void *)xen_hvm_callback_vector;
	EXPECT_EQ(setup.gates, (std::vector<SetupSim::Gate>{ { 0xf3, stub, false }, { 0xf3, stub, true } }));
	EXPECT_LE(first_system_vector, 0xf3);

	/* After a resume: asked again, the gate is there already. */
	hv.hvm_params.erase(HVM_PARAM_CALLBACK_IRQ);
	xen_callback_vector();
	EXPECT_EQ(hv.hvm_params[HVM_PARAM_CALLBACK_IRQ], 0x02000000000000f3ULL);
	EXPECT_EQ(setup.gates.size(), 2u);
	xen_have_vector_callback = 0;
}

TEST_F(XenHvm, UnplugParameter)
{
	const struct { const char *text; int mask; const char *warning; } table[] = {
		{ "nics,ide-disks", 3, nullptr },
		{ "a", 7, nullptr },
		{ "all", 7, nullptr },
		{ "", 7, nullptr },
		{ "aux-ide-disks,unn", 0x10004, nullptr },
		{ "never", 0x20000, nullptr },
		{ "foo,nics", 2, "unrecognised option 'foo,nics' in parameter 'xen_emul_unplug'" },
		{ "nics,allx", 2, "unrecognised option 'allx' in parameter 'xen_emul_unplug'" },
	};
	for (const auto &row : table) {
		xen_emul_unplug = 0;
		host_log_reset();
		char buf[64];
		strcpy(buf, row.text);
		EXPECT_EQ(parse_xen_emul_unplug(buf), 0) << row.text;
		EXPECT_EQ(xen_emul_unplug, row.mask) << row.text;
		if (row.warning)
			EXPECT_EQ(host_log_texts(), std::vector<std::string>{ row.warning }) << row.text;
		else
			EXPECT_TRUE(host_log_texts().empty()) << row.text;
	}
}

TEST_F(XenHvm, TheDeviceModelUnplugsWhatWasAsked)
{
	using W = std::vector<std::tuple<uint16_t, uint32_t, int>>;
	const W handshake = { { 0x12, 3, 2 }, { 0x10, 1, 4 } };
	const struct {
		const char *what;
		int asked;
		uint16_t magic;
		int8_t protocol;
		bool blacklist;
		W writes;
		int unplugged;
		bool pv, disks, nics, legacy;
		const char *message;	/* the first message, or null */
	} table[] = {
		{ "nothing asked: NICs and disks", 0, 0x49d2, 1, false,
		  { { 0x12, 3, 2 }, { 0x10, 1, 4 }, { 0x10, 3, 2 } }, 3, true, true, true, false,
		  "Netfront and the Xen platform PCI driver have been compiled for this kernel: unplug emulated NICs." },
		{ "NICs only", 2, 0x49d2, 1, false, { { 0x12, 3, 2 }, { 0x10, 1, 4 }, { 0x10, 2, 2 } }, 2, true, true,
		  true, false, nullptr },
		{ "unnecessary", 0x10000, 0x49d2, 1, false, handshake, 0x10000, true, true, true, true, nullptr },
		{ "protocol 2: left alone", 0, 0x49d2, 2, false, {}, 0, false, false, false, false,
		  "Xen Platform PCI: unknown I/O protocol version" },
		{ "no platform device", 0, 0xffff, 1, false, {}, 0, false, false, false, false,
		  "Xen Platform PCI: unrecognised magic value" },
		{ "no platform device, unnecessary anyway", 0x10001, 0xffff, 1, false, {}, 0x10001, true, true, true,
		  true, "Xen Platform PCI: unrecognised magic value" },
		{ "refused by the host", 0, 0x49d2, 1, true, handshake, 0, false, false, false, false,
		  "Xen Platform: blacklisted by host" },
	};
	xen_domain_type = XEN_HVM_DOMAIN;
	for (const auto &row : table) {
		PlatformDevice dev;
		dev.magic = row.magic;
		dev.protocol = row.protocol;
		dev.blacklist = row.blacklist;
		dev.attach();
		host_log_reset();
		xen_emul_unplug = row.asked;
		xen_platform_pci_unplug = 0;
		xen_unplug_emulated_devices();
		EXPECT_EQ(dev.writes, row.writes) << row.what;
		EXPECT_EQ(xen_platform_pci_unplug, row.unplugged) << row.what;
		EXPECT_EQ(xen_has_pv_devices(), row.pv) << row.what;
		EXPECT_EQ(xen_has_pv_disk_devices(), row.disks) << row.what;
		EXPECT_EQ(xen_has_pv_nic_devices(), row.nics) << row.what;
		EXPECT_EQ(xen_has_pv_and_legacy_disk_devices(), row.legacy) << row.what;
		auto texts = host_log_texts();
		if (row.message) {
			ASSERT_FALSE(texts.empty()) << row.what;
			EXPECT_EQ(texts[0], row.message) << row.what;
		}
	}
	/* "never": the device is not even asked. */
	PlatformDevice dev;
	dev.attach();
	xen_emul_unplug = 0x20000;
	xen_platform_pci_unplug = 0;
	xen_unplug_emulated_devices();
	EXPECT_EQ(dev.reads, 0u);
	EXPECT_TRUE(dev.writes.empty());
	EXPECT_FALSE(xen_has_pv_devices());

	/* A PV guest always has its paravirtual devices; a native kernel none. */
	xen_domain_type = XEN_PV_DOMAIN;
	EXPECT_TRUE(xen_has_pv_devices());
	EXPECT_TRUE(xen_has_pv_disk_devices());
	EXPECT_FALSE(xen_has_pv_and_legacy_disk_devices());
	xen_domain_type = XEN_NATIVE;
	EXPECT_FALSE(xen_has_pv_devices());
	EXPECT_FALSE(xen_has_pv_nic_devices());
}

TEST_F(XenHvm, LocalApicNeedAndDetection)
{
	const struct {
		const char *what;
		bool nopv;
		enum xen_domain_type type;
		bool pirqs;
		int callback;
		bool need;
	} table[] = {
		{ "xen_nopv", true, XEN_HVM_DOMAIN, false, 0, false },
		{ "PV", false, XEN_PV_DOMAIN, false, 0, false },
		{ "native", false, XEN_NATIVE, false, 0, false },
		{ "HVM without PIRQs", false, XEN_HVM_DOMAIN, false, 1, true },
		{ "HVM, PIRQs, callback vector", false, XEN_HVM_DOMAIN, true, 1, false },
		{ "HVM, PIRQs, no callback vector", false, XEN_HVM_DOMAIN, true, 0, true },
	};
	for (const auto &row : table) {
		xen_nopv = row.nopv;
		xen_domain_type = row.type;
		xen_features[XENFEAT_hvm_pirqs] = row.pirqs;
		xen_have_vector_callback = row.callback;
		EXPECT_EQ(xen_hvm_need_lapic(), row.need) << row.what;
		EXPECT_EQ(x86_hyper_xen.x2apic_available(), row.need) << row.what;
	}
	xen_features[XENFEAT_hvm_pirqs] = 0;
	xen_have_vector_callback = 0;

	/*
	 * Detection: the first "XenVMMXenVMM" leaf with two more leaves, asked
	 * through the processor operations, unless told to run as a plain guest.
	 */
	const struct {
		const char *what;
		std::vector<std::pair<u32, u32>> leaves;	/* Xen's signature at base, with this EAX */
		bool nopv;
		u32 base;
	} detection[] = {
		{ "above another hypervisor", { { 0x40000100, 0x40000105 } }, false, 0x40000100 },
		{ "xen_nopv", { { 0x40000100, 0x40000105 } }, true, 0 },
		{ "exactly two more leaves", { { 0x40000000, 0x40000002 } }, false, 0x40000000 },
		{ "one more leaf only", { { 0x40000000, 0x40000001 } }, false, 0 },
		{ "a range below its own base", { { 0x40000200, 0x40000000 } }, false, 0 },
		{ "the first usable one", { { 0x40000000, 0x3fffffff }, { 0x40000300, 0x40000304 } }, false, 0x40000300 },
		{ "the highest base scanned", { { 0x4000ff00, 0x4000ff04 } }, false, 0x4000ff00 },
		{ "past the scanned range", { { 0x40010000, 0x40010004 } }, false, 0 },
		{ "no Xen", {}, false, 0 },
	};
	static std::map<u32, std::array<u32, 4>> leaves;
	auto *const cpuid = pv_cpu_ops.cpuid;
	pv_cpu_ops.cpuid = [](u32 *ax, u32 *bx, u32 *cx, u32 *dx) {
		auto it = leaves.find(*ax);
		std::array<u32, 4> l = it == leaves.end() ? std::array<u32, 4>{} : it->second;
		*ax = l[0];
		*bx = l[1];
		*cx = l[2];
		*dx = l[3];
	};
	for (const auto &row : detection) {
		leaves.clear();
		for (const auto &[base, ax] : row.leaves)
			leaves[base] = { ax, 0x566e6558, 0x65584d4d, 0x4d4d566e };	/* "XenVMMXenVMM" */
		xen_nopv = row.nopv;
		EXPECT_EQ(x86_hyper_xen.detect(), row.base) << row.what;
	}
	pv_cpu_ops.cpuid = cpuid;
	xen_nopv = false;

	/* A PV guest's processors are marked Xen PV and lose the SYSRET bug workaround. */
	for (auto type : { XEN_PV_DOMAIN, XEN_HVM_DOMAIN }) {
		xen_domain_type = type;
		struct cpuinfo_x86 c = {};
		set_cpu_bug(&c, X86_BUG_SYSRET_SS_ATTRS);
		xen_set_cpu_features(&c);
		EXPECT_EQ(cpu_has(&c, X86_FEATURE_XENPV), type == XEN_PV_DOMAIN) << type;
		EXPECT_EQ(cpu_has(&c, X86_BUG_SYSRET_SS_ATTRS), type != XEN_PV_DOMAIN) << type;
	}
}

TEST_F(XenHvm, PinningAVcpu)
{
	/* Pinning stays on after these; -1 ends a pinning whatever Xen says. */
	const struct { int cpu; long result; const char *message; } table[] = {
		{ 3, 0, nullptr },
		{ 4, -22, "Physical cpu 4 not available for pinning. Check Xen cpu configuration." },
		{ 5, -16, "Physical cpu 5 not available for pinning. Check Xen cpu configuration." },
		{ -1, -38, nullptr },
	};
	for (const auto &row : table) {
		host_log_reset();
		hv.pins.clear();
		hv.pin_result = row.result;
		xen_pin_vcpu(row.cpu);
		EXPECT_EQ(hv.pins, std::vector<int>{ row.cpu }) << row.cpu;
		if (row.message)
			EXPECT_EQ(host_log_texts(), std::vector<std::string>{ row.message }) << row.cpu;
		else
			EXPECT_TRUE(host_log_texts().empty()) << row.cpu;
	}
	/* Without the privilege: a warning, and pinning is off for good. */
	host_log_reset();
	hv.pin_result = -1;
	xen_pin_vcpu(2);
	ASSERT_EQ(host_warnings().size(), 1u);
	EXPECT_EQ(host_warnings()[0], "Trying to pin vcpu without having privilege to do so\n");
	hv.pins.clear();
	xen_pin_vcpu(2);
	xen_pin_vcpu(-1);
	EXPECT_TRUE(hv.pins.empty());
}

TEST_F(XenHvm, StartUpSwitchesOnThePvInterfaces)
{
	/* Xen 4.13 at 0x40000000, the hypercall-page MSR, and this vCPU's number 5. */
	pv_cpu_ops.cpuid = [](u32 *ax, u32 *bx, u32 *cx, u32 *dx) {
		u32 leaf = *ax;
		*ax = *bx = *cx = *dx = 0;
		if (leaf == 0x40000000) {
			*ax = 0x40000004;
			*bx = 0x566e6558;	/* "XenVMMXenVMM" */
			*cx = 0x65584d4d;
			*dx = 0x4d4d566e;
		}
		if (leaf == 0x40000001)
			*ax = (4u << 16) | 13;
		if (leaf == 0x40000002)
			*bx = 0x40000000;
		if (leaf == 0x40000004) {
			*ax = 8;
			*bx = 5;
		}
	};
	static std::vector<std::pair<u32, u64>> msr_writes;
	msr_writes.clear();
	pv_cpu_ops.write_msr_safe = [](u32 msr, u32 lo, u32 hi) {
		msr_writes.emplace_back(msr, ((u64)hi << 32) | lo);
		return 0;
	};
	hv.features = 1u << XENFEAT_hvm_callback_vector;
	struct notifier_block *panic_head = panic_notifier_list.head;
	const char *name = pv_info.name;
	PlatformDevice dev;
	dev.attach();
	cpuhp_states.clear();
	smp_ops = {};
	machine_ops = {};

	xen_domain_type = XEN_NATIVE;
	xen_hvm_guest_init();

	EXPECT_EQ(host_log_texts().at(0), "Xen version 4.13.");
	EXPECT_EQ(msr_writes, (std::vector<std::pair<u32, u64>>{ { 0x40000000, (u64)__pa(hypercall_page) } }));
	EXPECT_EQ(per_cpu(xen_vcpu_id, 0), 5u);
	EXPECT_EQ(xen_domain_type, XEN_HVM_DOMAIN);
	EXPECT_STREQ(pv_info.name, "Xen HVM");
	EXPECT_EQ(hv.shared_info_gpfn, __pa(HYPERVISOR_shared_info) >> 12);
	EXPECT_NE(panic_notifier_list.head, panic_head);
	EXPECT_EQ(xen_have_vector_callback, 1);
	EXPECT_EQ(smp_ops.smp_send_reschedule, &xen_smp_send_reschedule);
	EXPECT_EQ(cpuhp_states.size(), 2u);
	EXPECT_EQ(xen_platform_pci_unplug, 3);
	EXPECT_EQ(x86_init.irqs.intr_init, &xen_init_IRQ);
	EXPECT_EQ(machine_ops.shutdown, &xen_hvm_shutdown);
	EXPECT_EQ(machine_ops.crash_shutdown, &xen_hvm_crash_shutdown);

	/* Started as a PV guest: nothing of this. */
	msr_writes.clear();
	xen_domain_type = XEN_PV_DOMAIN;
	xen_hvm_guest_init();
	EXPECT_TRUE(msr_writes.empty());

	panic_notifier_list.head = panic_head;
	pv_info.name = name;
	pv_cpu_ops = {};
	smp_ops = {};
	machine_ops = {};
	x86_init.irqs.intr_init = nullptr;
	xen_have_vector_callback = 0;
	memset(xen_features, 0, sizeof(xen_features));
	per_cpu(xen_vcpu_id, 0) = 0;
	HYPERVISOR_shared_info = shared;
	per_cpu(xen_vcpu, 0) = &shared->vcpu_info[0];
}

} // namespace

/* The platform device's interrupt line, counted as its chip sees it. */
int platform_irq_unmasks, platform_irq_masks;
void platform_irq_unmask(struct irq_data *) { platform_irq_unmasks++; }
void platform_irq_mask(struct irq_data *) { platform_irq_masks++; }

/*
 * Claiming the platform device: without a vector callback its interrupt (an
 * ISA line is its own route) carries the events. A probe that fails after the
 * interrupt was taken gives it back with the regions and the device.
 */
TEST_F(XenHvm, PlatformDeviceRoutesEventsThroughItsInterrupt)
{
	static struct irq_chip chip = {};
	chip.irq_unmask = platform_irq_unmask;
	chip.irq_mask = platform_irq_mask;
	ASSERT_EQ(__irq_alloc_descs(11, 0, 1, 0, nullptr, nullptr), 11);
	irq_set_chip_and_handler_name(11, &chip, nullptr, "test");
	platform_irq_unmasks = platform_irq_masks = 0;

	xen_domain_type = XEN_HVM_DOMAIN;
	xen_have_vector_callback = 0;
	const PciSim saved = pci;
	ASSERT_EQ(platform_pci_init(), 0);
	ASSERT_NE(pci.driver, nullptr);

	struct pci_dev pdev = {};
	pdev.irq = 11;
	pdev.resource[0].start = 0xc000;
	pdev.resource[0].end = 0xc0ff;
	pdev.resource[1].start = 0xf0000000;
	pdev.resource[1].end = 0xf0ffffff;
	static const struct pci_device_id id = {};

	/* A hypervisor that refuses the callback route. */
	hv.set_param_supported = false;
	EXPECT_EQ(pci.driver->probe(&pdev, &id), -ENOSYS);
	EXPECT_TRUE(logged("Unable to set the evtchn callback err=-38"));
	EXPECT_EQ(platform_irq_unmasks, 1);
	EXPECT_EQ(platform_irq_masks, 1) << "the handler went with the failed probe";
	EXPECT_TRUE(pci.regions.empty());
	EXPECT_EQ(pci.enabled, 0);

	/*
	 * The grant frames (four of 4 KiB here) in the memory window: a probe
	 * that fails after taking them (the frames cannot be set up at this
	 * address) gives them back, so a second probe finds the same room.
	 */
	hv.set_param_supported = true;
	pdev.resource[1].end = pdev.resource[1].start + 4 * 4096 - 1;
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		host_log_reset();
		EXPECT_NE(pci.driver->probe(&pdev, &id), 0);
		EXPECT_FALSE(logged("memory window too small")) << "the window's room was lost";
		EXPECT_EQ(platform_irq_unmasks, platform_irq_masks);
		EXPECT_TRUE(pci.regions.empty());
		EXPECT_EQ(pci.enabled, 0);
	}
	/* A window (the device model's) too small for them fails the probe, not the machine. */
	pdev.resource[1].end = pdev.resource[1].start + 3 * 4096 - 1;
	EXPECT_EQ(pci.driver->probe(&pdev, &id), -ENOMEM);
	EXPECT_TRUE(logged("memory window too small for 4 grant frames"));
	EXPECT_EQ(platform_irq_unmasks, platform_irq_masks);
	EXPECT_TRUE(pci.regions.empty());
	EXPECT_EQ(pci.enabled, 0);
	pdev.resource[1].end = 0xf0ffffff;

	/* Resume hands the route, the ISA line 11 as it is, to the hypervisor again. */
	hv.set_param_supported = true;
	EXPECT_EQ(pci.driver->driver.pm->resume_noirq(&pdev.dev), 0);
	EXPECT_EQ(hv.hvm_params[HVM_PARAM_CALLBACK_IRQ], 11u);

	/* With a vector callback resume has nothing to do. */
	xen_have_vector_callback = 1;
	hv.hvm_params.erase(HVM_PARAM_CALLBACK_IRQ);
	EXPECT_EQ(pci.driver->driver.pm->resume_noirq(&pdev.dev), 0);
	EXPECT_EQ(hv.hvm_params.count(HVM_PARAM_CALLBACK_IRQ), 0u);
	xen_have_vector_callback = 0;
	irq_free_descs(11, 1);
	pci = saved;
}
