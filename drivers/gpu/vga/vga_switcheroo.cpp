/*
 * The VGA switcheroo: the client list (graphics processors and their HDMI
 * audio functions), the platform handler, switching the display between
 * the processors in two stages (power and default VGA device first, then
 * consoles, multiplexer, re-probe and power of the old one), delayed
 * switches for drivers that cannot let go at once, the debugfs control
 * file, and run-time power domains.
 *
 * vgasr_mutex guards the list and the state; mux_hw_lock, taken inside it
 * where both are held, serialises the multiplexer and the ownership of the
 * display data channel, which a driver keeps from lock_ddc to unlock_ddc.
 */
#define pr_fmt(fmt) "vga_switcheroo: " fmt
#include <varno/vga_switcheroo.h>
#include <varno/acpi_bus.h>
#include <varno/bug.h>
#include <varno/console.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/fb.h>
#include <varno/fs.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/pci.h>
#include <varno/pm.h>
#include <varno/pm_domain.h>
#include <varno/pm_runtime.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vgaarb.h>

namespace {

// Keeps one record per registered graphics or audio function and moves the display between two
// graphics processors once both of them and a platform handler are present. Client and handler
// registration end in the same readiness test, so they may arrive in any order; losing the
// handler, or falling below two graphics clients, shuts switching down again. Commands written to
// the debugfs file switch at once, or leave a request pending until
// vga_switcheroo_process_delayed_switch is called. Clients under driver power control are passed
// over by the manual power paths and get their power through the run-time domain callbacks
// instead.
constexpr int ID_BIT_AUDIO = 0x100;

// Allocated in register_client, linked and unlinked under vgasr_mutex, and freed in
// vga_switcheroo_unregister_client. The public calls find a record by its pdev, the switching code
// by its id.
struct vga_switcheroo_client {
	struct pci_dev *pdev;
	// Null until vga_switcheroo_client_fb_set supplies it; while it is null, stage 2 leaves the
	// consoles alone.
	struct fb_info *fb_info;
	// Starts as on at registration. With driver_power_control set, the processor's value is what
	// was last passed to vga_switcheroo_set_dynamic_switch; otherwise it follows the power calls
	// made here.
	enum vga_switcheroo_state pwr_state;
	const struct vga_switcheroo_client_ops *ops;
	int id;			/* vga_switcheroo_client_id, with ID_BIT_AUDIO for audio */
	// Marks the client that holds the display. Graphics clients get it at registration if they are
	// the default VGA device, audio clients are registered without it, and stage 2 moves it.
	bool active;
	bool driver_power_control;
	struct list_head list;
};

struct vgasr_priv {
	// Set at the end of vga_switcheroo_enable and cleared by vga_switcheroo_disable; debugfs
	// commands fail with -EINVAL while it is false.
	bool active;
	bool delayed_switch_active;
	// Read only while delayed_switch_active is set, so an old id left here after a cancelled
	// request has no effect.
	int delayed_client_id;
	struct dentry *debugfs_root;
	struct dentry *switch_file;
	int registered_clients;	/* graphics clients only */
	struct list_head clients;
	const struct vga_switcheroo_handler *handler;
	enum vga_switcheroo_handler_flags_t handler_flags;
	struct mutex mux_hw_lock;
	// Carries the result of vga_switcheroo_lock_ddc to the matching unlock: the client id to give
	// the channel back to, or a negative error when there is nothing to restore. Meaningful only
	// while mux_hw_lock is held.
	int old_ddc_owner;
};

DEFINE_MUTEX(vgasr_mutex);

struct vgasr_priv vgasr_priv = {
	.active = false,
	.delayed_switch_active = false,
	.delayed_client_id = VGA_SWITCHEROO_UNKNOWN_ID,
	.debugfs_root = nullptr,
	.switch_file = nullptr,
	.registered_clients = 0,
	.clients = LIST_HEAD_INIT(vgasr_priv.clients),
	.handler = nullptr,
	.handler_flags = static_cast<enum vga_switcheroo_handler_flags_t>(0),
	.mux_hw_lock = __MUTEX_INITIALIZER(vgasr_priv.mux_hw_lock),
	.old_ddc_owner = 0,
};

// An audio client carries the id of its graphics processor plus ID_BIT_AUDIO, so a processor with
// id 1 has its audio function at 0x101. The second test keeps a client whose id is still
// unassigned from counting as audio.
bool client_is_audio(const struct vga_switcheroo_client *client)
{
	return (client->id & ID_BIT_AUDIO) && client->id != VGA_SWITCHEROO_UNKNOWN_ID;
}

bool client_is_vga(const struct vga_switcheroo_client *client)
{
	return !client_is_audio(client);
}

enum vga_switcheroo_client_id client_id(const struct vga_switcheroo_client *client)
{
	// Strips the audio bit, so 0x101 gives 1 and the handler is asked about the processor both
	// functions belong to.
	return static_cast<enum vga_switcheroo_client_id>(client->id & ~ID_BIT_AUDIO);
}

// Wants exactly two graphics clients; audio clients do not count. Once active is set it answers
// false, so later registrations do not run the enable step again.
bool vga_switcheroo_ready(void)
{
	return !vgasr_priv.active && vgasr_priv.registered_clients == 2 && vgasr_priv.handler;
}

struct vga_switcheroo_client *find_client_from_pci(struct pci_dev *pdev)
{
	struct vga_switcheroo_client *client;
	list_for_each_entry(client, &vgasr_priv.clients, list)
		if (client->pdev == pdev)
			return client;
	return nullptr;
}

// Matches the stored id exactly: a bare processor id finds the graphics client, and the audio
// client needs ID_BIT_AUDIO in the argument.
struct vga_switcheroo_client *find_client_from_id(int id)
{
	struct vga_switcheroo_client *client;
	list_for_each_entry(client, &vgasr_priv.clients, list)
		if (client->id == id)
			return client;
	return nullptr;
}

// Null when nobody holds the display, for instance when neither graphics client was the default
// VGA device at registration; both switching stages then return 0 without doing anything.
struct vga_switcheroo_client *find_active_client(void)
{
	struct vga_switcheroo_client *client;
	list_for_each_entry(client, &vgasr_priv.clients, list)
		if (client->active)
			return client;
	return nullptr;
}

/* ---- debugfs --------------------------------------------------------------- */

int vga_switcheroo_show(struct seq_file *m, void *)
{
	struct vga_switcheroo_client *client;
	int i = 0;
	MutexGuard guard(vgasr_mutex);
	list_for_each_entry(client, &vgasr_priv.clients, list) {
		// An active discrete processor with driver power control at the head of the list prints as
		// "0:DIS:+:DynPwr:0000:01:00.0".
		seq_printf(m, "%d:%s%s:%c:%s%s:%s\n", i,
			   client_id(client) == VGA_SWITCHEROO_DIS ? "DIS" : "IGD",
			   client_is_vga(client) ? "" : "-Audio", client->active ? '+' : ' ',
			   client->driver_power_control ? "Dyn" : "",
			   client->pwr_state != VGA_SWITCHEROO_OFF ? "Pwr" : "Off",
			   pci_name(client->pdev));
		i++;
	}
	return 0;
}

int vga_switcheroo_debugfs_open(struct inode *inode, struct file *file)
{
	return single_open(file, vga_switcheroo_show, inode->i_private);
}

// Declared ahead because the table below needs its address, while its body uses switching helpers
// defined further down.
ssize_t vga_switcheroo_debugfs_write(struct file *, const char __user *ubuf, size_t cnt,
				     loff_t *);

const struct file_operations vga_switcheroo_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = vga_switcheroo_debugfs_write,
	.open = vga_switcheroo_debugfs_open,
	.release = single_release,
};

