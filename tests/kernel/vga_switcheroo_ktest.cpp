/*
 * The VGA switcheroo with a made-up platform handler and made-up graphics
 * and audio clients that record every call in one log: enabling once a
 * handler and two graphics clients exist (and the debugfs file with it),
 * the lines of "vgaswitcheroo/switch", the switch commands with their
 * order of power, console, multiplexer and re-probe calls, refusals and
 * delayed switches, display-data-channel ownership, dynamic power and the
 * run-time power domains. Every case leaves no handler and no client.
 */
#include <varno/ktest.h>
#include <varno/vga_switcheroo.h>
#include <varno/vgaarb.h>
#include <varno/console.h>
#include <varno/device.h>
#include <varno/fb.h>
#include <varno/pm.h>
#include <varno/pm_domain.h>
#include <varno/rw.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/vt_kern.h>

#include "fake_pci_ktest.h"
#include "ktest_debugfs.h"
#include "ktest_log.h"

extern "C" const struct consw fb_con;

namespace {

using ktest_user::KernelAccess;

/* Every call the handler and the clients see, in order, one per line. */
char calls[1024];

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...)
{
	size_t len = strlen(calls);
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(calls + len, sizeof(calls) - len, fmt, ap);
	va_end(ap);
	len = strlen(calls);
	if (len + 1 < sizeof(calls)) {
		calls[len] = '\n';
		calls[len + 1] = '\0';
	}
}

/* The three devices: integrated, discrete, and the discrete one's audio function. */
struct pci_dev *igd, *dis, *audio;
bool refuse[3];
int switchto_result;
int ddc_owner;
bool client_id_fails;

const char *who(struct pci_dev *pdev)
{
	return pdev == igd ? "igd" : pdev == dis ? "dis" : pdev == audio ? "audio" : "?";
}

int h_init(void)
{
	note("init");
	return 0;
}

int h_switchto(enum vga_switcheroo_client_id id)
{
	note("switchto %d", id);
	return switchto_result;
}

int h_switch_ddc(enum vga_switcheroo_client_id id)
{
	note("ddc %d", id);
	int old = ddc_owner;
	ddc_owner = id;
	return old;
}

int h_power_state(enum vga_switcheroo_client_id id, enum vga_switcheroo_state state)
{
	note("power %d %s", id, state == VGA_SWITCHEROO_ON ? "on" : "off");
	return 0;
}

enum vga_switcheroo_client_id h_get_client_id(struct pci_dev *pdev)
{
	if (client_id_fails)
		return VGA_SWITCHEROO_UNKNOWN_ID;
	return pdev == dis ? VGA_SWITCHEROO_DIS : VGA_SWITCHEROO_IGD;
}

const struct vga_switcheroo_handler handler = {
	.init = h_init,
	.switchto = h_switchto,
	.switch_ddc = h_switch_ddc,
	.power_state = h_power_state,
	.get_client_id = h_get_client_id,
};

const struct vga_switcheroo_handler handler_no_ddc = {
	.init = nullptr,
	.switchto = h_switchto,
	.switch_ddc = nullptr,
	.power_state = h_power_state,
	.get_client_id = h_get_client_id,
};

void c_set_gpu_state(struct pci_dev *pdev, enum vga_switcheroo_state state)
{
	note("gpu %s %s", who(pdev), state == VGA_SWITCHEROO_ON ? "on" : "off");
}

void c_reprobe(struct pci_dev *pdev)
{
	note("reprobe %s", who(pdev));
}

bool c_can_switch(struct pci_dev *pdev)
{
	return !(pdev == igd ? refuse[0] : pdev == dis ? refuse[1] : refuse[2]);
}

const struct vga_switcheroo_client_ops client_ops = {
	.set_gpu_state = c_set_gpu_state,
	.reprobe = c_reprobe,
	.can_switch = c_can_switch,
};

/* Frame-buffer notifier: which frame buffer the consoles were sent to. */
struct fb_info *remapped_to;
int remap_events;

