/*
 * Link power states on made-up PCI Express hierarchies: what each link
 * may enter given what both ends support and what the endpoints below
 * tolerate, devices that rule it out, the policy parameter, drivers
 * forbidding states, links going with their last function, and the
 * common-clock retraining.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/pci-aspm.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/jiffies.h>
#include "fake_pci_tree_ktest.h"

namespace {

constexpr int EXP = 0x40;

/* How one end of a link presents itself. */
struct End {
	u8 support;        /* ASPM support: 1 L0s, 2 L1 */
	u8 l0s_exit, l1_exit; /* latency encodings */
	u8 acc_l0s, acc_l1;   /* an endpoint's acceptable latency encodings */
	u16 lnkctl;           /* as firmware left it */
	u16 lnksta;
	bool clkpm;
	bool pre_1_1;
};

/* Gives function f a PCI Express capability of this type. */
void pcie(FakeTree *t, int f, int type, const End &e)
{
	t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
	t->put(f, PCI_CAPABILITY_LIST, EXP, 1);
	t->put(f, EXP, static_cast<u32>(PCI_CAP_ID_EXP | (type << 4 | 2) << 16), 4);
	t->put(f, EXP + PCI_EXP_DEVCAP,
	       (e.pre_1_1 ? 0 : PCI_EXP_DEVCAP_RBER) | static_cast<u32>(e.acc_l0s) << 6 | static_cast<u32>(e.acc_l1) << 9,
	       4);
	t->put(f, EXP + PCI_EXP_LNKCAP,
	       static_cast<u32>(e.support) << 10 | static_cast<u32>(e.l0s_exit) << 12 |
		       static_cast<u32>(e.l1_exit) << 15 | (e.clkpm ? PCI_EXP_LNKCAP_CLKPM : 0),
	       4);
	t->put(f, EXP + PCI_EXP_LNKCTL, e.lnkctl | static_cast<u32>(e.lnksta) << 16, 4);
	t->set_wmask(f, EXP + PCI_EXP_LNKCTL, 0x0000ffff);
}

int port(FakeTree *t, int parent, unsigned int devfn, int type, u8 pri, u8 sec, u8 sub, const End &e)
{
	int f = t->add_bridge(parent, devfn, pri, sec, sub);
	if (f >= 0)
		pcie(t, f, type, e);
	return f;
}

int endpoint(FakeTree *t, int parent, unsigned int devfn, const End &e, u8 hdr = PCI_HEADER_TYPE_NORMAL)
{
	int f = t->add(parent, devfn, 0x7e7e, 0x6000, 0x020000 << 8, hdr);
	if (f >= 0)
		pcie(t, f, PCI_EXP_TYPE_ENDPOINT, e);
	return f;
}

