/*
 * The I2C core: the "i2c" bus type with its adapters, clients and drivers.
 *
 * An adapter gets its number (dynamic or the one asked for), becomes the
 * device "i2c-%d" and, once registered, gets its clients: the static board
 * table's entries for its number, then what the registered drivers detect
 * on it. Clients are named "<bus>-<address>" with the address widened by
 * its address space, so that a 7-bit and a 10-bit client of one number can
 * coexist. Drivers bind to clients by name. Clients made by hand through an
 * adapter's "new_device" file live on its userspace_clients list.
 *
 * Firmware enumeration (ACPI companions, their names, modaliases and
 * interrupts) waits for the ACPI interpreter: no client has a companion
 * until then, and every path below takes the one a client without one takes.
 */
#include <varno/i2c.h>
#include <varno/gpio.h>
#include <varno/idr.h>
#include <varno/device/bus.h>
#include <varno/device/class.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/module.h>
#include <varno/delay.h>
#include <varno/property.h>
#include <varno/pm_domain.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysfs.h>

extern "C" {
// Lowest number i2c_add_adapter hands out. i2c_register_board_info moves it past each bus number
// it is given, so that a dynamic adapter does not land on a bus the board table describes: entries
// for bus 3 raise it to at least 4.
int __i2c_first_dynamic_bus_num;
}

namespace {

// Guards i2c_adapter_idr and the walks over the bus's drivers and devices. Detection,
// attach_adapter and the callbacks of i2c_for_each_dev run with it held. The mutex is not
// recursive, so they must not call functions that take it, such as i2c_get_adapter.
DEFINE_MUTEX(core_lock);
// Maps bus numbers to adapters. A number without an entry is free, one with an adapter is in use,
// and one mapped to null belongs to an adapter whose deletion is under way.
DEFINE_IDR(i2c_adapter_idr);
// True once the bus type is registered; adapters and drivers that come earlier are turned away
// with -EAGAIN.
bool is_registered;
struct class_compat *i2c_adapter_compat_class;

/* The static board table (i2c_register_board_info). */
struct i2c_devinfo {
	struct list_head list;
	int busnum;
	// A plain structure copy of the caller's entry. Pointers inside it, such as platform_data,
	// still refer to the caller's memory, which therefore has to stay valid.
	struct i2c_board_info board_info;
};
LIST_HEAD(__i2c_board_list);
DECLARE_RWSEM(__i2c_board_lock);

/* The address in the one number space of the busy check, device names and the sysfs files. */
unsigned short i2c_encode_flags_to_addr(const struct i2c_client *client)
{
	// A client with neither flag keeps its plain address, so 0x50 stays 0x50; both offsets can
	// apply at once. i2c_sysfs_new_device takes the same encoding apart again.
	unsigned short addr = client->addr;
	if (client->flags & I2C_CLIENT_TEN)
		addr |= I2C_ADDR_OFFSET_TEN_BIT;
	if (client->flags & I2C_CLIENT_SLAVE)
		addr |= I2C_ADDR_OFFSET_SLAVE;
	return addr;
}

// Ten-bit addresses run from 0 to 0x3ff and 7-bit ones from 1 to 0x7f, 0 being the general call
// address. This is the wider of the two checks: 0x03 passes here but not in the strict one.
int i2c_check_addr_validity(unsigned int addr, unsigned short flags)
{
	if (flags & I2C_CLIENT_TEN)
		return addr > 0x3ff ? -EINVAL : 0;
	return (addr == 0x00 || addr > 0x7f) ? -EINVAL : 0;
}

/* Detection and probing stay off the reserved 7-bit addresses. */
int i2c_check_7bit_addr_validity_strict(unsigned short addr)
{
	return (addr < 0x08 || addr > 0x77) ? -EINVAL : 0;
}

// A non-null result means the adapter hangs below another one, as a mux segment does. The busy
// check and i2c_adapter_depth climb the tree with it.
struct i2c_adapter *i2c_parent_is_i2c_adapter(const struct i2c_adapter *adapter)
{
	struct device *parent = adapter->dev.parent;
	if (parent && parent->type == &i2c_adapter_type)
		return to_i2c_adapter(parent);
	return nullptr;
}

// Callback for device_for_each_child, where a nonzero result ends the walk and becomes its value.
// Children that are not clients, such as adapters, count as not busy.
int __i2c_check_addr_busy(struct device *dev, void *addrp)
{
	struct i2c_client *client = i2c_verify_client(dev);
	int addr = *static_cast<int *>(addrp);
	if (client && i2c_encode_flags_to_addr(client) == addr)
		return -EBUSY;
	return 0;
}

// Climbs to the root and looks at the clients sitting directly on each ancestor. Other adapters
// met on the way are not entered, so two sibling segments of a mux may use the same address.
int i2c_check_mux_parents(struct i2c_adapter *adapter, int addr)
{
	struct i2c_adapter *parent = i2c_parent_is_i2c_adapter(adapter);
	int result = device_for_each_child(&adapter->dev, &addr, __i2c_check_addr_busy);
	if (!result && parent)
		result = i2c_check_mux_parents(parent, addr);
	return result;
}

// The downward half of the check. Clients on the segments below count as well, since a new client
// on this adapter could answer together with them once their segment is connected.
int i2c_check_mux_children(struct device *dev, void *addrp)
{
	if (dev->type == &i2c_adapter_type)
		return device_for_each_child(dev, addrp, i2c_check_mux_children);
	return __i2c_check_addr_busy(dev, addrp);
}

// The address is in the encoded form. A client at 0x70 on the root blocks 0x70 on the segments
// below it, while 0x50 on one segment leaves 0x50 free on its sibling.
int i2c_check_addr_busy(struct i2c_adapter *adapter, int addr)
{
	struct i2c_adapter *parent = i2c_parent_is_i2c_adapter(adapter);
	int result = 0;
	if (parent)
		result = i2c_check_mux_parents(parent, addr);
	if (!result)
		result = device_for_each_child(&adapter->dev, &addr, i2c_check_mux_children);
	return result;
}

/* ---- the bus type ---- */

const struct i2c_device_id *i2c_match_id(const struct i2c_device_id *id, const struct i2c_client *client)
{
	// The table ends at an entry with an empty name, and a null table matches nothing. The entry
	// found is also what i2c_device_probe passes to the driver.
	for (; id && id->name[0]; id++)
		if (!strcmp(client->name, id->name))
			return id;
	return nullptr;
}

int i2c_device_match(struct device *dev, struct device_driver *drv)
{
	// Adapters are on the same bus as clients; this test keeps drivers from binding to them.
	struct i2c_client *client = i2c_verify_client(dev);
	if (!client)
		return 0;
	return i2c_match_id(to_i2c_driver(drv)->id_table, client) != nullptr;
}

int i2c_device_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	return add_uevent_var(env, "MODALIAS=%s%s", "i2c:", to_i2c_client(dev)->name);
}

