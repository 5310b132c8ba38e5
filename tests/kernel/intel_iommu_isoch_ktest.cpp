/*
 * VT-d bring-up decisions that need no unit, on made-up PCI trees (the
 * firmware warnings some of them give come with a backtrace, hence a suite
 * of its own):
 * - the isochronous unit of the audio device 8086:3a3e: the
 *   system-management device 8086:342e's register 0x188 says where audio
 *   DMA goes and how many TLB entries firmware gave that unit. Too few is
 *   only a warning; none identity-maps the audio device;
 * - the words of "intel_iommu=";
 * - the chipset quirks: write-buffer flushing and graphics on G4x, the
 *   shadow GTT of Calpella's graphics, the QuickData engine's unit.
 */
#include <varno/ktest.h>
#include "ktest_log.h"
#include "fake_pci_tree_ktest.h"
#include <varno/dmar.h>
#include <varno/dmi.h>
#include "dmi_made_up.h"
#include <varno/errno.h>
#include <varno/intel-iommu.h>
#include <varno/pci.h>
#include <varno/rculist.h>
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
	if (!ktest_named("intel_iommu_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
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

/* Every switch the options and quirks set, to compare and to put back. */
struct Switches {
	int disabled, map_gfx, forcedac, strict, superpage, ecs, pasid28, identity, rwbf;

	static Switches now()
	{
		return { dmar_disabled, dmar_map_gfx, dmar_forcedac, intel_iommu_strict, intel_iommu_superpage,
			 intel_iommu_ecs, intel_iommu_pasid28, iommu_identity_mapping, rwbf_quirk };
	}
	void set() const
	{
		dmar_disabled = disabled;
		dmar_map_gfx = map_gfx;
		dmar_forcedac = forcedac;
		intel_iommu_strict = strict;
		intel_iommu_superpage = superpage;
		intel_iommu_ecs = ecs;
		intel_iommu_pasid28 = pasid28;
		iommu_identity_mapping = identity;
		rwbf_quirk = rwbf;
	}
	bool operator==(const Switches &o) const
	{
		return disabled == o.disabled && map_gfx == o.map_gfx && forcedac == o.forcedac && strict == o.strict &&
		       superpage == o.superpage && ecs == o.ecs && pasid28 == o.pasid28 && identity == o.identity &&
		       rwbf == o.rwbf;
	}
};

/* The switches as a boot without options leaves them. */
constexpr Switches DEFAULTS = { 1, 1, 0, 0, 1, 1, 0, 0, 0 };

int count_in(const char *text, const char *needle)
{
	int n = 0;
	for (const char *p = strstr(text, needle); p; p = strstr(p + 1, needle))
		n++;
	return n;
}

/*
 * "intel_iommu=": comma-separated words, each compared by its keyword's
 * length (so a longer word starting with one counts as it), unknown words
 * ignored, runs of commas skipped; every word recognised logs its line.
 */
void options_set_the_switches(struct ktest *t)
{
	struct Case {
		const char *value;
		Switches want;
		int ret;
		const char *message; /* logged once per word that sets it; null: nothing logged */
		int times;
	};
	Switches on_strict_sp = DEFAULTS;
	on_strict_sp.disabled = 0;
	on_strict_sp.strict = 1;
	on_strict_sp.superpage = 0;
	Switches on = DEFAULTS;
	on.disabled = 0;
	Switches gfx_dac = DEFAULTS;
	gfx_dac.map_gfx = 0;
	gfx_dac.forcedac = 1;
	Switches ecs = DEFAULTS;
	ecs.ecs = 0;
	Switches pasid = DEFAULTS;
	pasid.pasid28 = 1;
	pasid.identity = 2; /* graphics devices identity-mapped */
	Switches on_off = DEFAULTS;
	const Case cases[] = {
		{ "on,strict,sp_off", on_strict_sp, 0, "DMAR: Disable supported super page\n", 1 },
		{ "on,strict,sp_off", on_strict_sp, 0, "DMAR: Disable batched IOTLB flush\n", 1 },
		{ "onwards", on, 0, "DMAR: IOMMU enabled\n", 1 },
		{ "bogus", DEFAULTS, 0, nullptr, 0 },
		{ ",,igfx_off,,,forcedac,", gfx_dac, 0, "DMAR: Forcing DAC for PCI devices\n", 1 },
		{ ",,igfx_off,,,forcedac,", gfx_dac, 0, "DMAR: Disable GFX device mapping\n", 1 },
		{ "on,off", on_off, 0, "DMAR: IOMMU disabled\n", 1 },
		{ "ecs_off", ecs, 0, "Intel-IOMMU: disable extended context table support\n", 1 },
		{ "pasid28", pasid, 0, "Intel-IOMMU: enable pre-production PASID support\n", 1 },
		{ "sp_off,sp_off", [] { Switches s = DEFAULTS; s.superpage = 0; return s; }(), 0,
		  "DMAR: Disable supported super page\n", 2 },
		{ "", DEFAULTS, -EINVAL, nullptr, 0 },
	};
	const Switches saved = Switches::now();
	static char text[4096], dict[64];
	for (const Case &c : cases) {
		char value[64];
		strscpy(value, c.value, sizeof(value));
		DEFAULTS.set();
		const u64 seq = ktest_log::seq_now();
		const int ret = intel_iommu_setup(value);
		const Switches got = Switches::now();
		DEFAULTS.set();
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		const char *name = c.value[0] ? c.value : "(no value)";
		KTEST_CASE_EQ(t, name, ret, c.ret);
		KTEST_CASE_EQ(t, name, got == c.want, true);
		if (c.message)
			KTEST_CASE_EQ(t, name, count_in(text, c.message), c.times);
		else
			KTEST_CASE_EQ(t, name, count_in(text, "DMAR: ") + count_in(text, "Intel-IOMMU: "), 0);
	}
	saved.set();
}

/*
 * Header quirks of Intel chipsets, run as the made-up tree's host bridge is
 * found: G4x-class chipsets force write-buffer flushes and keep graphics off
 * the unit; Calpella's graphics without a shadow GTT (bit 11 of register
 * 0x52) is kept off the unit, and with one it needs every unmap flushed at
 * once, unless graphics is off the unit already.
 */
void chipset_quirks_set_the_switches(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 device;
		u16 ggc;     /* register 0x52 */
		int map_gfx; /* before the scan */
		int rwbf, want_map_gfx, strict;
		const char *messages[2];
	};
	const Case cases[] = {
		{ "G4x 0x2e10", 0x2e10, 0, 1, 1, 0, 0,
		  { "DMAR: Forcing write-buffer flush capability", "DMAR: Disabling IOMMU for graphics on this chipset" } },
		{ "G4x 0x2a40", 0x2a40, 0, 1, 1, 0, 0, { "DMAR: Forcing write-buffer flush capability", nullptr } },
		{ "G4x 0x2e90", 0x2e90, 0, 1, 1, 0, 0, { "DMAR: Disabling IOMMU for graphics on this chipset", nullptr } },
		{ "Calpella without shadow GTT", 0x0044, 0, 1, 0, 0, 0,
		  { "DMAR: BIOS has allocated no shadow GTT; disabling IOMMU for graphics", nullptr } },
		{ "Calpella with shadow GTT", 0x006a, 1 << 11, 1, 0, 1, 1,
		  { "DMAR: Disabling batched IOTLB flush on Ironlake", nullptr } },
		{ "Calpella, graphics already off", 0x0040, 1 << 11, 0, 0, 0, 0, { nullptr, nullptr } },
		{ "another chipset", 0x2e11, 0, 1, 0, 1, 0, { nullptr, nullptr } },
	};
	const Switches saved = Switches::now();
	static char text[4096], dict[64];
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		const int f = s.t->add(-1, PCI_DEVFN(0, 0), 0x8086, c.device, 0x060000 << 8, PCI_HEADER_TYPE_NORMAL);
		s.t->put(f, 0x52, c.ggc, 2);
		DEFAULTS.set();
		dmar_map_gfx = c.map_gfx;
		const u64 seq = ktest_log::seq_now();
		KTEST_ASSERT(t, s.scan());
		const Switches got = Switches::now();
		saved.set();
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		KTEST_CASE_EQ(t, c.name, got.rwbf, c.rwbf);
		KTEST_CASE_EQ(t, c.name, got.map_gfx, c.want_map_gfx);
		KTEST_CASE_EQ(t, c.name, got.strict, c.strict);
		for (const char *m : c.messages)
			if (m)
				KTEST_CASE_EQ(t, c.name, count_in(text, m), 1);
		if (!c.messages[0])
			KTEST_CASE_EQ(t, c.name, count_in(text, "DMAR: "), 0);
	}

	/* The forced flush reaches a unit that does not ask for it (capability bit 4 clear). */
	char *regs = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
	auto *iommu = static_cast<struct intel_iommu *>(kzalloc(sizeof(struct intel_iommu), GFP_KERNEL));
	KTEST_ASSERT(t, regs && iommu);
	iommu->reg = regs;
	raw_spin_lock_init(&iommu->register_lock);
	for (int quirk = 0; quirk <= 1; quirk++) {
		writel(0, regs + DMAR_GCMD_REG);
		rwbf_quirk = quirk;
		iommu_flush_write_buffer(iommu);
		KTEST_CASE_EQ(t, quirk ? "forced flush" : "no flush", (readl(regs + DMAR_GCMD_REG) & DMA_GCMD_WBF) != 0,
			      quirk == 1);
	}
	saved.set();
	kfree(iommu);
	free_page(reinterpret_cast<unsigned long>(regs));
}

