/*
 * The VGA arbiter on made-up display adapters: each behind a bridge of its
 * own (or on the root bus), announced through the PCI bus events. Moving the
 * legacy ranges between devices by bridge forwarding and by command-register
 * decoding, lock nesting and waiting, decode callbacks, and the text
 * protocol of /dev/vga_arbiter driven through the file's command and status
 * services.
 */
#include <varno/ktest.h>
#include <varno/vgaarb.h>
#include <varno/pci.h>
#include <varno/kthread.h>
#include <varno/delay.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/slab.h>
#include <varno/kref.h>
#include "fake_pci_ktest.h"
#include "ktest_threads.h"


namespace {

/*
 * A display adapter (class 0x030000, decoding I/O and memory) on bus
 * `busnr`, behind a bridge of its own unless on_root; the bridge forwards
 * the VGA ranges when forward is set. Announced on construction, withdrawn
 * on destruction.
 */
struct FakeVga {
	FakePciDev bridge{0x1b36, 0x0001, 0, 0, 0x060400};
	FakePciDev vga{0x1234, 0x1111, 0, 0, 0x030000};
	bool announced = false;

	FakeVga() = default;
	FakeVga(unsigned char busnr, bool forward, bool on_root = false, u32 class_ = 0x030000, bool decoding = true)
	{
		setup(busnr, forward, on_root, class_, decoding);
	}
	void setup(unsigned char busnr, bool forward, bool on_root = false, u32 class_ = 0x030000, bool decoding = true)
	{
		if (!bridge.f || !vga.f)
			return;
		vga->class_ = class_;
		vga.f->bus.number = busnr;
		if (!on_root) {
			vga.f->bus.self = bridge.dev();
			vga.f->bus.parent = &bridge.f->bus;
		}
		u16 cmd = decoding ? PCI_COMMAND_IO | PCI_COMMAND_MEMORY : 0;
		memcpy(&vga.f->cfg[PCI_COMMAND], &cmd, 2);
		u16 ctl = forward ? PCI_BRIDGE_CTL_VGA : 0;
		memcpy(&bridge.f->cfg[PCI_BRIDGE_CONTROL], &ctl, 2);
		dev_set_name(&vga->dev, "0000:%02x:03.0", busnr);
		pci_bus_add_device(vga.dev());
		announced = true;
	}
	~FakeVga()
	{
		if (announced)
			pci_stop_and_remove_bus_device(vga.dev());
	}
	bool ok() const { return announced; }
	struct pci_dev *dev() { return vga.dev(); }
	bool forwarding() { return bridge.f->cfg16(PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_VGA; }
	u16 command() { return vga.f->cfg16(PCI_COMMAND); }
};

/* Each case starts with no default device of its own making left over. */
bool clean_start(struct ktest *t)
{
	if (vga_default_device()) {
		t->skipped = "a real VGA device is the default";
		return false;
	}
	return true;
}

void bridges_move_legacy_ownership(struct ktest *t)
{
	if (!clean_start(t))
		return;
	FakeVga a(0x10, true), b(0x11, false);
	KTEST_ASSERT(t, a.ok() && b.ok());
	/* a decodes and is reachable: the boot device; b's bridge does not forward. */
	KTEST_EXPECT(t, vga_default_device() == a.dev());

	KTEST_EXPECT_EQ(t, vga_tryget(b.dev(), VGA_RSRC_LEGACY_IO), 0);
	/* Both ranges move together because only the bridges can be switched. */
	KTEST_EXPECT(t, !a.forwarding());
	KTEST_EXPECT(t, b.forwarding());
	/* Each is alone behind its bridge: their own decoding stays untouched. */
	KTEST_EXPECT_EQ(t, a.command() & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY), PCI_COMMAND_IO | PCI_COMMAND_MEMORY);

