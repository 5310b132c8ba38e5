/*
 * Intel AGP host bridges and integrated graphics on a made-up bus: each
 * chipset variant's aperture-size decode and what it programs, the
 * bridges refused, QEMU's own host bridge left alone, the i810's
 * integrated bridge over the graphics translation table, and the table of
 * a G45 set up by a graphics driver. The graphics devices' register and
 * table windows are placed in the RAM of QEMU's standard VGA frame buffer,
 * so what the code writes there reads back.
 */
#include "agp_intel_ktest.h"
#include "fake_pci_tree_ktest.h"
#include "ktest_log.h"
#include "../../drivers/char/agp/intel-agp.h"
#include <varno/device/bus.h>
#include <varno/intel-gtt.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/pm.h>
#include <varno/scatterlist.h>
#include <varno/string.h>
#include <asm/io.h>

namespace {

constexpr int CAP = 0xa0;
constexpr u32 POISON = 0xdeadbeef;

/* A host bridge with the Intel chipset registers writable, an aperture BAR and, if asked, an AGP capability. */
int add_intel_host(Scan &sc, u16 device, bool cap, u32 bar0, unsigned int devfn = PCI_DEVFN(0, 0))
{
	int f = sc.t->add(-1, devfn, 0x8086, device, 0x06000000, PCI_HEADER_TYPE_NORMAL);
	sc.t->bar(f, PCI_BASE_ADDRESS_0, bar0 | PCI_BASE_ADDRESS_MEM_PREFETCH, 0xf0000000); /* 256 MiB */
	if (cap) {
		sc.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
		sc.t->put(f, PCI_CAPABILITY_LIST, CAP, 1);
		sc.t->put(f, CAP, PCI_CAP_ID_AGP, 1);
		sc.t->put(f, CAP + 2, 0x20, 1);
		sc.t->put(f, CAP + 4, 0x1f000207, 4);
	}
	static constexpr int chipset_regs[] = {0x50, 0x70, 0x74, 0x90, 0xb0, 0xb4, 0xb8, 0xc8};
	for (int reg : chipset_regs)
		sc.t->set_wmask(f, reg, 0xffffffff);
	return f;
}

/* QEMU's standard VGA frame buffer: RAM on the PCI side that a made-up device's windows can sit in. */
struct FrameBuffer {
	static constexpr unsigned long LEN = 8 << 20;
	phys_addr_t phys = 0;
	u8 *virt = nullptr;
	FrameBuffer()
	{
		struct pci_dev *vga = pci_get_device(0x1234, 0x1111, nullptr);
		if (vga && pci_resource_len(vga, 0) >= LEN) {
			phys = pci_resource_start(vga, 0);
			virt = static_cast<u8 *>(ioremap(phys, LEN));
		}
		pci_dev_put(vga);
	}
	~FrameBuffer()
	{
		if (virt)
			iounmap(virt);
	}
	u32 get(unsigned long off) const { return readl(virt + off); }
	void set(unsigned long off, u32 v) { writel(v, virt + off); }
};

} // namespace