int remap_notify(struct notifier_block *, unsigned long action, void *data)
{
	if (action == FB_NOTIFY_REMAP_ALL_CONSOLE) {
		remap_events++;
		remapped_to = static_cast<struct fb_event *>(data)->info;
		note("remap");
	}
	return 0;
}

struct notifier_block remap_nb = {remap_notify, nullptr, 0};

/* The three made-up devices (slot 2: integrated; slot 1: discrete and its audio), IGD the default. */
struct Rig {
	FakePciDev g{0x8086, 0x0166, 0, 0, 0x030000};
	FakePciDev d{0x10de, 0x0fd5, 0, 0, 0x030000};
	FakePciDev a{0x10de, 0x0e1b, 0, 0, 0x040300};
	struct pci_dev *saved_default;

	Rig()
	{
		calls[0] = '\0';
		memset(refuse, 0, sizeof(refuse));
		switchto_result = 0;
		ddc_owner = 0;
		client_id_fails = false;
		remapped_to = nullptr;
		remap_events = 0;
		saved_default = nullptr;
		if (!ok())
			return;
		g->devfn = PCI_DEVFN(2, 0);
		d->devfn = PCI_DEVFN(1, 0);
		a->devfn = PCI_DEVFN(1, 1);
		dev_set_name(&g->dev, "0000:00:02.0");
		dev_set_name(&d->dev, "0000:00:01.0");
		dev_set_name(&a->dev, "0000:00:01.1");
		/* One bus for the three. */
		d->bus = g->bus;
		a->bus = g->bus;
		igd = g.dev();
		dis = d.dev();
		audio = a.dev();
		saved_default = vga_default_device();
		if (saved_default)
			pci_dev_get(saved_default);
		vga_set_default_device(igd);
	}
	~Rig()
	{
		if (ok()) {
			vga_set_default_device(saved_default);
			pci_dev_put(saved_default);
		}
		igd = dis = audio = nullptr;
	}
	bool ok() const { return g.f && d.f && a.f; }
	/* Handler, IGD, DIS and DIS audio registered. */
	bool register_all(bool dis_dyn = false)
	{
		return vga_switcheroo_register_handler(&handler, VGA_SWITCHEROO_CAN_SWITCH_DDC) == 0 &&
		       vga_switcheroo_register_client(igd, &client_ops, false) == 0 &&
		       vga_switcheroo_register_audio_client(audio, &client_ops, VGA_SWITCHEROO_DIS) == 0 &&
		       vga_switcheroo_register_client(dis, &client_ops, dis_dyn) == 0;
	}
	void unregister_all()
	{
		vga_switcheroo_unregister_client(audio);
		vga_switcheroo_unregister_client(dis);
		vga_switcheroo_unregister_client(igd);
		vga_switcheroo_unregister_handler();
	}
};

