/*
 * Settings drivers make on made-up functions: payload and read request
 * sizes (and the performance policy's cap), the slowest link on the way
 * to the root, PCI-X read byte counts, cache line size and MWI; and the
 * features an IOMMU uses (ATS, page requests, PASIDs).
 */
#include <varno/ktest.h>
#include <varno/kexec.h>
#include <varno/device/bus.h>
#include <varno/atomic.h>
#include <varno/pci.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/device/devres.h>
#include "../../drivers/pci/pci.h"
#include <varno/string.h>
#include <asm/pci_x86.h>
#include "fake_pci_tree_ktest.h"
#include "ktest_log.h"

namespace {

constexpr int EXP = 0x40, PCIX = 0x80;

/* An endpoint (on bus 1) behind a root port, each with a PCI Express capability, the endpoint also PCI-X. */
struct Fn {
	Scan s;
	int rp = -1, ep = -1;
	struct pci_dev *port = nullptr, *dev = nullptr;

	bool build(u16 port_lnksta, u16 ep_lnksta, u32 pcix_status)
	{
		if (!s.t)
			return false;
		rp = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, 1);
		ep = s.t->add(rp, PCI_DEVFN(0, 0), 0x1b36, 0x0060, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		int fs[2] = {rp, ep};
		for (int f : fs) {
			int type = f == rp ? PCI_EXP_TYPE_ROOT_PORT : PCI_EXP_TYPE_ENDPOINT;
			s.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
			s.t->put(f, PCI_CAPABILITY_LIST, EXP, 1);
			s.t->put(f, EXP, static_cast<u32>(PCI_CAP_ID_EXP | (f == ep ? PCIX : 0) << 8 | (type << 4 | 2) << 16), 4);
			s.t->put(f, EXP + PCI_EXP_DEVCAP, 1, 4); /* 256-byte payloads at most */
			s.t->set_wmask(f, EXP + PCI_EXP_DEVCTL, 0xffff);
			s.t->put(f, EXP + PCI_EXP_LNKSTA, f == rp ? port_lnksta : ep_lnksta, 2);
		}
		s.t->put(ep, PCIX, PCI_CAP_ID_PCIX, 2);
		s.t->put(ep, PCIX + PCI_X_STATUS, pcix_status, 4);
		s.t->set_wmask(ep, PCIX + PCI_X_CMD - 2, 0xffff0000);
		s.t->set_wmask(ep, PCI_CACHE_LINE_SIZE, 0x000000f0); /* only multiples of 16 words stick */
		if (!s.scan())
			return false;
		port = s.dev(0, PCI_DEVFN(1, 0));
		dev = s.dev(1, PCI_DEVFN(0, 0));
		if (dev)
			dev->pcie_mpss = 1;
		return port && dev;
	}
	u16 devctl() const { return static_cast<u16>(s.t->get32(ep, EXP + PCI_EXP_DEVCTL)); }
};

void payload_and_read_request(struct ktest *t)
{
	struct Case {
		const char *name;
		bool perf;
		int mps;  /* set first; 0: left */
		int rq;
		int want_mps_ret, want_rq_ret;
		int want_mps, want_rq;
	};
	static const Case cases[] = {
		{"read request 1024", false, 0, 1024, 0, 0, 128, 1024},
		{"read request 100", false, 0, 100, 0, -EINVAL, 128, 128},
		{"read request 8192", false, 0, 8192, 0, -EINVAL, 128, 128},
		{"payload 256, the supported maximum", false, 256, 512, 0, 0, 256, 512},
		{"payload 512 above the maximum", false, 512, 512, -EINVAL, 0, 128, 512},
		{"performance: read requests at most the payload", true, 256, 4096, 0, 0, 256, 256},
	};
	for (const Case &c : cases) {
		Fn f;
		KTEST_ASSERT(t, f.build(0x0011, 0x0011, 0));
		enum pcie_bus_config_types saved = pcie_bus_config;
		pcie_bus_config = c.perf ? PCIE_BUS_PERFORMANCE : PCIE_BUS_DEFAULT;
		if (c.mps)
			KTEST_CASE_EQ(t, c.name, pcie_set_mps(f.dev, c.mps), c.want_mps_ret);
		KTEST_CASE_EQ(t, c.name, pcie_set_readrq(f.dev, c.rq), c.want_rq_ret);
		pcie_bus_config = saved;
		KTEST_CASE_EQ(t, c.name, pcie_get_mps(f.dev), c.want_mps);
		KTEST_CASE_EQ(t, c.name, pcie_get_readrq(f.dev), c.want_rq);
	}
}

void minimum_link(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 port, ep; /* Link Status: speed code, width << 4 */
		enum pci_bus_speed want_speed;
		unsigned int want_width;
	};
	static const Case cases[] = {
		{"5 GT/s x4 behind 2.5 GT/s x16", 0x0101, 0x0042, PCIE_SPEED_2_5GT, 4},
		{"8 GT/s x1 behind 8 GT/s x8", 0x0083, 0x0013, PCIE_SPEED_8_0GT, 1},
		{"an unknown speed code", 0x0017, 0x0017, PCI_SPEED_UNKNOWN, 1},
	};
	for (const Case &c : cases) {
		Fn f;
		KTEST_ASSERT(t, f.build(c.port, c.ep, 0));
		enum pci_bus_speed speed;
		enum pcie_link_width width;
		KTEST_CASE_EQ(t, c.name, pcie_get_minimum_link(f.dev, &speed, &width), 0);
		KTEST_CASE_EQ(t, c.name, speed, c.want_speed);
		KTEST_CASE_EQ(t, c.name, static_cast<unsigned int>(width), c.want_width);
	}
}