/* Each variant: the size row its register selects, then the control, GATT and enable registers it programs. */
void intel_host_bridges(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 device;
		bool cap;
		u16 size_value; /* at 0xb4: a word on the generic variant, a byte otherwise */
		int want_mib;   /* 0: no bridge registered */
		u32 ctrl_want;  /* 0xb0 */
		u16 nbx_mask, nbx_want; /* word 0x50 */
		int err_reg, err_size;
		u32 err_want;
		const char *message; /* in the log of the probe, or null */
	} cases[] = {
		{"440BX: generic", 0x7190, true, 0x30, 64, 0x2280, 0x0600, 0x0200, 0x92, 1, 7, "Intel 440BX Chipset\n"},
		{"i820", 0x2500, true, 0x38, 32, 0, 0x0200, 0x0200, 0xc8, 2, 0x001c, "Intel i820 Chipset\n"},
		{"830M", 0x3575, true, 0x30, 64, 0, 0x0200, 0x0200, 0x92, 2, 0x001c, "Intel 830M Chipset\n"},
		{"830M: a size only the 8xx rows have", 0x3575, true, 0x3c, 0, 0, 0, 0, 0, 0, 0,
		 "can't determine aperture size\n"},
		{"i840", 0x1a21, true, 0x20, 128, 0, 0x0200, 0x0200, 0xc8, 2, 0xc000, "Intel i840 Chipset\n"},
		{"865: the 845 family", 0x2570, true, 0x3c, 16, 0, 0x0200, 0x0200, 0xc8, 2, 0x001c, "Intel 865 Chipset\n"},
		{"i850", 0x2530, true, 0x3e, 8, 0, 0x0200, 0x0200, 0xc8, 2, 0x001c, "Intel i850 Chipset\n"},
		{"i860", 0x2531, true, 0x3f, 4, 0, 0x0200, 0x0200, 0xc8, 2, 0xf700, "Intel i860 Chipset\n"},
		{"E7505", 0x2550, true, 0x00, 256, 0, 0x0200, 0x0200, 0xc8, 2, 0, "Intel E7505 Chipset\n"},
		{"in the match table only, with AGP", 0x2588, true, 0x30, 0, 0, 0, 0, 0, 0, 0,
		 "unsupported Intel chipset [8086/2588]\n"},
		{"in the match table only, without AGP", 0x2588, false, 0x30, 0, 0, 0, 0, 0, 0, 0, nullptr},
	};
	static char text[2048], dict[512];
	for (const Case &c : cases) {
		KTEST_ASSERT(t, list_empty(&agp_bridges));
		Scan sc;
		KTEST_ASSERT(t, sc.t);
		int f = add_intel_host(sc, c.device, c.cap, 0xe0000000);
		sc.t->put(f, 0xb4, c.size_value, c.device == 0x7190 ? 2 : 1);
		sc.t->put(f, 0x50, 0x0400, 2);
		KTEST_ASSERT(t, sc.scan());
		struct pci_dev *pdev = sc.dev(0, PCI_DEVFN(0, 0));
		KTEST_ASSERT(t, pci_claim_resource(pdev, 0) == 0);
		u64 seq = ktest_log::seq_now();
		pci_bus_add_devices(sc.root);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		KTEST_CASE_EQ(t, c.name, !list_empty(&agp_bridges), c.want_mib != 0);
		KTEST_CASE_EQ(t, c.name, c.message ? strstr(text, c.message) != nullptr : strstr(text, "Intel") == nullptr,
			      true);
		if (list_empty(&agp_bridges) || !c.want_mib)
			continue;
		struct agp_kern_info info;
		KTEST_CASE_EQ(t, c.name, agp_copy_info(agp_bridge, &info), 0);
		KTEST_CASE_EQ(t, c.name, info.aper_size, static_cast<size_t>(c.want_mib));
		KTEST_CASE_EQ(t, c.name, info.aper_base, 0xe0000000ul);
		KTEST_CASE_EQ(t, c.name, info.mode, 0x1f000207u & ~AGP2_RESERVED_MASK);
		KTEST_CASE_EQ(t, c.name, sc.t->get32(f, 0xb8), static_cast<u32>(agp_bridge->gatt_bus_addr));
		KTEST_CASE_EQ(t, c.name, sc.t->get32(f, 0xb0), c.ctrl_want);
		KTEST_CASE_EQ(t, c.name, sc.t->get32(f, 0x50) & c.nbx_mask, c.nbx_want);
		u32 err = sc.t->get32(f, c.err_reg) & (c.err_size == 1 ? 0xffu : 0xffffu);
		KTEST_CASE_EQ(t, c.name, err, c.err_want);
		KTEST_CASE_EQ(t, c.name, pdev->driver == &agp_intel_pci_driver, true);
		/* Entries are the page's address with the Intel mask bits. */
		struct agp_memory *m = agp_allocate_memory(agp_bridge, 2, AGP_NORMAL_MEMORY);
		KTEST_CASE_EQ(t, c.name, m != nullptr, true);
		if (m) {
			KTEST_CASE_EQ(t, c.name, agp_bind_memory(m, 7), 0);
			KTEST_CASE_EQ(t, c.name, agp_bridge->gatt_table[8], static_cast<u32>(page_to_phys(m->pages[1])) | 0x17);
			agp_free_memory(m);
		}
		/* Resume programs the chipset again; the 845 family puts back the aperture base it found first. */
		sc.t->put(f, 0xb0, 0x1234, 4);
		sc.t->put(f, PCI_BASE_ADDRESS_0, PCI_BASE_ADDRESS_MEM_PREFETCH, 4);
		KTEST_CASE_EQ(t, c.name, agp_intel_pci_driver.driver.pm->resume(&pdev->dev), 0);
		KTEST_CASE_EQ(t, c.name, sc.t->get32(f, 0xb0), c.ctrl_want);
		if (c.device == 0x2570) {
			KTEST_CASE_EQ(t, c.name, agp_bridge->apbase_config, 0xe0000000u);
			KTEST_CASE_EQ(t, c.name, sc.t->get32(f, PCI_BASE_ADDRESS_0), 0xe0000000u | PCI_BASE_ADDRESS_MEM_PREFETCH);
		}
	}

	/* The 815 reads only bit 3 of its size byte and refuses a GATT at or above 512 MiB. */
	{
		KTEST_ASSERT(t, list_empty(&agp_bridges));
		Scan sc;
		KTEST_ASSERT(t, sc.t);
		int f = add_intel_host(sc, 0x1130, true, 0xe0000000);
		sc.t->put(f, 0xb4, 0x0f, 1);
		sc.t->put(f, 0xb8, 0xe0000000, 4);
		KTEST_ASSERT(t, sc.scan());
		KTEST_ASSERT(t, pci_claim_resource(sc.dev(0, PCI_DEVFN(0, 0)), 0) == 0);
		u64 seq = ktest_log::seq_now();
		pci_bus_add_devices(sc.root);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		KTEST_EXPECT(t, strstr(text, "Intel i815 Chipset\n") != nullptr);
		if (!list_empty(&agp_bridges)) {
			struct agp_kern_info info;
			KTEST_EXPECT_EQ(t, agp_copy_info(agp_bridge, &info), 0);
			KTEST_EXPECT_EQ(t, info.aper_size, 32ul);
			KTEST_EXPECT_EQ(t, sc.t->get32(f, 0xb8), 0xe0000000u | static_cast<u32>(agp_bridge->gatt_bus_addr));
			KTEST_EXPECT_EQ(t, (sc.t->get32(f, 0x50) >> 9) & 1, 1u);
		} else {
			KTEST_EXPECT(t, strstr(text, "gatt bus addr too high") != nullptr);
			KTEST_EXPECT(t, strstr(text, "error configuring host chipset\n") != nullptr);
		}
	}

	/* A firmware that left the aperture unplaced: it is placed before the bridge is set up. */
	{
		KTEST_ASSERT(t, list_empty(&agp_bridges));
		Scan sc;
		KTEST_ASSERT(t, sc.t);
		int f = add_intel_host(sc, 0x7190, true, 0);
		sc.t->put(f, 0xb4, 0x30, 2);
		KTEST_ASSERT(t, sc.scan());
		pci_bus_add_devices(sc.root);
		KTEST_ASSERT(t, !list_empty(&agp_bridges));
		struct pci_dev *pdev = sc.dev(0, PCI_DEVFN(0, 0));
		KTEST_EXPECT(t, pci_resource_start(pdev, 0) != 0);
		KTEST_EXPECT_EQ(t, agp_bridge->gart_bus_addr, static_cast<unsigned long>(pci_resource_start(pdev, 0)));
		KTEST_EXPECT_EQ(t, sc.t->get32(f, PCI_BASE_ADDRESS_0) & ~0xfu, static_cast<u32>(pci_resource_start(pdev, 0)));
	}
	KTEST_EXPECT(t, list_empty(&agp_bridges));
}

