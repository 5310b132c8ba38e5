/*
 * Root-bus records from a made-up AMD northbridge: bus ranges, I/O and
 * memory windows per node and link (clipping, the default link, top of
 * memory, the family 10h configuration window cut out), and the switch of
 * extended 0xCF8 access in the northbridges.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/list.h>
#include <varno/string.h>
#include <asm/msr-index.h>
#include <asm/pci_x86.h>

namespace {

struct Reg {
	u8 bus, slot, func, off;
	u32 val;
	int writes;
};

struct FakeNb {
	Reg regs[40];
	int n;
	u64 tom, syscfg, tom2, mmconf;
	void set(u8 bus, u8 slot, u8 func, u8 off, u32 val) { regs[n++] = {bus, slot, func, off, val, 0}; }
	Reg *find(u8 bus, u8 slot, u8 func, u8 off)
	{
		for (int i = 0; i < n; i++)
			if (regs[i].bus == bus && regs[i].slot == slot && regs[i].func == func && regs[i].off == off)
				return &regs[i];
		return nullptr;
	}
};

FakeNb *nb;

u32 nb_read(u8 bus, u8 slot, u8 func, u8 off)
{
	Reg *r = nb->find(bus, slot, func, off);
	if (r)
		return r->val;
	return off == 0 ? 0xffffffffu : 0;
}

void nb_write(u8 bus, u8 slot, u8 func, u8 off, u32 val)
{
	Reg *r = nb->find(bus, slot, func, off);
	if (r) {
		r->val = val;
		r->writes++;
	}
}

int nb_msr(u32 msr, u64 *v)
{
	switch (msr) {
	case MSR_K8_TOP_MEM1:
		*v = nb->tom;
		return 0;
	case MSR_K8_SYSCFG:
		*v = nb->syscfg;
		return 0;
	case MSR_K8_TOP_MEM2:
		*v = nb->tom2;
		return 0;
	case MSR_FAM10H_MMIO_CONF_BASE:
		*v = nb->mmconf;
		return 0;
	}
	return -EIO;
}

struct Win {
	unsigned long flags;
	u64 start, end;
};

bool has_window(struct pci_root_info *info, const Win &w)
{
	struct pci_root_res *r;
	list_for_each_entry(r, &info->resources, list)
		if (r->res.flags == w.flags && r->res.start == w.start && r->res.end == w.end)
			return true;
	return false;
}

int count_windows(struct pci_root_info *info)
{
	int n = 0;
	struct pci_root_res *r;
	list_for_each_entry(r, &info->resources, list)
		n++;
	return n;
}

/* Two links: node 0 link 0 (buses 00-7f, the default) and node 1 link 0 (buses 80-ff). */
void build(FakeNb &f)
{
	f.set(0, 0x18, 0, 0, 0x12001022);
	f.set(0, 0x18, 1, 0xe0, 0x7f000000 | 3);
	f.set(0, 0x18, 1, 0xe4, 0xff800000 | 1 << 4 | 3);
	f.set(0, 0x18, 0, 0x60, 0);
	f.set(0, 0x18, 0, 0x64, 0);
	/* I/O 0x1000 up to 0x1fffff for node 1: clipped at 0xffff. */
	f.set(0, 0x18, 1, 0xc0, 0x001000 | 3);
	f.set(0, 0x18, 1, 0xc4, 0x1ff000 | 1);
	/* Memory 0xd0000000-0xefffffff for node 1: it encloses the configuration window. */
	f.set(0, 0x18, 1, 0x80, (0xd0000000u >> 8) | 3);
	f.set(0, 0x18, 1, 0x84, ((0xefff0000u >> 8) & 0xffffff00) | 1);
	/* Memory inside the configuration window: dropped. */
	f.set(0, 0x18, 1, 0x88, (0xe0000000u >> 8) | 3);
	f.set(0, 0x18, 1, 0x8c, ((0xe00f0000u >> 8) & 0xffffff00) | 1);
	f.tom = 0xc0000000;
	f.syscfg = 1ULL << 21;
	f.tom2 = 0x140000000ULL;
	/* 128 buses of configuration window at 0xe0000000. */
	f.mmconf = 0xe0000000ULL | (7 << 2) | 1;
}

