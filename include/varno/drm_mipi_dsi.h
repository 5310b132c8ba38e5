/*
 * The MIPI DSI bus "mipi-dsi": host controllers register themselves and the
 * peripherals on their virtual channels; peripheral drivers bind by name and
 * exchange generic and DCS messages through the host's transfer operation.
 */
#pragma once
#include <varno/device.h>
#include <varno/list.h>
#include <varno/types.h>

struct mipi_dsi_host;
struct mipi_dsi_device;
struct module;

/* Message flags */
#define MIPI_DSI_MSG_REQ_ACK	(1u << 0)
#define MIPI_DSI_MSG_USE_LPM	(1u << 1)

struct mipi_dsi_msg {
	u8 channel;
	u8 type;
	u16 flags;
	size_t tx_len;
	const void *tx_buf;
	size_t rx_len;
	void *rx_buf;
};

struct mipi_dsi_packet {
	size_t size;
	u8 header[4];
	size_t payload_length;
	const u8 *payload;
};

struct mipi_dsi_host_ops {
	int (*attach)(struct mipi_dsi_host *host, struct mipi_dsi_device *dsi);
	int (*detach)(struct mipi_dsi_host *host, struct mipi_dsi_device *dsi);
	ssize_t (*transfer)(struct mipi_dsi_host *host, const struct mipi_dsi_msg *msg);
};

struct mipi_dsi_host {
	struct device *dev;
	const struct mipi_dsi_host_ops *ops;
	struct list_head list;
};

/* Peripheral mode flag: send commands in low-power mode. */
#define MIPI_DSI_MODE_LPM	(1ul << 11)

enum mipi_dsi_pixel_format {
	MIPI_DSI_FMT_RGB888,
	MIPI_DSI_FMT_RGB666,
	MIPI_DSI_FMT_RGB666_PACKED,
	MIPI_DSI_FMT_RGB565,
};

#define DSI_DEV_NAME_SIZE 20

struct mipi_dsi_device_info {
	char type[DSI_DEV_NAME_SIZE];
	u32 channel;
	void *node;
};

struct mipi_dsi_device {
	struct mipi_dsi_host *host;
	struct device dev;
	char name[DSI_DEV_NAME_SIZE];
	unsigned int channel;
	unsigned int lanes;
	enum mipi_dsi_pixel_format format;
	unsigned long mode_flags;
};

#define to_mipi_dsi_device(d) container_of(d, struct mipi_dsi_device, dev)

struct mipi_dsi_driver {
	struct device_driver driver;
	int (*probe)(struct mipi_dsi_device *dsi);
	int (*remove)(struct mipi_dsi_device *dsi);
	void (*shutdown)(struct mipi_dsi_device *dsi);
};

#define to_mipi_dsi_driver(d) container_of(d, struct mipi_dsi_driver, driver)

/* DSI data types */
enum {
	MIPI_DSI_V_SYNC_START = 0x01,
	MIPI_DSI_V_SYNC_END = 0x11,
	MIPI_DSI_H_SYNC_START = 0x21,
	MIPI_DSI_H_SYNC_END = 0x31,
	MIPI_DSI_COLOR_MODE_OFF = 0x02,
	MIPI_DSI_COLOR_MODE_ON = 0x12,
	MIPI_DSI_SHUTDOWN_PERIPHERAL = 0x22,
	MIPI_DSI_TURN_ON_PERIPHERAL = 0x32,
	MIPI_DSI_GENERIC_SHORT_WRITE_0_PARAM = 0x03,
	MIPI_DSI_GENERIC_SHORT_WRITE_1_PARAM = 0x13,
	MIPI_DSI_GENERIC_SHORT_WRITE_2_PARAM = 0x23,
	MIPI_DSI_GENERIC_READ_REQUEST_0_PARAM = 0x04,
	MIPI_DSI_GENERIC_READ_REQUEST_1_PARAM = 0x14,
	MIPI_DSI_GENERIC_READ_REQUEST_2_PARAM = 0x24,
	MIPI_DSI_DCS_SHORT_WRITE = 0x05,
	MIPI_DSI_DCS_SHORT_WRITE_PARAM = 0x15,
	MIPI_DSI_DCS_READ = 0x06,
	MIPI_DSI_SET_MAXIMUM_RETURN_PACKET_SIZE = 0x37,
	MIPI_DSI_END_OF_TRANSMISSION = 0x08,
	MIPI_DSI_NULL_PACKET = 0x09,
	MIPI_DSI_BLANKING_PACKET = 0x19,
	MIPI_DSI_GENERIC_LONG_WRITE = 0x29,
	MIPI_DSI_DCS_LONG_WRITE = 0x39,
	MIPI_DSI_LOOSELY_PACKED_PIXEL_STREAM_YCBCR20 = 0x0c,
	MIPI_DSI_PACKED_PIXEL_STREAM_YCBCR24 = 0x1c,
	MIPI_DSI_PACKED_PIXEL_STREAM_YCBCR16 = 0x2c,
	MIPI_DSI_PACKED_PIXEL_STREAM_30 = 0x0d,
	MIPI_DSI_PACKED_PIXEL_STREAM_36 = 0x1d,
	MIPI_DSI_PACKED_PIXEL_STREAM_YCBCR12 = 0x3d,
	MIPI_DSI_PACKED_PIXEL_STREAM_16 = 0x0e,
	MIPI_DSI_PACKED_PIXEL_STREAM_18 = 0x1e,
	MIPI_DSI_PIXEL_STREAM_3BYTE_18 = 0x2e,
	MIPI_DSI_PACKED_PIXEL_STREAM_24 = 0x3e,
};