/* QEMU's own host bridge (pc or q35) has neither AGP nor integrated graphics: the driver does not bind. */
void intel_qemu_host_bridge_unbound(struct ktest *t)
{
	int found = 0;
	static constexpr unsigned int hosts[] = {0x1237, 0x29c0};
	for (unsigned int id : hosts) {
		struct pci_dev *pdev = pci_get_device(0x8086, id, nullptr);
		if (!pdev)
			continue;
		found++;
		KTEST_EXPECT(t, pdev->driver == nullptr);
		pci_dev_put(pdev);
	}
	KTEST_EXPECT_EQ(t, found, 1);
	KTEST_EXPECT(t, list_empty(&agp_bridges));
}

namespace {

constexpr unsigned long I810_GTT = 0x10000; /* the i810's table window, in its register BAR */
constexpr u32 I810_APERTURE = 0xc0000000;

/* An i810 board: the host bridge (32 MiB aperture) and the graphics function, its registers in the frame buffer. */
struct I810Board {
	Scan sc;
	FrameBuffer &fb;
	I810Board(FrameBuffer &f, bool dcache) : fb(f)
	{
		for (unsigned int i = 0; i <= 8192; i++)
			fb.set(I810_GTT + 4 * i, POISON);
		fb.set(0x2020, 0);
		fb.set(0x3000, dcache ? 1 : 0);
		if (!sc.t)
			return;
		/* The graphics function first: it is registered when the host bridge's probe looks for it. */
		int gfx = sc.t->add(-1, PCI_DEVFN(0, 0), 0x8086, 0x7121, 0x03000000, PCI_HEADER_TYPE_NORMAL);
		int host = sc.t->add(-1, PCI_DEVFN(1, 0), 0x8086, 0x7120, 0x06000000, PCI_HEADER_TYPE_NORMAL);
		sc.t->put(host, 0x70, 1u << 16, 4);
		sc.t->bar(gfx, PCI_BASE_ADDRESS_0, I810_APERTURE | PCI_BASE_ADDRESS_MEM_PREFETCH, 0xfc000000);
		sc.t->bar(gfx, PCI_BASE_ADDRESS_1, static_cast<u32>(fb.phys), 0xfff80000);
	}
	u32 entry(unsigned int i) const { return fb.get(I810_GTT + 4 * i); }
	void poison(unsigned int i) { fb.set(I810_GTT + 4 * i, POISON); }
};

} // namespace

