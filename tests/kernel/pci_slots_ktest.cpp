/*
 * Hotplug slots on a made-up bus: which control files a slot gets from
 * its driver's operations, what they pass on, names made unique, claims
 * by a second hotplug driver refused, and deregistration of a slot that
 * is not the registered one; registrations refused, the debug lines and
 * file accesses while the driver's module goes away.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernfs.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include "fake_pci_tree_ktest.h"
#include "ktest_log.h"
#include "../../drivers/pci/pci.h"

namespace {

/* What the operations of a made-up controller saw. */
struct Seen {
	int attention;
	int enables;
	int releases;
};
Seen *seen;

int op_enable(struct hotplug_slot *)
{
	seen->enables++;
	return 0;
}
int op_disable(struct hotplug_slot *)
{
	return -EBUSY;
}
int op_set_attention(struct hotplug_slot *, u8 v)
{
	seen->attention = v;
	return 0;
}
int op_adapter(struct hotplug_slot *, u8 *v)
{
	*v = 1;
	return 0;
}
int op_latch(struct hotplug_slot *, u8 *v)
{
	*v = 0;
	return 0;
}
int op_test(struct hotplug_slot *, u32)
{
	return 0;
}
void op_release(struct hotplug_slot *)
{
	seen->releases++;
}

/* One registration's objects, freed with the case. */
struct HpSlot {
	struct hotplug_slot slot;
	struct hotplug_slot_info info;
	struct hotplug_slot_ops ops;
	static HpSlot *make()
	{
		auto *h = static_cast<HpSlot *>(kzalloc(sizeof(HpSlot), GFP_KERNEL));
		if (h) {
			h->slot.ops = &h->ops;
			h->slot.info = &h->info;
			h->slot.release = op_release;
		}
		return h;
	}
};

bool has_file(struct pci_slot *s, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(s->kobj.sd, name);
	if (kn)
		kernfs_put(kn);
	return kn != nullptr;
}

/* Reads or writes a slot file as sysfs does; -ENOENT when the slot has no such file. */
ssize_t slot_file(struct pci_slot *s, const char *name, char *buf, const char *write)
{
	struct kernfs_node *kn = kernfs_find_and_get(s->kobj.sd, name);
	if (!kn)
		return -ENOENT;
	auto *attr = static_cast<struct attribute *>(kn->priv);
	const struct sysfs_ops *ops = s->kobj.ktype->sysfs_ops;
	ssize_t ret = write ? ops->store(&s->kobj, attr, write, strlen(write)) : ops->show(&s->kobj, attr, buf);
	kernfs_put(kn);
	return ret;
}

/* The files a slot gets, by the operations its driver offers. */
void files_by_operations(struct ktest *t)
{
	enum { ENABLE = 1, ATTN = 2, LATCH = 4, ADAPTER = 8, TEST = 16 };
	struct Case {
		const char *name;
		int ops;
		const char *want; /* p a l d t: power, attention, latch, adapter, test */
	};
	static const Case cases[] = {
		{"adapter only", ADAPTER, "---d-"},
		{"power and attention", ENABLE | ATTN, "pa---"},
		{"everything", ENABLE | ATTN | LATCH | ADAPTER | TEST, "paldt"},
		{"nothing", 0, "-----"},
	};
	static const char *const files[] = {"power", "attention", "latch", "adapter", "test"};
	Scan s;
	KTEST_ASSERT(t, s.t);
	KTEST_ASSERT(t, s.scan());
	seen = static_cast<Seen *>(kzalloc(sizeof(Seen), GFP_KERNEL));
	KTEST_ASSERT(t, seen);
	for (const Case &c : cases) {
		auto *h = HpSlot::make();
		KTEST_ASSERT(t, h);
		if (c.ops & ENABLE)
			h->ops.enable_slot = op_enable;
		if (c.ops & ATTN)
			h->ops.set_attention_status = op_set_attention;
		if (c.ops & LATCH)
			h->ops.get_latch_status = op_latch;
		if (c.ops & ADAPTER)
			h->ops.get_adapter_status = op_adapter;
		if (c.ops & TEST)
			h->ops.hardware_test = op_test;
		KTEST_CASE_EQ(t, c.name, __pci_hp_register(&h->slot, s.root, 7, "ktest-slot", nullptr, "ktest"), 0);
		char got[6] = "-----";
		for (int i = 0; i < 5; i++)
			if (has_file(h->slot.pci_slot, files[i]))
				got[i] = "paldt"[i];
		KTEST_CASE_EQ(t, c.name, strcmp(got, c.want), 0);
		int releases = seen->releases;
		KTEST_CASE_EQ(t, c.name, pci_hp_deregister(&h->slot), 0);
		KTEST_CASE_EQ(t, c.name, seen->releases, releases + 1);
		kfree(h);
	}
	kfree(seen);
	seen = nullptr;
}