u16 aspmc(FakeTree *t, int f)
{
	return static_cast<u16>(t->get32(f, EXP + PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_ASPMC);
}

void set_policy(const char *p)
{
	pcie_aspm_set_policy(p, nullptr);
}

/* One root port and what sits on its secondary bus: the states the link ends up in by policy. */
void single_link(struct ktest *t)
{
	enum Below { ENDPOINT, CONVENTIONAL_SIBLING, PRE_1_1, PCI_BRIDGE };
	struct Case {
		const char *name;
		End up, dw;
		Below below;
		u16 want_up, want_dw;       /* default policy: firmware's states, less what is ruled out */
		u16 want_ps_up, want_ps_dw; /* powersave */
	};
	constexpr u16 L0S = PCI_EXP_LNKCTL_ASPM_L0S, L1 = PCI_EXP_LNKCTL_ASPM_L1;
	static const Case cases[] = {
		{"L1 tolerated", {2, 0, 1, 0, 0, L1, 0, false, false}, {2, 0, 1, 0, 2, L1, 0, false, false}, ENDPOINT,
		 L1, L1, L1, L1},
		{"L1 exit too slow for the endpoint", {2, 0, 1, 0, 0, L1, 0, false, false},
		 {2, 0, 3, 0, 2, L1, 0, false, false}, ENDPOINT, 0, 0, 0, 0},
		{"no limit accepted", {3, 7, 6, 0, 0, L1, 0, false, false}, {3, 7, 6, 7, 7, L1, 0, false, false},
		 ENDPOINT, L1, L1, L0S | L1, L0S | L1},
		{"L0s too slow in one direction", {3, 2, 0, 0, 0, 0, 0, false, false},
		 {3, 5, 0, 4, 7, 0, 0, false, false}, ENDPOINT, 0, 0, L1, L0S | L1},
		{"L1 at one end only", {3, 0, 0, 0, 0, 0, 0, false, false}, {1, 0, 0, 7, 7, 0, 0, false, false},
		 ENDPOINT, 0, 0, L0S, L0S},
		{"conventional function beside", {3, 0, 0, 0, 0, L1, 0, false, false},
		 {3, 0, 0, 7, 7, L1, 0, false, false}, CONVENTIONAL_SIBLING, 0, 0, 0, 0},
		{"pre-1.1 device", {3, 0, 0, 0, 0, L1, 0, false, false}, {3, 0, 0, 7, 7, L1, 0, false, true}, PRE_1_1,
		 0, 0, 0, 0},
		{"PCI Express to PCI bridge below", {3, 0, 0, 0, 0, L1, 0, false, false},
		 {3, 0, 0, 7, 7, L1, 0, false, false}, PCI_BRIDGE, 0, 0, 0, 0},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int rp = port(s.t, -1, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, 0, 1, 2, c.up);
		int ep;
		if (c.below == PCI_BRIDGE) {
			ep = port(s.t, rp, PCI_DEVFN(0, 0), PCI_EXP_TYPE_PCI_BRIDGE, 1, 2, 2, c.dw);
		} else {
			ep = endpoint(s.t, rp, PCI_DEVFN(0, 0), c.dw, c.below == CONVENTIONAL_SIBLING ? 0x80 : 0);
		}
		if (c.below == CONVENTIONAL_SIBLING)
			s.t->add(rp, PCI_DEVFN(0, 1), 0x7e7e, 0x6001, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		KTEST_ASSERT(t, s.scan());
		KTEST_CASE_EQ(t, c.name, aspmc(s.t, rp), c.want_up);
		KTEST_CASE_EQ(t, c.name, aspmc(s.t, ep), c.want_dw);
		set_policy("powersave");
		KTEST_CASE_EQ(t, c.name, aspmc(s.t, rp), c.want_ps_up);
		KTEST_CASE_EQ(t, c.name, aspmc(s.t, ep), c.want_ps_dw);
		set_policy("performance");
		KTEST_CASE_EQ(t, c.name, aspmc(s.t, rp), 0);
		KTEST_CASE_EQ(t, c.name, aspmc(s.t, ep), 0);
		set_policy("default");
		KTEST_CASE_EQ(t, c.name, aspmc(s.t, rp), c.want_up);
		KTEST_CASE_EQ(t, c.name, aspmc(s.t, ep), c.want_dw);
	}
}

/*
 * Three links of 1 us L1 exit above an endpoint that accepts 2 us: each
 * switch climbed adds 1 us, so only the top link loses L1 - and gets it
 * back when the endpoint goes.
 */
void latency_through_switches(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	const End link = {2, 0, 0, 0, 0, PCI_EXP_LNKCTL_ASPM_L1, 0, false, false};
	End ep_end = link;
	ep_end.acc_l1 = 1;
	int rp = port(s.t, -1, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, 0, 1, 5, link);
	int up1 = port(s.t, rp, PCI_DEVFN(0, 0), PCI_EXP_TYPE_UPSTREAM, 1, 2, 5, link);
	int dp1 = port(s.t, up1, PCI_DEVFN(0, 0), PCI_EXP_TYPE_DOWNSTREAM, 2, 3, 5, link);
	int up2 = port(s.t, dp1, PCI_DEVFN(0, 0), PCI_EXP_TYPE_UPSTREAM, 3, 4, 5, link);
	int dp2 = port(s.t, up2, PCI_DEVFN(0, 0), PCI_EXP_TYPE_DOWNSTREAM, 4, 5, 5, link);
	int ep = endpoint(s.t, dp2, PCI_DEVFN(0, 0), ep_end);
	KTEST_ASSERT(t, ep >= 0 && s.scan());
	const struct {
		const char *name;
		int f;
		u16 want;
	} ends[] = {
		{"root port", rp, 0}, {"upstream port 1", up1, 0}, {"downstream port 1", dp1, PCI_EXP_LNKCTL_ASPM_L1},
		{"upstream port 2", up2, PCI_EXP_LNKCTL_ASPM_L1}, {"downstream port 2", dp2, PCI_EXP_LNKCTL_ASPM_L1},
		{"endpoint", ep, PCI_EXP_LNKCTL_ASPM_L1},
	};
	for (const auto &e : ends)
		KTEST_CASE_EQ(t, e.name, aspmc(s.t, e.f), e.want);

	struct pci_dev *epdev = s.dev(5, PCI_DEVFN(0, 0));
	struct pci_dev *dp2dev = s.dev(4, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, epdev && dp2dev && dp2dev->link_state);
	pci_lock_rescan_remove();
	pci_stop_and_remove_bus_device(epdev);
	pci_unlock_rescan_remove();
	KTEST_EXPECT_EQ(t, dp2dev->link_state == nullptr, true);
	KTEST_EXPECT_EQ(t, aspmc(s.t, dp2), 0);
	KTEST_EXPECT_EQ(t, aspmc(s.t, rp), PCI_EXP_LNKCTL_ASPM_L1);
	KTEST_EXPECT_EQ(t, aspmc(s.t, up1), PCI_EXP_LNKCTL_ASPM_L1);
}

/*
 * A two-function device: the link stays until its last function goes,
 * whichever is removed first. Function 0 may be a switch's upstream port,
 * whose downstream link points up to this one.
 */
void link_goes_with_last_function(struct ktest *t)
{
	struct Case {
		const char *name;
		bool switch_first; /* function 0 is a switch upstream port with a link below */
		unsigned int first, second; /* removal order, by devfn */
	};
	static const Case cases[] = {
		{"function 0 first", false, PCI_DEVFN(0, 0), PCI_DEVFN(0, 1)},
		{"function 1 first", false, PCI_DEVFN(0, 1), PCI_DEVFN(0, 0)},
		{"switch beside: function 1 first", true, PCI_DEVFN(0, 1), PCI_DEVFN(0, 0)},
		{"switch beside: function 0 first", true, PCI_DEVFN(0, 0), PCI_DEVFN(0, 1)},
	};
	const End e = {2, 0, 0, 7, 7, PCI_EXP_LNKCTL_ASPM_L1, 0, false, false};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int rp = port(s.t, -1, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, 0, 1, c.switch_first ? 3 : 1, e);
		if (c.switch_first) {
			int up = port(s.t, rp, PCI_DEVFN(0, 0), PCI_EXP_TYPE_UPSTREAM, 1, 2, 3, e);
			s.t->put(up, PCI_HEADER_TYPE, PCI_HEADER_TYPE_BRIDGE | 0x80, 1);
			int dp = port(s.t, up, PCI_DEVFN(0, 0), PCI_EXP_TYPE_DOWNSTREAM, 2, 3, 3, e);
			endpoint(s.t, dp, PCI_DEVFN(0, 0), e);
		} else {
			endpoint(s.t, rp, PCI_DEVFN(0, 0), e, 0x80);
		}
		endpoint(s.t, rp, PCI_DEVFN(0, 1), e);
		KTEST_ASSERT(t, s.scan());
		struct pci_dev *rpdev = s.dev(0, PCI_DEVFN(1, 0));
		struct pci_dev *first = s.dev(1, c.first), *second = s.dev(1, c.second);
		struct pci_dev *dpdev = c.switch_first ? s.dev(2, PCI_DEVFN(0, 0)) : nullptr;
		KTEST_ASSERT(t, rpdev && first && second && rpdev->link_state);
		KTEST_ASSERT(t, !c.switch_first || (dpdev && dpdev->link_state));
		KTEST_CASE_EQ(t, c.name, aspmc(s.t, rp), PCI_EXP_LNKCTL_ASPM_L1);
		pci_lock_rescan_remove();
		pci_stop_and_remove_bus_device(first);
		pci_unlock_rescan_remove();
		KTEST_CASE_EQ(t, c.name, rpdev->link_state != nullptr, true);
		KTEST_CASE_EQ(t, c.name, aspmc(s.t, rp), PCI_EXP_LNKCTL_ASPM_L1);
		pci_lock_rescan_remove();
		pci_stop_and_remove_bus_device(second);
		pci_unlock_rescan_remove();
		KTEST_CASE_EQ(t, c.name, rpdev->link_state == nullptr, true);
		KTEST_CASE_EQ(t, c.name, aspmc(s.t, rp), 0);
	}
}

/* States a driver forbids stay off whatever the policy says; so does clock power management. */
void driver_forbids_states(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	constexpr u16 BOTH = PCI_EXP_LNKCTL_ASPM_L0S | PCI_EXP_LNKCTL_ASPM_L1;
	const End up = {3, 0, 0, 0, 0, BOTH, 0, false, false};
	const End dw = {3, 0, 0, 7, 7, BOTH | PCI_EXP_LNKCTL_CLKREQ_EN, 0, true, false};
	int rp = port(s.t, -1, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, 0, 1, 1, up);
	int ep = endpoint(s.t, rp, PCI_DEVFN(0, 0), dw);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *epdev = s.dev(1, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, epdev);
	KTEST_EXPECT_EQ(t, aspmc(s.t, rp), BOTH);
	KTEST_EXPECT_EQ(t, aspmc(s.t, ep), BOTH);
	pci_disable_link_state(epdev, PCIE_LINK_STATE_L1);
	KTEST_EXPECT_EQ(t, aspmc(s.t, rp), PCI_EXP_LNKCTL_ASPM_L0S);
	KTEST_EXPECT_EQ(t, aspmc(s.t, ep), PCI_EXP_LNKCTL_ASPM_L0S);
	set_policy("powersave");
	KTEST_EXPECT_EQ(t, aspmc(s.t, ep), PCI_EXP_LNKCTL_ASPM_L0S);
	KTEST_EXPECT_EQ(t, s.t->get32(ep, EXP + PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_CLKREQ_EN, PCI_EXP_LNKCTL_CLKREQ_EN);
	pci_disable_link_state(epdev, PCIE_LINK_STATE_CLKPM | PCIE_LINK_STATE_L0S);
	KTEST_EXPECT_EQ(t, s.t->get32(ep, EXP + PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_CLKREQ_EN, 0u);
	KTEST_EXPECT_EQ(t, aspmc(s.t, rp), 0);
	KTEST_EXPECT_EQ(t, aspmc(s.t, ep), 0);
	set_policy("default");
	KTEST_EXPECT_EQ(t, aspmc(s.t, ep), 0);
	KTEST_EXPECT_EQ(t, s.t->get32(ep, EXP + PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_CLKREQ_EN, 0u);
}

/*
 * A port whose link training ends only when the retrain deadline has
 * passed, as it would in the last pause of the wait: the deadline is one
 * second from the Retrain Link write.
 */
struct LateTraining {
	int port;
	unsigned long deadline;
};

void late_training_write(FakeTree *t, int f, int where, int, u32 val)
{
	auto *l = static_cast<LateTraining *>(t->hook_data);
	if (f == l->port && where == EXP + PCI_EXP_LNKCTL && (val & PCI_EXP_LNKCTL_RL))
		l->deadline = jiffies + msecs_to_jiffies(1000);
}

void late_training_read(FakeTree *t, int f, int where, int)
{
	auto *l = static_cast<LateTraining *>(t->hook_data);
	if (f == l->port && where == EXP + PCI_EXP_LNKSTA && l->deadline && !time_before(jiffies, l->deadline))
		t->put(f, EXP + PCI_EXP_LNKSTA, t->get32(f, EXP + PCI_EXP_LNKCTL) >> 16 & ~PCI_EXP_LNKSTA_LT, 2);
}

/* Common clock configuration follows the slot clock of both ends; a link that will not retrain gets its old settings. */
void common_clock(struct ktest *t)
{
	struct Case {
		const char *name;
		u16 up_sta, dw_sta;
		u16 fw_ctl;       /* LNKCTL as firmware left it at both ends */
		bool late;        /* training ends as the deadline passes */
		u16 want_up, want_dw; /* LNKCTL without the ASPM bits */
	};
	constexpr u16 SLC = PCI_EXP_LNKSTA_SLC, CCC = PCI_EXP_LNKCTL_CCC, LT = PCI_EXP_LNKSTA_LT;
	static const Case cases[] = {
		{"both on the slot clock", SLC, SLC, 0, false, CCC | PCI_EXP_LNKCTL_RL, CCC},
		{"one end on its own clock", SLC, 0, 0, false, PCI_EXP_LNKCTL_RL, 0},
		/* Firmware had CCC set; the retrain attempt clears it, the timeout puts it back. */
		{"training never ends", LT, 0, CCC, false, CCC, CCC},
		/* Seen at the last look: the new setting stays. */
		{"training ends in the last pause", LT | SLC, SLC, 0, true, CCC | PCI_EXP_LNKCTL_RL, CCC},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		End up = {2, 0, 0, 0, 0, c.fw_ctl, c.up_sta, false, false};
		End dw = {2, 0, 0, 7, 7, c.fw_ctl, c.dw_sta, false, false};
		int rp = port(s.t, -1, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, 0, 1, 1, up);
		int ep = endpoint(s.t, rp, PCI_DEVFN(0, 0), dw);
		LateTraining late = {rp, 0};
		if (c.late) {
			s.t->hook_data = &late;
			s.t->on_write = late_training_write;
			s.t->on_read = late_training_read;
		}
		KTEST_ASSERT(t, s.scan());
		s.t->on_write = nullptr;
		s.t->on_read = nullptr;
		KTEST_CASE_EQ(t, c.name, static_cast<u16>(s.t->get32(rp, EXP + PCI_EXP_LNKCTL) & ~PCI_EXP_LNKCTL_ASPMC),
			      c.want_up);
		KTEST_CASE_EQ(t, c.name, static_cast<u16>(s.t->get32(ep, EXP + PCI_EXP_LNKCTL) & ~PCI_EXP_LNKCTL_ASPMC),
			      c.want_dw);
	}
}

/*
 * The policy in force when a link is found: "default" keeps firmware's
 * states, "performance" switches them off, "powersave" leaves the link
 * alone until a driver enables a device below it, then switches on all
 * it may. Clock power management follows the same policy.
 */
void policy_at_creation(struct ktest *t)
{
	constexpr u16 L0S = PCI_EXP_LNKCTL_ASPM_L0S, L1 = PCI_EXP_LNKCTL_ASPM_L1, CLKREQ = PCI_EXP_LNKCTL_CLKREQ_EN;
	struct Case {
		const char *name;
		const char *policy;
		u16 fw_ep;                    /* the endpoint's LNKCTL as firmware left it (L1 on both ends) */
		u16 want_scan, want_enabled;  /* the endpoint's LNKCTL ASPM and clock bits after the scan, after enabling */
		u16 want_rp_scan, want_rp_enabled;
	};
	static const Case cases[] = {
		{"default", "default", L1, L1, L1, L1, L1},
		{"default keeps firmware's clock PM", "default", L1 | CLKREQ, L1 | CLKREQ, L1 | CLKREQ, L1, L1},
		{"performance", "performance", L1 | CLKREQ, 0, 0, 0, 0},
		{"powersave waits for a driver", "powersave", L1, L1, L0S | L1 | CLKREQ, L1, L0S | L1},
	};
	for (const Case &c : cases) {
		set_policy(c.policy);
		Scan s;
		KTEST_ASSERT(t, s.t);
		const End up = {3, 0, 0, 0, 0, L1, 0, false, false};
		const End dw = {3, 0, 0, 7, 7, c.fw_ep, 0, true, false};
		int rp = port(s.t, -1, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, 0, 1, 1, up);
		int ep = endpoint(s.t, rp, PCI_DEVFN(0, 0), dw);
		KTEST_ASSERT(t, s.scan());
		auto bits = [&](int f) {
			return static_cast<u16>(s.t->get32(f, EXP + PCI_EXP_LNKCTL) & (PCI_EXP_LNKCTL_ASPMC | CLKREQ));
		};
		KTEST_CASE_EQ(t, c.name, bits(ep), c.want_scan);
		KTEST_CASE_EQ(t, c.name, bits(rp), c.want_rp_scan);
		struct pci_dev *epdev = s.dev(1, PCI_DEVFN(0, 0));
		KTEST_ASSERT(t, epdev && pci_enable_device(epdev) == 0);
		KTEST_CASE_EQ(t, c.name, bits(ep), c.want_enabled);
		KTEST_CASE_EQ(t, c.name, bits(rp), c.want_rp_enabled);
		pci_disable_device(epdev);
		set_policy("default");
	}
}

/* An endpoint's tolerance counts only while it is in D0 (or its state is not known): a power-state change re-runs the check. */
void latency_follows_power_state(struct ktest *t)
{
	struct Case {
		const char *name;
		pci_power_t state;
		u16 want;
	};
	static const Case cases[] = {
		{"in D0", PCI_D0, 0},
		{"state unknown", PCI_UNKNOWN, 0},
		{"in D3hot: not asked", PCI_D3hot, PCI_EXP_LNKCTL_ASPM_L1},
	};
	Scan s;
	KTEST_ASSERT(t, s.t);
	/* An L1 exit of 2 us at the port against the 1 us the endpoint accepts. */
	const End up = {2, 0, 1, 0, 0, PCI_EXP_LNKCTL_ASPM_L1, 0, false, false};
	const End dw = {2, 0, 0, 0, 0, PCI_EXP_LNKCTL_ASPM_L1, 0, false, false};
	int rp = port(s.t, -1, PCI_DEVFN(1, 0), PCI_EXP_TYPE_ROOT_PORT, 0, 1, 1, up);
	int ep = endpoint(s.t, rp, PCI_DEVFN(0, 0), dw);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *rpdev = s.dev(0, PCI_DEVFN(1, 0)), *epdev = s.dev(1, PCI_DEVFN(0, 0));
	KTEST_ASSERT(t, rpdev && epdev);
	KTEST_EXPECT_EQ(t, aspmc(s.t, ep), 0);
	pci_power_t saved = epdev->current_state;
	for (const Case &c : cases) {
		epdev->current_state = c.state;
		pcie_aspm_pm_state_change(rpdev);
		KTEST_CASE_EQ(t, c.name, aspmc(s.t, rp), c.want);
		KTEST_CASE_EQ(t, c.name, aspmc(s.t, ep), c.want);
	}
	epdev->current_state = saved;
	pcie_aspm_pm_state_change(rpdev);
	KTEST_EXPECT_EQ(t, aspmc(s.t, ep), 0);
}

/* The "pcie_aspm.policy" parameter. */
void policy_parameter(struct ktest *t)
{
	char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	struct Step {
		const char *write;
		int want;
		const char *shown;
	} steps[] = {
		{nullptr, 0, "[default] performance powersave "},
		{"performance\n", 0, "default [performance] powersave "},
		{"performance", 0, "default [performance] powersave "},
		{"bogus", -EINVAL, "default [performance] powersave "},
		{"powersave", 0, "default performance [powersave] "},
		{"default", 0, "[default] performance powersave "},
	};
	for (const Step &st : steps) {
		const char *name = st.write ? st.write : "read";
		if (st.write)
			KTEST_CASE_EQ(t, name, pcie_aspm_set_policy(st.write, nullptr), st.want);
		int n = pcie_aspm_get_policy(buf, nullptr);
		KTEST_CASE_EQ(t, name, n, static_cast<int>(strlen(st.shown)));
		KTEST_CASE_EQ(t, name, strcmp(buf, st.shown), 0);
	}
	kfree(buf);
}

} // namespace

KTEST_SUITE(pci_aspm,
	KTEST_CASE(single_link),
	KTEST_CASE(latency_through_switches),
	KTEST_CASE(link_goes_with_last_function),
	KTEST_CASE(driver_forbids_states),
	KTEST_CASE(common_clock),
	KTEST_CASE(policy_at_creation),
	KTEST_CASE(latency_follows_power_state),
	KTEST_CASE(policy_parameter));