/* The i810's integrated bridge: AGP blocks bound through the table, its own memory types, its tear-down. */
void intel_i810_integrated_bridge(struct ktest *t)
{
	FrameBuffer fb;
	if (!fb.virt)
		KTEST_SKIP(t, "needs QEMU's standard VGA");
	static char text[2048], dict[512];
	static constexpr bool boards[] = {true, false};
	for (bool dcache : boards) {
		const char *name = dcache ? "with dedicated video memory" : "without dedicated video memory";
		KTEST_ASSERT(t, list_empty(&agp_bridges));
		{
			I810Board b(fb, dcache);
			KTEST_ASSERT(t, b.sc.t && b.sc.scan());
			u64 seq = ktest_log::seq_now();
			pci_bus_add_devices(b.sc.root);
			ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
			KTEST_ASSERT(t, !list_empty(&agp_bridges));
			KTEST_CASE_EQ(t, name, agp_bridge->driver == &intel_fake_agp_driver, true);
			KTEST_CASE_EQ(t, name, strstr(text, "Intel i810 Chipset\n") != nullptr, true);
			KTEST_CASE_EQ(t, name, strstr(text, "detected 4MB dedicated video ram\n") != nullptr, dcache);
			KTEST_CASE_EQ(t, name, strstr(text, "detected gtt size: 32768K total, 32768K mappable\n") != nullptr,
				      true);
			struct agp_kern_info info;
			KTEST_CASE_EQ(t, name, agp_copy_info(agp_bridge, &info), 0);
			KTEST_CASE_EQ(t, name, info.aper_size, 32ul);
			KTEST_CASE_EQ(t, name, info.aper_base, static_cast<unsigned long>(I810_APERTURE));
			/* The table is enabled at its own pages. */
			KTEST_CASE_EQ(t, name, fb.get(0x2020) & 1, 1u);
			KTEST_CASE_EQ(t, name, (fb.get(0x2020) & ~0xfffu) != 0, true);

			/* Dedicated memory comes in exactly its 1024 pages, and only on a board that has it. */
			KTEST_CASE_EQ(t, name, agp_allocate_memory(agp_bridge, 1023, AGP_DCACHE_MEMORY) == nullptr, true);
			struct agp_memory *d = agp_allocate_memory(agp_bridge, 1024, AGP_DCACHE_MEMORY);
			KTEST_CASE_EQ(t, name, d != nullptr, dcache);
			struct agp_memory *first = d ? d : agp_allocate_memory(agp_bridge, 1, AGP_NORMAL_MEMORY);
			KTEST_ASSERT(t, first);
			KTEST_CASE_EQ(t, name, agp_bind_memory(first, 0), 0);
			/* The first bind emptied the aperture above stolen memory (none on the i810) ... */
			u32 scratch = b.entry(8191);
			KTEST_CASE_EQ(t, name, scratch != POISON && (scratch & 1), true);
			KTEST_CASE_EQ(t, name, b.entry(5000), scratch);
			KTEST_CASE_EQ(t, name, b.entry(8192), POISON);
			if (d) {
				KTEST_CASE_EQ(t, name, b.entry(0), 0x3u);
				KTEST_CASE_EQ(t, name, b.entry(1023), (1023u << 12) | 0x3);
				KTEST_CASE_EQ(t, name, b.entry(1024), scratch);
			} else {
				KTEST_CASE_EQ(t, name, b.entry(0), static_cast<u32>(page_to_phys(first->pages[0])) | 1);
			}
			/* ... and later binds leave the rest alone. */
			b.poison(5000);
			b.poison(1999);
			b.poison(2002);
			struct agp_memory *m = agp_allocate_memory(agp_bridge, 2, AGP_NORMAL_MEMORY);
			KTEST_ASSERT(t, m);
			KTEST_CASE_EQ(t, name, agp_bind_memory(m, 2000), 0);
			KTEST_CASE_EQ(t, name, b.entry(2001), static_cast<u32>(page_to_phys(m->pages[1])) | 1);
			KTEST_CASE_EQ(t, name, b.entry(5000), POISON);
			/* A resume configures the bridge again: the next bind keeps what is bound. */
			struct pci_dev *hdev = b.sc.dev(0, PCI_DEVFN(1, 0));
			KTEST_ASSERT(t, hdev);
			KTEST_CASE_EQ(t, name, agp_intel_pci_driver.driver.pm->resume(&hdev->dev), 0);
			struct agp_memory *after = agp_allocate_memory(agp_bridge, 1, AGP_NORMAL_MEMORY);
			KTEST_ASSERT(t, after);
			KTEST_CASE_EQ(t, name, agp_bind_memory(after, 4000), 0);
			KTEST_CASE_EQ(t, name, b.entry(2001), static_cast<u32>(page_to_phys(m->pages[1])) | 1);
			KTEST_CASE_EQ(t, name, b.entry(5000), POISON);
			agp_free_memory(after);
			struct agp_memory *past = agp_allocate_memory(agp_bridge, 2, AGP_NORMAL_MEMORY);
			KTEST_ASSERT(t, past);
			KTEST_CASE_EQ(t, name, agp_bind_memory(past, 8191), -EINVAL);
			KTEST_CASE_EQ(t, name, agp_bind_memory(past, -1), -EINVAL);
			KTEST_CASE_EQ(t, name, b.entry(8191), scratch);
			/* Unbinding puts the scratch page over exactly the block's entries. */
			KTEST_CASE_EQ(t, name, agp_unbind_memory(m), 0);
			KTEST_CASE_EQ(t, name, b.entry(2000), scratch);
			KTEST_CASE_EQ(t, name, b.entry(2001), scratch);
			KTEST_CASE_EQ(t, name, b.entry(1999), POISON);
			KTEST_CASE_EQ(t, name, b.entry(2002), POISON);

			/* Physically contiguous blocks of one or four pages. */
			int before = atomic_read(&agp_bridge->current_memory_agp);
			KTEST_CASE_EQ(t, name, agp_allocate_memory(agp_bridge, 2, AGP_PHYS_MEMORY) == nullptr, true);
			struct agp_memory *p4 = agp_allocate_memory(agp_bridge, 4, AGP_PHYS_MEMORY);
			KTEST_ASSERT(t, p4);
			KTEST_CASE_EQ(t, name, p4->page_count, 4ul);
			KTEST_CASE_EQ(t, name, p4->physical, static_cast<u32>(page_to_phys(p4->pages[0])));
			KTEST_CASE_EQ(t, name, page_to_phys(p4->pages[3]), page_to_phys(p4->pages[0]) + 3 * PAGE_SIZE);
			KTEST_CASE_EQ(t, name, atomic_read(&agp_bridge->current_memory_agp), before + 1);
			struct agp_memory *p1 = agp_allocate_memory(agp_bridge, 1, AGP_PHYS_MEMORY);
			KTEST_ASSERT(t, p1);
			KTEST_CASE_EQ(t, name, p1->physical, static_cast<u32>(page_to_phys(p1->pages[0])));
			KTEST_CASE_EQ(t, name, agp_bind_memory(p1, 3000), 0);
			KTEST_CASE_EQ(t, name, b.entry(3000), p1->physical | 1);
			agp_free_memory(p1);
			agp_free_memory(p4);
			KTEST_CASE_EQ(t, name, atomic_read(&agp_bridge->current_memory_agp), before);
			agp_free_memory(past);
			agp_free_memory(m);
			agp_free_memory(first);
		}
		/* Removal turned the table off. */
		KTEST_CASE_EQ(t, name, fb.get(0x2020), 0u);
		KTEST_CASE_EQ(t, name, list_empty(&agp_bridges), true);
	}
}

