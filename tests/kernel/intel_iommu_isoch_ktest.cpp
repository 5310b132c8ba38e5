/*
 * The isochronous unit of the audio device 8086:3a3e: a made-up PCI tree
 * holds the audio device and the system-management device 8086:342e whose
 * register 0x188 says where audio DMA goes and how many TLB entries
 * firmware gave that unit. Too few is only a warning; none identity-maps
 * the audio device (and warns with a backtrace, hence a suite of its own).
 */
#include <varno/ktest.h>
#include "ktest_log.h"
#include "fake_pci_tree_ktest.h"
#include <varno/intel-iommu.h>
#include <varno/pci.h>
#include <varno/string.h>

namespace {

constexpr int IDENTMAP_AZALIA = 4;

bool logged_since(u64 seq, const char *needle)
{
	static char text[4096], dict[64];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	return strstr(text, needle) != nullptr;
}

void isoch_unit_without_tlb_space_identity_maps_audio(struct ktest *t)
{
	struct Case {
		const char *name;
		bool smr; /* the system-management device is there */
		u32 vtisochctrl;
		bool identity;
		const char *message; /* null: nothing logged */
	};
	const Case cases[] = {
		{ "audio DMA to the normal unit", true, 0x1, false, nullptr },
		{ "16 TLB entries", true, 0x10, false, nullptr },
		{ "registers hidden", false, 0, false, nullptr },
		{ "no TLB space", true, 0x0, true, "DMA routed to ISOCH DMAR unit but no TLB space." },
		{ "other bits ignored", true, 0xffffffe2, true, "DMA routed to ISOCH DMAR unit but no TLB space." },
		{ "too few entries", true, 0x0c, false, "Recommended TLB entries for ISOCH unit is 16; your BIOS set 12" },
	};
	const int saved = iommu_identity_mapping;
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		s.t->add(-1, PCI_DEVFN(0x1b, 0), 0x8086, 0x3a3e, 0x040300 << 8, PCI_HEADER_TYPE_NORMAL);
		if (c.smr) {
			const int f = s.t->add(-1, PCI_DEVFN(0x14, 0), 0x8086, 0x342e, 0x088000 << 8, PCI_HEADER_TYPE_NORMAL);
			/* A PCI Express function: register 0x188 lies in the extended space. */
			s.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
			s.t->put(f, PCI_CAPABILITY_LIST, 0x40, 1);
			s.t->put(f, 0x40, PCI_CAP_ID_EXP | (PCI_EXP_TYPE_RC_END << 4 | 2) << 16, 4);
			s.t->put(f, 0x188, c.vtisochctrl, 4);
		}
		KTEST_ASSERT(t, s.scan());
		pci_bus_add_devices(s.root); /* where device lookups find them */
		iommu_identity_mapping = 0;
		const u64 seq = ktest_log::seq_now();
		check_tylersburg_isoch();
		KTEST_CASE_EQ(t, c.name, (iommu_identity_mapping & IDENTMAP_AZALIA) != 0, c.identity);
		if (c.message)
			KTEST_CASE_EQ(t, c.name, logged_since(seq, c.message), true);
		else
			KTEST_CASE_EQ(t, c.name, logged_since(seq, "ISOCH"), false);
	}
	iommu_identity_mapping = saved;

	/* Without the audio device nothing is looked at. */
	iommu_identity_mapping = 0;
	check_tylersburg_isoch();
	KTEST_EXPECT_EQ(t, iommu_identity_mapping, 0);
	iommu_identity_mapping = saved;
}

} // namespace

KTEST_SUITE(intel_iommu_warn, KTEST_CASE(isoch_unit_without_tlb_space_identity_maps_audio));