ssize_t read_switch(char *buf, size_t size)
{
	struct file *f = ktest_debugfs::open("vgaswitcheroo/switch", O_RDONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	KernelAccess ka;
	loff_t pos = 0;
	size_t len = 0;
	ssize_t r;
	while (len + 1 < size && (r = vfs_read(f, buf + len, size - 1 - len, &pos)) > 0)
		len += static_cast<size_t>(r);
	filp_close(f, nullptr);
	buf[len] = '\0';
	return static_cast<ssize_t>(len);
}

ssize_t write_switch(const char *text, size_t len)
{
	struct file *f = ktest_debugfs::open("vgaswitcheroo/switch", O_WRONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	KernelAccess ka;
	loff_t pos = 0;
	ssize_t r = vfs_write(f, text, len, &pos);
	filp_close(f, nullptr);
	return r;
}

ssize_t command(const char *text)
{
	calls[0] = '\0';
	return write_switch(text, strlen(text));
}

char logtext[4096], logdict[512];

bool logged_since(u64 seq, const char *text)
{
	ktest_log::since(seq, logtext, sizeof(logtext), logdict, sizeof(logdict));
	return strstr(logtext, text) != nullptr;
}

/* Enabled with a handler and exactly two graphics clients; disabled when either goes. */
void enable_and_disable(struct ktest *t)
{
	Rig rig;
	KTEST_ASSERT(t, rig.ok());
	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, vga_switcheroo_register_handler(&handler, VGA_SWITCHEROO_CAN_SWITCH_DDC), 0);
	KTEST_EXPECT_EQ(t, vga_switcheroo_register_handler(&handler_no_ddc,
							   static_cast<vga_switcheroo_handler_flags_t>(0)),
			-EINVAL);
	KTEST_EXPECT_EQ(t, vga_switcheroo_handler_flags(), VGA_SWITCHEROO_CAN_SWITCH_DDC);
	KTEST_EXPECT_EQ(t, vga_switcheroo_register_client(igd, &client_ops, false), 0);
	KTEST_EXPECT_EQ(t, vga_switcheroo_register_audio_client(audio, &client_ops, VGA_SWITCHEROO_DIS),
			0);
	/* One graphics client (the audio function does not count): still off. */
	KTEST_EXPECT(t, !ktest_debugfs::exists("vgaswitcheroo/switch"));
	KTEST_EXPECT(t, !logged_since(seq, "vga_switcheroo: enabled"));
	KTEST_EXPECT_EQ(t, vga_switcheroo_get_client_state(igd), VGA_SWITCHEROO_ON);
	KTEST_EXPECT_EQ(t, vga_switcheroo_get_client_state(dis), VGA_SWITCHEROO_NOT_FOUND);

	KTEST_EXPECT_EQ(t, vga_switcheroo_register_client(dis, &client_ops, false), 0);
	KTEST_EXPECT(t, ktest_debugfs::exists("vgaswitcheroo/switch"));
	KTEST_EXPECT(t, logged_since(seq, "vga_switcheroo: enabled"));
	KTEST_EXPECT_STREQ(t, calls, "init\n");

	/* Identifiers were resolved: the default device is the active IGD. */
	char buf[256];
	KTEST_EXPECT(t, read_switch(buf, sizeof(buf)) > 0);
	KTEST_EXPECT_STREQ(t, buf,
			   "0:IGD:+:Pwr:0000:00:02.0\n"
			   "1:DIS-Audio: :Pwr:0000:00:01.1\n"
			   "2:DIS: :Pwr:0000:00:01.0\n");

	/* Losing a graphics client disables, even when the device was not registered. */
	seq = ktest_log::seq_now();
	vga_switcheroo_unregister_client(dis);
	KTEST_EXPECT(t, logged_since(seq, "vga_switcheroo: disabled"));
	KTEST_EXPECT(t, !ktest_debugfs::exists("vgaswitcheroo"));
	/* Back again, then the handler goes. */
	KTEST_EXPECT_EQ(t, vga_switcheroo_register_client(dis, &client_ops, false), 0);
	KTEST_EXPECT(t, ktest_debugfs::exists("vgaswitcheroo/switch"));
	seq = ktest_log::seq_now();
	vga_switcheroo_unregister_handler();
	KTEST_EXPECT(t, logged_since(seq, "vga_switcheroo: disabled"));
	KTEST_EXPECT(t, !ktest_debugfs::exists("vgaswitcheroo"));
	KTEST_EXPECT_EQ(t, vga_switcheroo_handler_flags(), 0);

	/* A handler that cannot name a client leaves the switcheroo off. */
	client_id_fails = true;
	vga_switcheroo_unregister_client(dis);
	KTEST_EXPECT_EQ(t, vga_switcheroo_register_client(dis, &client_ops, false), 0);
	seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, vga_switcheroo_register_handler(&handler, VGA_SWITCHEROO_CAN_SWITCH_DDC), 0);
	KTEST_EXPECT(t, logged_since(seq, "vga_switcheroo: enabled"));
	KTEST_EXPECT(t, !ktest_debugfs::exists("vgaswitcheroo"));
	rig.unregister_all();
	KTEST_EXPECT(t, !ktest_debugfs::exists("vgaswitcheroo"));
}

