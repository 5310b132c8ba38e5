/*
 * Active-state power management of PCI Express links: one record per
 * link, owned by the port at its upstream end. What both ends support,
 * less what the endpoints below would not tolerate in exit latency, is
 * what the system-wide policy may switch on.
 */
#define MODULE_PARAM_PREFIX "pcie_aspm."
#include "../pci.h"
#include <varno/pci-aspm.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/mutex.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/moduleparam.h>

/* Link states: L0s entered by the downstream end's transmitter, by the upstream end's, and L1. */
#define ASPM_STATE_L0S_UP 0x1
#define ASPM_STATE_L0S_DW 0x2
#define ASPM_STATE_L1 0x4
#define ASPM_STATE_L0S (ASPM_STATE_L0S_UP | ASPM_STATE_L0S_DW)
#define ASPM_STATE_ALL (ASPM_STATE_L0S | ASPM_STATE_L1)

struct aspm_latency {
	u32 l0s; /* ns */
	u32 l1;
};

struct pcie_link_state {
	struct pci_dev *pdev;           /* the upstream end */
	struct pcie_link_state *root;   /* the link at the top of the hierarchy */
	struct pcie_link_state *parent; /* null for a root link */
	struct list_head sibling;       /* on link_list */
	struct list_head children;
	struct list_head link; /* on parent->children */
	u32 aspm_support : 3;
	u32 aspm_enabled : 3;
	u32 aspm_capable : 3; /* supported and tolerated by every endpoint below */
	u32 aspm_default : 3; /* what firmware left on */
	u32 aspm_disable : 3; /* forbidden for good */
	u32 clkpm_capable : 1;
	u32 clkpm_enabled : 1;
	u32 clkpm_default : 1;
	struct aspm_latency latency_up; /* exit latencies of the upstream end */
	struct aspm_latency latency_dw; /* and of the downstream end */
	struct aspm_latency acceptable[8]; /* per function number below */
};