void vga_switcheroo_debugfs_fini(void)
{
	// Removes the switch file along with the directory. Both pointers must then be cleared, since
	// vga_switcheroo_debugfs_init creates only what is null and would otherwise skip the rebuild
	// at the next enable.
	debugfs_remove_recursive(vgasr_priv.debugfs_root);
	vgasr_priv.debugfs_root = nullptr;
	vgasr_priv.switch_file = nullptr;
}

// Failure is only logged: vga_switcheroo_enable still sets active, so the calls from drivers work
// without the control file.
void vga_switcheroo_debugfs_init(void)
{
	static const char mp[] = "/sys/kernel/debug";
	if (!vgasr_priv.debugfs_root) {
		vgasr_priv.debugfs_root = debugfs_create_dir("vgaswitcheroo", nullptr);
		if (!vgasr_priv.debugfs_root) {
			pr_err("Cannot create %s/vgaswitcheroo\n", mp);
			vga_switcheroo_debugfs_fini();
			return;
		}
	}
	if (!vgasr_priv.switch_file) {
		vgasr_priv.switch_file = debugfs_create_file("switch", 0644, vgasr_priv.debugfs_root,
							     nullptr, &vga_switcheroo_fops);
		if (!vgasr_priv.switch_file) {
			pr_err("cannot create %s/vgaswitcheroo/switch\n", mp);
			vga_switcheroo_debugfs_fini();
		}
	}
}