int i2c_device_probe(struct device *dev)
{
	struct i2c_client *client = i2c_verify_client(dev);
	if (!client)
		return 0;
	struct i2c_driver *driver = to_i2c_driver(dev->driver);
	// The matched table entry is an argument of probe, so a driver lacking either the method or
	// the table cannot be served.
	if (!driver->probe || !driver->id_table)
		return -ENODEV;

	int status = 0;
	if (client->flags & I2C_CLIENT_WAKE) {
		// Wakeup is prepared before the driver's probe runs. Failing to set the wake interrupt is
		// just logged, and the client is still probed.
		device_init_wakeup(&client->dev, true);
		if (client->irq > 0 && dev_pm_set_wake_irq(dev, client->irq))
			dev_warn(&client->dev, "failed to set up wakeup irq\n");
	}
	dev_dbg(dev, "probe\n");
	status = dev_pm_domain_attach(&client->dev, true);
	// Deferral is the one result that stops here, so that the probe is retried later. After any
	// other failure to attach a power domain the driver is probed all the same.
	if (status == -EPROBE_DEFER)
		goto err_clear_wakeup_irq;
	status = driver->probe(client, i2c_match_id(driver->id_table, client));
	if (status) {
		// Undone in the reverse order of the setup: first the power domain, then at the label the
		// wake interrupt and the wakeup state.
		dev_pm_domain_detach(&client->dev, true);
		goto err_clear_wakeup_irq;
	}
	return 0;

err_clear_wakeup_irq:
	dev_pm_clear_wake_irq(&client->dev);
	device_init_wakeup(&client->dev, false);
	return status;
}

int i2c_device_remove(struct device *dev)
{
	struct i2c_client *client = i2c_verify_client(dev);
	if (!client || !dev->driver)
		return 0;
	struct i2c_driver *driver = to_i2c_driver(dev->driver);
	int status = 0;
	if (driver->remove) {
		dev_dbg(dev, "remove\n");
		// The status is kept and not acted on, so the teardown below runs even when the driver's
		// remove reports an error.
		status = driver->remove(client);
	}
	dev_pm_domain_detach(&client->dev, true);
	dev_pm_clear_wake_irq(&client->dev);
	device_init_wakeup(&client->dev, false);
	return status;
}

void i2c_device_shutdown(struct device *dev)
{
	struct i2c_client *client = i2c_verify_client(dev);
	if (!client || !dev->driver)
		return;
	struct i2c_driver *driver = to_i2c_driver(dev->driver);
	if (driver->shutdown)
		driver->shutdown(client);
}

void i2c_client_dev_release(struct device *dev)
{
	// Frees the client along with the embedded device. Once device_register has been called on a
	// client, it has to be let go by dropping references and not by kfree.
	kfree(to_i2c_client(dev));
}

ssize_t show_name(struct device *dev, struct device_attribute *, char *buf)
{
	// Both device types share this one attribute, and the type tells which structure dev is
	// embedded in.
	return sprintf(buf, "%s\n",
		       dev->type == &i2c_client_type ? to_i2c_client(dev)->name : to_i2c_adapter(dev)->name);
}

ssize_t show_modalias(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s%s\n", "i2c:", to_i2c_client(dev)->name);
}

ssize_t i2c_sysfs_new_device(struct device *dev, struct device_attribute *, const char *buf, size_t count);
ssize_t i2c_sysfs_delete_device(struct device *dev, struct device_attribute *, const char *buf, size_t count);

struct device_attribute dev_attr_name = __ATTR(name, 0444, show_name, nullptr);
struct device_attribute dev_attr_modalias = __ATTR(modalias, 0444, show_modalias, nullptr);
struct device_attribute dev_attr_new_device = __ATTR(new_device, 0200, nullptr, i2c_sysfs_new_device);
struct device_attribute dev_attr_delete_device = __ATTR(delete_device, 0200, nullptr, i2c_sysfs_delete_device);

struct attribute *i2c_dev_attrs[] = { &dev_attr_name.attr, &dev_attr_modalias.attr, nullptr };
const struct attribute_group i2c_dev_group = { .attrs = i2c_dev_attrs };
const struct attribute_group *i2c_dev_groups[] = { &i2c_dev_group, nullptr };

struct attribute *i2c_adapter_attrs[] = { &dev_attr_name.attr, &dev_attr_new_device.attr,
					   &dev_attr_delete_device.attr, nullptr };
const struct attribute_group i2c_adapter_group = { .attrs = i2c_adapter_attrs };
const struct attribute_group *i2c_adapter_groups[] = { &i2c_adapter_group, nullptr };

void i2c_adapter_dev_release(struct device *dev)
{
	// Nothing is freed, because the adapter's memory belongs to whoever registered it. The
	// completion tells i2c_del_adapter that the last reference is gone.
	complete(&to_i2c_adapter(dev)->dev_released);
}

/* ---- probing ---- */

/* Does a device answer at addr? Chosen by what the adapter can do. */
int i2c_default_probe(struct i2c_adapter *adap, unsigned short addr)
{
	int err;
	union i2c_smbus_data dummy;

	// The quick write is the usual probe, but it is kept away from 0x30 to 0x37 and 0x50 to 0x5f,
	// where it can upset some EEPROMs; a byte read is used there. For example 0x53 & ~0x0f is
	// 0x50, so 0x53 is read. If the adapter offers no suitable method, the address counts as not
	// answering.
	if (addr == 0x73 && (adap->class_ & I2C_CLASS_HWMON) &&
	    i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_BYTE_DATA))
		err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &dummy);
	else if (!((addr & ~0x07) == 0x30 || (addr & ~0x0f) == 0x50) &&
		 i2c_check_functionality(adap, I2C_FUNC_SMBUS_QUICK))
		err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr);
	else if (i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_BYTE))
		err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &dummy);
	else {
		dev_warn(&adap->dev, "No suitable probing method supported for address 0x%02X\n", addr);
		err = -EOPNOTSUPP;
	}
	return err >= 0;
}