void pcix_and_cache_lines(struct ktest *t)
{
	struct Case {
		const char *name;
		int mmrbc;
		bool no_mmrbc;
		int want, want_count;
	};
	/* Designed maximum 1024 (code 1); firmware left 512. */
	static const Case cases[] = {
		{"2048 above the designed maximum", 2048, false, -E2BIG, 512},
		{"1024", 1024, false, 0, 1024},
		{"not a power of two", 768, false, -EINVAL, 512},
		{"larger on a bus that breaks with it", 1024, true, -EIO, 512},
	};
	for (const Case &c : cases) {
		Fn f;
		KTEST_ASSERT(t, f.build(0x0011, 0x0011, 1u << 21));
		if (c.no_mmrbc)
			f.dev->bus->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
		KTEST_CASE_EQ(t, c.name, pcix_get_max_mmrbc(f.dev), 1024);
		KTEST_CASE_EQ(t, c.name, pcix_set_mmrbc(f.dev, c.mmrbc), c.want);
		KTEST_CASE_EQ(t, c.name, pcix_get_mmrbc(f.dev), c.want_count);
	}
	Fn f;
	KTEST_ASSERT(t, f.build(0x0011, 0x0011, 0));
	KTEST_EXPECT_EQ(t, pcix_get_max_mmrbc(f.port), -EINVAL);
	u8 saved = pci_cache_line_size;
	pci_cache_line_size = 16;
	KTEST_EXPECT_EQ(t, pci_set_mwi(f.dev), 0);
	KTEST_EXPECT_EQ(t, f.s.t->fn[f.ep].cfg[PCI_CACHE_LINE_SIZE], 16);
	KTEST_EXPECT_EQ(t, f.s.t->get32(f.ep, PCI_COMMAND) & PCI_COMMAND_INVALIDATE, static_cast<u32>(PCI_COMMAND_INVALIDATE));
	pci_clear_mwi(f.dev);
	KTEST_EXPECT_EQ(t, f.s.t->get32(f.ep, PCI_COMMAND) & PCI_COMMAND_INVALIDATE, 0u);
	/* A size the register cannot hold is refused, and MWI stays off. */
	pci_cache_line_size = 8;
	f.s.t->put(f.ep, PCI_CACHE_LINE_SIZE, 0, 1);
	KTEST_EXPECT_EQ(t, pci_set_mwi(f.dev), -EINVAL);
	KTEST_EXPECT_EQ(t, f.s.t->get32(f.ep, PCI_COMMAND) & PCI_COMMAND_INVALIDATE, 0u);
	/* A multiple already there is kept. */
	f.s.t->put(f.ep, PCI_CACHE_LINE_SIZE, 32, 1);
	KTEST_EXPECT_EQ(t, pci_set_cacheline_size(f.dev), 0);
	KTEST_EXPECT_EQ(t, f.s.t->fn[f.ep].cfg[PCI_CACHE_LINE_SIZE], 32);
	pci_cache_line_size = 0;
	KTEST_EXPECT_EQ(t, pci_set_cacheline_size(f.dev), -EINVAL);
	pci_cache_line_size = saved;
}