/* DCS commands used here */
enum {
	MIPI_DCS_NOP = 0x00,
	MIPI_DCS_SOFT_RESET = 0x01,
	MIPI_DCS_GET_POWER_MODE = 0x0a,
	MIPI_DCS_GET_PIXEL_FORMAT = 0x0c,
	MIPI_DCS_ENTER_SLEEP_MODE = 0x10,
	MIPI_DCS_EXIT_SLEEP_MODE = 0x11,
	MIPI_DCS_SET_DISPLAY_OFF = 0x28,
	MIPI_DCS_SET_DISPLAY_ON = 0x29,
	MIPI_DCS_SET_COLUMN_ADDRESS = 0x2a,
	MIPI_DCS_SET_PAGE_ADDRESS = 0x2b,
	MIPI_DCS_SET_TEAR_OFF = 0x34,
	MIPI_DCS_SET_TEAR_ON = 0x35,
	MIPI_DCS_SET_PIXEL_FORMAT = 0x3a,
	MIPI_DCS_SET_TEAR_SCANLINE = 0x44,
	MIPI_DCS_SET_DISPLAY_BRIGHTNESS = 0x51,
	MIPI_DCS_GET_DISPLAY_BRIGHTNESS = 0x52,
};

enum mipi_dsi_dcs_tear_mode {
	MIPI_DSI_DCS_TEAR_MODE_VBLANK,
	MIPI_DSI_DCS_TEAR_MODE_VHBLANK,
};

extern "C" {

extern struct bus_type mipi_dsi_bus_type;

int mipi_dsi_host_register(struct mipi_dsi_host *host);
void mipi_dsi_host_unregister(struct mipi_dsi_host *host);
struct mipi_dsi_host *of_find_mipi_dsi_host_by_node(void *node);
struct mipi_dsi_device *of_find_mipi_dsi_device_by_node(void *node);

struct mipi_dsi_device *mipi_dsi_device_register_full(struct mipi_dsi_host *host,
						      const struct mipi_dsi_device_info *info);
void mipi_dsi_device_unregister(struct mipi_dsi_device *dsi);
int mipi_dsi_attach(struct mipi_dsi_device *dsi);
int mipi_dsi_detach(struct mipi_dsi_device *dsi);

int mipi_dsi_driver_register_full(struct mipi_dsi_driver *drv, struct module *owner);
void mipi_dsi_driver_unregister(struct mipi_dsi_driver *drv);

bool mipi_dsi_packet_format_is_short(u8 type);
bool mipi_dsi_packet_format_is_long(u8 type);
int mipi_dsi_create_packet(struct mipi_dsi_packet *packet, const struct mipi_dsi_msg *msg);

ssize_t mipi_dsi_shutdown_peripheral(struct mipi_dsi_device *dsi);
ssize_t mipi_dsi_turn_on_peripheral(struct mipi_dsi_device *dsi);
ssize_t mipi_dsi_set_maximum_return_packet_size(struct mipi_dsi_device *dsi, u16 value);
ssize_t mipi_dsi_generic_write(struct mipi_dsi_device *dsi, const void *payload, size_t size);
ssize_t mipi_dsi_generic_read(struct mipi_dsi_device *dsi, const void *params,
			      size_t num_params, void *data, size_t size);
ssize_t mipi_dsi_dcs_write_buffer(struct mipi_dsi_device *dsi, const void *data, size_t len);
ssize_t mipi_dsi_dcs_write(struct mipi_dsi_device *dsi, u8 cmd, const void *data, size_t len);
ssize_t mipi_dsi_dcs_read(struct mipi_dsi_device *dsi, u8 cmd, void *data, size_t len);
int mipi_dsi_dcs_nop(struct mipi_dsi_device *dsi);
int mipi_dsi_dcs_soft_reset(struct mipi_dsi_device *dsi);
int mipi_dsi_dcs_get_power_mode(struct mipi_dsi_device *dsi, u8 *mode);
int mipi_dsi_dcs_get_pixel_format(struct mipi_dsi_device *dsi, u8 *format);
int mipi_dsi_dcs_enter_sleep_mode(struct mipi_dsi_device *dsi);
int mipi_dsi_dcs_exit_sleep_mode(struct mipi_dsi_device *dsi);
int mipi_dsi_dcs_set_display_off(struct mipi_dsi_device *dsi);
int mipi_dsi_dcs_set_display_on(struct mipi_dsi_device *dsi);
int mipi_dsi_dcs_set_column_address(struct mipi_dsi_device *dsi, u16 start, u16 end);
int mipi_dsi_dcs_set_page_address(struct mipi_dsi_device *dsi, u16 start, u16 end);
int mipi_dsi_dcs_set_tear_off(struct mipi_dsi_device *dsi);
int mipi_dsi_dcs_set_tear_on(struct mipi_dsi_device *dsi, enum mipi_dsi_dcs_tear_mode mode);
int mipi_dsi_dcs_set_pixel_format(struct mipi_dsi_device *dsi, u8 format);
int mipi_dsi_dcs_set_tear_scanline(struct mipi_dsi_device *dsi, u16 scanline);
int mipi_dsi_dcs_set_display_brightness(struct mipi_dsi_device *dsi, u16 brightness);
int mipi_dsi_dcs_get_display_brightness(struct mipi_dsi_device *dsi, u16 *brightness);

} // extern "C"

#define mipi_dsi_driver_register(driver) mipi_dsi_driver_register_full(driver, nullptr)
#define mipi_dsi_device_register(host, info) mipi_dsi_device_register_full(host, info)