// A result of 0 means the scan goes on, whether a client was made, the address was busy or silent,
// or the chip was not recognised. A negative value ends the scan of this adapter for this driver.
int i2c_detect_address(struct i2c_client *temp_client, struct i2c_driver *driver)
{
	struct i2c_adapter *adapter = temp_client->adapter;
	int addr = temp_client->addr;

	if (i2c_check_7bit_addr_validity_strict((unsigned short)addr)) {
		dev_warn(&adapter->dev, "Invalid probe address 0x%02x\n", addr);
		return -EINVAL;
	}
	// Comes before the probe, so that no probing traffic is sent to a device that already has a
	// client.
	if (i2c_check_addr_busy(adapter, addr))
		return 0;
	if (!i2c_default_probe(adapter, (unsigned short)addr))
		return 0;

	struct i2c_board_info info = {};
	info.addr = (unsigned short)addr;
	// The driver is expected to put a name into info.type, and may answer -ENODEV for a chip it
	// does not know, which is not treated as an error. info starts out zeroed, so a forgotten name
	// shows up as an empty string below.
	int err = driver->detect(temp_client, &info);
	if (err)
		return err == -ENODEV ? 0 : err;

	if (info.type[0] == '\0') {
		dev_err(&adapter->dev, "%s detection function provided no name for 0x%x\n", driver->driver.name,
			addr);
		return 0;
	}
	if (adapter->class_ & I2C_CLASS_DEPRECATED)
		dev_warn(&adapter->dev,
			 "This adapter will soon drop class based instantiation of devices. Please make sure client "
			 "0x%02x gets instantiated by other means. Check 'the i2c device-instantiation notes' for "
			 "details.\n",
			 info.addr);
	dev_dbg(&adapter->dev, "Creating %s at 0x%02x\n", info.type, info.addr);
	struct i2c_client *client = i2c_new_device(adapter, &info);
	// Listing the client on its driver is what lets i2c_do_del_adapter find it when either the
	// driver or the adapter leaves.
	if (client)
		list_add_tail(&client->detected, &driver->clients);
	else
		dev_err(&adapter->dev, "Failed creating %s at 0x%02x\n", info.type, info.addr);
	return 0;
}

int i2c_detect(struct i2c_adapter *adapter, struct i2c_driver *driver)
{
	const unsigned short *address_list = driver->address_list;
	if (!driver->detect || !address_list)
		return 0;
	// An exact comparison, not a bit test: an adapter with this flag alone is refused here, while
	// one that also carries a class shared with the driver is still scanned, with a warning for
	// each client about to be created.
	if (adapter->class_ == I2C_CLASS_DEPRECATED) {
		dev_dbg(&adapter->dev,
			"This adapter dropped support for I2C classes and won't auto-detect %s devices anymore. If "
			"you need it, check 'the i2c device-instantiation notes' for alternatives.\n",
			driver->driver.name);
		return 0;
	}
	if (!(adapter->class_ & driver->class_))
		return 0;

	// A scratch client that gives the driver's detect an adapter and an address to talk to. One is
	// reused for the whole list, and as it is not registered as a device, a plain kfree ends it.
	auto *temp_client = static_cast<struct i2c_client *>(kzalloc(sizeof(struct i2c_client), GFP_KERNEL));
	if (!temp_client)
		return -ENOMEM;
	temp_client->adapter = adapter;

	int err = 0;
	for (int i = 0; address_list[i] != I2C_CLIENT_END; i++) {
		dev_dbg(&adapter->dev, "found normal entry for adapter %d, addr 0x%02x\n", i2c_adapter_id(adapter),
			address_list[i]);
		temp_client->addr = address_list[i];
		err = i2c_detect_address(temp_client, driver);
		if (err)
			break;
	}
	kfree(temp_client);
	return err;
}

/* A driver meets an adapter. */
int i2c_do_add_adapter(struct i2c_driver *driver, struct i2c_adapter *adap)
{
	// The result is dropped and 0 returned below, so that a failed detection does not stop the
	// surrounding walk from reaching the next driver or adapter.
	i2c_detect(adap, driver);
	if (driver->attach_adapter) {
		dev_warn(&adap->dev, "%s: attach_adapter method is deprecated\n", driver->driver.name);
		dev_warn(&adap->dev, "Please use another way to instantiate your i2c_client\n");
		driver->attach_adapter(adap);
	}
	return 0;
}

int __process_new_adapter(struct device_driver *d, void *data)
{
	return i2c_do_add_adapter(to_i2c_driver(d), static_cast<struct i2c_adapter *>(data));
}

// Default locking for adapters that bring no lock_ops of their own. The flags are ignored: the one
// bus_lock covers the whole adapter.
void i2c_adapter_lock_bus(struct i2c_adapter *adapter, unsigned int)
{
	rt_mutex_lock(&adapter->bus_lock);
}

int i2c_adapter_trylock_bus(struct i2c_adapter *adapter, unsigned int)
{
	return rt_mutex_trylock(&adapter->bus_lock);
}

void i2c_adapter_unlock_bus(struct i2c_adapter *adapter, unsigned int)
{
	rt_mutex_unlock(&adapter->bus_lock);
}

void i2c_scan_static_board_info(struct i2c_adapter *adapter)
{
	struct i2c_devinfo *devinfo;

	// Held for reading while clients are created and probed, so a probe reached from here must not
	// call i2c_register_board_info, which takes the lock for writing. An entry that fails is
	// logged and the rest are still tried.
	down_read(&__i2c_board_lock);
	list_for_each_entry(devinfo, &__i2c_board_list, list) {
		if (devinfo->busnum == adapter->nr && !i2c_new_device(adapter, &devinfo->board_info))
			dev_err(&adapter->dev, "Can't create device at 0x%02x\n", devinfo->board_info.addr);
	}
	up_read(&__i2c_board_lock);
}

/* ---- bus recovery ---- */

/* Half a clock period of the 100 kHz bus. */
constexpr unsigned int RECOVERY_DELAY_US = 5;
/* Nine pulses: enough for a slave to finish any byte it was sending. */
constexpr int RECOVERY_CLK_CNT = 9;

/*
 * Clocks SCL until the slave lets SDA go: SDA is looked at while SCL is
 * high, before each falling edge.
 */
int i2c_generic_recovery(struct i2c_adapter *adap)
{
	struct i2c_bus_recovery_info *bri = adap->bus_recovery_info;
	int i = 0, val = 1, ret = 0;

	if (bri->prepare_recovery)
		bri->prepare_recovery(adap);
	bri->set_scl(adap, val);
	udelay(RECOVERY_DELAY_US);
	// Each pass is half a clock period, so 18 passes make nine pulses in about 90 microseconds.
	// val starts at 1 and flips once per pass; the breaks happen while it is 1, and 18 flips also
	// end on 1, so SCL is left high either way.
	while (i++ < RECOVERY_CLK_CNT * 2) {
		if (val) {
			// Without get_sda there is no way to notice an early release, and all nine pulses are
			// sent.
			if (bri->get_sda && bri->get_sda(adap))
				break;
			// SCL was just set high, so a low reading means something else is holding it down and
			// clocking cannot work. This is the one case that returns an error.
			if (!bri->get_scl(adap)) {
				dev_err(&adap->dev, "SCL is stuck low, exit recovery\n");
				ret = -EBUSY;
				break;
			}
		}
		val = !val;
		bri->set_scl(adap, val);
		udelay(RECOVERY_DELAY_US);
	}
	if (bri->unprepare_recovery)
		bri->unprepare_recovery(adap);
	return ret;
}