/* A G45's table set up by a graphics driver: sizes, entry format, the flush page and the shared reference. */
void intel_gtt_g45_from_graphics_driver(struct ktest *t)
{
	FrameBuffer fb;
	if (!fb.virt)
		KTEST_SKIP(t, "needs QEMU's standard VGA");
	constexpr unsigned long REGS = 4 << 20, GTT = REGS + (2 << 20), FLUSH = 0x300000;
	fb.set(REGS + 0x2020, 0);
	fb.set(REGS + 0x20c4, 1);
	fb.set(FLUSH, 0);
	static constexpr unsigned int poisoned[] = {10, 100, 101, 102, 103, 104};
	for (unsigned int i : poisoned)
		fb.set(GTT + 4 * i, POISON);

	Scan sc;
	KTEST_ASSERT(t, sc.t);
	/* A 945G's graphics function too, registered before the host bridge: its AGP probe meets it. */
	sc.t->add(-1, PCI_DEVFN(0, 0), 0x8086, 0x2772, 0x03000000, PCI_HEADER_TYPE_NORMAL);
	int host = add_intel_host(sc, 0x2e20, false, 0xe0000000, PCI_DEVFN(1, 0));
	sc.t->put(host, 0x52, 0x0b50, 2); /* table size 0xb: 2 MiB; 32 MiB stolen */
	u64 ifp = fb.phys + FLUSH;
	sc.t->put(host, 0x70, static_cast<u32>(ifp) | 1, 4);
	sc.t->put(host, 0x74, static_cast<u32>(ifp >> 32), 4);
	/* And an ordinary AGP bridge, which holds no reference on the table. */
	int agp = add_intel_host(sc, 0x2570, true, 0xe0000000, PCI_DEVFN(3, 0));
	sc.t->put(agp, 0xb4, 0x3c, 1);
	int gfx = sc.t->add(-1, PCI_DEVFN(2, 0), 0x8086, 0x2e22, 0x03000000, PCI_HEADER_TYPE_NORMAL);
	sc.t->bar(gfx, PCI_BASE_ADDRESS_0, static_cast<u32>(fb.phys + REGS), 0xffc00000);
	sc.t->bar(gfx, PCI_BASE_ADDRESS_2, 0xd0000000 | PCI_BASE_ADDRESS_MEM_PREFETCH, 0xf0000000);
	KTEST_ASSERT(t, sc.scan());
	struct pci_dev *hdev = sc.dev(0, PCI_DEVFN(1, 0)), *gdev = sc.dev(0, PCI_DEVFN(2, 0));
	struct pci_dev *adev = sc.dev(0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, hdev && gdev && adev && pci_claim_resource(adev, 0) == 0);
	static char text[2048], dict[512];
	u64 seq = ktest_log::seq_now();
	pci_bus_add_devices(sc.root);
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	/* The AGP path refuses a generation-3 chipset and programs nothing; the 865 binds as usual. */
	KTEST_EXPECT(t, hdev->driver == nullptr);
	KTEST_EXPECT(t, adev->driver == &agp_intel_pci_driver);
	KTEST_EXPECT(t, strstr(text, "Intel 865 Chipset\n") != nullptr);
	KTEST_EXPECT(t, strstr(text, "G45") == nullptr && strstr(text, "945G") == nullptr);
	KTEST_EXPECT_EQ(t, fb.get(REGS + 0x20c4), 1u);

	int gdev_refs = atomic_read(&gdev->dev.kobj.kref.refcount);
	seq = ktest_log::seq_now();
	KTEST_ASSERT(t, intel_gmch_probe(hdev, gdev, nullptr) == 1);
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(text, "Intel G45/G43 Chipset\n") != nullptr);
	KTEST_EXPECT(t, strstr(text, "detected gtt size: 2097152K total, 262144K mappable\n") != nullptr);
	KTEST_EXPECT(t, strstr(text, "detected 32768K stolen memory\n") != nullptr);
	KTEST_EXPECT(t, strstr(text, "no chipset flushing") == nullptr);
	/* The table size was forced from the control word. */
	KTEST_EXPECT_EQ(t, fb.get(REGS + 0x2020) & 0xe, 4u << 1);
	KTEST_EXPECT_EQ(t, fb.get(REGS + 0x20c4) & 1, 0u);
	u64 total, mappable_end;
	size_t stolen;
	phys_addr_t base;
	intel_gtt_get(&total, &stolen, &base, &mappable_end);
	KTEST_EXPECT_EQ(t, total, 524288ull * 4096);
	KTEST_EXPECT_EQ(t, stolen, 32ul << 20);
	KTEST_EXPECT_EQ(t, base, static_cast<phys_addr_t>(0xd0000000));
	KTEST_EXPECT_EQ(t, mappable_end, 256ull << 20);
	KTEST_EXPECT(t, intel_enable_gtt());

	/* Address bits 32-35 go to entry bits 4-7; a page write drains the chipset. */
	intel_gtt_insert_page(0x312345000ull, 10, INTEL_AGP_CACHED_MEMORY);
	KTEST_EXPECT_EQ(t, fb.get(GTT + 40), 0x12345037u);
	KTEST_EXPECT_EQ(t, fb.get(FLUSH), 1u);
	/* A 16 KiB segment fills four entries 4 KiB apart. */
	struct scatterlist sg;
	sg_init_table(&sg, 1);
	sg.dma_address = 0x10000000;
	sg.dma_length = 16384;
	struct sg_table st = {&sg, 1, 1};
	intel_gtt_insert_sg_entries(&st, 100, 0);
	for (unsigned int i = 0; i < 4; i++)
		KTEST_CASE_EQ(t, "segment entry", fb.get(GTT + 4 * (100 + i)), 0x10000001u + (i << 12));
	KTEST_EXPECT_EQ(t, fb.get(GTT + 4 * 104), POISON);
	intel_gtt_clear_range(100, 4);
	u32 scratch = fb.get(GTT + 400);
	KTEST_EXPECT(t, scratch != POISON && (scratch & 1));
	KTEST_EXPECT_EQ(t, fb.get(GTT + 412), scratch);
	KTEST_EXPECT_EQ(t, fb.get(GTT + 416), POISON);

	/* Removing the ordinary AGP bridge leaves the graphics driver's table alone. */
	pci_stop_and_remove_bus_device(adev);
	KTEST_EXPECT(t, list_empty(&agp_bridges));
	KTEST_ASSERT(t, intel_gmch_probe(hdev, hdev, nullptr) == 1);
	intel_gmch_remove();
	intel_gtt_insert_page(0x7000, 11, 0);
	KTEST_EXPECT_EQ(t, fb.get(GTT + 44), 0x7001u);

	/* A second user shares the state, taking no second hold on the device: it takes two removals to release it. */
	fb.set(REGS + 0x20c4, 1);
	KTEST_EXPECT_EQ(t, intel_gmch_probe(hdev, gdev, nullptr), 1);
	KTEST_EXPECT_EQ(t, fb.get(REGS + 0x20c4), 1u); /* not set up again */
	KTEST_EXPECT_EQ(t, atomic_read(&gdev->dev.kobj.kref.refcount), gdev_refs + 1);
	intel_gmch_remove();
	intel_gtt_insert_page(0x5000, 10, 0);
	KTEST_EXPECT_EQ(t, fb.get(GTT + 40), 0x5001u);
	intel_gmch_remove();
	/* Released: a device of no row finds no variant left, and the device's hold is given back. */
	KTEST_EXPECT_EQ(t, intel_gmch_probe(hdev, hdev, nullptr), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&gdev->dev.kobj.kref.refcount), gdev_refs);
}