/* The switch commands: their calls in order, the resulting state and the answer to the writer. */
void switch_commands(struct ktest *t)
{
	Rig rig;
	KTEST_ASSERT(t, rig.ok());
	KTEST_ASSERT(t, rig.register_all());
	KTEST_EXPECT_EQ(t, fb_register_client(&remap_nb), 0);
	/* A frame buffer of the discrete processor, known to no console: the remap moves nothing. */
	struct fb_info dis_fb = {};
	dis_fb.node = -1;
	console_lock();
	bool fbcon_bound = con_is_bound(&fb_con);
	console_unlock();
	if (!fbcon_bound)
		vga_switcheroo_client_fb_set(dis, &dis_fb);

	/* Inactive processors off: the audio function first. */
	KTEST_EXPECT_EQ(t, command("OFF"), 3);
	KTEST_EXPECT_STREQ(t, calls, "gpu audio off\ngpu dis off\npower 1 off\n");
	char buf[256];
	read_switch(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf,
			   "0:IGD:+:Pwr:0000:00:02.0\n"
			   "1:DIS-Audio: :Off:0000:00:01.1\n"
			   "2:DIS: :Off:0000:00:01.0\n");
	KTEST_EXPECT_EQ(t, command("OFF"), 3);
	KTEST_EXPECT_STREQ(t, calls, "");

	/* A refusal ends a plain switch. */
	refuse[0] = true;
	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, command("DIS\n"), 4);
	KTEST_EXPECT_STREQ(t, calls, "");
	KTEST_EXPECT(t, logged_since(seq, "vga_switcheroo: client 0 refused switch"));
	KTEST_EXPECT(t, vga_default_device() == igd);
	refuse[0] = false;

	/* Stage 1 powers DIS and makes it the default; stage 2 moves consoles, mux, power. */
	KTEST_EXPECT_EQ(t, command("DIS\n"), 4);
	if (!fbcon_bound)
		KTEST_EXPECT_STREQ(t, calls,
				   "power 1 on\ngpu dis on\nremap\nswitchto 1\nreprobe dis\n"
				   "gpu igd off\npower 0 off\ngpu audio on\n");
	else
		KTEST_EXPECT_STREQ(t, calls,
				   "power 1 on\ngpu dis on\nswitchto 1\nreprobe dis\n"
				   "gpu igd off\npower 0 off\ngpu audio on\n");
	KTEST_EXPECT(t, vga_default_device() == dis);
	if (!fbcon_bound)
		KTEST_EXPECT(t, remapped_to == &dis_fb);
	read_switch(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf,
			   "0:IGD: :Off:0000:00:02.0\n"
			   "1:DIS-Audio: :Pwr:0000:00:01.1\n"
			   "2:DIS:+:Pwr:0000:00:01.0\n");

	/* Already there: nothing, the byte count all the same. */
	KTEST_EXPECT_EQ(t, command("DIS"), 3);
	KTEST_EXPECT_STREQ(t, calls, "");

	/* Delayed: a refusal powers IGD and makes it the default, the display stays. */
	refuse[1] = true;
	seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, command("DIGD"), 4);
	KTEST_EXPECT_STREQ(t, calls, "power 0 on\ngpu igd on\n");
	KTEST_EXPECT(t, logged_since(seq, "vga_switcheroo: setting delayed switch to client 0"));
	KTEST_EXPECT(t, vga_default_device() == igd);
	read_switch(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf,
			   "0:IGD: :Pwr:0000:00:02.0\n"
			   "1:DIS-Audio: :Pwr:0000:00:01.1\n"
			   "2:DIS:+:Pwr:0000:00:01.0\n");
	/* Still refused: it stays pending. */
	calls[0] = '\0';
	KTEST_EXPECT_EQ(t, vga_switcheroo_process_delayed_switch(), -EINVAL);
	KTEST_EXPECT_STREQ(t, calls, "");
	refuse[1] = false;
	seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, vga_switcheroo_process_delayed_switch(), 0);
	KTEST_EXPECT(t, logged_since(seq, "vga_switcheroo: processing delayed switch to 0"));
	KTEST_EXPECT_STREQ(t, calls,
			   "gpu audio off\nswitchto 0\nreprobe igd\ngpu dis off\npower 1 off\n");
	KTEST_EXPECT_EQ(t, vga_switcheroo_process_delayed_switch(), -EINVAL);
	read_switch(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf,
			   "0:IGD:+:Pwr:0000:00:02.0\n"
			   "1:DIS-Audio: :Off:0000:00:01.1\n"
			   "2:DIS: :Off:0000:00:01.0\n");

	/* A newer command clears a pending switch. */
	refuse[1] = true;
	KTEST_EXPECT_EQ(t, command("DDIS"), 4);
	KTEST_EXPECT_STREQ(t, calls, "power 1 on\ngpu dis on\n");
	KTEST_EXPECT_EQ(t, command("MIGD"), 4);
	KTEST_EXPECT_STREQ(t, calls, "switchto 0\n");
	refuse[1] = false;
	KTEST_EXPECT_EQ(t, vga_switcheroo_process_delayed_switch(), -EINVAL);
	vga_set_default_device(igd);

	/* The multiplexer alone; unknown text; a long write is taken 63 bytes at most. */
	KTEST_EXPECT_EQ(t, command("MDIS"), 4);
	KTEST_EXPECT_STREQ(t, calls, "switchto 1\n");
	KTEST_EXPECT_EQ(t, command("hello"), 5);
	KTEST_EXPECT_STREQ(t, calls, "");
	char longcmd[100];
	memset(longcmd, 'x', sizeof(longcmd));
	memcpy(longcmd, "MIGD", 4);
	calls[0] = '\0';
	KTEST_EXPECT_EQ(t, write_switch(longcmd, sizeof(longcmd)), 63);
	KTEST_EXPECT_STREQ(t, calls, "switchto 0\n");

	/* "ON": powered DIS stays, its audio comes on. */
	KTEST_EXPECT_EQ(t, command("ON"), 2);
	KTEST_EXPECT_STREQ(t, calls, "gpu audio on\n");

	/* A failing multiplexer leaves no processor active. */
	switchto_result = -5;
	seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, command("DIS"), 3);
	KTEST_EXPECT(t, logged_since(seq, "vga_switcheroo: switching failed stage 2 -5"));
	read_switch(buf, sizeof(buf));
	KTEST_EXPECT(t, !strchr(buf, '+'));
	switchto_result = 0;

	fb_unregister_client(&remap_nb);
	rig.unregister_all();
	KTEST_EXPECT(t, !ktest_debugfs::exists("vgaswitcheroo/switch"));
}