void root_windows(struct ktest *t)
{
	FakeNb f = {};
	build(f);
	nb = &f;
	LIST_HEAD(infos);
	struct amd_bus_env env = {nb_read, nb_write, nb_msr, 0x10, &infos};
	KTEST_EXPECT_EQ(t, amd_bus_read_root_info(&env), 0);
	struct pci_root_info *n0 = nullptr, *n1 = nullptr, *info;
	int records = 0;
	list_for_each_entry(info, &infos, list) {
		records++;
		if (info->node == 0)
			n0 = info;
		if (info->node == 1)
			n1 = info;
	}
	KTEST_EXPECT_EQ(t, records, 2);
	KTEST_ASSERT(t, n0 && n1);
	KTEST_EXPECT_EQ(t, n0->busn.start, 0u);
	KTEST_EXPECT_EQ(t, n0->busn.end, 0x7fu);
	KTEST_EXPECT_EQ(t, n1->busn.start, 0x80u);
	KTEST_EXPECT_STREQ(t, n1->name, "PCI Bus #80");
	static const Win n1_want[] = {
		{IORESOURCE_IO, 0x1000, 0xffff},
		{IORESOURCE_MEM, 0xd0000000, 0xdfffffff},
		{IORESOURCE_MEM, 0xe8000000, 0xefffffff},
	};
	for (const Win &w : n1_want)
		KTEST_CASE_EQ(t, "node 1 window", has_window(n1, w), true);
	KTEST_EXPECT_EQ(t, count_windows(n1), 3);
	/* What nobody claimed, less memory below 3 GiB, the configuration window and RAM above 4 GiB. */
	static const Win n0_want[] = {
		{IORESOURCE_IO, 0, 0xfff},
		{IORESOURCE_MEM, 0xc0000000, 0xcfffffff},
		{IORESOURCE_MEM, 0xf0000000, 0xffffffff},
		{IORESOURCE_MEM, 0x140000000ULL, 0xfcffffffffULL},
	};
	for (const Win &w : n0_want)
		KTEST_CASE_EQ(t, "default window", has_window(n0, w), true);
	KTEST_EXPECT_EQ(t, count_windows(n0), 4);
	free_pci_root_infos(&infos);

	/* Family 0x12: the bus ranges only. */
	struct amd_bus_env env12 = {nb_read, nb_write, nb_msr, 0x12, &infos};
	KTEST_EXPECT_EQ(t, amd_bus_read_root_info(&env12), 0);
	records = 0;
	list_for_each_entry(info, &infos, list) {
		records++;
		KTEST_EXPECT_EQ(t, count_windows(info), 0);
	}
	KTEST_EXPECT_EQ(t, records, 2);
	free_pci_root_infos(&infos);

	/* No northbridge: nothing recorded. */
	FakeNb none = {};
	nb = &none;
	KTEST_EXPECT_EQ(t, amd_bus_read_root_info(&env), 0);
	KTEST_EXPECT(t, list_empty(&infos));
	nb = nullptr;
}

void extended_access_switch(struct ktest *t)
{
	FakeNb f = {};
	f.set(0, 0x18, 3, 0, 0x12031022);
	f.set(0, 0x18, 3, 0x8c, 0x00000001);
	f.set(0, 0x19, 3, 0, 0x12031022);
	f.set(0, 0x19, 3, 0x8c, 1u << 14);
	/* Function 3 of a family the northbridge table does not list is left alone. */
	f.set(0, 0x1a, 3, 0, 0x13031022);
	f.set(0, 0x1a, 3, 0x8c, 0);
	/* A northbridge in the next range is not looked for once one was found. */
	f.set(0xff, 0x00, 3, 0, 0x12031022);
	f.set(0xff, 0x00, 3, 0x8c, 0);
	nb = &f;
	struct amd_bus_env env = {nb_read, nb_write, nb_msr, 0x10, nullptr};
	KTEST_EXPECT_EQ(t, amd_bus_enable_nb_ecs(&env), 2);
	KTEST_EXPECT_EQ(t, f.find(0, 0x18, 3, 0x8c)->val, 0x00004001u);
	KTEST_EXPECT_EQ(t, f.find(0, 0x19, 3, 0x8c)->writes, 0);
	KTEST_EXPECT_EQ(t, f.find(0, 0x1a, 3, 0x8c)->writes, 0);
	KTEST_EXPECT_EQ(t, f.find(0xff, 0x00, 3, 0x8c)->writes, 0);
	nb = nullptr;
}

} // namespace

KTEST_SUITE(pci_amd_bus, KTEST_CASE(root_windows), KTEST_CASE(extended_access_switch));
