/*
 * Calgary detection from a firmware table laid out in the host RAM's first
 * page as the BIOS leaves it (the EBDA segment word at 0x40e, the chain of
 * blocks from offset 0x180), bridges found by early configuration reads;
 * then the set-up of the bridges found, over one chip's register region in
 * memory and a PCI device list of the test's own, its failure unwinding,
 * and the watchdog.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/bitmap.h>
#include <varno/device.h>
#include <varno/kernel.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/gfp.h>
#include <varno/slab.h>
#include <asm/calgary.h>
#include <asm/pci_x86.h>
#include <asm/x86_init.h>
#include "host_unprefix.h"

#include "common/physmem_host.h"
#include "common/printk_host.h"

// What configuration reads find, keyed by bus << 8 | slot. Each word has the vendor in its low
// half and the device in its high half: 0x02a11014 is device 0x02a1 of vendor 0x1014.
extern std::map<int, u32> slot_words;

namespace {

std::vector<void *> boot_allocs;
std::vector<unsigned long long> boot_frees;
// Boot allocations still allowed to succeed: 0 makes the next one fail, a positive value counts
// down, and -1 sets no limit.
long boot_alloc_budget = -1;
std::vector<u64> region(1UL << 17); /* the chip's 1 MiB of registers */
std::vector<struct pci_dev *> pci_list;
// Net references per device, moved by the PCI stubs below, so a test can tell a kept reference
// from a leaked one.
std::map<const struct pci_dev *, int> refs;
int timer_arms;

void *bbar() { return region.data(); }
// The chip's registers are big-endian, so each access swaps bytes; a test then compares plain
// register values.
u32 get32(unsigned long off) { return __builtin_bswap32(*reinterpret_cast<u32 *>(reinterpret_cast<char *>(bbar()) + off)); }
void set32(unsigned long off, u32 v) { *reinterpret_cast<u32 *>(reinterpret_cast<char *>(bbar()) + off) = __builtin_bswap32(v); }
// Offset of a register in one PHB's block; blocks are 0x1000 apart, so phb(1, 0x160) is 0x9160.
unsigned long phb(int p, unsigned long off) { return 0x8000 + 0x1000 * p + off; }

} // namespace

extern "C" {
int no_iommu, iommu_detected, use_calgary = 1, swiotlb;
// All ones means this is not a crash-dump kernel; the crash-dump test sets another value and puts
// this one back.
unsigned long long elfcorehdr_addr = ~0ULL;
unsigned long saved_max_pfn;
volatile unsigned long jiffies;
struct x86_init_ops x86_init;

bool early_pci_allowed(void) { return true; }
int pci_swiotlb_detect_4gb(void) { return 0; }
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t, phys_addr_t, int)
{
	if (boot_alloc_budget == 0)
		return nullptr;
	if (boot_alloc_budget > 0)
		boot_alloc_budget--;
	// The result is zeroed and remembered, since TearDown is what really releases it.
	void *p = aligned_alloc(align, size);
	memset(p, 0, size);
	boot_allocs.push_back(p);
	return p;
}
// Records the physical address without releasing anything. The memory stays in boot_allocs, so
// TearDown can free every entry there without freeing one twice.
int memblock_free(phys_addr_t base, phys_addr_t) { return boot_frees.push_back(base), 0; }
// Only the first chip address in the firmware table maps to the register region; the other chip's
// address gives null.
void *ioremap_nocache(resource_size_t offset, unsigned long) { return offset == 0xfe000000 ? bbar() : nullptr; }
void iounmap(volatile void *) {}
// Continues after from, dropping its reference and taking one on the device returned, so a walk
// run to its end leaves the counts balanced. Matching goes by vendor alone. A non-null from must
// be in pci_list, because the search for it has no end check.
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
	size_t i = 0;
	if (from) {
		while (pci_list[i] != from)
			i++;
		i++;
		refs[from]--;
	}
	for (; i < pci_list.size(); i++)
		if (vendor == PCI_ANY_ID || pci_list[i]->vendor == vendor) {
			refs[pci_list[i]]++;
			return pci_list[i];
		}
	return nullptr;
}
struct pci_dev *pci_dev_get(struct pci_dev *dev) { return refs[dev]++, dev; }
void pci_dev_put(struct pci_dev *dev)
{
	if (dev)
		refs[dev]--;
}
void init_timer_key(struct timer_list *timer, unsigned int, const char *) { timer->expires = 0; }
// Nothing ever fires by itself: arming is only counted, and a test calls the timer's function
// directly.
int mod_timer(struct timer_list *timer, unsigned long expires)
{
	timer->expires = expires;
	timer_arms++;
	return 0;
}
int del_timer_sync(struct timer_list *) { return 0; }
}