/* The line accessors of the GPIO-driven recovery: raw levels. */
int get_scl_gpio_value(struct i2c_adapter *adap)
{
	// The accessors of this kind may sleep, so recovery through GPIOs has to be started from a
	// context where sleeping is allowed.
	return gpio_get_value_cansleep(adap->bus_recovery_info->scl_gpio);
}

void set_scl_gpio_value(struct i2c_adapter *adap, int val)
{
	gpio_set_value_cansleep(adap->bus_recovery_info->scl_gpio, val);
}

int get_sda_gpio_value(struct i2c_adapter *adap)
{
	return gpio_get_value_cansleep(adap->bus_recovery_info->sda_gpio);
}

int i2c_get_gpios_for_recovery(struct i2c_adapter *adap)
{
	struct i2c_bus_recovery_info *bri = adap->bus_recovery_info;
	int ret;

	// Open drain and initially high means the line is released and not driven, so a slave holding
	// SCL low is not fought against.
	ret = gpio_request_one(bri->scl_gpio, GPIOF_OPEN_DRAIN | GPIOF_OUT_INIT_HIGH, "i2c-scl");
	if (ret) {
		dev_warn(&adap->dev, "Can't get SCL gpio: %d\n", bri->scl_gpio);
		return ret;
	}
	if (bri->get_sda) {
		if (gpio_request_one(bri->sda_gpio, GPIOF_IN, "i2c-sda")) {
			/* The clocking still works, only without watching SDA (for good). */
			dev_warn(&adap->dev, "Can't get SDA gpio: %d. Not using SDA polling\n", bri->sda_gpio);
			bri->get_sda = nullptr;
		}
	}
	return 0;
}

void i2c_put_gpios_for_recovery(struct i2c_adapter *adap)
{
	struct i2c_bus_recovery_info *bri = adap->bus_recovery_info;

	// get_sda also records whether the SDA GPIO is held: i2c_get_gpios_for_recovery clears it when
	// the request fails, and a line that was not obtained must not be freed.
	if (bri->get_sda)
		gpio_free(bri->sda_gpio);
	gpio_free(bri->scl_gpio);
}

// Checks the recovery description once, at registration. A bad one does not fail the adapter; its
// pointer is cleared, and i2c_recover_bus then answers -EOPNOTSUPP. A driver's own recover_bus is
// accepted without further checks.
void i2c_init_recovery(struct i2c_adapter *adap)
{
	struct i2c_bus_recovery_info *bri = adap->bus_recovery_info;
	const char *err_str;

	if (!bri)
		return;
	if (!bri->recover_bus) {
		err_str = "no recover_bus() found";
		goto err;
	}
	if (bri->recover_bus == i2c_generic_gpio_recovery) {
		if (!gpio_is_valid(bri->scl_gpio)) {
			err_str = "invalid SCL gpio";
			goto err;
		}
		// The driver supplies GPIO numbers and the accessors are filled in here, replacing any it
		// had set. SCL is required, while an invalid SDA number just means recovery without
		// watching SDA.
		bri->get_scl = get_scl_gpio_value;
		bri->set_scl = set_scl_gpio_value;
		bri->get_sda = gpio_is_valid(bri->sda_gpio) ? get_sda_gpio_value : nullptr;
	} else if (bri->recover_bus == i2c_generic_scl_recovery && (!bri->get_scl || !bri->set_scl)) {
		err_str = "no {get|set}_scl() found";
		goto err;
	}
	return;
err:
	dev_err(&adap->dev, "Not using recovery: %s\n", err_str);
	adap->bus_recovery_info = nullptr;
}

// The caller has already reserved adap->nr in i2c_adapter_idr. Each failure here gives that number
// back, so the caller has nothing to undo.
int i2c_register_adapter(struct i2c_adapter *adap)
{
	int res = -EINVAL;

	if (WARN_ON(!is_registered)) {
		res = -EAGAIN;
		goto out_list;
	}
	if (WARN(!adap->name[0], "i2c adapter has no name"))
		goto out_list;
	if (!adap->algo) {
		pr_err("i2c-core: adapter '%s': no algo supplied!\n", adap->name);
		goto out_list;
	}

	if (!adap->lock_ops)
		adap->lock_ops = &i2c_adapter_lock_ops;
	// The locks and the client list have to be ready before device_register, which creates the
	// "new_device" and "delete_device" files that use them.
	rt_mutex_init(&adap->bus_lock);
	rt_mutex_init(&adap->mux_lock);
	mutex_init(&adap->userspace_clients_lock);
	INIT_LIST_HEAD(&adap->userspace_clients);
	if (adap->timeout == 0)
		adap->timeout = HZ;

	dev_set_name(&adap->dev, "i2c-%d", adap->nr);
	adap->dev.bus = &i2c_bus_type;
	adap->dev.type = &i2c_adapter_type;
	res = device_register(&adap->dev);
	if (res) {
		pr_err("i2c-core: adapter '%s': can't register device (%d)\n", adap->name, res);
		goto out_list;
	}
	dev_dbg(&adap->dev, "adapter [%s] registered\n", adap->name);

	// The adapter device has no runtime power callbacks of its own, and active clients below it do
	// not keep it from being suspended.
	pm_runtime_no_callbacks(&adap->dev);
	pm_suspend_ignore_children(&adap->dev, true);
	pm_runtime_enable(&adap->dev);

	if (class_compat_create_link(i2c_adapter_compat_class, &adap->dev, adap->dev.parent))
		dev_warn(&adap->dev, "Failed to create compatibility class link\n");

	i2c_init_recovery(adap);

	// Comes before detection, so that the declared clients occupy their addresses and detection
	// skips them. Table entries have numbers below the dynamic limit, so for other adapters there
	// is nothing to look up.
	if (adap->nr < __i2c_first_dynamic_bus_num)
		i2c_scan_static_board_info(adap);

	mutex_lock(&core_lock);
	bus_for_each_drv(&i2c_bus_type, nullptr, adap, __process_new_adapter);
	mutex_unlock(&core_lock);
	return 0;

out_list:
	mutex_lock(&core_lock);
	idr_remove(&i2c_adapter_idr, adap->nr);
	mutex_unlock(&core_lock);
	return res;
}

int __i2c_add_numbered_adapter(struct i2c_adapter *adap)
{
	mutex_lock(&core_lock);
	// The range holds exactly one number: for nr 2 it runs from 2 up to but not including 3. If
	// that number is taken, idr_alloc reports -ENOSPC, which is turned into -EBUSY below.
	int id = idr_alloc(&i2c_adapter_idr, adap, adap->nr, adap->nr + 1, GFP_KERNEL);
	mutex_unlock(&core_lock);
	if (WARN(id < 0, "couldn't get idr"))
		return id == -ENOSPC ? -EBUSY : id;
	return i2c_register_adapter(adap);
}

