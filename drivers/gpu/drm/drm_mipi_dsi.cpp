/*
 * The MIPI DSI bus "mipi-dsi". Host controller drivers register a host and
 * the peripherals on its virtual channels (there is no firmware description
 * to find them); peripheral drivers bind by name and talk to the panel with
 * generic and DCS messages that the host's transfer operation sends. Host
 * drivers turn a message into a short or long packet with
 * mipi_dsi_create_packet.
 */
#include <varno/drm_mipi_dsi.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/mutex.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

DEFINE_MUTEX(host_lock);
LIST_HEAD(host_list);

int mipi_dsi_device_match(struct device *dev, struct device_driver *drv)
{
	struct mipi_dsi_device *dsi = to_mipi_dsi_device(dev);
	return !strcmp(dsi->name, drv->name);
}

int mipi_dsi_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	struct mipi_dsi_device *dsi = to_mipi_dsi_device(dev);
	return add_uevent_var(env, "MODALIAS=%s%s", "mipi-dsi:", dsi->name);
}

constinit const struct dev_pm_ops mipi_dsi_device_pm_ops = {
	.suspend = pm_generic_suspend,
	.resume = pm_generic_resume,
	.freeze = pm_generic_freeze,
	.thaw = pm_generic_thaw,
	.poweroff = pm_generic_poweroff,
	.restore = pm_generic_restore,
	.runtime_suspend = pm_generic_runtime_suspend,
	.runtime_resume = pm_generic_runtime_resume,
};

void mipi_dsi_dev_release(struct device *dev)
{
	kfree(to_mipi_dsi_device(dev));
}

constinit const struct device_type mipi_dsi_device_type = {
	.name = nullptr,
	.release = mipi_dsi_dev_release,
};

int match_of_node(struct device *dev, void *data)
{
	return dev->of_node == data;
}

int mipi_dsi_remove_device_fn(struct device *dev, void *priv)
{
	mipi_dsi_device_unregister(to_mipi_dsi_device(dev));
	return 0;
}

ssize_t mipi_dsi_device_transfer(struct mipi_dsi_device *dsi, struct mipi_dsi_msg *msg)
{
	const struct mipi_dsi_host_ops *ops = dsi->host->ops;

	if (!ops || !ops->transfer)
		return -ENOSYS;
	if (dsi->mode_flags & MIPI_DSI_MODE_LPM)
		msg->flags |= MIPI_DSI_MSG_USE_LPM;
	return ops->transfer(dsi->host, msg);
}

ssize_t dsi_send(struct mipi_dsi_device *dsi, u8 type, const void *tx, size_t tx_len)
{
	struct mipi_dsi_msg msg = {};
	msg.channel = (u8)dsi->channel;
	msg.type = type;
	msg.tx_buf = tx;
	msg.tx_len = tx_len;
	return mipi_dsi_device_transfer(dsi, &msg);
}

/* A DCS command with no parameter: zero or the transfer's error. */
int dcs_command(struct mipi_dsi_device *dsi, u8 cmd, const void *data = nullptr, size_t len = 0)
{
	ssize_t err = mipi_dsi_dcs_write(dsi, cmd, data, len);
	return err < 0 ? (int)err : 0;
}

/* A DCS read of len bytes: 0, -ENODATA for an empty reply, or the error. */
int dcs_read_exact(struct mipi_dsi_device *dsi, u8 cmd, void *out, size_t len)
{
	ssize_t err = mipi_dsi_dcs_read(dsi, cmd, out, len);
	if (err <= 0) {
		if (err == 0)
			err = -ENODATA;
		return (int)err;
	}
	return 0;
}

int mipi_dsi_drv_probe(struct device *dev)
{
	struct mipi_dsi_driver *drv = to_mipi_dsi_driver(dev->driver);
	return drv->probe(to_mipi_dsi_device(dev));
}

int mipi_dsi_drv_remove(struct device *dev)
{
	struct mipi_dsi_driver *drv = to_mipi_dsi_driver(dev->driver);
	return drv->remove(to_mipi_dsi_device(dev));
}