namespace {

/* The firmware table: a leading block, then the Rio Grande one (12- and 15-byte records; 11 and 13 in version 2). */
void lay_out_ebda(u8 version, u16 id = 0x4752, bool calgary_last = false)
{
	u8 *ram = reinterpret_cast<u8 *>(physmem_host_base());
	memset(ram + 0x800, 0, 0x800);
	ram[0x40e] = 0x80; /* segment 0x0080: the area at 0x800 */
	ram[0x40f] = 0;
	u8 *ebda = ram + 0x800;
	ebda[0x180] = 0x90; /* next block at 0x190 */
	ebda[0x181] = 0x01;
	// The leading block's id is 0x1234, not the 0x4752 used for the Rio Grande block, so detection
	// has to follow the chain to find the latter.
	ebda[0x182] = 0x34;
	ebda[0x183] = 0x12;
	u8 *rio = ebda + 0x190;
	rio[2] = static_cast<u8>(id);
	rio[3] = static_cast<u8>(id >> 8);
	rio[4] = version;
	rio[5] = 1; /* scalability nodes */
	rio[6] = 2; /* chips */
	const int scal_len = version == 2 ? 11 : 12, chip_len = version == 2 ? 13 : 15;
	// The chip records follow a 7-byte header and the one scalability record. They start at
	// offsets 19 and 34 in version 3, and at 18 and 31 in version 2.
	u8 *chip = rio + 7 + scal_len;
	const u32 bars[2] = { 0xfe000000, 0xfd000000 };
	const u8 types[2] = { 4, 2 };
	for (int i = 0; i < 2; i++, chip += chip_len) {
		// With calgary_last the two records swap places, putting the chip at 0xfe000000 second,
		// where a wrong record length would miss it.
		const int k = calgary_last ? 1 - i : i;
		// Copied bytewise because the record lengths leave the address field unaligned.
		memcpy(chip + 1, &bars[k], 4);
		chip[5] = types[k];
	}
}

// A small machine rebuilt for each test: a Calgary bridge on bus 2 with nic behind it on a child
// bus, a CalIOC2 on bus 5, and a device on bus 9 that has no bridge. The code under test keeps its
// state in globals, so SetUp must reset every one a previous test may have changed.
class CalgaryDetect : public ::testing::Test {
protected:
	struct pci_bus bus2 = {}, bus5 = {}, leaf = {}, bus9 = {};
	struct pci_sysdata sd2 = {}, sd5 = {}, sd9 = {};
	struct pci_dev cal = {}, ioc2 = {}, nic = {}, other = {};