/* Writes and reads through the files, the shared names, and claims. */
void slot_files_and_names(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	KTEST_ASSERT(t, s.scan());
	seen = static_cast<Seen *>(kzalloc(sizeof(Seen), GFP_KERNEL));
	KTEST_ASSERT(t, seen);
	auto *a = HpSlot::make();
	auto *b = HpSlot::make();
	auto *c = HpSlot::make();
	KTEST_ASSERT(t, a && b && c);
	a->ops.enable_slot = op_enable;
	a->ops.disable_slot = op_disable;
	a->ops.set_attention_status = op_set_attention;
	a->info.attention_status = 2;
	KTEST_ASSERT(t, __pci_hp_register(&a->slot, s.root, 3, "ktest-dup", nullptr, "ktest") == 0);
	struct pci_slot *ps = a->slot.pci_slot;
	char buf[64] = {};
	/* "attention" keeps the low 8 bits of what is written; reads show the cached value without a getter. */
	KTEST_EXPECT_EQ(t, slot_file(ps, "attention", nullptr, "257\n"), 4);
	KTEST_EXPECT_EQ(t, seen->attention, 1);
	KTEST_EXPECT_EQ(t, slot_file(ps, "attention", buf, nullptr), 2);
	KTEST_EXPECT_STREQ(t, buf, "2\n");
	/* "power": 1 enables, 0 disables (whose error comes back), anything else is refused. */
	KTEST_EXPECT_EQ(t, slot_file(ps, "power", nullptr, "1"), 1);
	KTEST_EXPECT_EQ(t, seen->enables, 1);
	KTEST_EXPECT_EQ(t, slot_file(ps, "power", nullptr, "0"), -EBUSY);
	/* Only the low 8 bits count: 256 disables, 257 enables; a refusal names the hotplug core. */
	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, slot_file(ps, "power", nullptr, "2"), -EINVAL);
	static char text[2048], dict[64];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(text, "pci_hotplug: Illegal value specified for power") != nullptr);
	KTEST_EXPECT_EQ(t, slot_file(ps, "power", nullptr, "256\n"), -EBUSY);
	KTEST_EXPECT_EQ(t, slot_file(ps, "power", nullptr, "257"), 3);
	KTEST_EXPECT_EQ(t, seen->enables, 2);
	KTEST_EXPECT_EQ(t, slot_file(ps, "latch", buf, nullptr), -ENOENT);
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT(t, slot_file(ps, "address", buf, nullptr) > 0);
	KTEST_EXPECT_STREQ(t, buf, "007e:00:03\n");

	/* A second slot of another number but the same name gets a unique one. */
	KTEST_ASSERT(t, __pci_hp_register(&b->slot, s.root, 4, "ktest-dup", nullptr, "ktest") == 0);
	KTEST_EXPECT_STREQ(t, pci_slot_name(b->slot.pci_slot), "ktest-dup-1");
	/* Number 3 is claimed: another hotplug driver cannot have it. */
	KTEST_EXPECT_EQ(t, __pci_hp_register(&c->slot, s.root, 3, "ktest-other", nullptr, "ktest"), -EBUSY);
	/* A slot never registered is refused, and its release is not called. */
	int releases = seen->releases;
	KTEST_EXPECT(t, c->slot.pci_slot == nullptr);
	KTEST_EXPECT_EQ(t, pci_hp_deregister(&c->slot), -ENODEV);
	c->slot.pci_slot = b->slot.pci_slot;
	KTEST_EXPECT_EQ(t, pci_hp_deregister(&c->slot), -ENODEV);
	KTEST_EXPECT_EQ(t, seen->releases, releases);
	KTEST_EXPECT_EQ(t, pci_hp_deregister(&b->slot), 0);
	KTEST_EXPECT_EQ(t, pci_hp_deregister(&a->slot), 0);
	KTEST_EXPECT_EQ(t, seen->releases, releases + 2);
	/* Deregistered once, a slot is refused the second time. */
	KTEST_EXPECT_EQ(t, pci_hp_deregister(&b->slot), -ENODEV);
	KTEST_EXPECT_EQ(t, seen->releases, releases + 2);
	/* Without hotplug driver a slot of a known number is shared, and named as before. */
	struct pci_slot *p1 = pci_create_slot(s.root, 5, "ktest-plain", nullptr);
	KTEST_ASSERT(t, !IS_ERR(p1));
	struct pci_slot *p2 = pci_create_slot(s.root, 5, "ktest-other", nullptr);
	KTEST_EXPECT_EQ(t, p1, p2);
	KTEST_EXPECT_STREQ(t, pci_slot_name(p2), "ktest-plain");
	struct pci_slot *ph = pci_create_slot(s.root, -1, "ktest-placeholder", nullptr);
	KTEST_ASSERT(t, !IS_ERR(ph));
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT(t, slot_file(ph, "address", buf, nullptr) > 0);
	KTEST_EXPECT_STREQ(t, buf, "007e:00\n");
	pci_destroy_slot(ph);
	pci_destroy_slot(p2);
	pci_destroy_slot(p1);
	kfree(a);
	kfree(b);
	kfree(c);
	kfree(seen);
	seen = nullptr;
}