void mipi_dsi_drv_shutdown(struct device *dev)
{
	struct mipi_dsi_driver *drv = to_mipi_dsi_driver(dev->driver);
	drv->shutdown(to_mipi_dsi_device(dev));
}

} // namespace

extern "C" {

constinit struct bus_type mipi_dsi_bus_type = {
	.name = "mipi-dsi",
	.match = mipi_dsi_device_match,
	.uevent = mipi_dsi_uevent,
	.pm = &mipi_dsi_device_pm_ops,
};
EXPORT_SYMBOL(mipi_dsi_bus_type);

struct mipi_dsi_device *of_find_mipi_dsi_device_by_node(void *node)
{
	struct device *dev = bus_find_device(&mipi_dsi_bus_type, nullptr, node, match_of_node);
	return dev ? to_mipi_dsi_device(dev) : nullptr;
}
EXPORT_SYMBOL(of_find_mipi_dsi_device_by_node);

struct mipi_dsi_device *mipi_dsi_device_register_full(struct mipi_dsi_host *host,
						      const struct mipi_dsi_device_info *info)
{
	struct device *hdev = host->dev;

	if (!info) {
		dev_err(hdev, "invalid mipi_dsi_device_info pointer\n");
		return static_cast<struct mipi_dsi_device *>(ERR_PTR(-EINVAL));
	}
	if (info->channel > 3) {
		dev_err(hdev, "invalid virtual channel: %u\n", info->channel);
		return static_cast<struct mipi_dsi_device *>(ERR_PTR(-EINVAL));
	}

	auto *dsi = static_cast<struct mipi_dsi_device *>(
		kzalloc(sizeof(struct mipi_dsi_device), GFP_KERNEL));
	if (!dsi) {
		dev_err(hdev, "failed to allocate DSI device %ld\n", (long)-ENOMEM);
		return static_cast<struct mipi_dsi_device *>(ERR_PTR(-ENOMEM));
	}

	dsi->host = host;
	dsi->dev.bus = &mipi_dsi_bus_type;
	dsi->dev.parent = hdev;
	dsi->dev.type = &mipi_dsi_device_type;
	device_initialize(&dsi->dev);

	dsi->dev.of_node = info->node;
	dsi->channel = info->channel;
	strscpy(dsi->name, info->type, sizeof(dsi->name));

	dev_set_name(&dsi->dev, "%s.%d", dev_name(hdev), info->channel);

	int ret = device_add(&dsi->dev);
	if (ret) {
		dev_err(hdev, "failed to add DSI device %d\n", ret);
		/* The last reference frees the record through the device type's release. */
		put_device(&dsi->dev);
		return static_cast<struct mipi_dsi_device *>(ERR_PTR(ret));
	}
	return dsi;
}
EXPORT_SYMBOL(mipi_dsi_device_register_full);

void mipi_dsi_device_unregister(struct mipi_dsi_device *dsi)
{
	device_unregister(&dsi->dev);
}
EXPORT_SYMBOL(mipi_dsi_device_unregister);

struct mipi_dsi_host *of_find_mipi_dsi_host_by_node(void *node)
{
	struct mipi_dsi_host *host, *found = nullptr;

	MutexGuard guard(host_lock);
	list_for_each_entry(host, &host_list, list) {
		if (host->dev->of_node == node) {
			found = host;
			break;
		}
	}
	return found;
}
EXPORT_SYMBOL(of_find_mipi_dsi_host_by_node);

int mipi_dsi_host_register(struct mipi_dsi_host *host)
{
	MutexGuard guard(host_lock);
	list_add_tail(&host->list, &host_list);
	return 0;
}
EXPORT_SYMBOL(mipi_dsi_host_register);

void mipi_dsi_host_unregister(struct mipi_dsi_host *host)
{
	device_for_each_child(host->dev, nullptr, mipi_dsi_remove_device_fn);

	MutexGuard guard(host_lock);
	list_del_init(&host->list);
}
EXPORT_SYMBOL(mipi_dsi_host_unregister);

int mipi_dsi_attach(struct mipi_dsi_device *dsi)
{
	const struct mipi_dsi_host_ops *ops = dsi->host->ops;

	if (!ops || !ops->attach)
		return -ENOSYS;
	return ops->attach(dsi->host, dsi);
}
EXPORT_SYMBOL(mipi_dsi_attach);

int mipi_dsi_detach(struct mipi_dsi_device *dsi)
{
	const struct mipi_dsi_host_ops *ops = dsi->host->ops;

	if (!ops || !ops->detach)
		return -ENOSYS;
	return ops->detach(dsi->host, dsi);
}
EXPORT_SYMBOL(mipi_dsi_detach);

bool mipi_dsi_packet_format_is_short(u8 type)
{
	switch (type) {
	case MIPI_DSI_V_SYNC_START:
	case MIPI_DSI_V_SYNC_END:
	case MIPI_DSI_H_SYNC_START:
	case MIPI_DSI_H_SYNC_END:
	case MIPI_DSI_END_OF_TRANSMISSION:
	case MIPI_DSI_COLOR_MODE_OFF:
	case MIPI_DSI_COLOR_MODE_ON:
	case MIPI_DSI_SHUTDOWN_PERIPHERAL:
	case MIPI_DSI_TURN_ON_PERIPHERAL:
	case MIPI_DSI_GENERIC_SHORT_WRITE_0_PARAM:
	case MIPI_DSI_GENERIC_SHORT_WRITE_1_PARAM:
	case MIPI_DSI_GENERIC_SHORT_WRITE_2_PARAM:
	case MIPI_DSI_GENERIC_READ_REQUEST_0_PARAM:
	case MIPI_DSI_GENERIC_READ_REQUEST_1_PARAM:
	case MIPI_DSI_GENERIC_READ_REQUEST_2_PARAM:
	case MIPI_DSI_DCS_SHORT_WRITE:
	case MIPI_DSI_DCS_SHORT_WRITE_PARAM:
	case MIPI_DSI_DCS_READ:
	case MIPI_DSI_SET_MAXIMUM_RETURN_PACKET_SIZE:
		return true;
	}
	return false;
}
EXPORT_SYMBOL(mipi_dsi_packet_format_is_short);

bool mipi_dsi_packet_format_is_long(u8 type)
{
	switch (type) {
	case MIPI_DSI_NULL_PACKET:
	case MIPI_DSI_BLANKING_PACKET:
	case MIPI_DSI_GENERIC_LONG_WRITE:
	case MIPI_DSI_DCS_LONG_WRITE:
	case MIPI_DSI_LOOSELY_PACKED_PIXEL_STREAM_YCBCR20:
	case MIPI_DSI_PACKED_PIXEL_STREAM_YCBCR24:
	case MIPI_DSI_PACKED_PIXEL_STREAM_YCBCR16:
	case MIPI_DSI_PACKED_PIXEL_STREAM_30:
	case MIPI_DSI_PACKED_PIXEL_STREAM_36:
	case MIPI_DSI_PACKED_PIXEL_STREAM_YCBCR12:
	case MIPI_DSI_PACKED_PIXEL_STREAM_16:
	case MIPI_DSI_PACKED_PIXEL_STREAM_18:
	case MIPI_DSI_PIXEL_STREAM_3BYTE_18:
	case MIPI_DSI_PACKED_PIXEL_STREAM_24:
		return true;
	}
	return false;
}
EXPORT_SYMBOL(mipi_dsi_packet_format_is_long);

int mipi_dsi_create_packet(struct mipi_dsi_packet *packet, const struct mipi_dsi_msg *msg)
{
	if (!packet || !msg)
		return -EINVAL;
	if (!mipi_dsi_packet_format_is_short(msg->type) && !mipi_dsi_packet_format_is_long(msg->type))
		return -EINVAL;
	if (msg->channel > 3)
		return -EINVAL;
	/* A long packet's word count is 16 bits: a longer payload would go out under a wrapped count. */
	if (mipi_dsi_packet_format_is_long(msg->type) && msg->tx_len > 0xffff)
		return -EINVAL;

	memset(packet, 0, sizeof(*packet));
	packet->header[0] = (u8)(((msg->channel & 0x3) << 6) | (msg->type & 0x3f));

	if (mipi_dsi_packet_format_is_long(msg->type)) {
		packet->header[1] = (msg->tx_len >> 0) & 0xff;
		packet->header[2] = (msg->tx_len >> 8) & 0xff;
		packet->payload_length = msg->tx_len;
		packet->payload = static_cast<const u8 *>(msg->tx_buf);
	} else {
		const u8 *tx = static_cast<const u8 *>(msg->tx_buf);
		packet->header[1] = msg->tx_len > 0 ? tx[0] : 0;
		packet->header[2] = msg->tx_len > 1 ? tx[1] : 0;
	}
	packet->size = sizeof(packet->header) + packet->payload_length;
	return 0;
}
EXPORT_SYMBOL(mipi_dsi_create_packet);

ssize_t mipi_dsi_shutdown_peripheral(struct mipi_dsi_device *dsi)
{
	static constexpr u8 tx[2] = { 0, 0 };
	return dsi_send(dsi, MIPI_DSI_SHUTDOWN_PERIPHERAL, tx, sizeof(tx));
}
EXPORT_SYMBOL(mipi_dsi_shutdown_peripheral);

ssize_t mipi_dsi_turn_on_peripheral(struct mipi_dsi_device *dsi)
{
	static constexpr u8 tx[2] = { 0, 0 };
	return dsi_send(dsi, MIPI_DSI_TURN_ON_PERIPHERAL, tx, sizeof(tx));
}
EXPORT_SYMBOL(mipi_dsi_turn_on_peripheral);

ssize_t mipi_dsi_set_maximum_return_packet_size(struct mipi_dsi_device *dsi, u16 value)
{
	u8 tx[2] = { (u8)(value & 0xff), (u8)(value >> 8) };
	return dsi_send(dsi, MIPI_DSI_SET_MAXIMUM_RETURN_PACKET_SIZE, tx, sizeof(tx));
}
EXPORT_SYMBOL(mipi_dsi_set_maximum_return_packet_size);

ssize_t mipi_dsi_generic_write(struct mipi_dsi_device *dsi, const void *payload, size_t size)
{
	u8 type;

	switch (size) {
	case 0:
		type = MIPI_DSI_GENERIC_SHORT_WRITE_0_PARAM;
		break;
	case 1:
		type = MIPI_DSI_GENERIC_SHORT_WRITE_1_PARAM;
		break;
	case 2:
		type = MIPI_DSI_GENERIC_SHORT_WRITE_2_PARAM;
		break;
	default:
		type = MIPI_DSI_GENERIC_LONG_WRITE;
		break;
	}
	return dsi_send(dsi, type, payload, size);
}
EXPORT_SYMBOL(mipi_dsi_generic_write);

ssize_t mipi_dsi_generic_read(struct mipi_dsi_device *dsi, const void *params,
			      size_t num_params, void *data, size_t size)
{
	struct mipi_dsi_msg msg = {};

	switch (num_params) {
	case 0:
		msg.type = MIPI_DSI_GENERIC_READ_REQUEST_0_PARAM;
		break;
	case 1:
		msg.type = MIPI_DSI_GENERIC_READ_REQUEST_1_PARAM;
		break;
	case 2:
		msg.type = MIPI_DSI_GENERIC_READ_REQUEST_2_PARAM;
		break;
	default:
		return -EINVAL;
	}
	msg.channel = (u8)dsi->channel;
	msg.tx_len = num_params;
	msg.tx_buf = params;
	msg.rx_len = size;
	msg.rx_buf = data;
	return mipi_dsi_device_transfer(dsi, &msg);
}
EXPORT_SYMBOL(mipi_dsi_generic_read);

ssize_t mipi_dsi_dcs_write_buffer(struct mipi_dsi_device *dsi, const void *data, size_t len)
{
	u8 type;

	switch (len) {
	case 0:
		return -EINVAL;
	case 1:
		type = MIPI_DSI_DCS_SHORT_WRITE;
		break;
	case 2:
		type = MIPI_DSI_DCS_SHORT_WRITE_PARAM;
		break;
	default:
		type = MIPI_DSI_DCS_LONG_WRITE;
		break;
	}
	return dsi_send(dsi, type, data, len);
}
EXPORT_SYMBOL(mipi_dsi_dcs_write_buffer);

ssize_t mipi_dsi_dcs_write(struct mipi_dsi_device *dsi, u8 cmd, const void *data, size_t len)
{
	if (!data)
		return mipi_dsi_dcs_write_buffer(dsi, &cmd, 1);

	size_t size = 1 + len;
	auto *tx = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
	if (!tx)
		return -ENOMEM;
	tx[0] = cmd;
	memcpy(tx + 1, data, len);

	ssize_t err = mipi_dsi_dcs_write_buffer(dsi, tx, size);
	kfree(tx);
	return err;
}
EXPORT_SYMBOL(mipi_dsi_dcs_write);

ssize_t mipi_dsi_dcs_read(struct mipi_dsi_device *dsi, u8 cmd, void *data, size_t len)
{
	struct mipi_dsi_msg msg = {};
	msg.channel = (u8)dsi->channel;
	msg.type = MIPI_DSI_DCS_READ;
	msg.tx_buf = &cmd;
	msg.tx_len = 1;
	msg.rx_buf = data;
	msg.rx_len = len;
	return mipi_dsi_device_transfer(dsi, &msg);
}
EXPORT_SYMBOL(mipi_dsi_dcs_read);

int mipi_dsi_dcs_nop(struct mipi_dsi_device *dsi)
{
	return dcs_command(dsi, MIPI_DCS_NOP);
}
EXPORT_SYMBOL(mipi_dsi_dcs_nop);

int mipi_dsi_dcs_soft_reset(struct mipi_dsi_device *dsi)
{
	return dcs_command(dsi, MIPI_DCS_SOFT_RESET);
}
EXPORT_SYMBOL(mipi_dsi_dcs_soft_reset);

int mipi_dsi_dcs_get_power_mode(struct mipi_dsi_device *dsi, u8 *mode)
{
	return dcs_read_exact(dsi, MIPI_DCS_GET_POWER_MODE, mode, sizeof(*mode));
}
EXPORT_SYMBOL(mipi_dsi_dcs_get_power_mode);

int mipi_dsi_dcs_get_pixel_format(struct mipi_dsi_device *dsi, u8 *format)
{
	return dcs_read_exact(dsi, MIPI_DCS_GET_PIXEL_FORMAT, format, sizeof(*format));
}
EXPORT_SYMBOL(mipi_dsi_dcs_get_pixel_format);

int mipi_dsi_dcs_enter_sleep_mode(struct mipi_dsi_device *dsi)
{
	return dcs_command(dsi, MIPI_DCS_ENTER_SLEEP_MODE);
}
EXPORT_SYMBOL(mipi_dsi_dcs_enter_sleep_mode);

int mipi_dsi_dcs_exit_sleep_mode(struct mipi_dsi_device *dsi)
{
	return dcs_command(dsi, MIPI_DCS_EXIT_SLEEP_MODE);
}
EXPORT_SYMBOL(mipi_dsi_dcs_exit_sleep_mode);

int mipi_dsi_dcs_set_display_off(struct mipi_dsi_device *dsi)
{
	return dcs_command(dsi, MIPI_DCS_SET_DISPLAY_OFF);
}
EXPORT_SYMBOL(mipi_dsi_dcs_set_display_off);

int mipi_dsi_dcs_set_display_on(struct mipi_dsi_device *dsi)
{
	return dcs_command(dsi, MIPI_DCS_SET_DISPLAY_ON);
}
EXPORT_SYMBOL(mipi_dsi_dcs_set_display_on);

int mipi_dsi_dcs_set_column_address(struct mipi_dsi_device *dsi, u16 start, u16 end)
{
	u8 payload[4] = { (u8)(start >> 8), (u8)(start & 0xff), (u8)(end >> 8), (u8)(end & 0xff) };
	return dcs_command(dsi, MIPI_DCS_SET_COLUMN_ADDRESS, payload, sizeof(payload));
}
EXPORT_SYMBOL(mipi_dsi_dcs_set_column_address);

int mipi_dsi_dcs_set_page_address(struct mipi_dsi_device *dsi, u16 start, u16 end)
{
	u8 payload[4] = { (u8)(start >> 8), (u8)(start & 0xff), (u8)(end >> 8), (u8)(end & 0xff) };
	return dcs_command(dsi, MIPI_DCS_SET_PAGE_ADDRESS, payload, sizeof(payload));
}
EXPORT_SYMBOL(mipi_dsi_dcs_set_page_address);

int mipi_dsi_dcs_set_tear_off(struct mipi_dsi_device *dsi)
{
	return dcs_command(dsi, MIPI_DCS_SET_TEAR_OFF);
}
EXPORT_SYMBOL(mipi_dsi_dcs_set_tear_off);

int mipi_dsi_dcs_set_tear_on(struct mipi_dsi_device *dsi, enum mipi_dsi_dcs_tear_mode mode)
{
	u8 value = (u8)mode;
	return dcs_command(dsi, MIPI_DCS_SET_TEAR_ON, &value, sizeof(value));
}
EXPORT_SYMBOL(mipi_dsi_dcs_set_tear_on);

int mipi_dsi_dcs_set_pixel_format(struct mipi_dsi_device *dsi, u8 format)
{
	return dcs_command(dsi, MIPI_DCS_SET_PIXEL_FORMAT, &format, sizeof(format));
}
EXPORT_SYMBOL(mipi_dsi_dcs_set_pixel_format);

int mipi_dsi_dcs_set_tear_scanline(struct mipi_dsi_device *dsi, u16 scanline)
{
	u8 payload[3] = { MIPI_DCS_SET_TEAR_SCANLINE, (u8)(scanline >> 8), (u8)(scanline & 0xff) };
	ssize_t err = mipi_dsi_generic_write(dsi, payload, sizeof(payload));
	return err < 0 ? (int)err : 0;
}
EXPORT_SYMBOL(mipi_dsi_dcs_set_tear_scanline);

int mipi_dsi_dcs_set_display_brightness(struct mipi_dsi_device *dsi, u16 brightness)
{
	u8 payload[2] = { (u8)(brightness & 0xff), (u8)(brightness >> 8) };
	return dcs_command(dsi, MIPI_DCS_SET_DISPLAY_BRIGHTNESS, payload, sizeof(payload));
}
EXPORT_SYMBOL(mipi_dsi_dcs_set_display_brightness);

int mipi_dsi_dcs_get_display_brightness(struct mipi_dsi_device *dsi, u16 *brightness)
{
	return dcs_read_exact(dsi, MIPI_DCS_GET_DISPLAY_BRIGHTNESS, brightness, sizeof(*brightness));
}
EXPORT_SYMBOL(mipi_dsi_dcs_get_display_brightness);

int mipi_dsi_driver_register_full(struct mipi_dsi_driver *drv, struct module *owner)
{
	drv->driver.bus = &mipi_dsi_bus_type;
	drv->driver.owner = owner;

	if (drv->probe)
		drv->driver.probe = mipi_dsi_drv_probe;
	if (drv->remove)
		drv->driver.remove = mipi_dsi_drv_remove;
	if (drv->shutdown)
		drv->driver.shutdown = mipi_dsi_drv_shutdown;

	return driver_register(&drv->driver);
}
EXPORT_SYMBOL(mipi_dsi_driver_register_full);

void mipi_dsi_driver_unregister(struct mipi_dsi_driver *drv)
{
	driver_unregister(&drv->driver);
}
EXPORT_SYMBOL(mipi_dsi_driver_unregister);

} // extern "C"

namespace {

int __init mipi_dsi_bus_init(void)
{
	return bus_register(&mipi_dsi_bus_type);
}

} // namespace

postcore_initcall(mipi_dsi_bus_init);