/* ATS, PRI and PASID capabilities in extended space of a made-up endpoint. */
void iommu_features(struct ktest *t)
{
	constexpr int ATS = 0x100, PRI = 0x110, PASID = 0x120;
	Scan s;
	KTEST_ASSERT(t, s.t);
	int f = s.t->add(-1, PCI_DEVFN(3, 0), 0x1b36, 0x0070, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
	s.t->put(f, PCI_CAPABILITY_LIST, EXP, 1);
	s.t->put(f, EXP, PCI_CAP_ID_EXP | (PCI_EXP_TYPE_ENDPOINT << 4 | 2) << 16, 4);
	s.t->put(f, ATS, PCI_EXT_CAP_ID_ATS | 1 << 16 | static_cast<u32>(PRI) << 20, 4);
	s.t->put(f, PRI, PCI_EXT_CAP_ID_PRI | 1 << 16 | static_cast<u32>(PASID) << 20, 4);
	s.t->put(f, PASID, PCI_EXT_CAP_ID_PASID | 1 << 16, 4);
	s.t->put(f, ATS + 4, 0, 2);                      /* queue depth 0: 32 */
	s.t->set_wmask(f, ATS + 4, 0xffff0000);          /* control */
	s.t->put(f, PRI + 8, 64, 4);                     /* 64 outstanding requests at most */
	s.t->set_wmask(f, PRI + 4, 0x0000ffff);          /* control */
	s.t->set_wmask(f, PRI + 0xc, 0xffffffff);        /* allocation */
	s.t->put(f, PASID + 4, 0x0004 | 20 << 8, 2);     /* privileged mode, 20-bit PASIDs */
	s.t->set_wmask(f, PASID + 4, 0xffff0000);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, d);
	KTEST_EXPECT_EQ(t, d->ats_cap, ATS);
	KTEST_EXPECT_EQ(t, pci_ats_queue_depth(d), 32);
	KTEST_EXPECT_EQ(t, pci_enable_ats(d, 11), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_enable_ats(d, 13), 0);
	KTEST_EXPECT_EQ(t, s.t->get32(f, ATS + 4) >> 16, 0x8001u);
	pci_disable_ats(d);
	KTEST_EXPECT_EQ(t, s.t->get32(f, ATS + 4) >> 16, 0x0001u);
	KTEST_EXPECT_EQ(t, pci_enable_ats(d, 12), 0);
	KTEST_EXPECT_EQ(t, s.t->get32(f, ATS + 4) >> 16, 0x8000u);
	/* A reset clears the control word; the saved state brings it back. */
	s.t->put(f, ATS + 6, 0, 2);
	pci_restore_ats_state(d);
	KTEST_EXPECT_EQ(t, s.t->get32(f, ATS + 4) >> 16, 0x8000u);
	/* Page requests: refused until the interface reports itself stopped, then capped at the capacity. */
	KTEST_EXPECT_EQ(t, pci_enable_pri(d, 100), -EBUSY);
	s.t->put(f, PRI + 6, 0x0100, 2);
	KTEST_EXPECT_EQ(t, pci_enable_pri(d, 100), 0);
	KTEST_EXPECT_EQ(t, s.t->get32(f, PRI + 0xc), 64u);
	KTEST_EXPECT_EQ(t, pci_reset_pri(d), -EBUSY);
	pci_disable_pri(d);
	KTEST_EXPECT_EQ(t, pci_reset_pri(d), 0);
	KTEST_EXPECT_EQ(t, s.t->get32(f, PRI + 4) & 0x3, 0x2u);
	/* PASIDs: only supported features, never bit 0. */
	KTEST_EXPECT_EQ(t, pci_pasid_features(d), 0x4);
	KTEST_EXPECT_EQ(t, pci_max_pasids(d), 1 << 20);
	KTEST_EXPECT_EQ(t, pci_enable_pasid(d, 0x1), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_enable_pasid(d, 0x2), -EINVAL);
	KTEST_EXPECT_EQ(t, pci_enable_pasid(d, 0x4), 0);
	KTEST_EXPECT_EQ(t, s.t->get32(f, PASID + 4) >> 16, 0x5u);
	KTEST_EXPECT_EQ(t, pci_enable_pasid(d, 0x4), -EINVAL);
	pci_disable_pasid(d);
	KTEST_EXPECT_EQ(t, s.t->get32(f, PASID + 4) >> 16, 0u);
}