	void SetUp() override
	{
		host_log_reset();
		no_iommu = iommu_detected = swiotlb = 0;
		use_calgary = 1;
		calgary_detected = 0;
		translate_empty_slots = 0;
		specified_table_size = 0;
		x86_init.iommu.iommu_init = nullptr;
		boot_allocs.clear();
		boot_frees.clear();
		boot_alloc_budget = -1;
		for (auto &b : bus_info)
			b = {};
		slot_words.clear();
		slot_words[2 << 8 | 0] = 0x02a11014; /* Calgary on bus 2, with a device in slot 3 */
		slot_words[2 << 8 | 3] = 0x100e8086;
		slot_words[5 << 8 | 0] = 0x03081014; /* CalIOC2 on bus 5, empty */
		slot_words[7 << 8 | 0] = 0x02a11014; /* Calgary on bus 7, empty */
		lay_out_ebda(3);
		std::fill(region.begin(), region.end(), 0);
		// Each PHB's register holds its first bus number from bit 16 and its last from bit 8. PHB
		// 1's is at 0x5020. PHB 3 names 7 and 8, so bus 8 must resolve to it as well.
		set32(0x4000 + 0x1000 * 1 + 0x20, 2u << 16); /* PHB 1: bus 2 */
		set32(0x4000 + 0x1000 * 2 + 0x20, 5u << 16); /* PHB 2: bus 5 */
		set32(0x4000 + 0x1000 * 3 + 0x20, (7u << 16) | (8u << 8)); /* PHB 3: buses 7-8 */
		bus2.number = 2;
		bus2.sysdata = &sd2;
		bus5.number = 5;
		bus5.sysdata = &sd5;
		leaf.number = 3;
		// This bus has no sysdata of its own; the table for nic is reached through the parent, bus
		// 2.
		leaf.parent = &bus2;
		bus9.number = 9;
		bus9.sysdata = &sd9;
		cal.vendor = 0x1014;
		cal.device = PCI_DEVICE_ID_IBM_CALGARY;
		cal.bus = &bus2;
		ioc2.vendor = 0x1014;
		ioc2.device = PCI_DEVICE_ID_IBM_CALIOC2;
		ioc2.bus = &bus5;
		nic.vendor = 0x8086;
		nic.bus = &leaf;
		other.vendor = 0x8086;
		other.bus = &bus9;
		pci_list = { &cal, &ioc2, &nic, &other };
		refs.clear();
		timer_arms = 0;
	}
	void TearDown() override
	{
		// Only buses that initialisation gave a table have a non-null iommu. The bitmap must go
		// before the structure that points to it.
		for (struct pci_sysdata *sd : { &sd2, &sd5 })
			if (sd->iommu) {
				auto *tbl = static_cast<struct iommu_table *>(sd->iommu);
				free_pages(reinterpret_cast<unsigned long>(tbl->it_map), 0);
				kfree(tbl);
			}
		for (void *p : boot_allocs)
			free(p);
		boot_allocs.clear();
		for (auto &b : bus_info)
			b = {};
		specified_table_size = TCE_TABLE_SIZE_UNSPECIFIED;
		slot_words.clear();
	}
	bool logged(const std::string &text)
	{
		for (const auto &l : host_log_texts())
			if (l == text)
				return true;
		return false;
	}
};

// Each row spoils one condition of an otherwise working set-up. The null iommu_init and the empty
// boot_allocs show that detection gave up before it hooked anything in or reserved memory. An
// unknown table version differs from the rest: it returns -ENOMEM and logs a warning.
TEST_F(CalgaryDetect, Refusals)
{
	struct Case {
		const char *name;
		int no_iommu, detected, use;
		u8 version;
		u16 id;
		int ret;
		const char *warning;
	} const cases[] = {
		{ "iommu=off", 1, 0, 1, 3, 0x4752, -ENODEV, nullptr },
		{ "another IOMMU", 0, 1, 1, 3, 0x4752, -ENODEV, nullptr },
		{ "not wanted", 0, 0, 0, 3, 0x4752, -ENODEV, nullptr },
		{ "no Rio Grande table", 0, 0, 1, 3, 0x1111, -ENODEV, nullptr },
		{ "table version 4", 0, 0, 1, 4, 0x4752, -ENOMEM, "Calgary: Invalid Rio Grande Table Version: 4" },
	};
	for (const Case &c : cases) {
		host_log_reset();
		no_iommu = c.no_iommu;
		iommu_detected = c.detected;
		use_calgary = c.use;
		lay_out_ebda(c.version, c.id);
		EXPECT_EQ(detect_calgary(), c.ret) << c.name;
		EXPECT_EQ(x86_init.iommu.iommu_init, nullptr) << c.name;
		EXPECT_TRUE(boot_allocs.empty()) << c.name;
		if (c.warning)
			EXPECT_TRUE(logged(c.warning)) << c.name;
	}
}

TEST_F(CalgaryDetect, TablesForBusesWithDevices)
{
	struct Case {
		// Bus 7 has a bridge but no device in its slots, so it gets a table only when empty slots
		// are to be translated.
		int empty_slots;
		std::vector<int> buses;
	} const cases[] = { { 0, { 2, 5 } }, { 1, { 2, 5, 7 } } };
	for (const Case &c : cases) {
		// Run by hand so that each case starts afresh. Otherwise the first case would leave
		// iommu_detected at 1, and the second detection would be refused.
		TearDown();
		SetUp();
		translate_empty_slots = c.empty_slots;
		EXPECT_EQ(detect_calgary(), 1);
		std::vector<int> got;
		for (int b = 0; b < 256; b++)
			if (bus_info[b].tce_space)
				got.push_back(b);
		EXPECT_EQ(got, c.buses);
		// Tables must start on a 64 KiB boundary.
		for (int b : got)
			EXPECT_EQ(reinterpret_cast<unsigned long>(bus_info[b].tce_space) % 65536, 0u) << b;
		EXPECT_EQ(iommu_detected, 1);
		EXPECT_EQ(calgary_detected, 1);
		EXPECT_EQ(x86_init.iommu.iommu_init, calgary_iommu_init);
		EXPECT_TRUE(logged("PCI-DMA: Calgary IOMMU detected."));
		EXPECT_TRUE(logged("PCI-DMA: Calgary TCE table spec is 0"));
	}
}

TEST_F(CalgaryDetect, AllocationFailureGivesBackEarlierTables)
{
	// The table for bus 2 is allocated and the one for bus 5 fails, so detection must hand back
	// the first, by physical address, and clear its pointer.
	boot_alloc_budget = 1;
	EXPECT_EQ(detect_calgary(), -ENOMEM);
	ASSERT_EQ(boot_allocs.size(), 1u);
	ASSERT_EQ(boot_frees.size(), 1u);
	EXPECT_EQ(boot_frees[0], static_cast<unsigned long long>(__pa(boot_allocs[0])));
	EXPECT_EQ(bus_info[2].tce_space, nullptr);
	EXPECT_EQ(x86_init.iommu.iommu_init, nullptr);
}

/* Version-2 records are shorter: the Calgary chip, the second record, is still found. */
TEST_F(CalgaryDetect, Version2TableFindsTheSameChips)
{
	lay_out_ebda(2, 0x4752, true);
	ASSERT_EQ(detect_calgary(), 1);
	ASSERT_EQ(calgary_iommu_init(), 0);
	EXPECT_EQ(bus_info[2].phbid, 1);
	EXPECT_EQ(bus_info[2].bbar, bbar());
	EXPECT_EQ(bus_info[5].phbid, 2);
}

TEST_F(CalgaryDetect, InitTranslatesAndWatchesEachBus)
{
	ASSERT_EQ(detect_calgary(), 1);
	ASSERT_EQ(calgary_iommu_init(), 0);
	/* Bus to PHB, from each PHB's debug block. */
	EXPECT_EQ(bus_info[2].phbid, 1);
	EXPECT_EQ(bus_info[5].phbid, 2);
	EXPECT_EQ(bus_info[8].phbid, 3);
	EXPECT_EQ(bus_info[8].bbar, bbar());
	// Both translated PHBs get the same three bits, 0x21100000 in all. PHB 3 stays at 0 because
	// bus 7 was given no table.
	for (int p : { 1, 2 })
		EXPECT_EQ(get32(phb(p, 0x160)), (1u << 29) | (1u << 24) | (1u << 20)) << p;
	EXPECT_EQ(get32(phb(3, 0x160)), 0u);
	EXPECT_EQ(nic.dev.archdata.dma_ops, &calgary_dma_ops);
	EXPECT_EQ(cal.dev.archdata.dma_ops, &calgary_dma_ops);
	EXPECT_EQ(other.dev.archdata.dma_ops, nullptr);
	EXPECT_EQ(bus2.self, &cal);
	// Each bridge set up keeps one reference for as long as it is in use; nic was only visited by
	// the device walk, so its count returns to 0.
	EXPECT_EQ(refs[&cal], 1);
	EXPECT_EQ(refs[&ioc2], 1);
	EXPECT_EQ(refs[&nic], 0);
	// One watchdog for each translated bus.
	EXPECT_EQ(timer_arms, 2);
	EXPECT_TRUE(logged("PCI-DMA: Using Calgary IOMMU"));
	EXPECT_TRUE(logged("Calgary: enabling translation on Calgary PHB 0x2"));
	EXPECT_TRUE(logged("Calgary: enabling translation on CalIOC2 PHB 0x5"));

	/* The watchdog: quiet buses are looked at again; an error stops the bus for good. */
	auto *tbl = static_cast<struct iommu_table *>(sd2.iommu);
	// Stands in for the timer expiring. With no error in the register the function arms the timer
	// again, taking the count from 2 to 3.
	tbl->watchdog_timer.function(tbl->watchdog_timer.data);
	EXPECT_EQ(timer_arms, 3);
	set32(phb(1, 0x110), 0x00010000); /* outside the error mask: no error */
	tbl->watchdog_timer.function(tbl->watchdog_timer.data);
	EXPECT_EQ(timer_arms, 4);
	// Bit 31 is inside the error mask. The handler logs the value, clears the register, sets bits
	// 26 to 28 at offset 0x160 and does not arm the timer again, so the count stays at 4.
	set32(phb(1, 0x110), 0x80000000);
	host_log_reset();
	tbl->watchdog_timer.function(tbl->watchdog_timer.data);
	EXPECT_EQ(timer_arms, 4);
	EXPECT_EQ(get32(phb(1, 0x110)), 0u);
	EXPECT_EQ(get32(phb(1, 0x160)) & (7u << 26), 7u << 26);
	EXPECT_TRUE(logged("Calgary: DMA error on Calgary PHB 0x2, 0x80000000@CSR 0x00000000@PLSSR"));
}

TEST_F(CalgaryDetect, InitFailureUndoesTheBridgesDone)
{
	// Must come after SetUp, which clears bus_info, and before detection.
	bus_info[9].translation_disabled = 1; /* set before detection, as "calgary=disable=9" would */
	ASSERT_EQ(detect_calgary(), 1);
	/* A third bridge, untranslated, ahead of the failing one. */
	struct pci_dev off = {};
	struct pci_bus bus9b = {};
	bus9b.number = 9;
	bus9b.sysdata = &sd9;
	off.vendor = 0x1014;
	off.device = PCI_DEVICE_ID_IBM_CALGARY;
	off.bus = &bus9b;
	// The order matters: cal is fully set up, off is passed over untranslated, and ioc2 then
	// fails, so the unwinding meets both kinds of bridge.
	pci_list = { &cal, &off, &ioc2, &nic, &other };
	{
		PagesHostFailAfter fail(1); /* the CalIOC2's bitmap */
		EXPECT_EQ(calgary_iommu_init(), -ENOMEM);
	}
	EXPECT_TRUE(logged("PCI-DMA: Calgary init failed -12, falling back to no_iommu"));
	EXPECT_TRUE(logged("Calgary: disabling translation on PHB 0x2!"));
	// Everything done for bus 2 is reversed: the register bits, the table structure, the table
	// memory and the devices' DMA operations.
	EXPECT_EQ(get32(phb(1, 0x160)), 0u);
	EXPECT_EQ(sd2.iommu, nullptr);
	EXPECT_EQ(bus_info[2].tce_space, nullptr);
	EXPECT_EQ(nic.dev.archdata.dma_ops, nullptr);
	EXPECT_EQ(cal.dev.archdata.dma_ops, nullptr);
	// Balanced even for off, which had no translation to undo but whose reference still has to be
	// dropped.
	for (const struct pci_dev *d : { &cal, &off, &ioc2, &nic, &other })
		EXPECT_EQ(refs[d], 0) << d->device;
}

} // namespace