int __unregister_client(struct device *dev, void *dummy)
{
	struct i2c_client *client = i2c_verify_client(dev);
	// Placeholders are left for the second pass, because the driver of a real client may
	// unregister the ones it made from its own remove method.
	if (client && strcmp(client->name, "dummy"))
		i2c_unregister_device(client);
	return 0;
}

int __unregister_dummy(struct device *dev, void *dummy)
{
	struct i2c_client *client = i2c_verify_client(dev);
	if (client)
		i2c_unregister_device(client);
	return 0;
}

/* A driver leaves an adapter: the clients it detected there go. */
void i2c_do_del_adapter(struct i2c_driver *driver, struct i2c_adapter *adapter)
{
	struct i2c_client *client, *_n;

	// Unregistering can free the client, so the walk has to know the next entry beforehand, and
	// the client is unlinked while its memory is still valid.
	list_for_each_entry_safe(client, _n, &driver->clients, detected) {
		if (client->adapter == adapter) {
			dev_dbg(&adapter->dev, "Removing %s at 0x%x\n", client->name, client->addr);
			list_del(&client->detected);
			i2c_unregister_device(client);
		}
	}
}

int __process_removed_adapter(struct device_driver *d, void *data)
{
	i2c_do_del_adapter(to_i2c_driver(d), static_cast<struct i2c_adapter *>(data));
	return 0;
}

/*
 * Whether the adapter is registered and not on its way out: deletion keeps
 * the number taken but maps it to nothing until the device is gone. Under
 * core_lock.
 */
bool i2c_adapter_is_live(struct i2c_adapter *adap)
{
	return idr_find(&i2c_adapter_idr, adap->nr) == adap;
}

int __process_new_driver(struct device *dev, void *data)
{
	if (dev->type != &i2c_adapter_type)
		return 0;
	/* An adapter being deleted has had its detected clients taken away: it gets no new ones. */
	if (!i2c_adapter_is_live(to_i2c_adapter(dev)))
		return 0;
	return i2c_do_add_adapter(static_cast<struct i2c_driver *>(data), to_i2c_adapter(dev));
}

int __process_removed_driver(struct device *dev, void *data)
{
	if (dev->type == &i2c_adapter_type)
		i2c_do_del_adapter(static_cast<struct i2c_driver *>(data), to_i2c_adapter(dev));
	return 0;
}

/* ---- user-space instantiation ---- */

ssize_t i2c_sysfs_new_device(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct i2c_adapter *adap = to_i2c_adapter(dev);
	struct i2c_board_info info = {};
	char end;

	const char *blank = strchr(buf, ' ');
	if (!blank) {
		dev_err(dev, "%s: Missing parameters\n", "new_device");
		return -EINVAL;
	}
	// The longest name accepted leaves one byte of info.type for the terminator, which is already
	// there because info was zeroed.
	if ((size_t)(blank - buf) > I2C_NAME_SIZE - 1) {
		dev_err(dev, "%s: Invalid device name\n", "new_device");
		return -EINVAL;
	}
	memcpy(info.type, buf, (size_t)(blank - buf));

	// For "eeprom 0x50\n" the address becomes 0x50 and end the newline, so res is 2; without the
	// newline res is 1. Both are accepted, while "0x50 1" leaves a blank in end and is rejected.
	// The number may be hexadecimal, octal or decimal.
	int res = sscanf(blank + 1, "%hi%c", &info.addr, &end);
	if (res < 1) {
		dev_err(dev, "%s: Can't parse I2C address\n", "new_device");
		return -EINVAL;
	}
	if (res > 1 && end != '\n') {
		dev_err(dev, "%s: Extra parameters\n", "new_device");
		return -EINVAL;
	}
	// All bits of the ten-bit offset have to be present; a partial match is not taken as a ten-bit
	// address. The offset is then removed, because i2c_new_device expects the bare address with
	// the flag.
	if ((info.addr & I2C_ADDR_OFFSET_TEN_BIT) == I2C_ADDR_OFFSET_TEN_BIT) {
		info.addr &= (unsigned short)~I2C_ADDR_OFFSET_TEN_BIT;
		info.flags |= I2C_CLIENT_TEN;
	}
	if (info.addr & I2C_ADDR_OFFSET_SLAVE) {
		info.addr &= (unsigned short)~I2C_ADDR_OFFSET_SLAVE;
		info.flags |= I2C_CLIENT_SLAVE;
	}

	/*
	 * Made and listed under the list's lock, and only while the adapter is
	 * live: deletion hides the adapter before it empties this list, so a
	 * client is either on the list it empties or never made.
	 */
	mutex_lock_nested(&adap->userspace_clients_lock, i2c_adapter_depth(adap));
	// Held just for the lookup and dropped before the client is made, since a driver probing that
	// client may register an adapter of its own and need this lock.
	mutex_lock(&core_lock);
	bool live = i2c_adapter_is_live(adap);
	mutex_unlock(&core_lock);
	struct i2c_client *client = live ? i2c_new_device(adap, &info) : nullptr;
	if (client)
		list_add_tail(&client->detected, &adap->userspace_clients);
	mutex_unlock(&adap->userspace_clients_lock);
	if (!client)
		return live ? -EINVAL : -ENODEV;
	dev_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", info.type, info.addr);
	return (ssize_t)count;
}

ssize_t i2c_sysfs_delete_device(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct i2c_adapter *adap = to_i2c_adapter(dev);
	struct i2c_client *client, *next;
	unsigned short addr;
	char end;

	// The address is read in the encoded form, so a ten-bit client has to be named with its
	// offset, as in the hexadecimal part of its device name.
	int res = sscanf(buf, "%hi%c", &addr, &end);
	if (res < 1) {
		dev_err(dev, "%s: Can't parse I2C address\n", "delete_device");
		return -EINVAL;
	}
	if (res > 1 && end != '\n') {
		dev_err(dev, "%s: Extra parameters\n", "delete_device");
		return -EINVAL;
	}

	ssize_t ret = -ENOENT;
	mutex_lock_nested(&adap->userspace_clients_lock, i2c_adapter_depth(adap));
	// Searches just the clients made through "new_device". One that came from the board table or
	// from detection is not on this list, and the write returns -ENOENT.
	list_for_each_entry_safe(client, next, &adap->userspace_clients, detected) {
		if (i2c_encode_flags_to_addr(client) == addr) {
			dev_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", client->name,
				 client->addr);
			list_del(&client->detected);
			i2c_unregister_device(client);
			ret = (ssize_t)count;
			break;
		}
	}
	mutex_unlock(&adap->userspace_clients_lock);
	if (ret < 0)
		dev_err(dev, "%s: Can't find device in list\n", "delete_device");
	return ret;
}