	KTEST_EXPECT_EQ(t, vga_tryget(a.dev(), VGA_RSRC_LEGACY_MEM), -EBUSY);
	vga_put(b.dev(), VGA_RSRC_LEGACY_IO);
	/* Released, but still routed to b until a asks. */
	KTEST_EXPECT(t, b.forwarding());
	KTEST_EXPECT(t, !a.forwarding());
	KTEST_EXPECT_EQ(t, vga_tryget(a.dev(), VGA_RSRC_LEGACY_MEM), 0);
	KTEST_EXPECT(t, a.forwarding());
	KTEST_EXPECT(t, !b.forwarding());
	vga_put(a.dev(), VGA_RSRC_LEGACY_MEM);
}

void root_bus_devices_switch_decoding(struct ktest *t)
{
	if (!clean_start(t))
		return;
	FakeVga a(0, true, true), b(0, true, true, 0x030000, false);
	KTEST_ASSERT(t, a.ok() && b.ok());
	/* Neither has a bridge that could cut it off: the command registers move. */
	KTEST_EXPECT_EQ(t, vga_tryget(b.dev(), VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM), 0);
	KTEST_EXPECT_EQ(t, a.command() & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY), 0);
	KTEST_EXPECT_EQ(t, b.command() & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY), PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
	vga_put(b.dev(), VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM);
	KTEST_EXPECT_EQ(t, vga_tryget(a.dev(), VGA_RSRC_LEGACY_IO), 0);
	KTEST_EXPECT_EQ(t, a.command() & PCI_COMMAND_IO, PCI_COMMAND_IO);
	KTEST_EXPECT_EQ(t, b.command() & PCI_COMMAND_IO, 0);
	vga_put(a.dev(), VGA_RSRC_LEGACY_IO);
}

void unknown_device_and_no_default(struct ktest *t)
{
	if (!clean_start(t))
		return;
	FakePciDev other(0x1234, 0x2222, 0, 0, 0x020000);
	KTEST_ASSERT(t, other.f);
	KTEST_EXPECT_EQ(t, vga_tryget(other.dev(), VGA_RSRC_LEGACY_IO), -ENODEV);
	KTEST_EXPECT_EQ(t, vga_get(other.dev(), VGA_RSRC_LEGACY_IO, 0), -ENODEV);
	KTEST_EXPECT_EQ(t, vga_client_register(other.dev(), nullptr, nullptr, nullptr), -ENODEV);
	/* No default device: locking "the default" is a no-op success. */
	KTEST_EXPECT_EQ(t, vga_get(nullptr, VGA_RSRC_LEGACY_IO, 0), 0);

	struct vga_arb_private *priv = vga_arb_private_new();
	KTEST_ASSERT(t, priv);
	char line[128];
	KTEST_EXPECT_EQ(t, vga_arb_status(priv, line, sizeof(line)), 7);
	KTEST_EXPECT_STREQ(t, line, "invalid");
	KTEST_EXPECT_EQ(t, vga_arb_command(priv, "lock io"), -ENODEV);
	KTEST_EXPECT_EQ(t, vga_arb_command(priv, "target default"), -ENODEV);
	vga_arb_private_free(priv);
}

struct DecodeClient {
	int calls;
	bool last_state;
	unsigned int answer;
};

unsigned int client_decode(void *cookie, bool state)
{
	auto *c = static_cast<DecodeClient *>(cookie);
	c->calls++;
	c->last_state = state;
	return c->answer;
}

void decode_changes(struct ktest *t)
{
	if (!clean_start(t))
		return;
	FakeVga a(0x20, true);
	KTEST_ASSERT(t, a.ok());
	DecodeClient c = {0, false, VGA_RSRC_LEGACY_MEM};
	KTEST_EXPECT_EQ(t, vga_client_register(a.dev(), &c, nullptr, client_decode), 0);
	/* The arbiter is in use once anything locked: a second device makes the client give up its I/O. */
	KTEST_EXPECT_EQ(t, vga_tryget(a.dev(), VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM), 0);
	{
		FakeVga b(0x21, false);
		KTEST_ASSERT(t, b.ok());
		KTEST_EXPECT(t, c.calls > 0);
		KTEST_EXPECT(t, !c.last_state);
		/* The memory lock stays: b cannot have the ranges. */
		KTEST_EXPECT_EQ(t, vga_tryget(b.dev(), VGA_RSRC_LEGACY_MEM), -EBUSY);

		struct vga_arb_private *priv = vga_arb_private_new();
		KTEST_ASSERT(t, priv);
		char line[128];
		vga_arb_status(priv, line, sizeof(line));
		KTEST_EXPECT_STREQ(t, line, "count:2,PCI:0000:20:03.0,decodes=mem,owns=io+mem,locks=mem(0:1)\n");
		/* The driver's callback overrides what user space declares. */
		KTEST_EXPECT_EQ(t, vga_arb_command(priv, "decodes none"), 0);
		vga_arb_status(priv, line, sizeof(line));
		KTEST_EXPECT(t, strstr(line, "decodes=mem,") != nullptr);
		vga_arb_private_free(priv);
	}
	/* Alone again: told it may decode everything. */
	KTEST_EXPECT(t, c.last_state);
	vga_put(a.dev(), VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM);
	vga_client_register(a.dev(), nullptr, nullptr, nullptr);
}