struct pci_slot_attribute busy_attention = {{"attention", 0444}, nullptr, nullptr};

/*
 * A control file that cannot be made (a firmware slot of that number
 * already has a file of the name; sysfs warns of the duplicate): the
 * registration fails and leaves nothing behind, not the slot on the list
 * nor its files, so the driver may free it.
 */
void failed_registration_leaves_nothing(struct ktest *t)
{
	if (!ktest_named("pci_slots_warn"))
		KTEST_SKIP(t, "warns by design; run with ktest=pci_slots_warn");
	Scan s;
	KTEST_ASSERT(t, s.t);
	KTEST_ASSERT(t, s.scan());
	seen = static_cast<Seen *>(kzalloc(sizeof(Seen), GFP_KERNEL));
	auto *h = HpSlot::make();
	KTEST_ASSERT(t, seen && h);
	h->ops.enable_slot = op_enable;
	h->ops.set_attention_status = op_set_attention;
	struct pci_slot *fw = pci_create_slot(s.root, 6, "ktest-fw", nullptr);
	KTEST_ASSERT(t, !IS_ERR(fw));
	KTEST_ASSERT(t, sysfs_create_file(&fw->kobj, &busy_attention.attr) == 0);
	const unsigned int refs = kref_read(&fw->kobj.kref);
	KTEST_EXPECT_EQ(t, __pci_hp_register(&h->slot, s.root, 6, "ktest-hp", nullptr, "ktest"), -EEXIST);
	KTEST_EXPECT(t, fw->hotplug == nullptr);
	KTEST_EXPECT(t, h->slot.pci_slot == nullptr);
	KTEST_EXPECT_EQ(t, has_file(fw, "power"), false);
	KTEST_EXPECT_EQ(t, kref_read(&fw->kobj.kref), refs);
	KTEST_EXPECT_EQ(t, pci_hp_deregister(&h->slot), -ENODEV);
	KTEST_EXPECT_EQ(t, seen->releases, 0);
	/* Freed by its driver, the slot is not reached by a later registration of the number. */
	kfree(h);
	h = HpSlot::make();
	KTEST_ASSERT(t, h);
	h->ops.enable_slot = op_enable;
	sysfs_remove_file(&fw->kobj, &busy_attention.attr);
	KTEST_EXPECT_EQ(t, __pci_hp_register(&h->slot, s.root, 6, "ktest-hp", nullptr, "ktest"), 0);
	KTEST_EXPECT(t, fw->hotplug == &h->slot);
	KTEST_EXPECT_EQ(t, pci_hp_deregister(&h->slot), 0);
	KTEST_EXPECT_EQ(t, seen->releases, 1);
	pci_destroy_slot(fw);
	kfree(h);
	kfree(seen);
	seen = nullptr;
}