/*
 * The QuickData engine (8086:402f) must be served by the unit 0xa000 above
 * the chipset's VT-d base (register 0xb0 of device 0:0 on its bus, bits
 * 16-31); behind any other unit, or none, it is never translated, with a
 * once-only firmware warning. Without device 0:0 nothing can be checked.
 */
/*
 * Firmware warnings about DMAR records name the machine's BIOS: an RHSA
 * for a unit that does not exist (ignored) and an ANDD whose name runs to
 * the record's end (refused), on a made-up machine identity.
 */
void dmar_record_warnings_name_the_bios(struct ktest *t)
{
	if (!ktest_named("intel_iommu_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	const char *identity[DMI_STRING_MAX] = {};
	identity[DMI_BIOS_VENDOR] = "Kestrel BIOS";
	identity[DMI_BIOS_VERSION] = "4.7b";
	identity[DMI_PRODUCT_VERSION] = "Rev C";
	alignas(8) u8 rhsa_rec[sizeof(struct acpi_dmar_rhsa)] = {};
	auto *rhsa = reinterpret_cast<struct acpi_dmar_rhsa *>(rhsa_rec);
	rhsa->header.type = ACPI_DMAR_TYPE_HARDWARE_AFFINITY;
	rhsa->header.length = sizeof(rhsa_rec);
	rhsa->base_address = 0xfe7ff000; /* no unit there */
	alignas(8) u8 andd_rec[16] = {};
	auto *andd = reinterpret_cast<struct acpi_dmar_andd *>(andd_rec);
	andd->header.type = ACPI_DMAR_TYPE_NAMESPACE;
	andd->header.length = sizeof(andd_rec);
	memcpy(andd->device_name, "\\_SB.PCI0", 8); /* no NUL within the record */
	/* Shorter than the fixed part: no room for a name; the bytes after it are zero. */
	alignas(8) u8 short_rec[16] = {};
	auto *short_andd = reinterpret_cast<struct acpi_dmar_andd *>(short_rec);
	short_andd->header.type = ACPI_DMAR_TYPE_NAMESPACE;
	short_andd->header.length = 6;
	const struct {
		const char *name;
		int (*parse)(struct acpi_dmar_header *, void *);
		struct acpi_dmar_header *rec;
		int want;
		const char *what;
	} cases[] = {
		{ "rhsa without unit", dmar_parse_one_rhsa, &rhsa->header, 0,
		  "Your BIOS is broken; RHSA refers to non-existent DMAR unit at fe7ff000" },
		{ "andd name unterminated", dmar_parse_one_andd, &andd->header, -EINVAL,
		  "Your BIOS is broken; ANDD object name is not NUL-terminated" },
		{ "andd too short for a name", dmar_parse_one_andd, &short_andd->header, -EINVAL,
		  "Your BIOS is broken; ANDD object name is not NUL-terminated" },
	};
	dmi_made_up_machine(identity);
	for (const auto &c : cases) {
		const u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.name, c.parse(c.rec, nullptr), c.want);
		KTEST_CASE_EQ(t, c.name, logged_since(seq, c.what), true);
		KTEST_CASE_EQ(t, c.name,
			      logged_since(seq, "BIOS vendor: Kestrel BIOS; Ver: 4.7b; Product Version: Rev C"), true);
	}
	dmi_made_up_restore();
}

/*
 * A DRHD record naming register address 0 is refused, whether validated at
 * detection or parsed into a unit, with one tainting warning per boot; no
 * unit is left behind and the record is not counted.
 */
void drhd_at_address_zero_is_refused_once_loudly(struct ktest *t)
{
	if (!ktest_named("intel_iommu_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	alignas(8) u8 rec[sizeof(struct acpi_dmar_hardware_unit)] = {};
	auto *drhd = reinterpret_cast<struct acpi_dmar_hardware_unit *>(rec);
	drhd->header.type = ACPI_DMAR_TYPE_HARDWARE_UNIT;
	drhd->header.length = sizeof(rec);
	int count = 0;
	int dummy = 0;
	const struct {
		const char *name;
		int (*handler)(struct acpi_dmar_header *, void *);
		void *arg;
		bool warns;
	} cases[] = {
		{ "parsed", dmar_parse_one_drhd, &count, true },
		{ "validated late", dmar_validate_one_drhd, &dummy, false },
		{ "parsed again", dmar_parse_one_drhd, &count, false },
	};
	const bool had_units = !list_empty(&dmar_drhd_units);
	for (const auto &c : cases) {
		const u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.name, c.handler(&drhd->header, c.arg), -EINVAL);
		KTEST_CASE_EQ(t, c.name, logged_since(seq, "Your BIOS is broken; DMAR reported at address 0!"), c.warns);
	}
	KTEST_EXPECT_EQ(t, count, 0);
	KTEST_EXPECT(t, test_taint(TAINT_FIRMWARE_WORKAROUND));
	KTEST_EXPECT_EQ(t, !list_empty(&dmar_drhd_units), had_units);
}

void quickdata_device_behind_the_wrong_unit_is_never_translated(struct ktest *t)
{
	if (!ktest_named("intel_iommu_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	constexpr u32 VTBAR = 0xfed91234; /* the low bits are not part of the base */
	constexpr s64 NO_UNIT = -1;
	struct Case {
		const char *name;
		bool host; /* device 0:0 is there */
		s64 unit_offset;
		bool never_translated;
		const char *message;
	};
	const Case cases[] = {
		{ "no unit", true, NO_UNIT, true,
		  "BIOS assigned incorrect VT-d unit for Intel(R) QuickData Technology device" },
		{ "unit 0xa000 above the base", true, 0xa000, false, nullptr },
		{ "unit 0x9000 above the base", true, 0x9000, true, nullptr },
		{ "unit below the base", true, -0x6000, true, nullptr },
		{ "base unreadable", false, 0x9000, false, "failed to run vt-d quirk" },
	};
	static char text[4096], dict[64];
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		if (c.host) {
			const int h = s.t->add(-1, PCI_DEVFN(0, 0), 0x8086, 0x3c00, 0x060000 << 8, PCI_HEADER_TYPE_NORMAL);
			s.t->put(h, 0xb0, VTBAR, 4);
		}
		s.t->add(-1, PCI_DEVFN(4, 0), 0x8086, 0x402f, 0x088000 << 8, PCI_HEADER_TYPE_NORMAL);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *ioat = s.dev(0, PCI_DEVFN(4, 0));
		KTEST_ASSERT(t, ioat);

		/* An include-all unit of the tree's segment. */
		struct acpi_dmar_hardware_unit hdr = {};
		hdr.header.length = sizeof(hdr);
		hdr.flags = ACPI_DMAR_INCLUDE_ALL;
		hdr.segment = FAKE_DOMAIN;
		struct dmar_drhd_unit unit = {};
		unit.hdr = &hdr.header;
		unit.include_all = 1;
		unit.segment = FAKE_DOMAIN;
		unit.reg_base_addr = (VTBAR & 0xffff0000) + c.unit_offset;
		if (c.unit_offset != NO_UNIT) {
			down_write(&dmar_global_lock);
			list_add_tail_rcu(&unit.list, &dmar_drhd_units);
			up_write(&dmar_global_lock);
		}
		const u64 seq = ktest_log::seq_now();
		pci_fixup_device(pci_fixup_enable, ioat);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		if (c.unit_offset != NO_UNIT) {
			down_write(&dmar_global_lock);
			list_del_rcu(&unit.list);
			up_write(&dmar_global_lock);
			synchronize_rcu();
		}
		KTEST_CASE_EQ(t, c.name, ioat->dev.archdata.iommu == DUMMY_DEVICE_DOMAIN_INFO, c.never_translated);
		if (c.message)
			KTEST_CASE_EQ(t, c.name, strstr(text, c.message) != nullptr, true);
		ioat->dev.archdata.iommu = nullptr;
	}
}

} // namespace

KTEST_SUITE(intel_iommu_warn, KTEST_CASE(isoch_unit_without_tlb_space_identity_maps_audio),
	    KTEST_CASE(options_set_the_switches), KTEST_CASE(chipset_quirks_set_the_switches),
	    KTEST_CASE(quickdata_device_behind_the_wrong_unit_is_never_translated),
	    KTEST_CASE(dmar_record_warnings_name_the_bios),
	    KTEST_CASE(drhd_at_address_zero_is_refused_once_loudly));