/* An i810 board whose bridge registration is refused: the table it set up is released with it. */
void intel_i810_registration_refused(struct ktest *t)
{
	FrameBuffer fb;
	if (!fb.virt)
		KTEST_SKIP(t, "needs QEMU's standard VGA");
	I810Board b(fb, true);
	KTEST_ASSERT(t, b.sc.t && b.sc.scan());
	int saved_off = agp_off;
	agp_off = 1;
	pci_bus_add_devices(b.sc.root);
	agp_off = saved_off;
	KTEST_EXPECT(t, list_empty(&agp_bridges));
	struct pci_dev *hdev = b.sc.dev(0, PCI_DEVFN(1, 0));
	KTEST_ASSERT(t, hdev);
	KTEST_EXPECT(t, hdev->driver == nullptr);
	/* The table is off and the state empty: a device of no row finds no variant. */
	KTEST_EXPECT_EQ(t, fb.get(0x2020), 0u);
	KTEST_EXPECT_EQ(t, intel_gmch_probe(hdev, hdev, nullptr), 0);
}

/* An i810 whose table a graphics driver also holds: removing the integrated bridge leaves the table to it. */
void intel_i810_bridge_removed_under_a_graphics_driver(struct ktest *t)
{
	FrameBuffer fb;
	if (!fb.virt)
		KTEST_SKIP(t, "needs QEMU's standard VGA");
	I810Board b(fb, false);
	KTEST_ASSERT(t, b.sc.t && b.sc.scan());
	pci_bus_add_devices(b.sc.root);
	KTEST_ASSERT(t, !list_empty(&agp_bridges));
	KTEST_EXPECT(t, agp_bridge->driver == &intel_fake_agp_driver);
	struct pci_dev *hdev = b.sc.dev(0, PCI_DEVFN(1, 0)), *gdev = b.sc.dev(0, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, hdev && gdev);
	KTEST_ASSERT(t, intel_gmch_probe(hdev, gdev, nullptr) == 1);
	device_release_driver(&hdev->dev);
	KTEST_EXPECT(t, list_empty(&agp_bridges));
	/* The graphics driver's table is still on and mapped: its entries are written. */
	KTEST_ASSERT(t, (fb.get(0x2020) & 1) == 1);
	intel_gtt_insert_page(0x9000, 12, 0);
	KTEST_EXPECT_EQ(t, b.entry(12), 0x9001u);
	intel_gtt_clear_range(12, 1);
	KTEST_EXPECT(t, b.entry(12) != POISON && (b.entry(12) & 1));
	/* Its removal, the last, releases the table. */
	intel_gmch_remove();
	KTEST_EXPECT_EQ(t, fb.get(0x2020), 0u);
	KTEST_EXPECT_EQ(t, intel_gmch_probe(hdev, hdev, nullptr), 0);
}