/* The protocol's commands against a default device a. */
void protocol_commands(struct ktest *t)
{
	if (!clean_start(t))
		return;
	FakeVga a(0x30, true);
	FakeVga notvga(0x31, true, false, 0x020000);
	KTEST_ASSERT(t, a.ok() && notvga.ok());
	struct vga_arb_private *priv = vga_arb_private_new();
	KTEST_ASSERT(t, priv);
	char line[128];

	static const struct {
		const char *cmd;
		int ret;
		const char *status; /* after the command; null: not checked */
	} steps[] = {
		{"lock io", 0, "count:1,PCI:0000:30:03.0,decodes=io+mem,owns=io+mem,locks=io+mem(1:1)\n"},
		{"unlock io", 0, "count:1,PCI:0000:30:03.0,decodes=io+mem,owns=io+mem,locks=none(0:0)\n"},
		{"unlock mem", -EINVAL, nullptr},
		{"lock none", -EPROTO, nullptr},
		{"lock sideways", -EPROTO, nullptr},
		{"trylock none", 0, "count:1,PCI:0000:30:03.0,decodes=io+mem,owns=io+mem,locks=none(0:0)\n"},
		{"lock mem", 0, nullptr},
		{"trylock io+mem", 0, "count:1,PCI:0000:30:03.0,decodes=io+mem,owns=io+mem,locks=io+mem(2:2)\n"},
		{"unlock all", 0, nullptr},
		{"unlock all", 0, "count:1,PCI:0000:30:03.0,decodes=io+mem,owns=io+mem,locks=none(0:0)\n"},
		{"unlock all", -EINVAL, nullptr},
		{"target PCI:0:31:3", -EPROTO, nullptr},
		{"target PCI:0:31:3.0", -ENODEV, "count:1,PCI:0000:30:03.0,decodes=io+mem,owns=io+mem,locks=none(0:0)\n"},
		{"target PCI:0:77:3.0", -ENODEV, nullptr},
		/* A slot or function past its field does not wrap onto 30:03.0. */
		{"target PCI:0:30:23.0", -ENODEV, nullptr},
		{"target PCI:0:30:3.8", -ENODEV, nullptr},
		{"target default", 0, nullptr},
		{"frobnicate", -EPROTO, nullptr},
		{"decodes mem", 0, "count:1,PCI:0000:30:03.0,decodes=io+mem,owns=io+mem,locks=none(0:0)\n"},
		{"decodes none", 0, "count:0,PCI:0000:30:03.0,decodes=none,owns=io+mem,locks=none(0:0)\n"},
		{"decodes io+mem", 0, "count:1,PCI:0000:30:03.0,decodes=io+mem,owns=io+mem,locks=none(0:0)\n"},
	};
	for (const auto &s : steps) {
		int ret = vga_arb_command(priv, s.cmd);
		if (ret != s.ret)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" gave %d, expected %d", s.cmd, ret, s.ret);
		if (s.status) {
			vga_arb_status(priv, line, sizeof(line));
			if (strcmp(line, s.status))
				ktest_fail(t, __FILE__, __LINE__, "after \"%s\": %s", s.cmd, line);
		}
	}
	/* A read shorter than the line is cut. */
	KTEST_EXPECT_EQ(t, vga_arb_status(priv, line, 6), 5);
	KTEST_EXPECT_STREQ(t, line, "count");
	vga_arb_private_free(priv);
}

void card_table_limit(struct ktest *t)
{
	if (!clean_start(t))
		return;
	constexpr int N = 17;
	FakeVga devs[N];
	bool ok = true;
	for (int i = 0; i < N; i++) {
		devs[i].setup(static_cast<unsigned char>(0x40 + i), false);
		ok = ok && devs[i].ok();
	}
	struct vga_arb_private *priv = vga_arb_private_new();
	if (ok && priv) {
		char cmd[40];
		for (int i = 0; i < N; i++) {
			snprintf(cmd, sizeof(cmd), "target PCI:0:%x:3.0", 0x40 + i);
			int ret = vga_arb_command(priv, cmd);
			KTEST_EXPECT_EQ(t, ret, i < 16 ? 0 : -ENOMEM);
		}
		/* The target moved even though no card entry was free. */
		char line[128];
		vga_arb_status(priv, line, sizeof(line));
		KTEST_EXPECT(t, strstr(line, "PCI:0000:50:03.0") != nullptr);
		/* So its locks cannot be counted, nor undone through the file. */
		KTEST_EXPECT_EQ(t, vga_arb_command(priv, "unlock io"), -EINVAL);
		/* Nor taken: a lock the file cannot count would outlive it. */
		KTEST_EXPECT_EQ(t, vga_arb_command(priv, "lock io"), -ENOMEM);
		KTEST_EXPECT_EQ(t, vga_arb_command(priv, "trylock mem"), -ENOMEM);
		vga_arb_status(priv, line, sizeof(line));
		KTEST_EXPECT(t, strstr(line, "locks=none(0:0)") != nullptr);
		/* A target with an entry still locks, and its lock is undone with the file. */
		KTEST_EXPECT_EQ(t, vga_arb_command(priv, "target PCI:0:40:3.0"), 0);
		KTEST_EXPECT_EQ(t, vga_arb_command(priv, "lock io"), 0);
	} else {
		KTEST_EXPECT(t, ok && priv);
	}
	if (priv)
		vga_arb_private_free(priv);
	if (ok && priv) {
		KTEST_EXPECT_EQ(t, vga_tryget(devs[1].dev(), VGA_RSRC_LEGACY_IO), 0);
		vga_put(devs[1].dev(), VGA_RSRC_LEGACY_IO);
	}
}