/* ---- Enabling -------------------------------------------------------------- */

void vga_switcheroo_enable(void)
{
	struct vga_switcheroo_client *client;
	// The handler is used without a null test because vga_switcheroo_ready has just found it set,
	// under the same hold of vgasr_mutex. Its init is optional and runs before any id is asked
	// for.
	if (vgasr_priv.handler->init)
		vgasr_priv.handler->init();
	list_for_each_entry(client, &vgasr_priv.clients, list) {
		// Audio clients bring their id from registration, and graphics clients keep theirs through
		// a disable and a new enable, so only unassigned ones are asked about.
		if (client->id != VGA_SWITCHEROO_UNKNOWN_ID)
			continue;
		int ret = vgasr_priv.handler->get_client_id(client->pdev);
		if (ret < 0)
			return;
		client->id = ret;
	}
	vga_switcheroo_debugfs_init();
	vgasr_priv.active = true;
}

// Runs under vgasr_mutex. Clients, their ids and their power state stay as they are, ready for a
// later enable.
void vga_switcheroo_disable(void)
{
	pr_info("disabled\n");
	vga_switcheroo_debugfs_fini();
	vgasr_priv.active = false;
}

int register_client(struct pci_dev *pdev, const struct vga_switcheroo_client_ops *ops, int id,
		    bool active, bool driver_power_control)
{
	auto *client = static_cast<struct vga_switcheroo_client *>(
		kzalloc(sizeof(struct vga_switcheroo_client), GFP_KERNEL));
	if (!client)
		return -ENOMEM;
	// The record is filled in before the mutex is taken, so code walking the list meets only
	// complete entries.
	client->pwr_state = VGA_SWITCHEROO_ON;
	client->pdev = pdev;
	client->ops = ops;
	client->id = id;
	client->active = active;
	client->driver_power_control = driver_power_control;

	MutexGuard guard(vgasr_mutex);
	list_add_tail(&client->list, &vgasr_priv.clients);
	if (client_is_vga(client))
		vgasr_priv.registered_clients++;
	if (vga_switcheroo_ready()) {
		pr_info("enabled\n");
		vga_switcheroo_enable();
	}
	return 0;
}

/* ---- Power and switching ---------------------------------------------------- */

void vga_switchon(struct vga_switcheroo_client *client)
{
	if (client->driver_power_control)
		return;
	// The platform supplies power before the driver is told to bring the device up; vga_switchoff
	// takes the two steps in reverse.
	if (vgasr_priv.handler->power_state)
		vgasr_priv.handler->power_state(client_id(client), VGA_SWITCHEROO_ON);
	client->ops->set_gpu_state(client->pdev, VGA_SWITCHEROO_ON);
	client->pwr_state = VGA_SWITCHEROO_ON;
}

