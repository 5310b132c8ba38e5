/*
 * vsmp_init on a made-up vSMP box: a configuration space holding the
 * control device, and host memory standing for its register block.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "host_prefix.h"
#include <varno/cpumask.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <asm/apic.h>
#include <asm/irqflags.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/vsmp.h>
#include <asm/x86_init.h>
#include "host_unprefix.h"
#include "common/printk_host.h"

namespace {

/* The register block BAR 0 points to: capabilities, control, then topology at 0x10. */
constexpr uint32_t CTL_PHYS = 0xfc000000;
struct Box {
	bool present = true;
	uint32_t bar_flags = 0;
	uint32_t regs[8] = {};
	int maps = 0, unmaps = 0;
	bool map_fails = false;
};
Box box;

u32 fake_apic_reg_read(u32 reg) { return 0x23u << 24; }
unsigned int fake_get_apic_id(unsigned long x) { return (unsigned int)(x >> 24); }
int fake_pkg(int id, int msb) { return -1; }
void fake_domain(int cpu, struct cpumask *m, const struct cpumask *mask) {}

struct apic fake_apic;

} // namespace

extern "C" {
struct apic *apic = &fake_apic;
unsigned int setup_max_cpus = NR_CPUS;
int no_irq_affinity;
struct x86_platform_ops x86_platform;
struct pv_irq_ops pv_irq_ops;
struct pv_init_ops pv_init_ops;

bool early_pci_allowed(void) { return true; }

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	if (!box.present || bus || slot != 0x1f || func)
		return 0xffffffffu;
	if (offset == 0)
		return 0x10108686;
	if (offset == 0x10)
		return CTL_PHYS | box.bar_flags;
	return 0;
}

void *early_ioremap(resource_size_t phys, unsigned long size)
{
	if (box.map_fails)
		return nullptr;
	EXPECT_GE(phys, CTL_PHYS);
	EXPECT_LE(phys - CTL_PHYS + size, sizeof(box.regs)) << "mapped past the register block";
	box.maps++;
	return (char *)box.regs + (phys - CTL_PHYS);
}

void early_iounmap(void *addr, unsigned long size) { box.unmaps++; }

unsigned paravirt_patch_default(u8 type, u16 clobbers, void *insnbuf, unsigned long addr, unsigned len)
{
	return 100 + type;
}

unsigned native_patch(u8 type, u16 clobbers, void *ibuf, unsigned long addr, unsigned len)
{
	return 200 + type;
}
}

namespace {

class VsmpInit : public ::testing::Test {
protected:
	void SetUp() override
	{
		box = Box();
		memset(&fake_apic, 0, sizeof(fake_apic));
		fake_apic.read = fake_apic_reg_read;
		fake_apic.get_apic_id = fake_get_apic_id;
		fake_apic.phys_pkg_id = fake_pkg;
		fake_apic.vector_allocation_domain = fake_domain;
		setup_max_cpus = NR_CPUS;
		no_irq_affinity = 0;
		irq_routing_comply = 1;
		memset(&x86_platform, 0, sizeof(x86_platform));
		memset(&pv_irq_ops, 0, sizeof(pv_irq_ops));
		pv_init_ops.patch = native_patch;
		host_log_reset();
	}