/* ---- the built-in "dummy" driver: placeholders that reserve an address ---- */

int dummy_probe(struct i2c_client *, const struct i2c_device_id *)
{
	return 0;
}

int dummy_remove(struct i2c_client *)
{
	return 0;
}

const struct i2c_device_id dummy_id[] = { { "dummy", 0 }, {} };

// Binds to clients named "dummy". The empty probe has to exist, because i2c_device_probe refuses a
// driver without one.
constinit struct i2c_driver dummy_driver = {
	.probe = dummy_probe,
	.remove = dummy_remove,
	.driver = { .name = "dummy" },
	.id_table = dummy_id,
};


struct client_command {
	unsigned int cmd;
	void *arg;
};

// Children that are not clients, or have no driver bound, are passed over. The driver's answer is
// dropped and 0 returned, so that every child gets the command.
int i2c_cmd(struct device *dev, void *arg)
{
	struct i2c_client *client = i2c_verify_client(dev);
	auto *c = static_cast<struct client_command *>(arg);
	if (!client || !client->dev.driver)
		return 0;
	struct i2c_driver *driver = to_i2c_driver(client->dev.driver);
	if (driver->command)
		driver->command(client, c->cmd, c->arg);
	return 0;
}

int __init i2c_init(void)
{
	int retval = bus_register(&i2c_bus_type);
	if (retval)
		return retval;
	// Has to be set before dummy_driver is registered, because i2c_register_driver checks it. The
	// error path clears it again before the bus type goes away.
	is_registered = true;

	i2c_adapter_compat_class = class_compat_register("i2c-adapter");
	if (!i2c_adapter_compat_class) {
		retval = -ENOMEM;
		goto bus_err;
	}
	retval = i2c_register_driver(THIS_MODULE, &dummy_driver);
	if (retval)
		goto class_err;
	return 0;

class_err:
	class_compat_unregister(i2c_adapter_compat_class);
bus_err:
	is_registered = false;
	bus_unregister(&i2c_bus_type);
	return retval;
}

} // namespace

postcore_initcall(i2c_init);

extern "C" {

// Adapters and clients are both devices of this bus, which is why its callbacks check the device
// type before they treat a device as a client.
struct bus_type i2c_bus_type = {
	.name = "i2c",
	.match = i2c_device_match,
	.probe = i2c_device_probe,
	.remove = i2c_device_remove,
	.shutdown = i2c_device_shutdown,
};
EXPORT_SYMBOL_GPL(i2c_bus_type);

// The address of this object is what identifies an adapter: type checks compare pointers, so an
// adapter's device has to point at this very instance.
const struct device_type i2c_adapter_type = {
	.groups = i2c_adapter_groups,
	.release = i2c_adapter_dev_release,
};
EXPORT_SYMBOL_GPL(i2c_adapter_type);

const struct device_type i2c_client_type = {
	.groups = i2c_dev_groups,
	.uevent = i2c_device_uevent,
	.release = i2c_client_dev_release,
};
EXPORT_SYMBOL_GPL(i2c_client_type);

const struct i2c_lock_operations i2c_adapter_lock_ops = {
	.lock_bus = i2c_adapter_lock_bus,
	.trylock_bus = i2c_adapter_trylock_bus,
	.unlock_bus = i2c_adapter_unlock_bus,
};

// The checked way from a device to its client, giving null for adapters and anything else. dev
// itself must not be null, since its type is read at once.
struct i2c_client *i2c_verify_client(struct device *dev)
{
	return dev->type == &i2c_client_type ? to_i2c_client(dev) : nullptr;
}
EXPORT_SYMBOL(i2c_verify_client);

struct i2c_adapter *i2c_verify_adapter(struct device *dev)
{
	return dev->type == &i2c_adapter_type ? to_i2c_adapter(dev) : nullptr;
}
EXPORT_SYMBOL(i2c_verify_adapter);

// Counts the adapters above this one: 0 for a root, 1 for a segment directly below it. The value
// is the lock subclass for userspace_clients_lock, because removing a mux client can delete a
// child adapter, whose lock is then taken inside the parent's.
int i2c_adapter_depth(struct i2c_adapter *adapter)
{
	int depth = 0;
	while ((adapter = i2c_parent_is_i2c_adapter(adapter)))
		depth++;
	WARN_ONCE(depth >= 8, "adapter depth exceeds lockdep subclass limit\n");
	return depth;
}
EXPORT_SYMBOL_GPL(i2c_adapter_depth);

// Creates and registers a client from a copy of what info describes, and returns null on any
// failure, with the reason just in the log. Registering the device can bind a driver at once, so
// the client may already have been probed when this returns.
struct i2c_client *i2c_new_device(struct i2c_adapter *adap, const struct i2c_board_info *info)
{
	auto *client = static_cast<struct i2c_client *>(kzalloc(sizeof(struct i2c_client), GFP_KERNEL));
	if (!client)
		return nullptr;

	client->adapter = adap;
	client->dev.platform_data = info->platform_data;
	if (info->archdata)
		client->dev.archdata = *info->archdata;
	client->flags = info->flags;
	client->addr = info->addr;
	client->irq = info->irq;
	strscpy(client->name, info->type, sizeof(client->name));

	int status = i2c_check_addr_validity(client->addr, client->flags);
	if (status) {
		dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n", client->flags & I2C_CLIENT_TEN ? 10 : 7,
			client->addr);
		goto out_err_silent;
	}
	// Compares encoded addresses, so a 7-bit and a ten-bit client with the same number do not
	// block each other.
	status = i2c_check_addr_busy(adap, i2c_encode_flags_to_addr(client));
	if (status)
		goto out_err;

	client->dev.parent = &client->adapter->dev;
	client->dev.bus = &i2c_bus_type;
	client->dev.type = &i2c_client_type;
	client->dev.of_node = info->of_node;
	client->dev.fwnode = info->fwnode;
	// Adapter 1 with a 7-bit client at 0x50 gives "1-0050".
	dev_set_name(&client->dev, "%d-%04x", i2c_adapter_id(adap), i2c_encode_flags_to_addr(client));

	status = device_register(&client->dev);
	if (status) {
		/* The device holds the client now: its release frees it. */
		dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr,
			status);
		put_device(&client->dev);
		return nullptr;
	}
	dev_dbg(&adap->dev, "client [%s] registered with bus id %s\n", client->name, dev_name(&client->dev));
	return client;

out_err:
	dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr, status);
out_err_silent:
	// A plain kfree is right here because both ways to these labels come before device_register,
	// when nothing else can hold a reference.
	kfree(client);
	return nullptr;
}
EXPORT_SYMBOL_GPL(i2c_new_device);