void vga_switchoff(struct vga_switcheroo_client *client)
{
	if (client->driver_power_control)
		return;
	// The driver is told first, while its device still has power.
	client->ops->set_gpu_state(client->pdev, VGA_SWITCHEROO_OFF);
	if (vgasr_priv.handler->power_state)
		vgasr_priv.handler->power_state(client_id(client), VGA_SWITCHEROO_OFF);
	client->pwr_state = VGA_SWITCHEROO_OFF;
}

void set_audio_state(int id, enum vga_switcheroo_state state)
{
	// Expects a bare processor id. A processor without an audio client is passed over, and
	// comparing with pwr_state spares the driver a callback for a state it is already in.
	struct vga_switcheroo_client *client = find_client_from_id(id | ID_BIT_AUDIO);
	if (client && client->pwr_state != state) {
		client->ops->set_gpu_state(client->pdev, state);
		client->pwr_state = state;
	}
}

/* Before any delay: the new processor is powered and becomes the default VGA device. */
int vga_switchto_stage1(struct vga_switcheroo_client *new_client)
{
	// With no active client there is nothing to switch away from, so neither the power nor the
	// default device is touched.
	if (!find_active_client())
		return 0;
	if (new_client->pwr_state == VGA_SWITCHEROO_OFF)
		vga_switchon(new_client);
	vga_set_default_device(new_client->pdev);
	return 0;
}

/* The consoles, the multiplexer and the power move to the new processor. */
int vga_switchto_stage2(struct vga_switcheroo_client *new_client)
{
	struct vga_switcheroo_client *active = find_active_client();
	if (!active)
		return 0;
	active->active = false;
	// The old audio function goes down while its processor still has power; the processor follows
	// once the multiplexer has moved.
	set_audio_state(active->id, VGA_SWITCHEROO_OFF);

	if (new_client->fb_info) {
		struct fb_event event;
		// Remapping changes which frame buffer the consoles draw on, so it happens under the
		// console lock.
		console_lock();
		event.info = new_client->fb_info;
		event.data = nullptr;
		fb_notifier_call_chain(FB_NOTIFY_REMAP_ALL_CONSOLE, &event);
		console_unlock();
	}

	int ret = 0;
	// Waits here while a driver holds the display data channel, so the multiplexer does not move
	// in the middle of its transfer.
	mutex_lock(&vgasr_priv.mux_hw_lock);
	if (vgasr_priv.handler->switchto)
		ret = vgasr_priv.handler->switchto(client_id(new_client));
	mutex_unlock(&vgasr_priv.mux_hw_lock);
	if (ret)
		return ret;

	// Comes after the multiplexer has moved, so the driver probes outputs that are now wired to
	// it.
	if (new_client->ops->reprobe)
		new_client->ops->reprobe(new_client->pdev);
	// The old processor loses power only after the display has left it. One with driver power
	// control is left to its driver by vga_switchoff.
	if (active->pwr_state == VGA_SWITCHEROO_ON)
		vga_switchoff(active);
	// Audio depends on its processor, which stage 1 has already powered.
	set_audio_state(new_client->id, VGA_SWITCHEROO_ON);
	new_client->active = true;
	return 0;
}

bool check_can_switch(void)
{
	struct vga_switcheroo_client *client;
	list_for_each_entry(client, &vgasr_priv.clients, list) {
		// A client without can_switch does not hold up a switch. Audio clients are asked as well,
		// and the first refusal ends the walk.
		if (client->ops->can_switch && !client->ops->can_switch(client->pdev)) {
			pr_err("client %x refused switch\n", client->id);
			return false;
		}
	}
	return true;
}

// Compares a prefix, so the newline that echo appends does no harm. None of the command words is a
// prefix of another, which is why the order of the tests below does not matter.
bool command_is(const char *cmd, const char *word)
{
	return !strncmp(cmd, word, strlen(word));
}