const struct kernel_param *find_param(const char *name)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, name))
			return kp;
	return nullptr;
}

bool logged_since(u64 seq, const char *want)
{
	static char text[8192], dict[64];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	return strstr(text, want) != nullptr;
}

/*
 * Registrations refused for what the slot lacks; the debug lines that
 * "pci_hotplug.debug" turns on, and only then; file accesses refused
 * while the driver's module is going away.
 */
void refusals_and_debug_lines(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	KTEST_ASSERT(t, s.scan());
	seen = static_cast<Seen *>(kzalloc(sizeof(Seen), GFP_KERNEL));
	auto *h = HpSlot::make();
	auto *going = static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL));
	const struct kernel_param *kp = find_param("pci_hotplug.debug");
	KTEST_ASSERT(t, seen && h && going && kp && kp->ops->set);
	h->ops.set_attention_status = op_set_attention;
	h->ops.enable_slot = op_enable;

	KTEST_EXPECT_EQ(t, __pci_hp_register(nullptr, s.root, 8, "ktest-dbg", nullptr, "ktest"), -ENODEV);
	KTEST_EXPECT_EQ(t, pci_hp_deregister(nullptr), -ENODEV);
	struct Refusal {
		const char *name;
		bool info, ops, release;
	};
	static const Refusal refusals[] = {
		{"no info", false, true, true},
		{"no operations", true, false, true},
		{"no release", true, true, false},
	};
	for (const Refusal &r : refusals) {
		h->slot.info = r.info ? &h->info : nullptr;
		h->slot.ops = r.ops ? &h->ops : nullptr;
		h->slot.release = r.release ? op_release : nullptr;
		KTEST_CASE_EQ(t, r.name, __pci_hp_register(&h->slot, s.root, 8, "ktest-dbg", nullptr, "ktest"), -EINVAL);
		KTEST_CASE_EQ(t, r.name, h->slot.pci_slot, nullptr);
	}
	h->slot.info = &h->info;
	h->slot.ops = &h->ops;

	static const char *const lines[] = {
		"pci_hotplug: __pci_hp_register: Why are you trying to register a hotplug slot without a proper release "
		"function?",
		"pci_hotplug: __pci_hp_register: Added slot ktest-dbg to the list",
		"pci_hotplug: attention_write_file:  - attention = 1",
		"pci_hotplug: pci_hp_deregister: Removed slot ktest-dbg from the list",
	};
	static const bool debug[] = {false, true};
	for (bool on : debug) {
		const char *name = on ? "debug on" : "debug off";
		KTEST_CASE_EQ(t, name, kp->ops->set(on ? "1" : "0", kp), 0);
		u64 seq = ktest_log::seq_now();
		h->slot.release = nullptr;
		KTEST_CASE_EQ(t, name, __pci_hp_register(&h->slot, s.root, 8, "ktest-dbg", nullptr, "ktest"), -EINVAL);
		h->slot.release = op_release;
		KTEST_CASE_EQ(t, name, __pci_hp_register(&h->slot, s.root, 8, "ktest-dbg", nullptr, "ktest"), 0);
		KTEST_CASE_EQ(t, name, slot_file(h->slot.pci_slot, "attention", nullptr, "257"), 3);
		KTEST_CASE_EQ(t, name, pci_hp_deregister(&h->slot), 0);
		for (const char *line : lines)
			KTEST_CASE_EQ(t, line, logged_since(seq, line), on);
	}
	kp->ops->set("0", kp);

	/* The module is going away: reads and writes fail, and the driver is not called. */
	KTEST_ASSERT(t, __pci_hp_register(&h->slot, s.root, 8, "ktest-dbg", nullptr, "ktest") == 0);
	going->state = MODULE_STATE_GOING;
	h->ops.owner = going;
	const int enables = seen->enables;
	char buf[16] = {};
	KTEST_EXPECT_EQ(t, slot_file(h->slot.pci_slot, "attention", buf, nullptr), -ENODEV);
	KTEST_EXPECT_EQ(t, slot_file(h->slot.pci_slot, "attention", nullptr, "1"), -ENODEV);
	KTEST_EXPECT_EQ(t, slot_file(h->slot.pci_slot, "power", nullptr, "1"), -ENODEV);
	KTEST_EXPECT_EQ(t, seen->enables, enables);
	h->ops.owner = nullptr;
	KTEST_EXPECT_EQ(t, slot_file(h->slot.pci_slot, "power", nullptr, "1"), 1);
	KTEST_EXPECT_EQ(t, seen->enables, enables + 1);
	KTEST_EXPECT_EQ(t, pci_hp_deregister(&h->slot), 0);
	kfree(going);
	kfree(h);
	kfree(seen);
	seen = nullptr;
}
} // namespace