/* "OFF" and "ON" leave processors whose drivers power them alone; dynamic power follows the driver. */
void driver_power_control(struct ktest *t)
{
	Rig rig;
	KTEST_ASSERT(t, rig.ok());
	KTEST_ASSERT(t, rig.register_all(true));
	char buf[256];
	read_switch(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf,
			   "0:IGD:+:Pwr:0000:00:02.0\n"
			   "1:DIS-Audio: :Pwr:0000:00:01.1\n"
			   "2:DIS: :DynPwr:0000:00:01.0\n");
	KTEST_EXPECT_EQ(t, command("OFF"), 3);
	KTEST_EXPECT_STREQ(t, calls, "");

	/* The driver reports its processor off: the audio function follows. */
	calls[0] = '\0';
	vga_switcheroo_set_dynamic_switch(dis, VGA_SWITCHEROO_OFF);
	KTEST_EXPECT_STREQ(t, calls, "gpu audio off\n");
	KTEST_EXPECT_EQ(t, vga_switcheroo_get_client_state(dis), VGA_SWITCHEROO_OFF);
	read_switch(buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf,
			   "0:IGD:+:Pwr:0000:00:02.0\n"
			   "1:DIS-Audio: :Off:0000:00:01.1\n"
			   "2:DIS: :DynOff:0000:00:01.0\n");
	/* Not for a processor without driver power control. */
	calls[0] = '\0';
	vga_switcheroo_set_dynamic_switch(igd, VGA_SWITCHEROO_OFF);
	KTEST_EXPECT_STREQ(t, calls, "");
	KTEST_EXPECT_EQ(t, vga_switcheroo_get_client_state(igd), VGA_SWITCHEROO_ON);

	/* Switching to it neither powers it on nor off through the switcheroo. */
	KTEST_EXPECT_EQ(t, command("DIS"), 3);
	KTEST_EXPECT_STREQ(t, calls, "switchto 1\nreprobe dis\ngpu igd off\npower 0 off\ngpu audio on\n");
	rig.unregister_all();
}