ssize_t vga_switcheroo_debugfs_write(struct file *, const char __user *ubuf, size_t cnt, loff_t *)
{
	char usercmd[64] = {};
	struct vga_switcheroo_client *client = nullptr;
	int client_id_wanted = VGA_SWITCHEROO_UNKNOWN_ID;
	bool delay = false, just_mux = false;

	// Leaves at least the last of the 64 zeroed bytes in place, so the text is terminated. A
	// longer write is cut, and the cut length is what the writer gets back.
	if (cnt > 63)
		cnt = 63;
	if (copy_from_user(usercmd, ubuf, cnt))
		return -EFAULT;

	// Once switching is found active, the writer gets this count even for an unknown command, a
	// refused switch or a failing stage; refusals and failed stages show in the log.
	ssize_t result = static_cast<ssize_t>(cnt);
	mutex_lock(&vgasr_mutex);
	if (!vgasr_priv.active) {
		result = -EINVAL;
		goto out;
	}

	/* Power the inactive processors down or up. */
	if (command_is(usercmd, "OFF")) {
		list_for_each_entry(client, &vgasr_priv.clients, list) {
			// The active client is passed over so that the command cannot take power from the
			// display in use; audio clients are handled through their processor.
			if (client->active || client_is_audio(client) || client->driver_power_control)
				continue;
			// Audio goes off before its processor here and comes on after it under ON, so it is
			// driven only while the processor has power.
			set_audio_state(client->id, VGA_SWITCHEROO_OFF);
			if (client->pwr_state == VGA_SWITCHEROO_ON)
				vga_switchoff(client);
		}
		goto out;
	}
	if (command_is(usercmd, "ON")) {
		list_for_each_entry(client, &vgasr_priv.clients, list) {
			if (client->active || client_is_audio(client) || client->driver_power_control)
				continue;
			if (client->pwr_state == VGA_SWITCHEROO_OFF)
				vga_switchon(client);
			set_audio_state(client->id, VGA_SWITCHEROO_ON);
		}
		goto out;
	}

	if (command_is(usercmd, "DIGD")) {
		client_id_wanted = VGA_SWITCHEROO_IGD;
		delay = true;
	}
	if (command_is(usercmd, "DDIS")) {
		client_id_wanted = VGA_SWITCHEROO_DIS;
		delay = true;
	}
	if (command_is(usercmd, "IGD"))
		client_id_wanted = VGA_SWITCHEROO_IGD;
	if (command_is(usercmd, "DIS"))
		client_id_wanted = VGA_SWITCHEROO_DIS;
	if (command_is(usercmd, "MIGD")) {
		just_mux = true;
		client_id_wanted = VGA_SWITCHEROO_IGD;
	}
	if (command_is(usercmd, "MDIS")) {
		just_mux = true;
		client_id_wanted = VGA_SWITCHEROO_DIS;
	}
	if (client_id_wanted == VGA_SWITCHEROO_UNKNOWN_ID)
		goto out;
	client = find_client_from_id(client_id_wanted);
	if (!client)
		goto out;

	// A command that names a registered client cancels a pending delayed switch, even if that
	// client turns out to be active already.
	vgasr_priv.delayed_switch_active = false;

	// MIGD and MDIS move the multiplexer alone: consoles, power and the active flag stay with the
	// old client, and nobody is asked for consent.
	if (just_mux) {
		mutex_lock(&vgasr_priv.mux_hw_lock);
		if (vgasr_priv.handler->switchto)
			vgasr_priv.handler->switchto(static_cast<enum vga_switcheroo_client_id>(
				client_id_wanted));
		mutex_unlock(&vgasr_priv.mux_hw_lock);
		goto out;
	}

	if (client->active)
		goto out;

	{
		bool can_switch = check_can_switch();
		// A refusal ends DIS or IGD here, while DDIS and DIGD go on to the branch that records the
		// request.
		if (!can_switch && !delay)
			goto out;
		if (can_switch) {
			int ret = vga_switchto_stage1(client);
			if (ret)
				pr_err("switching failed stage 1 %d\n", ret);
			ret = vga_switchto_stage2(client);
			if (ret)
				pr_err("switching failed stage 2 %d\n", ret);
		} else {
			pr_info("setting delayed switch to client %d\n", client->id);
			vgasr_priv.delayed_switch_active = true;
			// Kept as an id and not as a pointer, because the client may unregister before the
			// request is processed and is then simply not found.
			vgasr_priv.delayed_client_id = client_id_wanted;
			int ret = vga_switchto_stage1(client);
			if (ret)
				pr_err("delayed switching stage 1 failed %d\n", ret);
		}
	}
out:
	mutex_unlock(&vgasr_mutex);
	return result;
}

