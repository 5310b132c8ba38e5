/*
 * I/O cookies: port and memory dispatch, byte-swapped and repeated access,
 * the word copies, and the managed mappings and claims.
 */
#include <varno/ktest.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/iomap.h>
#include <varno/ioport.h>
#include <varno/pci.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/string.h>
#include <asm/io.h>

#include "devres_ktest_dev.h"
#include "fake_pci_ktest.h"

namespace {

/* The first serial port's scratch register: a byte that reads back what was written. */
constexpr unsigned long COM1 = 0x3f8;
constexpr unsigned long SCRATCH = 7;

void port_cookies(struct ktest *t)
{
	void *cookie = ioport_map(COM1, 8);

	KTEST_EXPECT_EQ(t, (unsigned long)cookie, 0x103f8UL);
	KTEST_EXPECT(t, ioport_map(0x10000, 1) == nullptr);
	KTEST_EXPECT_EQ(t, (unsigned long)ioport_map(0xffff, 1), 0x1ffffUL);

	void *scratch = static_cast<char *>(cookie) + SCRATCH;
	const u8 saved = inb(COM1 + SCRATCH);

	iowrite8(0x5a, scratch);
	KTEST_EXPECT_EQ(t, inb(COM1 + SCRATCH), 0x5a);
	outb(0xa5, COM1 + SCRATCH);
	KTEST_EXPECT_EQ(t, ioread8(scratch), 0xa5U);

	/* The string forms: the last byte written is what the register holds. */
	static const u8 out[3] = { 1, 2, 3 };
	u8 in[3] = {};

	iowrite8_rep(scratch, out, 3);
	ioread8_rep(scratch, in, 3);
	KTEST_EXPECT(t, in[0] == 3 && in[1] == 3 && in[2] == 3);
	outb(saved, COM1 + SCRATCH);
}

void memory_cookies(struct ktest *t)
{
	auto *buf = static_cast<u8 *>(kzalloc(64, GFP_KERNEL));

	KTEST_ASSERT(t, buf);
	/* A direct-map address is far above 0x40000: memory access. */
	iowrite32(0x11223344, buf);
	KTEST_EXPECT_EQ(t, buf[0], 0x44);
	KTEST_EXPECT_EQ(t, ioread32(buf), 0x11223344U);
	KTEST_EXPECT_EQ(t, ioread32be(buf), 0x44332211U);
	KTEST_EXPECT_EQ(t, ioread16(buf), 0x3344U);
	KTEST_EXPECT_EQ(t, ioread16be(buf), 0x4433U);
	iowrite16be(0x1234, buf + 8);
	KTEST_EXPECT(t, buf[8] == 0x12 && buf[9] == 0x34);
	iowrite32be(0x01020304, buf + 12);
	KTEST_EXPECT(t, buf[12] == 1 && buf[15] == 4);
	iowrite16(0xbeef, buf + 16);
	iowrite8(0x7f, buf + 18);
	KTEST_EXPECT_EQ(t, ioread16(buf + 16), 0xbeefU);
	KTEST_EXPECT_EQ(t, ioread8(buf + 18), 0x7fU);

	/* Repeated access hits the same address each time; a count of 0 does nothing. */
	static const u16 words[4] = { 1, 2, 3, 4 };
	u16 back[4] = { 9, 9, 9, 9 };

	iowrite16_rep(buf + 20, words, 4);
	KTEST_EXPECT_EQ(t, ioread16(buf + 20), 4U);
	KTEST_EXPECT_EQ(t, buf[22], 0);
	ioread16_rep(buf + 20, back, 3);
	KTEST_EXPECT(t, back[0] == 4 && back[2] == 4 && back[3] == 9);
	u32 l[2] = { 7, 7 };

	ioread32_rep(buf, l, 0);
	KTEST_EXPECT_EQ(t, l[0], 7U);

	/* Word copies, in ascending order. */
	static const u64 src[2] = { 0x1111111122222222ULL, 0x3333333344444444ULL };
	u32 dst[4];

	__iowrite64_copy(buf + 32, src, 2);
	__ioread32_copy(dst, buf + 32, 4);
	KTEST_EXPECT(t, dst[0] == 0x22222222 && dst[1] == 0x11111111 && dst[3] == 0x33333333);
	kfree(buf);
}

/* A free stretch of memory space for the managed mappings (nothing claims it meanwhile). */
bool free_mmio_range(struct resource *res)
{
	memset(res, 0, sizeof(*res));
	res->name = "iomap-test";
	res->flags = IORESOURCE_MEM;
	if (allocate_resource(&iomem_resource, res, 0x2000, 0xc0000000, 0xfebfffff, 0x1000, nullptr,
			      nullptr))
		return false;
	release_resource(res);
	return true;
}

void managed_mappings(struct ktest *t)
{
	TestDevice d;
	struct resource res;

	KTEST_ASSERT(t, d.dev);
	KTEST_ASSERT(t, free_mmio_range(&res));

	void *regs = devm_ioremap_resource(d.dev, &res);

	KTEST_ASSERT(t, !IS_ERR(regs));
	/* Claimed under the resource's name. */
	struct resource *claim = lookup_resource(&iomem_resource, res.start);

	KTEST_ASSERT(t, claim);
	KTEST_EXPECT_STREQ(t, claim->name, "iomap-test");
	/* The same range again: busy. */
	KTEST_EXPECT_EQ(t, PTR_ERR(devm_ioremap_resource(d.dev, &res)), -EBUSY);

	/* Ports are not memory; neither is nothing. */
	struct resource port = { .start = 0x3f8, .end = 0x3ff, .name = "port", .flags = IORESOURCE_IO };

	KTEST_EXPECT_EQ(t, PTR_ERR(devm_ioremap_resource(d.dev, &port)), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(devm_ioremap_resource(d.dev, nullptr)), -EINVAL);

	void *cookie = devm_ioport_map(d.dev, COM1, 8);

	KTEST_EXPECT_EQ(t, (unsigned long)cookie, 0x103f8UL);
	devm_ioport_unmap(d.dev, cookie);
	void *extra = devm_ioremap(d.dev, res.start, 0x1000);

	KTEST_ASSERT(t, extra);
	devm_iounmap(d.dev, extra);

	/* Left: the claim and the mapping, released newest first. */
	KTEST_EXPECT_EQ(t, devres_release_all(d.dev), 2);
	KTEST_EXPECT(t, lookup_resource(&iomem_resource, res.start) == nullptr);
}

/* The machine's first BAR of the given type with at least min_len bytes, on any device. */
struct pci_dev *find_bar(unsigned long type, resource_size_t min_len, int *bar)
{
	struct pci_dev *dev = nullptr;

	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		for (int i = 0; i < PCI_STD_NUM_BARS; i++)
			if ((pci_resource_flags(dev, i) & IORES_F_TYPE_BITS) == type &&
			    pci_resource_start(dev, i) && pci_resource_len(dev, i) >= min_len) {
				*bar = i;
				return dev;
			}
	return nullptr;
}

/* The pages an ioremap cookie covers, or 0 when it is no mapping. */
size_t mapped_size(void *cookie)
{
	struct vm_struct *area = find_vm_area(reinterpret_cast<void *>((unsigned long)cookie & PAGE_MASK));

	return area ? get_vm_area_size(area) : 0;
}

/* Ranges of the machine's own BARs: the offset's checks, maxlen's cut, write-combining refusing ports. */
void pci_bar_ranges(struct ktest *t)
{
	int io_bar, mem_bar;
	struct pci_dev *io = find_bar(IORESOURCE_IO, 8, &io_bar);
	struct pci_dev *mem = find_bar(IORESOURCE_MEM, 2 * PAGE_SIZE, &mem_bar);

	KTEST_ASSERT(t, io && mem);
	resource_size_t io_start = pci_resource_start(io, io_bar), io_len = pci_resource_len(io, io_bar);

	KTEST_EXPECT(t, pci_iomap(io, io_bar, 0) == ioport_map(io_start, 0));
	KTEST_EXPECT(t, pci_iomap_range(io, io_bar, 4, 0) == ioport_map(io_start + 4, 0));
	KTEST_EXPECT(t, pci_iomap_range(io, io_bar, io_len - 1, 0) == ioport_map(io_start + io_len - 1, 0));
	KTEST_EXPECT(t, pci_iomap_range(io, io_bar, io_len, 0) == nullptr);
	KTEST_EXPECT(t, pci_iomap_wc(io, io_bar, 0) == nullptr);
	KTEST_EXPECT(t, pci_iomap_wc_range(io, io_bar, 4, 0) == nullptr);
	/* Port cookies need no undoing, at an offset as well. */
	pci_iounmap(io, pci_iomap_range(io, io_bar, 4, 0));

	resource_size_t mem_start = pci_resource_start(mem, mem_bar), mem_len = pci_resource_len(mem, mem_bar);
	void *whole = pci_iomap(mem, mem_bar, 0);
	void *tail = pci_iomap_range(mem, mem_bar, PAGE_SIZE, 0);
	void *cut = pci_iomap_range(mem, mem_bar, 0, PAGE_SIZE);

	KTEST_ASSERT(t, whole && tail && cut);
	KTEST_EXPECT_EQ(t, find_vm_area(tail)->phys_addr, mem_start + PAGE_SIZE);
	/* maxlen 0 maps the rest of the BAR; maxlen cuts it. */
	KTEST_EXPECT_EQ(t, mapped_size(whole) - mapped_size(tail), (size_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, mapped_size(whole) - mapped_size(cut), (size_t)(mem_len - PAGE_SIZE));
	/* The same register through the whole mapping and through the range. */
	KTEST_EXPECT_EQ(t, ioread32(static_cast<char *>(whole) + PAGE_SIZE), ioread32(tail));
	KTEST_EXPECT(t, pci_iomap_range(mem, mem_bar, mem_len, 0) == nullptr);
	const size_t cut_size = mapped_size(cut);
	void *maps[] = { whole, tail, cut };

	for (void *p : maps) {
		pci_iounmap(mem, p);
		KTEST_EXPECT_EQ(t, mapped_size(p), (size_t)0);
	}

	/* Write-combined, on its own (a range has one memory type at a time). */
	void *wc = pci_iomap_wc_range(mem, mem_bar, PAGE_SIZE, PAGE_SIZE);

	KTEST_ASSERT(t, wc);
	KTEST_EXPECT_EQ(t, find_vm_area(wc)->phys_addr, mem_start + PAGE_SIZE);
	KTEST_EXPECT_EQ(t, mapped_size(wc), cut_size);
	KTEST_EXPECT(t, pci_iomap_wc_range(mem, mem_bar, mem_len + 1, 0) == nullptr);
	pci_iounmap(mem, wc);
	KTEST_EXPECT_EQ(t, mapped_size(wc), (size_t)0);
}

/* A free stretch of port space for a made-up device's I/O BAR. */
bool free_port_range(struct resource *res)
{
	memset(res, 0, sizeof(*res));
	res->name = "iomap-test";
	res->flags = IORESOURCE_IO;
	if (allocate_resource(&ioport_resource, res, 0x20, 0xc000, 0xffff, 0x20, nullptr, nullptr))
		return false;
	release_resource(res);
	return true;
}

/* Whether a device's BAR is claimed in the global tree. */
bool claimed(struct pci_dev *dev, int bar)
{
	struct resource *root = (pci_resource_flags(dev, bar) & IORESOURCE_IO) ? &ioport_resource : &iomem_resource;

	return lookup_resource(root, pci_resource_start(dev, bar)) != nullptr;
}

/* A made-up device: BAR 0 memory, BAR 1 empty, BAR 2 ports, BAR 3 of a type that maps to nothing. */
bool bars_fixture(FakePciDev &d)
{
	struct resource mem, port;

	if (!d.f || !free_mmio_range(&mem) || !free_port_range(&port))
		return false;
	d.f->mem_bar(0, mem.start, 0x2000);
	d.f->io_bar(2, port.start, 0x10);
	/* Claimed as ports, mapped as neither ports nor memory. */
	d.f->set_bar(3, port.start + 0x10, 0x10, IORESOURCE_IO | IORESOURCE_MEM);
	return true;
}

void pcim_bar_table(struct ktest *t)
{
	FakePciDev d(0x1234, 0x5678);

	KTEST_ASSERT(t, bars_fixture(d));
	struct pci_dev *pdev = d.dev();
	void *const *table = pcim_iomap_table(pdev);

	KTEST_ASSERT(t, table);
	KTEST_EXPECT(t, pcim_iomap_table(pdev) == table);
	void *regs = pcim_iomap(pdev, 0, 0);

	KTEST_ASSERT(t, regs);
	KTEST_EXPECT(t, table[0] == regs);
	/* Mapped once: the second call gives null and keeps the first mapping. */
	KTEST_EXPECT(t, pcim_iomap(pdev, 0, 0) == nullptr);
	KTEST_EXPECT(t, table[0] == regs && mapped_size(regs));
	pcim_iounmap(pdev, regs);
	KTEST_EXPECT(t, table[0] == nullptr && !mapped_size(regs));
	KTEST_EXPECT(t, pcim_iomap(pdev, 2, 0) == ioport_map(pci_resource_start(pdev, 2), 0));

	/* The table's release on unbind unmaps what is still in it. */
	regs = pcim_iomap(pdev, 0, 0);
	KTEST_ASSERT(t, regs);
	KTEST_EXPECT_EQ(t, devres_release_all(&pdev->dev), 1);
	KTEST_EXPECT_EQ(t, mapped_size(regs), (size_t)0);
	table = pcim_iomap_table(pdev);
	KTEST_ASSERT(t, table);
	KTEST_EXPECT(t, table[0] == nullptr && table[2] == nullptr);
}

void pcim_regions(struct ktest *t)
{
	FakePciDev d(0x1234, 0x5678);

	KTEST_ASSERT(t, bars_fixture(d));
	struct pci_dev *pdev = d.dev();
	void *const *table = pcim_iomap_table(pdev);

	KTEST_ASSERT(t, table);
	KTEST_EXPECT_EQ(t, pcim_iomap_regions(pdev, 0x5, "iomap-test"), 0);
	KTEST_EXPECT(t, table[0] && table[2] && claimed(pdev, 0) && claimed(pdev, 2));
	void *regs = table[0];

	pcim_iounmap_regions(pdev, 0x5);
	KTEST_EXPECT(t, !table[0] && !table[2] && !claimed(pdev, 0) && !claimed(pdev, 2));
	KTEST_EXPECT_EQ(t, mapped_size(regs), (size_t)0);

	/* Failures undo the BARs done before: an empty BAR, one that cannot be mapped, one already claimed. */
	struct {
		int mask, err;
	} const fails[] = { { 0x3, -EINVAL }, { 0x9, -ENOMEM }, { 0x5, -EBUSY } };
	struct resource *busy = __request_region(&ioport_resource, pci_resource_start(pdev, 2), 0x10, "busy", 0);

	KTEST_ASSERT(t, busy);
	for (const auto &f : fails) {
		KTEST_EXPECT_EQ(t, pcim_iomap_regions(pdev, f.mask, "iomap-test"), f.err);
		KTEST_EXPECT(t, !table[0] && !table[3] && !claimed(pdev, 0) && !claimed(pdev, 3));
	}
	__release_region(&ioport_resource, pci_resource_start(pdev, 2), 0x10);

	/* Request all: the others are claimed, not mapped; a failure gives them back. */
	KTEST_EXPECT_EQ(t, pcim_iomap_regions_request_all(pdev, 0x1, "iomap-test"), 0);
	KTEST_EXPECT(t, table[0] && !table[2] && claimed(pdev, 0) && claimed(pdev, 2) && claimed(pdev, 3));
	pcim_iounmap_regions(pdev, 0x1);
	pci_release_selected_regions(pdev, 0x3e);
	KTEST_EXPECT(t, !claimed(pdev, 0) && !claimed(pdev, 2) && !claimed(pdev, 3));
	KTEST_EXPECT_EQ(t, pcim_iomap_regions_request_all(pdev, 0x3, "iomap-test"), -EINVAL);
	KTEST_EXPECT(t, !table[0] && !claimed(pdev, 0) && !claimed(pdev, 2) && !claimed(pdev, 3));
}

void invalid_cookies_read_all_ones(struct ktest *t)
{
	if (!ktest_named("iomap_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");

	KTEST_EXPECT_EQ(t, ioread32((void *)0x10000), 0xffffffffU);
	KTEST_EXPECT_EQ(t, ioread16((void *)0x5000), 0xffffU);
	KTEST_EXPECT_EQ(t, ioread8(nullptr), 0xffU);
	iowrite32(1, (void *)0x5000);
	/* Reports stop after ten; reads keep failing the same way. */
	for (int i = 0; i < 20; i++)
		KTEST_EXPECT_EQ(t, ioread32be((void *)0x10), 0xffffffffU);
}

} // namespace

KTEST_SUITE(iomap, KTEST_CASE(port_cookies), KTEST_CASE(memory_cookies),
	    KTEST_CASE(managed_mappings), KTEST_CASE(pci_bar_ranges), KTEST_CASE(pcim_bar_table),
	    KTEST_CASE(pcim_regions));
KTEST_SUITE(iomap_warn, KTEST_CASE(invalid_cookies_read_all_ones));