/* The display data channel: taken for a device and given back to the previous owner. */
void ddc_ownership(struct ktest *t)
{
	Rig rig;
	KTEST_ASSERT(t, rig.ok());
	/* No handler. */
	KTEST_EXPECT_EQ(t, vga_switcheroo_lock_ddc(dis), -ENODEV);
	KTEST_EXPECT_EQ(t, vga_switcheroo_unlock_ddc(dis), -ENODEV);
	/* A handler without the channel switch. */
	KTEST_EXPECT_EQ(t, vga_switcheroo_register_handler(&handler_no_ddc,
							   static_cast<vga_switcheroo_handler_flags_t>(0)),
			0);
	KTEST_EXPECT_EQ(t, vga_switcheroo_lock_ddc(dis), -ENODEV);
	KTEST_EXPECT_EQ(t, vga_switcheroo_unlock_ddc(dis), -ENODEV);
	KTEST_EXPECT_STREQ(t, calls, "");
	vga_switcheroo_unregister_handler();

	KTEST_EXPECT_EQ(t, vga_switcheroo_register_handler(&handler, VGA_SWITCHEROO_CAN_SWITCH_DDC), 0);
	ddc_owner = VGA_SWITCHEROO_IGD;
	KTEST_EXPECT_EQ(t, vga_switcheroo_lock_ddc(dis), VGA_SWITCHEROO_IGD);
	KTEST_EXPECT_EQ(t, ddc_owner, VGA_SWITCHEROO_DIS);
	KTEST_EXPECT_EQ(t, vga_switcheroo_unlock_ddc(dis), VGA_SWITCHEROO_DIS);
	KTEST_EXPECT_EQ(t, ddc_owner, VGA_SWITCHEROO_IGD);
	KTEST_EXPECT_STREQ(t, calls, "ddc 1\nddc 0\n");
	/* Owner already: nothing to give back. */
	calls[0] = '\0';
	KTEST_EXPECT_EQ(t, vga_switcheroo_lock_ddc(igd), VGA_SWITCHEROO_IGD);
	KTEST_EXPECT_EQ(t, vga_switcheroo_unlock_ddc(igd), VGA_SWITCHEROO_IGD);
	KTEST_EXPECT_STREQ(t, calls, "ddc 0\n");
	vga_switcheroo_unregister_handler();
}

/* Run-time power domains: the bus's callbacks framed by the multiplexer and power switches. */
int bus_suspend_result;

int bus_runtime_suspend(struct device *dev)
{
	note("bus suspend %s", who(to_pci_dev(dev)));
	return bus_suspend_result;
}

int bus_runtime_resume(struct device *dev)
{
	note("bus resume %s", who(to_pci_dev(dev)));
	return 7;
}

struct dev_pm_ops bus_pm = {};