/* ---- Run-time power domains ------------------------------------------------- */

/* Powers a client with driver power control through the handler. */
void vga_switcheroo_power_switch(struct pci_dev *pdev, enum vga_switcheroo_state state)
{
	// Called with vgasr_mutex held. Run-time power management can run before a handler has
	// registered, hence the null test.
	if (!vgasr_priv.handler || !vgasr_priv.handler->power_state)
		return;
	struct vga_switcheroo_client *client = find_client_from_pci(pdev);
	if (!client || !client->driver_power_control)
		return;
	vgasr_priv.handler->power_state(client_id(client), state);
}

// The power domain takes the place of the bus callbacks for its device, so the bus's own one has
// to be called by hand. A missing callback counts as success.
int bus_runtime_suspend(struct device *dev)
{
	const struct dev_pm_ops *pm = dev->bus ? dev->bus->pm : nullptr;
	return pm && pm->runtime_suspend ? pm->runtime_suspend(dev) : 0;
}

int bus_runtime_resume(struct device *dev)
{
	const struct dev_pm_ops *pm = dev->bus ? dev->bus->pm : nullptr;
	return pm && pm->runtime_resume ? pm->runtime_resume(dev) : 0;
}

int vga_switcheroo_runtime_suspend(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	// The bus suspends the device while it still has power; if that fails, multiplexer and power
	// stay untouched.
	int ret = bus_runtime_suspend(dev);
	if (ret)
		return ret;
	MutexGuard guard(vgasr_mutex);
	if (vgasr_priv.handler && vgasr_priv.handler->switchto) {
		MutexGuard mux_hw_lock_guard(vgasr_priv.mux_hw_lock);
		vgasr_priv.handler->switchto(VGA_SWITCHEROO_IGD);
	}
	vga_switcheroo_power_switch(pdev, VGA_SWITCHEROO_OFF);
	return 0;
}

int vga_switcheroo_runtime_resume(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	mutex_lock(&vgasr_mutex);
	// Power has to be back before the bus code touches the device. The mutex covers this step only
	// and is free during the bus resume.
	vga_switcheroo_power_switch(pdev, VGA_SWITCHEROO_ON);
	mutex_unlock(&vgasr_mutex);
	return bus_runtime_resume(dev);
}

/*
 * An HDMI audio function can only come back when its graphics processor
 * (same slot) is powered: that one is resumed first and left to autosuspend.
 */
int vga_switcheroo_runtime_resume_hdmi_audio(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	struct device *video_dev = nullptr;
	struct vga_switcheroo_client *client;

	mutex_lock(&vgasr_mutex);
	list_for_each_entry(client, &vgasr_priv.clients, list) {
		// Same bus and slot, another function: audio at 0000:01:00.1 belongs to the processor at
		// 0000:01:00.0.
		if (client_is_vga(client) && client->pdev->bus == pdev->bus &&
		    PCI_SLOT(client->pdev->devfn) == PCI_SLOT(pdev->devfn)) {
			video_dev = &client->pdev->dev;
			break;
		}
	}
	/* Not held across the resume: the processor's own domain takes it. */
	mutex_unlock(&vgasr_mutex);

	if (video_dev) {
		int ret = pm_runtime_get_sync(video_dev);
		// An answer of 1 means the processor was already running, which is as good as a fresh
		// resume.
		if (ret && ret != 1) {
			/* The reference is taken even when the resume fails. */
			pm_runtime_put_noidle(video_dev);
			return ret;
		}
	}
	int ret = bus_runtime_resume(dev);
	// The reference goes back whether or not the audio function resumed, and the fresh time stamp
	// restarts the autosuspend delay.
	if (video_dev) {
		pm_runtime_mark_last_busy(video_dev);
		pm_runtime_put_autosuspend(video_dev);
	}
	return ret;
}

} // namespace