/*
 * Two functions with ATS, the second standing in as a virtual function of
 * the first: it must use the first's translation unit, has no unit field
 * of its own, and keeps the first's ATS on until it lets go.
 */
void ats_shared_with_virtual_function(struct ktest *t)
{
	constexpr int ATS = 0x100;
	Scan s;
	KTEST_ASSERT(t, s.t);
	int fn[2];
	for (int i = 0; i < 2; i++) {
		int f = s.t->add(-1, PCI_DEVFN(3 + i, 0), 0x1b36, 0x0070, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		s.t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
		s.t->put(f, PCI_CAPABILITY_LIST, EXP, 1);
		s.t->put(f, EXP, PCI_CAP_ID_EXP | (PCI_EXP_TYPE_ENDPOINT << 4 | 2) << 16, 4);
		s.t->put(f, ATS, PCI_EXT_CAP_ID_ATS | 1 << 16, 4);
		s.t->put(f, ATS + 4, 4, 2); /* queue depth 4 */
		s.t->set_wmask(f, ATS + 4, 0xffff0000);
		fn[i] = f;
	}
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *pf = s.dev(0, PCI_DEVFN(3, 0));
	struct pci_dev *vf = s.dev(0, PCI_DEVFN(4, 0));
	KTEST_ASSERT(t, pf && vf);
	vf->is_virtfn = true;
	vf->physfn = pf;
	KTEST_EXPECT_EQ(t, pci_ats_queue_depth(pf), 4);
	KTEST_EXPECT_EQ(t, pci_ats_queue_depth(vf), 0);
	KTEST_EXPECT_EQ(t, pci_enable_ats(pf, 14), 0);
	KTEST_EXPECT_EQ(t, pci_enable_ats(vf, 12), -EINVAL);
	KTEST_EXPECT_EQ(t, atomic_read(&pf->ats_ref_cnt), 0);
	KTEST_EXPECT_EQ(t, pci_enable_ats(vf, 14), 0);
	KTEST_EXPECT_EQ(t, s.t->get32(fn[1], ATS + 4) >> 16, 0x8000u);
	KTEST_EXPECT_EQ(t, atomic_read(&pf->ats_ref_cnt), 1);
	/* Held by the virtual function: disabling the physical one changes nothing. */
	pci_disable_ats(pf);
	KTEST_EXPECT(t, pf->ats_enabled);
	KTEST_EXPECT_EQ(t, s.t->get32(fn[0], ATS + 4) >> 16, 0x8002u);
	s.t->put(fn[1], ATS + 6, 0, 2);
	pci_restore_ats_state(vf);
	KTEST_EXPECT_EQ(t, s.t->get32(fn[1], ATS + 4) >> 16, 0x8000u);
	pci_disable_ats(vf);
	KTEST_EXPECT(t, !vf->ats_enabled);
	KTEST_EXPECT_EQ(t, atomic_read(&pf->ats_ref_cnt), 0);
	pci_disable_ats(pf);
	KTEST_EXPECT(t, !pf->ats_enabled);
	KTEST_EXPECT_EQ(t, s.t->get32(fn[0], ATS + 4) >> 16, 0x0002u);
	vf->physfn = nullptr;
	vf->is_virtfn = false;
}

} // namespace