// Accepts null. The caller must not use the client afterwards unless it holds a reference of its
// own, as the release callback frees it.
void i2c_unregister_device(struct i2c_client *client)
{
	if (client)
		device_unregister(&client->dev);
}
EXPORT_SYMBOL_GPL(i2c_unregister_device);

// The name makes the built-in dummy driver bind to it, and the registered client makes the busy
// check refuse the address to others. No flags are set, so the address is taken as a 7-bit one.
struct i2c_client *i2c_new_dummy(struct i2c_adapter *adapter, u16 address)
{
	struct i2c_board_info info = {};
	strscpy(info.type, "dummy", sizeof(info.type));
	info.addr = address;
	return i2c_new_device(adapter, &info);
}
EXPORT_SYMBOL_GPL(i2c_new_dummy);

// name is used for the log message alone; the address is the default the caller passes.
struct i2c_client *i2c_new_secondary_device(struct i2c_client *client, const char *name, u16 default_addr)
{
	dev_dbg(&client->adapter->dev, "Address for %s : 0x%x\n", name, default_addr);
	return i2c_new_dummy(client->adapter, default_addr);
}
EXPORT_SYMBOL_GPL(i2c_new_secondary_device);

// Has the signature i2c_new_probed_device wants for its probe argument, for devices that should
// see a quick read and not the default method.
int i2c_probe_func_quick_read(struct i2c_adapter *adap, unsigned short addr)
{
	return i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_QUICK, nullptr) >= 0;
}
EXPORT_SYMBOL_GPL(i2c_probe_func_quick_read);

// Creates a client at the first address in the list that answers. The list must end with
// I2C_CLIENT_END. Invalid and busy addresses are skipped without touching the bus, and info->addr
// is overwritten in the caller's structure.
struct i2c_client *i2c_new_probed_device(struct i2c_adapter *adap, struct i2c_board_info *info,
					 const unsigned short *addr_list,
					 int (*probe)(struct i2c_adapter *adap, unsigned short addr))
{
	int i;

	if (!probe)
		probe = i2c_default_probe;
	for (i = 0; addr_list[i] != I2C_CLIENT_END; i++) {
		if (i2c_check_7bit_addr_validity_strict(addr_list[i]) < 0) {
			dev_warn(&adap->dev, "Invalid 7-bit address 0x%02x\n", addr_list[i]);
			continue;
		}
		if (i2c_check_addr_busy(adap, addr_list[i])) {
			dev_dbg(&adap->dev, "Address 0x%02x already in use, not probing\n", addr_list[i]);
			continue;
		}
		if (probe(adap, addr_list[i]))
			break;
	}
	// i is still at the address that answered, or at the end marker if none did.
	if (addr_list[i] == I2C_CLIENT_END) {
		dev_dbg(&adap->dev, "Probing failed, no device found\n");
		return nullptr;
	}
	info->addr = addr_list[i];
	return i2c_new_device(adap, info);
}
EXPORT_SYMBOL_GPL(i2c_new_probed_device);

struct i2c_client *i2c_use_client(struct i2c_client *client)
{
	if (client && get_device(&client->dev))
		return client;
	return nullptr;
}
EXPORT_SYMBOL(i2c_use_client);

void i2c_release_client(struct i2c_client *client)
{
	if (client)
		put_device(&client->dev);
}
EXPORT_SYMBOL(i2c_release_client);

int i2c_add_adapter(struct i2c_adapter *adapter)
{
	mutex_lock(&core_lock);
	// An end of 0 means no upper limit, so this takes the lowest free number from the dynamic
	// start upwards.
	int id = idr_alloc(&i2c_adapter_idr, adapter, __i2c_first_dynamic_bus_num, 0, GFP_KERNEL);
	mutex_unlock(&core_lock);
	if (WARN(id < 0, "couldn't get idr"))
		return id;
	adapter->nr = id;
	return i2c_register_adapter(adapter);
}
EXPORT_SYMBOL(i2c_add_adapter);

int i2c_add_numbered_adapter(struct i2c_adapter *adap)
{
	// A number of -1 asks for a dynamic one; any other value is taken as the exact number wanted.
	if (adap->nr == -1)
		return i2c_add_adapter(adap);
	return __i2c_add_numbered_adapter(adap);
}
EXPORT_SYMBOL_GPL(i2c_add_numbered_adapter);

void i2c_del_adapter(struct i2c_adapter *adap)
{
	struct i2c_client *client, *next;

	/*
	 * Hidden from here on: i2c_get_adapter, a driver registered meanwhile
	 * and the new_device file no longer find it, while its number stays
	 * taken until its device is gone. A second deletion returns here.
	 */
	mutex_lock(&core_lock);
	struct i2c_adapter *found = static_cast<struct i2c_adapter *>(idr_find(&i2c_adapter_idr, adap->nr));
	if (found == adap)
		idr_replace(&i2c_adapter_idr, nullptr, adap->nr);
	mutex_unlock(&core_lock);
	if (found != adap) {
		pr_debug("i2c-core: attempting to delete unregistered adapter [%s]\n", adap->name);
		return;
	}

	mutex_lock(&core_lock);
	// Detected clients go first, then those on the userspace list, then whatever remains below the
	// adapter. Both lists are emptied before the general sweep, which would otherwise free clients
	// that are still linked on them.
	bus_for_each_drv(&i2c_bus_type, nullptr, adap, __process_removed_adapter);
	mutex_unlock(&core_lock);

	mutex_lock_nested(&adap->userspace_clients_lock, i2c_adapter_depth(adap));
	list_for_each_entry_safe(client, next, &adap->userspace_clients, detected) {
		dev_dbg(&adap->dev, "Removing %s at 0x%x\n", client->name, client->addr);
		list_del(&client->detected);
		i2c_unregister_device(client);
	}
	mutex_unlock(&adap->userspace_clients_lock);

	/* The real clients first, the placeholders that reserve their extra addresses last. */
	device_for_each_child(&adap->dev, nullptr, __unregister_client);
	device_for_each_child(&adap->dev, nullptr, __unregister_dummy);

	class_compat_remove_link(i2c_adapter_compat_class, &adap->dev, adap->dev.parent);
	dev_dbg(&adap->dev, "adapter [%s] unregistered\n", adap->name);
	pm_runtime_disable(&adap->dev);

	// Initialised before device_unregister, because the release callback may run inside that call.
	// The wait lasts until every reference is dropped, including those from i2c_get_adapter, so a
	// holder that does not let go blocks the deletion.
	init_completion(&adap->dev_released);
	device_unregister(&adap->dev);
	wait_for_completion(&adap->dev_released);

	mutex_lock(&core_lock);
	// Released after the device is gone, so that no new adapter can try to register the same
	// "i2c-%d" name beside the old one.
	idr_remove(&i2c_adapter_idr, adap->nr);
	mutex_unlock(&core_lock);

	/* The same structure may be registered again. */
	memset(&adap->dev, 0, sizeof(adap->dev));
}
EXPORT_SYMBOL(i2c_del_adapter);