/* Table and stolen-memory sizing from a graphics driver's probe, on two more chipsets. */
void intel_gtt_sizing(struct ktest *t)
{
	FrameBuffer fb;
	if (!fb.virt)
		KTEST_SKIP(t, "needs QEMU's standard VGA");
	struct Case {
		const char *name;
		u16 host, gfx;
		u16 gmch_ctrl;
		u32 pgetbl;   /* the page-table control as the firmware left it */
		u8 rdram;     /* the RDRAM channel type register */
		int regs_bar; /* the register window's BAR */
		u64 want_total;
		const char *messages[3];
	} cases[] = {
		{"830M with local memory", 0x3575, 0x3577, 0x0011, 0, 0x30, 1, 16384ull * 4096,
		 {"Intel 830M Chipset\n", "detected 65536K local memory\n",
		  "detected gtt size: 65536K total, 65536K mappable\n"}},
		{"G33 with an unknown table size code", 0x29c0, 0x29c2, 0x0000, 6u << 1, 0, 0, 131072ull * 4096,
		 {"unknown page table size, assuming 512KB\n", "no pre-allocated video memory detected\n",
		  "detected gtt size: 524288K total, 262144K mappable\n"}},
	};
	static char text[2048], dict[512];
	for (const Case &c : cases) {
		constexpr unsigned long REGS = 4 << 20, GTT3 = 6 << 20, FLUSH = 0x300000;
		unsigned long regs = c.regs_bar == 1 ? 0 : REGS;
		fb.set(regs + 0x2020, c.pgetbl);
		fb.set(regs + 0x3010, c.rdram);
		Scan sc;
		KTEST_ASSERT(t, sc.t);
		int host = sc.t->add(-1, PCI_DEVFN(0, 0), 0x8086, c.host, 0x06000000, PCI_HEADER_TYPE_NORMAL);
		sc.t->put(host, 0x52, c.gmch_ctrl, 2);
		u64 ifp = fb.phys + FLUSH;
		sc.t->put(host, 0x70, static_cast<u32>(ifp) | 1, 4);
		sc.t->put(host, 0x74, static_cast<u32>(ifp >> 32), 4);
		int gfx = sc.t->add(-1, PCI_DEVFN(2, 0), 0x8086, c.gfx, 0x03000000, PCI_HEADER_TYPE_NORMAL);
		if (c.regs_bar == 1) {
			sc.t->bar(gfx, PCI_BASE_ADDRESS_0, 0xc0000000 | PCI_BASE_ADDRESS_MEM_PREFETCH, 0xfc000000);
			sc.t->bar(gfx, PCI_BASE_ADDRESS_1, static_cast<u32>(fb.phys), 0xfff80000);
		} else {
			sc.t->bar(gfx, PCI_BASE_ADDRESS_0, static_cast<u32>(fb.phys + REGS), 0xfff80000);
			sc.t->bar(gfx, PCI_BASE_ADDRESS_2, 0xd0000000 | PCI_BASE_ADDRESS_MEM_PREFETCH, 0xf0000000);
			sc.t->bar(gfx, PCI_BASE_ADDRESS_3, static_cast<u32>(fb.phys + GTT3), 0xfff80000);
		}
		KTEST_ASSERT(t, sc.scan());
		pci_bus_add_devices(sc.root);
		struct pci_dev *hdev = sc.dev(0, PCI_DEVFN(0, 0)), *gdev = sc.dev(0, PCI_DEVFN(2, 0));
		KTEST_ASSERT(t, hdev && gdev);
		u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.name, intel_gmch_probe(hdev, gdev, nullptr), 1);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		for (const char *m : c.messages)
			KTEST_CASE_EQ(t, c.name, strstr(text, m) != nullptr, true);
		u64 total, mappable_end;
		size_t stolen;
		phys_addr_t base;
		intel_gtt_get(&total, &stolen, &base, &mappable_end);
		KTEST_CASE_EQ(t, c.name, total, c.want_total);
		intel_gmch_remove();
	}
}