namespace {

/*
 * A card with a bridge arrives in a port numbered [1-3] whose bus 1 is
 * in use: the bridge gets bus 2 and what is behind it is found; with no
 * number left in the port's range it is refused.
 */
void hot_added_bridge(struct ktest *t)
{
	struct Case {
		const char *name;
		u8 port_sub;
		int want;
	};
	static const Case cases[] = {
		{"a free number", 3, 0},
		{"no number left", 1, -1},
	};
	for (const Case &c : cases) {
		Scan s;
		KTEST_ASSERT(t, s.t);
		int port = s.t->add_bridge(-1, PCI_DEVFN(1, 0), 0, 1, c.port_sub);
		KTEST_ASSERT(t, s.scan());
		/* The card: a bridge left unnumbered, and a function behind it. */
		int br = s.t->add_bridge(port, PCI_DEVFN(0, 0), 0, 0, 0);
		s.t->add(br, PCI_DEVFN(0, 0), 0x7e7e, 0x6400, 0x020000 << 8, PCI_HEADER_TYPE_NORMAL);
		struct pci_bus *slot_bus = pci_find_bus(FAKE_DOMAIN, 1);
		KTEST_ASSERT(t, slot_bus);
		pci_lock_rescan_remove();
		KTEST_CASE_EQ(t, c.name, pci_scan_slot(slot_bus, PCI_DEVFN(0, 0)), 1);
		struct pci_dev *bridge = s.dev(1, PCI_DEVFN(0, 0));
		KTEST_ASSERT(t, bridge);
		KTEST_CASE_EQ(t, c.name, pci_hp_add_bridge(bridge), c.want);
		pci_unlock_rescan_remove();
		KTEST_CASE_EQ(t, c.name, bridge->subordinate != nullptr, c.want == 0);
		if (c.want == 0) {
			KTEST_CASE_EQ(t, c.name, static_cast<int>(bridge->subordinate->number), 2);
			KTEST_CASE_EQ(t, c.name, s.dev(2, PCI_DEVFN(0, 0)) != nullptr, true);
		}
	}
}

} // namespace

KTEST_SUITE(pci_slots,
	KTEST_CASE(files_by_operations),
	KTEST_CASE(slot_files_and_names),
	KTEST_CASE(refusals_and_debug_lines),
	KTEST_CASE(hot_added_bridge));
KTEST_SUITE(pci_slots_warn, KTEST_CASE(failed_registration_leaves_nothing));