namespace {

/* A crash-dump kernel takes each translated bus's table from the bridge and keeps what the crashed kernel mapped. */
TEST_F(CalgaryDetect, CrashDumpKernelKeepsThePreviousTables)
{
	// Any value but all ones makes this count as a crash-dump kernel.
	elfcorehdr_addr = 0x1000000;
	saved_max_pfn = 0;
	/* An empty Calgary bus, whose bridge the crashed kernel never pointed at a table. */
	struct pci_bus bus7 = {};
	struct pci_sysdata sd7 = {};
	struct pci_dev empty = {};
	bus7.number = 7;
	bus7.sysdata = &sd7;
	empty.vendor = 0x1014;
	empty.device = PCI_DEVICE_ID_IBM_CALGARY;
	empty.bus = &bus7;
	pci_list = { &cal, &ioc2, &empty, &nic, &other };

	ASSERT_EQ(detect_calgary(), 1);
	// Detection reserves nothing here, as the tables are to come from the bridges during
	// initialisation.
	EXPECT_TRUE(boot_allocs.empty());

	/* The crashed kernel's tables, 64 KiB each, aligned as the bridge's address register needs. */
	const unsigned long mem = __get_free_pages(GFP_KERNEL, 6);
	ASSERT_NE(mem, 0UL);
	// Order 6 gives 256 KiB. The two tables need 128 KiB and rounding up may lose almost 64 KiB
	// more, so order 5 would not be enough.
	const unsigned long first = ALIGN(__pa(mem), 0x10000UL);
	u64 *old2 = static_cast<u64 *>(__va(first)), *old5 = static_cast<u64 *>(__va(first + 0x10000));
	memset(old2, 0, 0x10000);
	memset(old5, 0, 0x10000);
	// Entries are big-endian 8-byte words, 8192 to a table. The low bits differ between entries, 3
	// in some and 1 in another, and both kinds must count as mapped.
	old2[400] = __builtin_bswap64(0x1234000ULL | 3);
	old2[4000] = __builtin_bswap64(0x5678000ULL | 1);
	old5[300] = __builtin_bswap64(0x9abc000ULL | 3);
	// The table address registers are 8 bytes apart, which puts PHB 1's at 0x588 and PHB 2's at
	// 0x590.
	auto set_tar = [](int p, u64 v) {
		*reinterpret_cast<u64 *>(reinterpret_cast<char *>(bbar()) + 0x580 + 8 * p) = __builtin_bswap64(v);
	};
	set_tar(1, first);
	set_tar(2, first + 0x10000);
	set_tar(3, 0);

	ASSERT_EQ(calgary_iommu_init(), 0);
	EXPECT_EQ(bus_info[2].tce_space, old2);
	EXPECT_EQ(bus_info[5].tce_space, old5);
	// A zero address register means there is no table to take over. The bus is left untranslated,
	// yet initialisation as a whole still succeeds.
	EXPECT_EQ(bus_info[7].tce_space, nullptr);
	EXPECT_EQ(sd7.iommu, nullptr);
	EXPECT_EQ(empty.dev.archdata.dma_ops, nullptr);

	auto *t2 = static_cast<struct iommu_table *>(sd2.iommu);
	auto *t5 = static_cast<struct iommu_table *>(sd5.iommu);
	ASSERT_NE(t2, nullptr);
	ASSERT_NE(t5, nullptr);
	EXPECT_EQ(t2->it_base, old2);
	// The old entries must come through initialisation unchanged, since devices may still be using
	// those mappings.
	EXPECT_EQ(__builtin_bswap64(old2[400]), 0x1234000ULL | 3);
	EXPECT_EQ(__builtin_bswap64(old2[4000]), 0x5678000ULL | 1);
	EXPECT_EQ(__builtin_bswap64(old5[300]), 0x9abc000ULL | 3);
	struct Case {
		struct iommu_table *tbl;
		unsigned long entry;
		bool used;
	} const cases[] = {
		{ t2, 400, true }, { t2, 401, false }, { t2, 4000, true }, { t2, 3999, false }, { t5, 300, true }, { t5, 301, false },
	};
	// An entry in use must be marked in the bitmap so that it is not handed out again. The
	// neighbours 401, 3999 and 301 show that only the mapped entries are marked.
	for (const Case &c : cases)
		EXPECT_EQ(test_bit(c.entry, c.tbl->it_map), c.used) << c.entry;

	// Later tests rely on this being all ones. The block holding the old tables is the test's own;
	// TearDown frees just the bitmaps and structures built over it.
	elfcorehdr_addr = ~0ULL;
	free_pages(mem, 6);
}

} // namespace