void power_domains(struct ktest *t)
{
	Rig rig;
	KTEST_ASSERT(t, rig.ok());
	KTEST_ASSERT(t, rig.register_all(true));
	struct bus_type fake_bus = {};
	bus_pm.runtime_suspend = bus_runtime_suspend;
	bus_pm.runtime_resume = bus_runtime_resume;
	struct dev_pm_domain domain = {}, audio_domain = {};

	/* No bus power operations: refused, no domain. */
	KTEST_EXPECT_EQ(t, vga_switcheroo_init_domain_pm_ops(&dis->dev, &domain), -EINVAL);
	KTEST_EXPECT(t, dis->dev.pm_domain == nullptr);
	fake_bus.pm = &bus_pm;
	dis->dev.bus = &fake_bus;
	audio->dev.bus = &fake_bus;
	KTEST_EXPECT_EQ(t, vga_switcheroo_init_domain_pm_ops(&dis->dev, &domain), 0);
	KTEST_EXPECT(t, dis->dev.pm_domain == &domain);

	calls[0] = '\0';
	bus_suspend_result = 0;
	KTEST_EXPECT_EQ(t, domain.ops.runtime_suspend(&dis->dev), 0);
	KTEST_EXPECT_STREQ(t, calls, "bus suspend dis\nswitchto 0\npower 1 off\n");
	calls[0] = '\0';
	bus_suspend_result = -16;
	KTEST_EXPECT_EQ(t, domain.ops.runtime_suspend(&dis->dev), -16);
	KTEST_EXPECT_STREQ(t, calls, "bus suspend dis\n");
	calls[0] = '\0';
	KTEST_EXPECT_EQ(t, domain.ops.runtime_resume(&dis->dev), 7);
	KTEST_EXPECT_STREQ(t, calls, "power 1 on\nbus resume dis\n");

	/* The integrated one has no driver power control: the handler does not power it. */
	igd->dev.bus = &fake_bus;
	struct dev_pm_domain igd_domain = {};
	KTEST_EXPECT_EQ(t, vga_switcheroo_init_domain_pm_ops(&igd->dev, &igd_domain), 0);
	calls[0] = '\0';
	bus_suspend_result = 0;
	KTEST_EXPECT_EQ(t, igd_domain.ops.runtime_suspend(&igd->dev), 0);
	KTEST_EXPECT_STREQ(t, calls, "bus suspend igd\nswitchto 0\n");
	vga_switcheroo_fini_domain_pm_ops(&igd->dev);
	KTEST_EXPECT(t, igd->dev.pm_domain == nullptr);

	/* HDMI audio: its processor (same slot) must resume first; here it cannot (run-time PM off). */
	KTEST_EXPECT_EQ(t, vga_switcheroo_init_domain_pm_optimus_hdmi_audio(&audio->dev, &audio_domain),
			0);
	KTEST_EXPECT(t, audio_domain.ops.runtime_suspend == bus_runtime_suspend);
	calls[0] = '\0';
	int r = audio_domain.ops.runtime_resume(&audio->dev);
	KTEST_EXPECT(t, r < 0);
	KTEST_EXPECT_STREQ(t, calls, "");
	/* In another slot it has no processor to wait for. */
	audio->devfn = PCI_DEVFN(5, 1);
	KTEST_EXPECT_EQ(t, audio_domain.ops.runtime_resume(&audio->dev), 7);
	KTEST_EXPECT_STREQ(t, calls, "bus resume audio\n");
	audio->devfn = PCI_DEVFN(1, 1);

	vga_switcheroo_fini_domain_pm_ops(&audio->dev);
	vga_switcheroo_fini_domain_pm_ops(&dis->dev);
	dis->dev.bus = nullptr;
	audio->dev.bus = nullptr;
	igd->dev.bus = nullptr;
	rig.unregister_all();
}

/* Giving back the channel without holding it warns once (its own boot). */
void unlock_without_lock(struct ktest *t)
{
	if (!ktest_named("vga_switcheroo_warn"))
		KTEST_SKIP(t, "warns by design: runs in its own boot");
	Rig rig;
	KTEST_ASSERT(t, rig.ok());
	KTEST_EXPECT_EQ(t, vga_switcheroo_register_handler(&handler, VGA_SWITCHEROO_CAN_SWITCH_DDC), 0);
	KTEST_EXPECT_EQ(t, vga_switcheroo_unlock_ddc(dis), -EINVAL);
	KTEST_EXPECT_EQ(t, vga_switcheroo_unlock_ddc(dis), -EINVAL);
	KTEST_EXPECT_STREQ(t, calls, "");
	vga_switcheroo_unregister_handler();
}

} // namespace

KTEST_SUITE(vga_switcheroo,
	    KTEST_CASE(enable_and_disable),
	    KTEST_CASE(switch_commands),
	    KTEST_CASE(driver_power_control),
	    KTEST_CASE(ddc_ownership),
	    KTEST_CASE(power_domains));

KTEST_SUITE(vga_switcheroo_warn,
	    KTEST_CASE(unlock_without_lock));