extern "C" {

int vga_switcheroo_register_handler(const struct vga_switcheroo_handler *handler,
				    enum vga_switcheroo_handler_flags_t handler_flags)
{
	MutexGuard guard(vgasr_mutex);
	if (vgasr_priv.handler)
		return -EINVAL;
	vgasr_priv.handler = handler;
	vgasr_priv.handler_flags = handler_flags;
	if (vga_switcheroo_ready()) {
		pr_info("enabled\n");
		vga_switcheroo_enable();
	}
	return 0;
}

void vga_switcheroo_unregister_handler(void)
{
	MutexGuard guard(vgasr_mutex);
	// Drivers use the handler for the data channel under this lock alone, so it has to be taken
	// before the handler pointer is cleared.
	MutexGuard mux_hw_lock_guard(vgasr_priv.mux_hw_lock);
	vgasr_priv.handler_flags = static_cast<enum vga_switcheroo_handler_flags_t>(0);
	vgasr_priv.handler = nullptr;
	if (vgasr_priv.active)
		vga_switcheroo_disable();
}

enum vga_switcheroo_handler_flags_t vga_switcheroo_handler_flags(void)
{
	return vgasr_priv.handler_flags;
}

int vga_switcheroo_register_client(struct pci_dev *pdev,
				   const struct vga_switcheroo_client_ops *ops,
				   bool driver_power_control)
{
	// The id stays unassigned until vga_switcheroo_enable asks the handler for it.
	return register_client(pdev, ops, VGA_SWITCHEROO_UNKNOWN_ID,
			       pdev == vga_default_device(), driver_power_control);
}

int vga_switcheroo_register_audio_client(struct pci_dev *pdev,
					 const struct vga_switcheroo_client_ops *ops,
					 enum vga_switcheroo_client_id id)
{
	return register_client(pdev, ops, id | ID_BIT_AUDIO, false, false);
}

void vga_switcheroo_unregister_client(struct pci_dev *pdev)
{
	MutexGuard guard(vgasr_mutex);
	struct vga_switcheroo_client *client = find_client_from_pci(pdev);
	if (client) {
		if (client_is_vga(client))
			vgasr_priv.registered_clients--;
		list_del(&client->list);
		kfree(client);
	}
	if (vgasr_priv.active && vgasr_priv.registered_clients < 2)
		vga_switcheroo_disable();
}

void vga_switcheroo_client_fb_set(struct pci_dev *pdev, struct fb_info *info)
{
	MutexGuard guard(vgasr_mutex);
	struct vga_switcheroo_client *client = find_client_from_pci(pdev);
	if (client)
		client->fb_info = info;
}

enum vga_switcheroo_state vga_switcheroo_get_client_state(struct pci_dev *pdev)
{
	MutexGuard guard(vgasr_mutex);
	struct vga_switcheroo_client *client = find_client_from_pci(pdev);
	enum vga_switcheroo_state state = client ? client->pwr_state : VGA_SWITCHEROO_NOT_FOUND;
	return state;
}

// The shift by 16 leaves the base class, so 0x030000 becomes 0x03. A driver that gets true is
// expected to put its probe off and try again later.
bool vga_switcheroo_client_probe_defer(struct pci_dev *pdev)
{
	/* The Apple graphics multiplexer's handler registers late. */
	return (pdev->class_ >> 16) == PCI_BASE_CLASS_DISPLAY && acpi_dev_found("APP000B") &&
	       pdev != vga_default_device() && !vgasr_priv.handler_flags;
}

int vga_switcheroo_lock_ddc(struct pci_dev *pdev)
{
	// Still held on return, also when the answer is -ENODEV, so each call must be paired with
	// vga_switcheroo_unlock_ddc.
	mutex_lock(&vgasr_priv.mux_hw_lock);
	if (!vgasr_priv.handler || !vgasr_priv.handler->switch_ddc) {
		vgasr_priv.old_ddc_owner = -ENODEV;
		return -ENODEV;
	}
	enum vga_switcheroo_client_id id = vgasr_priv.handler->get_client_id(pdev);
	vgasr_priv.old_ddc_owner = vgasr_priv.handler->switch_ddc(id);
	return vgasr_priv.old_ddc_owner;
}

int vga_switcheroo_unlock_ddc(struct pci_dev *pdev)
{
	// Catches an unlock without any lock; it tells that somebody holds the mutex, not that the
	// caller does.
	if (WARN_ON_ONCE(!mutex_is_locked(&vgasr_priv.mux_hw_lock)))
		return -EINVAL;
	int ret = vgasr_priv.old_ddc_owner;
	if (ret >= 0 && vgasr_priv.handler && vgasr_priv.handler->switch_ddc) {
		enum vga_switcheroo_client_id id = vgasr_priv.handler->get_client_id(pdev);
		// With previous owner 0 and own id 1 the channel goes back to 0; if both are 1 it is
		// already in the right place.
		if (vgasr_priv.old_ddc_owner != id)
			ret = vgasr_priv.handler->switch_ddc(
				static_cast<enum vga_switcheroo_client_id>(vgasr_priv.old_ddc_owner));
	}
	mutex_unlock(&vgasr_priv.mux_hw_lock);
	return ret;
}

// Answers -EINVAL both when nothing is pending and when a client still refuses; after a refusal
// the request stays pending for a later call. Once stage 2 has run, the request is spent whatever
// stage 2 returned.
int vga_switcheroo_process_delayed_switch(void)
{
	int err = -EINVAL;
	mutex_lock(&vgasr_mutex);
	if (!vgasr_priv.delayed_switch_active)
		goto out;
	pr_info("processing delayed switch to %d\n", vgasr_priv.delayed_client_id);
	{
		struct vga_switcheroo_client *client =
			find_client_from_id(vgasr_priv.delayed_client_id);
		if (!client || !check_can_switch())
			goto out;
		int ret = vga_switchto_stage2(client);
		if (ret)
			pr_err("delayed switching failed stage 2 %d\n", ret);
	}
	vgasr_priv.delayed_switch_active = false;
	err = 0;
out:
	mutex_unlock(&vgasr_mutex);
	return err;
}

// Records the state of the processor without powering it; its audio client, if there is one, is
// really switched.
void vga_switcheroo_set_dynamic_switch(struct pci_dev *pdev, enum vga_switcheroo_state dynamic)
{
	MutexGuard guard(vgasr_mutex);
	struct vga_switcheroo_client *client = find_client_from_pci(pdev);
	if (client && client->driver_power_control) {
		client->pwr_state = dynamic;
		set_audio_state(client->id, dynamic);
	}
}

int vga_switcheroo_init_domain_pm_ops(struct device *dev, struct dev_pm_domain *domain)
{
	if (dev->bus && dev->bus->pm) {
		// Copying the whole table keeps the bus's system sleep callbacks, and only the run-time
		// pair is replaced. The domain belongs to the caller and must stay valid while the device
		// uses it.
		domain->ops = *dev->bus->pm;
		domain->ops.runtime_suspend = vga_switcheroo_runtime_suspend;
		domain->ops.runtime_resume = vga_switcheroo_runtime_resume;
		dev_pm_domain_set(dev, domain);
		return 0;
	}
	dev_pm_domain_set(dev, nullptr);
	return -EINVAL;
}

void vga_switcheroo_fini_domain_pm_ops(struct device *dev)
{
	dev_pm_domain_set(dev, nullptr);
}

int vga_switcheroo_init_domain_pm_optimus_hdmi_audio(struct device *dev,
						     struct dev_pm_domain *domain)
{
	if (dev->bus && dev->bus->pm) {
		domain->ops = *dev->bus->pm;
		// Suspend stays the bus's own; only the way back depends on the graphics processor.
		domain->ops.runtime_resume = vga_switcheroo_runtime_resume_hdmi_audio;
		dev_pm_domain_set(dev, domain);
		return 0;
	}
	dev_pm_domain_set(dev, nullptr);
	return -EINVAL;
}

} // extern "C"