struct Waiter {
	struct pci_dev *pdev;
	int ret;
	bool got;
	bool done;
};

int waiter_fn(void *data)
{
	auto *w = static_cast<Waiter *>(data);
	w->ret = vga_get(w->pdev, VGA_RSRC_LEGACY_IO, 0);
	WRITE_ONCE(w->got, true);
	if (w->ret == 0)
		vga_put(w->pdev, VGA_RSRC_LEGACY_IO);
	ktest_threads::set_done(w->done);
	return 0;
}

void close_releases_nested_locks(struct ktest *t)
{
	if (!clean_start(t))
		return;
	FakeVga a(0x60, true), b(0x61, false);
	KTEST_ASSERT(t, a.ok() && b.ok());
	struct vga_arb_private *priv = vga_arb_private_new();
	KTEST_ASSERT(t, priv);
	KTEST_EXPECT_EQ(t, vga_arb_command(priv, "lock io+mem"), 0);
	KTEST_EXPECT_EQ(t, vga_arb_command(priv, "lock io+mem"), 0);

	Waiter w = {b.dev(), -1, false, false};
	struct task_struct *task = kthread_run(waiter_fn, &w, "vgaarb-waiter");
	if (IS_ERR(task)) {
		vga_arb_private_free(priv);
		KTEST_ASSERT(t, !IS_ERR(task));
	}
	msleep(50);
	KTEST_EXPECT(t, !READ_ONCE(w.got));
	vga_arb_private_free(priv);
	/* The waiter lives on this stack: wait for it whatever happens. */
	while (!ktest_threads::is_done(w.done))
		msleep(10);
	KTEST_EXPECT_EQ(t, w.ret, 0);
	KTEST_EXPECT(t, b.forwarding());
	KTEST_EXPECT(t, !a.forwarding());
}

struct Unlocker {
	struct vga_arb_private *priv;
	int undone;
	bool done;
};

int unlocker_fn(void *data)
{
	auto *u = static_cast<Unlocker *>(data);
	for (int i = 0; i < 6000; i++)
		if (vga_arb_command(u->priv, "unlock io") == 0)
			u->undone++;
	ktest_threads::set_done(u->done);
	return 0;
}

/*
 * Two writers of one file unlocking at once undo exactly the locks it
 * holds: neither can undo a lock the other already undid.
 */
void concurrent_unlocks(struct ktest *t)
{
	if (!clean_start(t))
		return;
	FakeVga a(0x72, true);
	KTEST_ASSERT(t, a.ok());
	struct vga_arb_private *priv = vga_arb_private_new();
	KTEST_ASSERT(t, priv);
	constexpr int LOCKS = 5000;
	for (int i = 0; i < LOCKS; i++)
		vga_arb_command(priv, "lock io");
	Unlocker u1 = {priv, 0, false}, u2 = {priv, 0, false};
	struct task_struct *t1 = kthread_run(unlocker_fn, &u1, "vgaarb-unlock1");
	struct task_struct *t2 = IS_ERR(t1) ? t1 : kthread_run(unlocker_fn, &u2, "vgaarb-unlock2");
	/* The unlockers live on this stack: wait for the ones that started. */
	while ((!IS_ERR(t1) && !ktest_threads::is_done(u1.done)) || (!IS_ERR(t2) && !ktest_threads::is_done(u2.done)))
		msleep(10);
	KTEST_EXPECT(t, !IS_ERR(t1) && !IS_ERR(t2));
	KTEST_EXPECT_EQ(t, u1.undone + u2.undone, LOCKS);
	int ret = vga_arb_command(priv, "unlock io");
	KTEST_EXPECT_EQ(t, ret, -EINVAL);
	/* With a wrapped count, closing the file would put billions of locks: leave it open then. */
	if (ret == -EINVAL)
		vga_arb_private_free(priv);
}