struct i2c_adapter *i2c_get_adapter(int nr)
{
	mutex_lock(&core_lock);
	auto *adapter = static_cast<struct i2c_adapter *>(idr_find(&i2c_adapter_idr, nr));
	// Takes two references, one on the owning module so that its code stays loaded and one on the
	// device; i2c_put_adapter returns both. The lookup and the references share one hold of
	// core_lock, so deletion cannot hide the adapter in between.
	if (adapter && !try_module_get(adapter->owner))
		adapter = nullptr;
	else if (adapter)
		get_device(&adapter->dev);
	mutex_unlock(&core_lock);
	return adapter;
}
EXPORT_SYMBOL(i2c_get_adapter);

void i2c_put_adapter(struct i2c_adapter *adap)
{
	if (!adap)
		return;
	put_device(&adap->dev);
	module_put(adap->owner);
}
EXPORT_SYMBOL(i2c_put_adapter);

int i2c_for_each_dev(void *data, int (*fn)(struct device *dev, void *data))
{
	mutex_lock(&core_lock);
	int res = bus_for_each_dev(&i2c_bus_type, nullptr, data, fn);
	mutex_unlock(&core_lock);
	return res;
}
EXPORT_SYMBOL_GPL(i2c_for_each_dev);

int i2c_register_driver(struct module *owner, struct i2c_driver *driver)
{
	if (WARN_ON(!is_registered))
		return -EAGAIN;

	driver->driver.owner = owner;
	driver->driver.bus = &i2c_bus_type;
	// Has to be ready before the walk at the end, where detection appends clients to it.
	INIT_LIST_HEAD(&driver->clients);

	// Binds the driver to matching clients that already exist. The walk that follows lets it
	// detect further ones on the live adapters, and the outcome of that walk does not affect the
	// return value.
	int res = driver_register(&driver->driver);
	if (res)
		return res;
	pr_debug("i2c-core: driver [%s] registered\n", driver->driver.name);
	i2c_for_each_dev(driver, __process_new_driver);
	return 0;
}
EXPORT_SYMBOL(i2c_register_driver);

void i2c_del_driver(struct i2c_driver *driver)
{
	// Done while the driver is still registered, so that its remove method runs for the clients it
	// detected. driver_unregister then unbinds it from the others, which stay on their adapters.
	i2c_for_each_dev(driver, __process_removed_driver);
	driver_unregister(&driver->driver);
	pr_debug("i2c-core: driver [%s] unregistered\n", driver->driver.name);
}
EXPORT_SYMBOL(i2c_del_driver);

void i2c_clients_command(struct i2c_adapter *adap, unsigned int cmd, void *arg)
{
	// Can live on the stack because the walk finishes before this returns. It reaches the
	// adapter's own clients, not those on adapters below it.
	struct client_command c = { cmd, arg };
	device_for_each_child(&adap->dev, &c, i2c_cmd);
}
EXPORT_SYMBOL(i2c_clients_command);

int i2c_generic_scl_recovery(struct i2c_adapter *adap)
{
	return i2c_generic_recovery(adap);
}
EXPORT_SYMBOL_GPL(i2c_generic_scl_recovery);

// The GPIOs are held just for the length of one recovery, so each call requests them anew and
// fails if SCL cannot be had.
int i2c_generic_gpio_recovery(struct i2c_adapter *adap)
{
	int ret = i2c_get_gpios_for_recovery(adap);

	if (ret)
		return ret;
	ret = i2c_generic_recovery(adap);
	i2c_put_gpios_for_recovery(adap);
	return ret;
}
EXPORT_SYMBOL_GPL(i2c_generic_gpio_recovery);

int i2c_recover_bus(struct i2c_adapter *adap)
{
	if (!adap->bus_recovery_info)
		return -EOPNOTSUPP;
	dev_dbg(&adap->dev, "Trying i2c bus recovery\n");
	return adap->bus_recovery_info->recover_bus(adap);
}
EXPORT_SYMBOL_GPL(i2c_recover_bus);

// A missing property gets a default if use_defaults is set and otherwise stays 0 from the memset.
// The frequency is read first because the defaults depend on it: 100000 gives 1000 ns rise and 300
// ns fall, 400000 gives 300 and 300, 1000000 gives 120 and 120. The internal delay has no default.
void i2c_parse_fw_timings(struct device *dev, struct i2c_timings *t, bool use_defaults)
{
	memset(t, 0, sizeof(*t));
	if (device_property_read_u32(dev, "clock-frequency", &t->bus_freq_hz) && use_defaults)
		t->bus_freq_hz = 100000;
	if (device_property_read_u32(dev, "i2c-scl-rising-time-ns", &t->scl_rise_ns) && use_defaults)
		t->scl_rise_ns = t->bus_freq_hz <= 100000 ? 1000 : t->bus_freq_hz <= 400000 ? 300 : 120;
	if (device_property_read_u32(dev, "i2c-scl-falling-time-ns", &t->scl_fall_ns) && use_defaults)
		t->scl_fall_ns = t->bus_freq_hz <= 400000 ? 300 : 120;
	device_property_read_u32(dev, "i2c-scl-internal-delay-ns", &t->scl_int_delay_ns);
	// Falls back to the SCL fall time settled above, whether that came from the firmware or from a
	// default.
	if (device_property_read_u32(dev, "i2c-sda-falling-time-ns", &t->sda_fall_ns) && use_defaults)
		t->sda_fall_ns = t->scl_fall_ns;
}
EXPORT_SYMBOL_GPL(i2c_parse_fw_timings);

// Adds entries for one bus to the board table. They are looked up when an adapter is registered,
// so entries for a bus that is already there have no effect on it. If memory runs out, the entries
// added so far stay on the list and -ENOMEM is returned.
int i2c_register_board_info(int busnum, struct i2c_board_info const *info, unsigned int len)
{
	down_write(&__i2c_board_lock);
	// Raised before any entry is stored, so the number stays out of the dynamic range even when
	// len is 0 or an allocation fails.
	if (busnum >= __i2c_first_dynamic_bus_num)
		__i2c_first_dynamic_bus_num = busnum + 1;

	int status = 0;
	for (unsigned int i = 0; i < len; i++, info++) {
		auto *devinfo = static_cast<struct i2c_devinfo *>(kzalloc(sizeof(struct i2c_devinfo), GFP_KERNEL));
		if (!devinfo) {
			pr_debug("i2c-core: can't register boardinfo!\n");
			status = -ENOMEM;
			break;
		}
		devinfo->busnum = busnum;
		devinfo->board_info = *info;
		list_add_tail(&devinfo->list, &__i2c_board_list);
	}
	up_write(&__i2c_board_lock);
	return status;
}

} // extern "C"