	static bool logged(const std::string &text)
	{
		for (const auto &l : host_log_texts())
			if (l == text)
				return true;
		return false;
	}
};

TEST_F(VsmpInit, NotAVsmpBoxChangesNothing)
{
	box.present = false;
	vsmp_init();
	EXPECT_EQ(is_vsmp_box(), 0);
	EXPECT_EQ(box.maps, 0);
	EXPECT_EQ(x86_platform.apic_post_init, nullptr);
	EXPECT_EQ(setup_max_cpus, (unsigned int)NR_CPUS);
	EXPECT_EQ(pv_irq_ops.save_fl.func, nullptr);
	EXPECT_TRUE(host_log_texts().empty());
	EXPECT_TRUE(host_warnings().empty());
}

TEST_F(VsmpInit, CapsAndControlByTheRegisters)
{
	struct Case {
		const char *name;
		unsigned int max_cpus;    /* before: NR_CPUS unless "maxcpus" was given */
		uint32_t caps, control, topology, bar_flags;
		unsigned int cpus;        /* after */
		uint32_t written;
		bool free_routing, irq_flag_pv;
	} cases[] = {
		{ "16 CPUs, nothing offered", NR_CPUS, 0, 0, 0x0f, 0, 16, 0, false, false },
		{ "maxcpus given", 4, 0, 0, 0x0f, 0, 4, 0, false, false },
		{ "shift 4, both features", NR_CPUS, 0x110, 0x111, 0x40003, 0, 4, 0x001, true, true },
		{ "routing only", NR_CPUS, 0x100, 0x110, 0x1, 0, 2, 0x010, true, false },
		{ "prefetchable BAR", NR_CPUS, 0x010, 0x010, 0x7, 0x8, 8, 0, false, true },
	};
	for (const Case &c : cases) {
		SetUp();
		box.bar_flags = c.bar_flags;
		box.regs[0] = c.caps;
		box.regs[1] = c.control;
		box.regs[4] = c.topology;
		setup_max_cpus = c.max_cpus;

		vsmp_init();

		EXPECT_EQ(is_vsmp_box(), 1) << c.name;
		EXPECT_EQ(x86_platform.apic_post_init, vsmp_apic_post_init) << c.name;
		EXPECT_EQ(setup_max_cpus, c.cpus) << c.name;
		EXPECT_EQ(logged("vSMP CTL: Capping CPUs to " + std::to_string(c.cpus) +
				 " (CONFIG_X86_VSMP is unset)"), c.max_cpus == (unsigned int)NR_CPUS) << c.name;
		EXPECT_EQ(box.regs[1], c.written) << c.name;
		char line[80];
		snprintf(line, sizeof(line), "vSMP CTL: capabilities:0x%08x  control:0x%08x", c.caps, c.control);
		EXPECT_TRUE(logged(line)) << c.name << ": " << line;
		snprintf(line, sizeof(line), "vSMP CTL: control set to:0x%08x", c.written);
		EXPECT_TRUE(logged(line)) << c.name << ": " << line;
		EXPECT_EQ(irq_routing_comply, c.free_routing ? 0 : 1) << c.name;
		EXPECT_EQ(no_irq_affinity, c.free_routing ? 1 : 0) << c.name;
		EXPECT_EQ(pv_irq_ops.irq_disable.func != nullptr, c.irq_flag_pv) << c.name;
		EXPECT_EQ(box.maps, box.unmaps) << c.name << ": a mapping left behind";

		/* The interrupt-flag slots (types 40-43) call the installed operations. */
		EXPECT_EQ(pv_init_ops.patch(40, 0, nullptr, 0, 0), c.irq_flag_pv ? 140u : 240u) << c.name;
		EXPECT_EQ(pv_init_ops.patch(43, 0, nullptr, 0, 0), c.irq_flag_pv ? 143u : 243u) << c.name;
		EXPECT_EQ(pv_init_ops.patch(44, 0, nullptr, 0, 0), 244u) << c.name;
		EXPECT_EQ(pv_init_ops.patch(39, 0, nullptr, 0, 0), 239u) << c.name;
		EXPECT_TRUE(host_warnings().empty()) << c.name;
	}
}

TEST_F(VsmpInit, UnmappableTopologyWarnsAndKeepsTheCpus)
{
	box.map_fails = true;
	vsmp_init();
	EXPECT_EQ(setup_max_cpus, (unsigned int)NR_CPUS);
	EXPECT_FALSE(host_warnings().empty());
}

TEST_F(VsmpInit, ApicStepAfterTheDriverIsChosen)
{
	box.regs[0] = box.regs[1] = 0x100;
	vsmp_init();
	x86_platform.apic_post_init();
	/* Packages from the hardware APIC id (0x23 here). */
	EXPECT_EQ(apic->phys_pkg_id(0, 0), 0x23);
	EXPECT_EQ(apic->phys_pkg_id(0, 4), 0x2);
	struct cpumask mask;
	cpumask_clear(&mask);
	apic->vector_allocation_domain(0, &mask, nullptr);
	EXPECT_EQ(cpumask_weight(&mask), (unsigned int)NR_CPUS);
}

TEST_F(VsmpInit, IrqFlagOperationsOnTheFlagWord)
{
	host_eflags = X86_EFLAGS_IF;
	vsmp_irq_disable();
	EXPECT_EQ(host_eflags, X86_EFLAGS_AC);
	EXPECT_FALSE(vsmp_save_fl() & X86_EFLAGS_IF);
	vsmp_irq_enable();
	EXPECT_EQ(host_eflags, X86_EFLAGS_IF);
	vsmp_restore_fl(0);
	EXPECT_EQ(host_eflags, X86_EFLAGS_AC);
	vsmp_restore_fl(X86_EFLAGS_IF | X86_EFLAGS_AC);
	EXPECT_EQ(host_eflags, X86_EFLAGS_IF);
	host_eflags = X86_EFLAGS_IF;
}

} // namespace