struct DefaultSetter {
	struct pci_dev *first, *second;
	bool done;
};

int default_setter_fn(void *data)
{
	auto *d = static_cast<DefaultSetter *>(data);
	for (int i = 0; i < 100000; i++) {
		vga_set_default_device(d->first);
		vga_set_default_device(d->second);
	}
	ktest_threads::set_done(d->done);
	return 0;
}

unsigned int refs(struct pci_dev *pdev)
{
	return kref_read(&pdev->dev.kobj.kref);
}

/*
 * Two threads making different devices the default, over and over: each
 * change drops the old default's reference exactly once, so when it is over
 * the devices hold what they held before, less the default's own.
 */
void default_switch_race(struct ktest *t)
{
	if (!clean_start(t))
		return;
	FakeVga a(0x70, true), b(0x71, false);
	KTEST_ASSERT(t, a.ok() && b.ok());
	KTEST_ASSERT(t, vga_default_device() == a.dev());
	unsigned int ra = refs(a.dev()), rb = refs(b.dev());
	DefaultSetter da = {a.dev(), b.dev(), false}, db = {b.dev(), a.dev(), false};
	struct task_struct *ta = kthread_run(default_setter_fn, &da, "vgaarb-def-a");
	struct task_struct *tb = IS_ERR(ta) ? ta : kthread_run(default_setter_fn, &db, "vgaarb-def-b");
	/* The setters live on this stack: wait for the ones that started. */
	while ((!IS_ERR(ta) && !ktest_threads::is_done(da.done)) || (!IS_ERR(tb) && !ktest_threads::is_done(db.done)))
		msleep(10);
	KTEST_ASSERT(t, !IS_ERR(ta) && !IS_ERR(tb));
	vga_set_default_device(nullptr);
	KTEST_EXPECT_EQ(t, refs(a.dev()), ra - 1);
	KTEST_EXPECT_EQ(t, refs(b.dev()), rb);
}

/*
 * The primary display: the arbiter's default device when it names one,
 * else the device whose ROM is the firmware's shadow copy; never a device
 * off the PCI bus.
 */
void primary_frame_buffer(struct ktest *t)
{
	if (!clean_start(t))
		return;
	FakePciDev a(0x1234, 0x1111, 0, 0, 0x030000), b(0x1234, 0x1111, 0, 0, 0x030000);
	KTEST_ASSERT(t, a.f && b.f);
	a->dev.bus = &pci_bus_type;
	b->dev.bus = &pci_bus_type;
	auto *info = static_cast<struct fb_info *>(kzalloc(sizeof(struct fb_info), GFP_KERNEL));
	KTEST_ASSERT(t, info);
	struct device plain = {};
	struct Case {
		const char *name;
		struct device *device;
		struct pci_dev *default_device;
		bool a_shadowed;
		int want;
	};
	const Case cases[] = {
		{"no device", nullptr, nullptr, true, 0},
		{"not on the PCI bus", &plain, nullptr, true, 0},
		{"no default, shadowed ROM", &a->dev, nullptr, true, 1},
		{"no default, ordinary ROM", &a->dev, nullptr, false, 0},
		{"the default device", &a->dev, a.dev(), false, 1},
		{"another device is the default", &a->dev, b.dev(), true, 0},
	};
	for (const Case &c : cases) {
		a->resource[PCI_ROM_RESOURCE].flags = IORESOURCE_MEM | (c.a_shadowed ? IORESOURCE_ROM_SHADOW : 0);
		info->device = c.device;
		vga_set_default_device(c.default_device);
		KTEST_CASE_EQ(t, c.name, fb_is_primary_device(info), c.want);
	}
	vga_set_default_device(nullptr);
	kfree(info);
}

} // namespace

KTEST_SUITE(vgaarb,
	KTEST_CASE(bridges_move_legacy_ownership),
	KTEST_CASE(root_bus_devices_switch_decoding),
	KTEST_CASE(unknown_device_and_no_default),
	KTEST_CASE(decode_changes),
	KTEST_CASE(protocol_commands),
	KTEST_CASE(card_table_limit),
	KTEST_CASE(close_releases_nested_locks),
	KTEST_CASE(default_switch_race),
	KTEST_CASE(concurrent_unlocks),
	KTEST_CASE(primary_frame_buffer));