namespace {

/* What a managed driver changed is undone when it detaches, unless it pinned the device. */
void managed_enable_undone_on_detach(struct ktest *t)
{
	for (int pinned = 0; pinned < 2; pinned++) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		s.t->add(-1, PCI_DEVFN(4, 0), 0x1234, 0x0042, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(4, 0));
		KTEST_ASSERT(t, d);
		KTEST_EXPECT(t, !find_pci_dr(d));
		KTEST_ASSERT(t, pcim_enable_device(d) == 0);
		KTEST_ASSERT(t, pcim_enable_device(d) == 0);
		KTEST_EXPECT(t, d->is_managed);
		KTEST_EXPECT_EQ(t, d->enable_cnt, 1);
		struct pci_devres *dr = find_pci_dr(d);
		KTEST_ASSERT(t, dr);
		KTEST_EXPECT(t, dr->enabled);
		/* The first INTx change is the one restored; a later one does not move it. */
		pci_intx(d, 0);
		pci_intx(d, 1);
		pci_intx(d, 0);
		KTEST_EXPECT(t, dr->restore_intx && dr->orig_intx);
		if (pinned)
			pcim_pin_device(d);
		devres_release_all(&d->dev);
		u16 cmd;
		pci_read_config_word(d, PCI_COMMAND, &cmd);
		KTEST_CASE_EQ(t, pinned ? "pinned" : "not pinned", (cmd & PCI_COMMAND_INTX_DISABLE) != 0, false);
		KTEST_CASE_EQ(t, pinned ? "pinned" : "not pinned", d->enable_cnt, pinned ? 1 : 0);
		KTEST_EXPECT(t, !find_pci_dr(d));
		if (pinned)
			pci_disable_device(d);
	}
}

/*
 * A managed driver that disables the device itself before it detaches:
 * the detach leaves alone the enable another holder still has.
 */