namespace {

struct aspm_register_info {
	u32 support : 2;
	u32 enabled : 2;
	u32 latency_encoding_l0s;
	u32 latency_encoding_l1;
};

enum { POLICY_DEFAULT, POLICY_PERFORMANCE, POLICY_POWERSAVE };
const char *const policy_str[] = {"default", "performance", "powersave"};

int aspm_policy = POLICY_DEFAULT;
int aspm_disabled;
int aspm_force;
bool aspm_support_enabled = true;
LIST_HEAD(link_list);
DEFINE_MUTEX(aspm_lock);

constexpr unsigned int LINK_RETRAIN_TIMEOUT_MS = 1000;

int policy_to_aspm_state(const struct pcie_link_state *link)
{
	switch (aspm_policy) {
	case POLICY_PERFORMANCE:
		return 0;
	case POLICY_POWERSAVE:
		return ASPM_STATE_ALL;
	default:
		return link->aspm_default;
	}
}

int policy_to_clkpm_state(const struct pcie_link_state *link)
{
	switch (aspm_policy) {
	case POLICY_PERFORMANCE:
		return 0;
	case POLICY_POWERSAVE:
		return 1;
	default:
		return link->clkpm_default;
	}
}

struct pci_bus *link_bus(const struct pcie_link_state *link)
{
	return link->pdev->subordinate;
}

void pcie_set_clkpm_nocheck(struct pcie_link_state *link, int enable)
{
	struct pci_dev *child;
	list_for_each_entry(child, &link_bus(link)->devices, bus_list)
		pcie_capability_clear_and_set_word(child, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CLKREQ_EN,
						   enable ? PCI_EXP_LNKCTL_CLKREQ_EN : 0);
	link->clkpm_enabled = !!enable;
}

void pcie_set_clkpm(struct pcie_link_state *link, int enable)
{
	if (!link->clkpm_capable)
		enable = 0;
	if (link->clkpm_enabled == !!enable)
		return;
	pcie_set_clkpm_nocheck(link, enable);
}

void pcie_clkpm_cap_init(struct pcie_link_state *link, bool blacklist)
{
	bool capable = true, enabled = true;
	struct pci_dev *child;
	list_for_each_entry(child, &link_bus(link)->devices, bus_list) {
		u32 reg32;
		pcie_capability_read_dword(child, PCI_EXP_LNKCAP, &reg32);
		if (!(reg32 & PCI_EXP_LNKCAP_CLKPM)) {
			capable = false;
			enabled = false;
			break;
		}
		u16 reg16;
		pcie_capability_read_word(child, PCI_EXP_LNKCTL, &reg16);
		if (!(reg16 & PCI_EXP_LNKCTL_CLKREQ_EN))
			enabled = false;
	}
	link->clkpm_enabled = link->clkpm_default = enabled;
	link->clkpm_capable = blacklist ? 0 : capable;
}

/*
 * Both ends on the slot's reference clock run from a common clock; the
 * exit latencies they report assume the setting matches, so it is made
 * to and the link retrained. A link that will not retrain gets its old
 * settings back.
 */
void pcie_aspm_configure_common_clock(struct pcie_link_state *link)
{
	struct pci_dev *parent = link->pdev;
	struct pci_bus *linkbus = link_bus(link);
	struct pci_dev *child = list_entry(linkbus->devices.next, struct pci_dev, bus_list);
	u16 reg16, parent_reg, child_reg[8] = {};
	bool same_clock = true;

	pcie_capability_read_word(child, PCI_EXP_LNKSTA, &reg16);
	if (!(reg16 & PCI_EXP_LNKSTA_SLC))
		same_clock = false;
	pcie_capability_read_word(parent, PCI_EXP_LNKSTA, &reg16);
	if (!(reg16 & PCI_EXP_LNKSTA_SLC))
		same_clock = false;

	list_for_each_entry(child, &linkbus->devices, bus_list) {
		pcie_capability_read_word(child, PCI_EXP_LNKCTL, &reg16);
		child_reg[PCI_FUNC(child->devfn)] = reg16;
		if (same_clock)
			reg16 |= PCI_EXP_LNKCTL_CCC;
		else
			reg16 &= ~PCI_EXP_LNKCTL_CCC;
		pcie_capability_write_word(child, PCI_EXP_LNKCTL, reg16);
	}
	pcie_capability_read_word(parent, PCI_EXP_LNKCTL, &reg16);
	parent_reg = reg16;
	if (same_clock)
		reg16 |= PCI_EXP_LNKCTL_CCC;
	else
		reg16 &= ~PCI_EXP_LNKCTL_CCC;
	pcie_capability_write_word(parent, PCI_EXP_LNKCTL, reg16);

	reg16 |= PCI_EXP_LNKCTL_RL;
	pcie_capability_write_word(parent, PCI_EXP_LNKCTL, reg16);

	/* The status is read once more after the last pause: training may end during it. */
	unsigned long end = jiffies + msecs_to_jiffies(LINK_RETRAIN_TIMEOUT_MS);
	for (;;) {
		pcie_capability_read_word(parent, PCI_EXP_LNKSTA, &reg16);
		if (!(reg16 & PCI_EXP_LNKSTA_LT))
			return;
		if (!time_before(jiffies, end))
			break;
		msleep(1);
	}

	dev_err(&parent->dev, "ASPM: Could not configure common clock\n");
	list_for_each_entry(child, &linkbus->devices, bus_list)
		pcie_capability_write_word(child, PCI_EXP_LNKCTL, child_reg[PCI_FUNC(child->devfn)]);
	pcie_capability_write_word(parent, PCI_EXP_LNKCTL, parent_reg);
}

u32 calc_l0s_latency(u32 encoding)
{
	return encoding == 0x7 ? 5 * 1000 : 64u << encoding;
}

u32 calc_l0s_acceptable(u32 encoding)
{
	return encoding == 0x7 ? ~0U : 64u << encoding;
}

u32 calc_l1_latency(u32 encoding)
{
	return encoding == 0x7 ? 65 * 1000 : 1000u << encoding;
}

u32 calc_l1_acceptable(u32 encoding)
{
	return encoding == 0x7 ? ~0U : 1000u << encoding;
}

void pcie_get_aspm_reg(struct pci_dev *pdev, struct aspm_register_info *info)
{
	u32 reg32;
	pcie_capability_read_dword(pdev, PCI_EXP_LNKCAP, &reg32);
	info->support = (reg32 & PCI_EXP_LNKCAP_ASPMS) >> 10;
	info->latency_encoding_l0s = (reg32 & PCI_EXP_LNKCAP_L0SEL) >> 12;
	info->latency_encoding_l1 = (reg32 & PCI_EXP_LNKCAP_L1EL) >> 15;
	u16 reg16;
	pcie_capability_read_word(pdev, PCI_EXP_LNKCTL, &reg16);
	info->enabled = reg16 & PCI_EXP_LNKCTL_ASPMC;
}

/*
 * An endpoint's tolerance covers the whole path up: each link's own exit
 * latency counts, and L1 exits of the links above add 1 us per switch.
 */
void pcie_aspm_check_latency(struct pci_dev *endpoint)
{
	if (endpoint->current_state != PCI_D0 && endpoint->current_state != PCI_UNKNOWN)
		return;
	struct pcie_link_state *link = endpoint->bus->self->link_state;
	const struct aspm_latency *acceptable = &link->acceptable[PCI_FUNC(endpoint->devfn)];
	u32 l1_switch_latency = 0;
	while (link) {
		if ((link->aspm_capable & ASPM_STATE_L0S_UP) && link->latency_up.l0s > acceptable->l0s)
			link->aspm_capable &= ~ASPM_STATE_L0S_UP;
		if ((link->aspm_capable & ASPM_STATE_L0S_DW) && link->latency_dw.l0s > acceptable->l0s)
			link->aspm_capable &= ~ASPM_STATE_L0S_DW;
		u32 latency = link->latency_up.l1 > link->latency_dw.l1 ? link->latency_up.l1 : link->latency_dw.l1;
		if ((link->aspm_capable & ASPM_STATE_L1) && latency + l1_switch_latency > acceptable->l1)
			link->aspm_capable &= ~ASPM_STATE_L1;
		l1_switch_latency += 1000;
		link = link->parent;
	}
}

bool is_endpoint(const struct pci_dev *dev)
{
	return pci_pcie_type(dev) == PCI_EXP_TYPE_ENDPOINT || pci_pcie_type(dev) == PCI_EXP_TYPE_LEG_END;
}

void pcie_aspm_cap_init(struct pcie_link_state *link, bool blacklist)
{
	struct pci_dev *child, *parent = link->pdev;
	struct pci_bus *linkbus = link_bus(link);

	if (blacklist) {
		/* Enabled as all, so that the first configuration switches everything off. */
		link->aspm_enabled = ASPM_STATE_ALL;
		link->aspm_disable = ASPM_STATE_ALL;
		return;
	}

	pcie_aspm_configure_common_clock(link);

	struct aspm_register_info upreg, dwreg;
	child = list_entry(linkbus->devices.next, struct pci_dev, bus_list);
	pcie_get_aspm_reg(parent, &upreg);
	pcie_get_aspm_reg(child, &dwreg);

	if (dwreg.support & upreg.support & PCI_EXP_LNKCTL_ASPM_L0S)
		link->aspm_support |= ASPM_STATE_L0S;
	if (dwreg.enabled & PCI_EXP_LNKCTL_ASPM_L0S)
		link->aspm_enabled |= ASPM_STATE_L0S_UP;
	if (upreg.enabled & PCI_EXP_LNKCTL_ASPM_L0S)
		link->aspm_enabled |= ASPM_STATE_L0S_DW;
	link->latency_up.l0s = calc_l0s_latency(upreg.latency_encoding_l0s);
	link->latency_dw.l0s = calc_l0s_latency(dwreg.latency_encoding_l0s);

	if (upreg.support & dwreg.support & PCI_EXP_LNKCTL_ASPM_L1)
		link->aspm_support |= ASPM_STATE_L1;
	if (upreg.enabled & dwreg.enabled & PCI_EXP_LNKCTL_ASPM_L1)
		link->aspm_enabled |= ASPM_STATE_L1;
	link->latency_up.l1 = calc_l1_latency(upreg.latency_encoding_l1);
	link->latency_dw.l1 = calc_l1_latency(dwreg.latency_encoding_l1);

	link->aspm_default = link->aspm_enabled;
	link->aspm_capable = link->aspm_support;

	/* A PCI Express to PCI bridge below: its conventional side knows nothing of link states. */
	list_for_each_entry(child, &linkbus->devices, bus_list)
		if (pci_pcie_type(child) == PCI_EXP_TYPE_PCI_BRIDGE) {
			link->aspm_disable = ASPM_STATE_ALL;
			break;
		}

	list_for_each_entry(child, &linkbus->devices, bus_list) {
		if (!is_endpoint(child))
			continue;
		u32 reg32;
		pcie_capability_read_dword(child, PCI_EXP_DEVCAP, &reg32);
		struct aspm_latency *acceptable = &link->acceptable[PCI_FUNC(child->devfn)];
		acceptable->l0s = calc_l0s_acceptable((reg32 & PCI_EXP_DEVCAP_L0S) >> 6);
		acceptable->l1 = calc_l1_acceptable((reg32 & PCI_EXP_DEVCAP_L1) >> 9);
		pcie_aspm_check_latency(child);
	}
}

void pcie_config_aspm_dev(struct pci_dev *pdev, u32 val)
{
	pcie_capability_clear_and_set_word(pdev, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_ASPMC, static_cast<u16>(val));
}

void pcie_config_aspm_link(struct pcie_link_state *link, u32 state)
{
	state &= link->aspm_capable & ~link->aspm_disable;
	if (link->aspm_enabled == state)
		return;
	u32 upstream = 0, dwstream = 0;
	if (state & ASPM_STATE_L0S_DW)
		upstream |= PCI_EXP_LNKCTL_ASPM_L0S;
	if (state & ASPM_STATE_L0S_UP)
		dwstream |= PCI_EXP_LNKCTL_ASPM_L0S;
	if (state & ASPM_STATE_L1) {
		upstream |= PCI_EXP_LNKCTL_ASPM_L1;
		dwstream |= PCI_EXP_LNKCTL_ASPM_L1;
	}
	/* L1 goes on upstream first and off downstream first. */
	struct pci_dev *child, *parent = link->pdev;
	if (state & ASPM_STATE_L1)
		pcie_config_aspm_dev(parent, upstream);
	list_for_each_entry(child, &link_bus(link)->devices, bus_list)
		pcie_config_aspm_dev(child, dwstream);
	if (!(state & ASPM_STATE_L1))
		pcie_config_aspm_dev(parent, upstream);
	link->aspm_enabled = state;
}

void pcie_config_aspm_path(struct pcie_link_state *link)
{
	while (link) {
		pcie_config_aspm_link(link, static_cast<u32>(policy_to_aspm_state(link)));
		link = link->parent;
	}
}

void free_link_state(struct pcie_link_state *link)
{
	link->pdev->link_state = nullptr;
	kfree(link);
}

/* Non-zero when a device below rules ASPM out for the link. */
int pcie_aspm_sanity_check(struct pci_dev *pdev)
{
	struct pci_dev *child;
	list_for_each_entry(child, &pdev->subordinate->devices, bus_list) {
		if (!pci_is_pcie(child))
			return -EINVAL;
		if (aspm_disabled)
			continue;
		/* Devices before revision 1.1 are known to get link states wrong. */
		u32 reg32;
		pcie_capability_read_dword(child, PCI_EXP_DEVCAP, &reg32);
		if (!(reg32 & PCI_EXP_DEVCAP_RBER) && !aspm_force) {
			dev_info(&child->dev,
				 "disabling ASPM on pre-1.1 PCIe device.  You can enable it with 'pcie_aspm=force'\n");
			return -EINVAL;
		}
	}
	return 0;
}

struct pcie_link_state *alloc_pcie_link_state(struct pci_dev *pdev)
{
	auto *link = static_cast<struct pcie_link_state *>(kzalloc(sizeof(struct pcie_link_state), GFP_KERNEL));
	if (!link)
		return nullptr;
	INIT_LIST_HEAD(&link->sibling);
	INIT_LIST_HEAD(&link->children);
	INIT_LIST_HEAD(&link->link);
	link->pdev = pdev;
	int type = pci_pcie_type(pdev);
	if (type != PCI_EXP_TYPE_ROOT_PORT && type != PCI_EXP_TYPE_PCIE_BRIDGE) {
		/* A switch's downstream port: the link above leads to the switch's upstream port. */
		struct pci_bus *above = pdev->bus->parent;
		struct pcie_link_state *parent = above && above->self ? above->self->link_state : nullptr;
		if (!parent) {
			kfree(link);
			return nullptr;
		}
		link->parent = parent;
		link->root = parent->root;
		list_add(&link->link, &parent->children);
	} else {
		link->root = link;
	}
	list_add(&link->sibling, &link_list);
	pdev->link_state = link;
	return link;
}

void pcie_update_aspm_capable(struct pcie_link_state *root)
{
	struct pcie_link_state *link;
	list_for_each_entry(link, &link_list, sibling)
		if (link->root == root)
			link->aspm_capable = link->aspm_support;
	list_for_each_entry(link, &link_list, sibling) {
		if (link->root != root)
			continue;
		struct pci_dev *child;
		list_for_each_entry(child, &link_bus(link)->devices, bus_list)
			if (is_endpoint(child))
				pcie_aspm_check_latency(child);
	}
}

void __pci_disable_link_state(struct pci_dev *pdev, int state, bool sem)
{
	if (!pci_is_pcie(pdev))
		return;
	struct pci_dev *parent = pdev->has_secondary_link ? pdev : pdev->bus->self;
	if (!parent || !parent->link_state)
		return;
	if (aspm_disabled) {
		dev_warn(&pdev->dev, "can't disable ASPM; OS doesn't have ASPM control\n");
		return;
	}
	if (sem)
		down_read(&pci_bus_sem);
	mutex_lock(&aspm_lock);
	/* Read again under the lock: the last function below may have taken the link with it meanwhile. */
	struct pcie_link_state *link = parent->link_state;
	if (!link)
		goto out;
	if (state & PCIE_LINK_STATE_L0S)
		link->aspm_disable |= ASPM_STATE_L0S;
	if (state & PCIE_LINK_STATE_L1)
		link->aspm_disable |= ASPM_STATE_L1;
	pcie_config_aspm_link(link, static_cast<u32>(policy_to_aspm_state(link)));
	if (state & PCIE_LINK_STATE_CLKPM) {
		link->clkpm_capable = 0;
		pcie_set_clkpm(link, 0);
	}
out:
	mutex_unlock(&aspm_lock);
	if (sem)
		up_read(&pci_bus_sem);
}

} // namespace

extern "C" {

void pcie_aspm_init_link_state(struct pci_dev *pdev)
{
	if (!pdev->subordinate)
		return;
	bool blacklist = pcie_aspm_sanity_check(pdev) != 0;
	if (!aspm_support_enabled || pdev->link_state || !pdev->has_secondary_link)
		return;
	/* A root port behind another bridge is not the top of a hierarchy this code understands. */
	if (pci_pcie_type(pdev) == PCI_EXP_TYPE_ROOT_PORT && pdev->bus->self)
		return;

	RwSemReadGuard bus_guard(pci_bus_sem);
	if (list_empty(&pdev->subordinate->devices))
		return;
	MutexGuard guard(aspm_lock);
	struct pcie_link_state *link = alloc_pcie_link_state(pdev);
	if (!link)
		return;
	pcie_aspm_cap_init(link, blacklist);
	pcie_clkpm_cap_init(link, blacklist);
	/* Under "powersave" a link waits until a driver enables a device below it. */
	if (aspm_policy != POLICY_POWERSAVE) {
		pcie_config_aspm_path(link);
		pcie_set_clkpm(link, policy_to_clkpm_state(link));
	}
}

void pcie_aspm_exit_link_state(struct pci_dev *pdev)
{
	struct pci_dev *parent = pdev->bus->self;
	if (!parent || !parent->link_state)
		return;
	RwSemReadGuard bus_guard(pci_bus_sem);
	MutexGuard guard(aspm_lock);
	/*
	 * The functions of the slot share the link: it goes once the last of
	 * them has left the bus list, whichever order they go in (a bus stops
	 * its last device first, and a second function may go on its own).
	 */
	struct pcie_link_state *link = parent->link_state;
	if (!link || !list_empty(&parent->subordinate->devices))
		return;
	struct pcie_link_state *root = link->root, *parent_link = link->parent;
	pcie_config_aspm_link(link, 0);
	list_del(&link->sibling);
	list_del(&link->link);
	free_link_state(link);
	if (parent_link) {
		pcie_update_aspm_capable(root);
		pcie_config_aspm_path(parent_link);
	}
}

void pcie_aspm_pm_state_change(struct pci_dev *pdev)
{
	if (aspm_disabled || !pdev->link_state)
		return;
	RwSemReadGuard bus_guard(pci_bus_sem);
	MutexGuard guard(aspm_lock);
	/* Read again under the lock: a link freed meanwhile must not be used. */
	struct pcie_link_state *link = pdev->link_state;
	if (!link)
		return;
	pcie_update_aspm_capable(link->root);
	pcie_config_aspm_path(link);
}

void pcie_aspm_powersave_config_link(struct pci_dev *pdev)
{
	if (aspm_disabled || !pdev->link_state || aspm_policy != POLICY_POWERSAVE)
		return;
	RwSemReadGuard bus_guard(pci_bus_sem);
	MutexGuard guard(aspm_lock);
	struct pcie_link_state *link = pdev->link_state;
	if (!link)
		return;
	pcie_config_aspm_path(link);
	pcie_set_clkpm(link, policy_to_clkpm_state(link));
}

void pci_disable_link_state_locked(struct pci_dev *pdev, int state)
{
	__pci_disable_link_state(pdev, state, false);
}

void pci_disable_link_state(struct pci_dev *pdev, int state)
{
	__pci_disable_link_state(pdev, state, true);
}

int pcie_aspm_set_policy(const char *val, const struct kernel_param *)
{
	if (aspm_disabled)
		return -EPERM;
	int i;
	for (i = 0; i < static_cast<int>(ARRAY_SIZE(policy_str)); i++)
		if (!strncmp(val, policy_str[i], strlen(policy_str[i])))
			break;
	if (i >= static_cast<int>(ARRAY_SIZE(policy_str)))
		return -EINVAL;
	if (i == aspm_policy)
		return 0;
	RwSemReadGuard bus_guard(pci_bus_sem);
	MutexGuard guard(aspm_lock);
	aspm_policy = i;
	struct pcie_link_state *link;
	list_for_each_entry(link, &link_list, sibling) {
		pcie_config_aspm_link(link, static_cast<u32>(policy_to_aspm_state(link)));
		pcie_set_clkpm(link, policy_to_clkpm_state(link));
	}
	return 0;
}

int pcie_aspm_get_policy(char *buffer, const struct kernel_param *)
{
	int cnt = 0;
	for (int i = 0; i < static_cast<int>(ARRAY_SIZE(policy_str)); i++)
		cnt += sprintf(buffer + cnt, i == aspm_policy ? "[%s] " : "%s ", policy_str[i]);
	return cnt;
}

void pcie_no_aspm(void)
{
	/* Firmware keeps control: what it set is left alone from now on. */
	if (!aspm_force) {
		aspm_policy = POLICY_DEFAULT;
		aspm_disabled = 1;
	}
}

bool pcie_aspm_support_enabled(void)
{
	return aspm_support_enabled;
}

} // extern "C"

static const struct kernel_param_ops pcie_aspm_policy_ops = {
	.flags = 0, .set = pcie_aspm_set_policy, .get = pcie_aspm_get_policy, .free = nullptr,
};
module_param_cb(policy, &pcie_aspm_policy_ops, nullptr, 0644);

static int __init pcie_aspm_disable(char *str)
{
	if (!strcmp(str, "off")) {
		aspm_policy = POLICY_DEFAULT;
		aspm_disabled = 1;
		aspm_support_enabled = false;
		pr_info("PCIe ASPM is disabled\n");
	} else if (!strcmp(str, "force")) {
		aspm_force = 1;
		pr_info("PCIe ASPM is forcibly enabled\n");
	}
	return 1;
}
__setup("pcie_aspm=", pcie_aspm_disable);

EXPORT_SYMBOL(pci_disable_link_state);
EXPORT_SYMBOL(pci_disable_link_state_locked);
EXPORT_SYMBOL(pcie_aspm_support_enabled);