void managed_disable_then_detach(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	s.t->add(-1, PCI_DEVFN(4, 0), 0x1234, 0x0042, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *d = s.dev(0, PCI_DEVFN(4, 0));
	KTEST_ASSERT(t, d);
	KTEST_ASSERT(t, pci_enable_device(d) == 0);
	KTEST_ASSERT(t, pcim_enable_device(d) == 0);
	KTEST_EXPECT_EQ(t, d->enable_cnt, 2);
	pci_disable_device(d);
	KTEST_EXPECT_EQ(t, d->enable_cnt, 1);
	devres_release_all(&d->dev);
	KTEST_EXPECT_EQ(t, d->enable_cnt, 1);
	KTEST_EXPECT(t, pci_is_enabled(d));
	pci_disable_device(d);
	KTEST_EXPECT_EQ(t, d->enable_cnt, 0);
}

/*
 * Shutting a device down for a kexec reboot stops its bus mastering, so
 * that it writes nothing into the next kernel; one in D3cold is left
 * alone, and an ordinary shutdown leaves mastering as it was.
 */
void kexec_shutdown_stops_mastering(struct ktest *t)
{
	struct Case {
		const char *name;
		bool kexec;
		pci_power_t state;
		bool want_master;
	};
	static const Case cases[] = {
		{"kexec, D0", true, PCI_D0, false},
		{"kexec, D3hot", true, PCI_D3hot, false},
		{"kexec, D3cold", true, PCI_D3cold, true},
		{"ordinary shutdown", false, PCI_D0, true},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		s.t->add(-1, PCI_DEVFN(4, 0), 0x1234, 0x0042, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *d = s.dev(0, PCI_DEVFN(4, 0));
		KTEST_ASSERT(t, d);
		u16 cmd;
		pci_read_config_word(d, PCI_COMMAND, &cmd);
		pci_write_config_word(d, PCI_COMMAND, cmd | PCI_COMMAND_MASTER);
		d->current_state = c.state;
		const bool saved = kexec_in_progress;
		kexec_in_progress = c.kexec;
		pci_bus_type.shutdown(&d->dev);
		kexec_in_progress = saved;
		pci_read_config_word(d, PCI_COMMAND, &cmd);
		KTEST_CASE_EQ(t, c.name, (cmd & PCI_COMMAND_MASTER) != 0, c.want_master);
	}
}

/*
 * The generic words of "pci=": the CardBus window sizes, a word matched
 * by its beginning, a hexadecimal bus reserve, and an unknown word that
 * is reported without stopping the others.
 */
void boot_option_words(struct ktest *t)
{
	const unsigned long cb_io = pci_cardbus_io_size, cb_mem = pci_cardbus_mem_size;
	const unsigned int bus_size = pci_hotplug_bus_size;
	const bool ari_off = pcie_ari_disabled;
	static char words[] = "cbiosize=1K,cbmemsize=32M,bogus_word,noari_x,hpbussize=0x10";
	static char text[2048], dict[64];
	const u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, pci_setup(words), 0);
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT_EQ(t, pci_cardbus_io_size, 1024ul);
	KTEST_EXPECT_EQ(t, pci_cardbus_mem_size, 32ul << 20);
	KTEST_EXPECT(t, pcie_ari_disabled);
	KTEST_EXPECT_EQ(t, pci_hotplug_bus_size, 16u);
	KTEST_EXPECT(t, strstr(text, "PCI: Unknown option `bogus_word'") != nullptr);
	KTEST_EXPECT(t, strstr(text, "`cbiosize") == nullptr && strstr(text, "`cbmemsize") == nullptr);
	KTEST_EXPECT(t, strstr(text, "`noari_x'") == nullptr);
	pci_cardbus_io_size = cb_io;
	pci_cardbus_mem_size = cb_mem;
	pci_hotplug_bus_size = bus_size;
	pcie_ari_disabled = ari_off;
}

/* Numbers of "pci=" beyond what their setting holds: they must not wrap into a valid value. */
void boot_option_numbers(struct ktest *t)
{
	struct Case {
		const char *name;
		const char *words;
		bool want_peer_scan; /* the last bus lies in 1..255: peer buses are probed */
		unsigned int want_bus_size;
	};
	static const Case cases[] = {
		{"last bus 3", "lastbus=3,hpbussize=8", true, 8},
		{"last bus 256, bus reserve 256", "lastbus=256,hpbussize=0x100", false, 1},
		{"a last bus of 2^32 + 2", "lastbus=4294967298", false, 1},
		{"a bus reserve of 2^32 + 16", "hpbussize=0x100000010", false, 1},
	};
	const int last_bus = pcibios_last_bus;
	const unsigned int bus_size = pci_hotplug_bus_size;
	for (const Case &c : cases) {
		static char words[64];
		strscpy(words, c.words, sizeof(words));
		pcibios_last_bus = -1;
		pci_hotplug_bus_size = 1;
		KTEST_CASE_EQ(t, c.name, pci_setup(words), 0);
		KTEST_CASE_EQ(t, c.name, pcibios_last_bus > 0 && pcibios_last_bus < 256, c.want_peer_scan);
		KTEST_CASE_EQ(t, c.name, pci_hotplug_bus_size, c.want_bus_size);
	}
	pcibios_last_bus = last_bus;
	pci_hotplug_bus_size = bus_size;
}

} // namespace

KTEST_SUITE(pci_settings,
	KTEST_CASE(boot_option_words),
	KTEST_CASE(boot_option_numbers),
	KTEST_CASE(managed_enable_undone_on_detach),
	KTEST_CASE(managed_disable_then_detach),
	KTEST_CASE(kexec_shutdown_stops_mastering),
	KTEST_CASE(iommu_features),
	KTEST_CASE(ats_shared_with_virtual_function),
	KTEST_CASE(payload_and_read_request),
	KTEST_CASE(minimum_link),
	KTEST_CASE(pcix_and_cache_lines));
