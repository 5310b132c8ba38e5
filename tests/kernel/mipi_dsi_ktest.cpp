/*
 * The MIPI DSI bus with a made-up host controller that records every
 * message: packet building, the bytes and data types of the message
 * functions, read results, registration checks, binding by name, and a
 * host taking its peripherals away when it goes.
 */
#include <varno/ktest.h>
#include <varno/drm_mipi_dsi.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/string.h>
#include "ktest_log.h"

namespace {

struct FakeHost {
	struct mipi_dsi_host host;
	struct device *dev;
	int transfers;
	struct mipi_dsi_msg last;
	u8 tx[64];
	ssize_t result;     /* < 0: the transfer's error; else bytes answered */
	u8 reply[4];        /* copied into rx_buf on reads */
	size_t reply_len;
	int attached, detached;
	struct mipi_dsi_device *attached_dev;
};

constinit FakeHost fh;

ssize_t fake_transfer(struct mipi_dsi_host *host, const struct mipi_dsi_msg *msg)
{
	fh.transfers++;
	fh.last = *msg;
	memset(fh.tx, 0, sizeof(fh.tx));
	if (msg->tx_buf && msg->tx_len <= sizeof(fh.tx))
		memcpy(fh.tx, msg->tx_buf, msg->tx_len);
	if (fh.result < 0)
		return fh.result;
	if (msg->rx_buf) {
		size_t n = min(fh.reply_len, msg->rx_len);
		memcpy(msg->rx_buf, fh.reply, n);
		return (ssize_t)n;
	}
	return fh.result ? fh.result : (ssize_t)msg->tx_len;
}

int fake_attach(struct mipi_dsi_host *host, struct mipi_dsi_device *dsi)
{
	fh.attached++;
	fh.attached_dev = dsi;
	return 0;
}

int fake_detach(struct mipi_dsi_host *host, struct mipi_dsi_device *dsi)
{
	fh.detached++;
	return 0;
}

constinit const struct mipi_dsi_host_ops fake_ops = {
	.attach = fake_attach,
	.detach = fake_detach,
	.transfer = fake_transfer,
};

constinit const struct mipi_dsi_host_ops no_transfer_ops = {
	.attach = nullptr,
	.detach = nullptr,
	.transfer = nullptr,
};

constinit int node_a, node_b; /* stand for firmware nodes */

/* A registered host on a root device; nullptr when that failed. */
struct mipi_dsi_host *host_up(const char *name)
{
	memset(&fh, 0, sizeof(fh));
	fh.dev = root_device_register(name);
	if (IS_ERR(fh.dev))
		return nullptr;
	fh.dev->of_node = &node_a;
	fh.host.dev = fh.dev;
	fh.host.ops = &fake_ops;
	mipi_dsi_host_register(&fh.host);
	return &fh.host;
}

void host_down(void)
{
	mipi_dsi_host_unregister(&fh.host);
	root_device_unregister(fh.dev);
}

struct mipi_dsi_device *add_panel(const char *type, u32 channel, void *node = nullptr)
{
	struct mipi_dsi_device_info info = {};
	strscpy(info.type, type, sizeof(info.type));
	info.channel = channel;
	info.node = node;
	struct mipi_dsi_device *dsi = mipi_dsi_device_register_full(&fh.host, &info);
	return IS_ERR(dsi) ? nullptr : dsi;
}

/* Header bytes, payload and size of packets built from messages. */
void packets(struct ktest *t)
{
	const u8 one[1] = { 0x29 };
	const u8 three[3] = { 1, 2, 3 };
	const u8 two[2] = { 0xab, 0xcd };

	struct Case {
		const char *what;
		u8 channel, type;
		const u8 *tx;
		size_t tx_len;
		int result;
		u8 h0, h1, h2;
		size_t size;
	} const cases[] = {
		{ "DCS short write", 0, 0x05, one, 1, 0, 0x05, 0x29, 0x00, 4 },
		{ "generic long write", 0, 0x29, three, 3, 0, 0x29, 3, 0, 7 },
		{ "short, two bytes, channel 2", 2, 0x15, two, 2, 0, 0x95, 0xab, 0xcd, 4 },
		{ "short, no bytes", 3, 0x32, nullptr, 0, 0, 0xf2, 0, 0, 4 },
		{ "long, empty", 1, 0x09, nullptr, 0, 0, 0x49, 0, 0, 4 },
		{ "type in neither list", 0, 0x07, one, 1, -EINVAL, 0, 0, 0, 0 },
		{ "channel 4", 4, 0x05, one, 1, -EINVAL, 0, 0, 0, 0 },
		{ "long, largest word count", 0, 0x39, three, 0xffff, 0, 0x39, 0xff, 0xff, 0x10003 },
		{ "long, word count past 16 bits", 0, 0x39, three, 0x10001, -EINVAL, 0, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		struct mipi_dsi_msg msg = {};
		msg.channel = c.channel;
		msg.type = c.type;
		msg.tx_buf = c.tx;
		msg.tx_len = c.tx_len;
		struct mipi_dsi_packet p;
		memset(&p, 0x77, sizeof(p));
		int r = mipi_dsi_create_packet(&p, &msg);
		if (r != c.result) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %d", c.what, r);
			continue;
		}
		if (r)
			continue;
		if (p.header[0] != c.h0 || p.header[1] != c.h1 || p.header[2] != c.h2 ||
		    p.header[3] != 0 || p.size != c.size)
			ktest_fail(t, __FILE__, __LINE__, "%s: header %02x %02x %02x %02x size %zu",
				   c.what, p.header[0], p.header[1], p.header[2], p.header[3], p.size);
		bool is_long = mipi_dsi_packet_format_is_long(c.type);
		KTEST_EXPECT(t, is_long != mipi_dsi_packet_format_is_short(c.type));
		KTEST_EXPECT_EQ(t, p.payload_length, is_long ? c.tx_len : 0);
		KTEST_EXPECT(t, p.payload == (is_long ? c.tx : nullptr));
	}
	struct mipi_dsi_msg msg = {};
	msg.type = 0x05;
	KTEST_EXPECT_EQ(t, mipi_dsi_create_packet(nullptr, &msg), -EINVAL);

	/* Every data type is in at most one list, and the lists hold 19 and 14 types. */
	int shorts = 0, longs = 0;
	for (int ty = 0; ty < 64; ty++) {
		bool s = mipi_dsi_packet_format_is_short((u8)ty), l = mipi_dsi_packet_format_is_long((u8)ty);
		KTEST_EXPECT(t, !(s && l));
		shorts += s;
		longs += l;
	}
	KTEST_EXPECT_EQ(t, shorts, 19);
	KTEST_EXPECT_EQ(t, longs, 14);
}

/* What each message function sends: data type, bytes, the device's channel. */
void message_bytes(struct ktest *t)
{
	KTEST_ASSERT(t, host_up("ktdsi0"));
	struct mipi_dsi_device *dsi = add_panel("ktpanel", 2);
	KTEST_ASSERT(t, dsi);

	struct Case {
		const char *what;
		ssize_t (*call)(struct mipi_dsi_device *);
		u8 type;
		u8 bytes[5];
		size_t len;
	} const cases[] = {
		{ "shutdown", [](struct mipi_dsi_device *d) { return mipi_dsi_shutdown_peripheral(d); },
		  0x22, { 0, 0 }, 2 },
		{ "turn on", [](struct mipi_dsi_device *d) { return mipi_dsi_turn_on_peripheral(d); },
		  0x32, { 0, 0 }, 2 },
		{ "max return size",
		  [](struct mipi_dsi_device *d) { return mipi_dsi_set_maximum_return_packet_size(d, 0x0102); },
		  0x37, { 0x02, 0x01 }, 2 },
		{ "generic write 0",
		  [](struct mipi_dsi_device *d) { return mipi_dsi_generic_write(d, nullptr, 0); }, 0x03, {}, 0 },
		{ "generic write 2",
		  [](struct mipi_dsi_device *d) {
			  static const u8 b[2] = { 7, 8 };
			  return mipi_dsi_generic_write(d, b, 2);
		  }, 0x23, { 7, 8 }, 2 },
		{ "generic write 3",
		  [](struct mipi_dsi_device *d) {
			  static const u8 b[3] = { 7, 8, 9 };
			  return mipi_dsi_generic_write(d, b, 3);
		  }, 0x29, { 7, 8, 9 }, 3 },
		{ "DCS single byte",
		  [](struct mipi_dsi_device *d) { return (ssize_t)mipi_dsi_dcs_write(d, 0x29, nullptr, 0); },
		  0x05, { 0x29 }, 1 },
		{ "DCS nop", [](struct mipi_dsi_device *d) { return (ssize_t)mipi_dsi_dcs_nop(d); },
		  0x05, { 0x00 }, 1 },
		{ "soft reset", [](struct mipi_dsi_device *d) { return (ssize_t)mipi_dsi_dcs_soft_reset(d); },
		  0x05, { 0x01 }, 1 },
		{ "enter sleep", [](struct mipi_dsi_device *d) { return (ssize_t)mipi_dsi_dcs_enter_sleep_mode(d); },
		  0x05, { 0x10 }, 1 },
		{ "exit sleep", [](struct mipi_dsi_device *d) { return (ssize_t)mipi_dsi_dcs_exit_sleep_mode(d); },
		  0x05, { 0x11 }, 1 },
		{ "display off", [](struct mipi_dsi_device *d) { return (ssize_t)mipi_dsi_dcs_set_display_off(d); },
		  0x05, { 0x28 }, 1 },
		{ "display on", [](struct mipi_dsi_device *d) { return (ssize_t)mipi_dsi_dcs_set_display_on(d); },
		  0x05, { 0x29 }, 1 },
		{ "tear off", [](struct mipi_dsi_device *d) { return (ssize_t)mipi_dsi_dcs_set_tear_off(d); },
		  0x05, { 0x34 }, 1 },
		{ "tear on",
		  [](struct mipi_dsi_device *d) {
			  return (ssize_t)mipi_dsi_dcs_set_tear_on(d, MIPI_DSI_DCS_TEAR_MODE_VHBLANK);
		  }, 0x15, { 0x35, 1 }, 2 },
		{ "pixel format",
		  [](struct mipi_dsi_device *d) { return (ssize_t)mipi_dsi_dcs_set_pixel_format(d, 0x77); },
		  0x15, { 0x3a, 0x77 }, 2 },
		{ "column address",
		  [](struct mipi_dsi_device *d) { return (ssize_t)mipi_dsi_dcs_set_column_address(d, 0x0001, 0x01df); },
		  0x39, { 0x2a, 0x00, 0x01, 0x01, 0xdf }, 5 },
		{ "page address",
		  [](struct mipi_dsi_device *d) { return (ssize_t)mipi_dsi_dcs_set_page_address(d, 0x0102, 0x0304); },
		  0x39, { 0x2b, 0x01, 0x02, 0x03, 0x04 }, 5 },
		{ "brightness",
		  [](struct mipi_dsi_device *d) { return (ssize_t)mipi_dsi_dcs_set_display_brightness(d, 0x0123); },
		  0x39, { 0x51, 0x23, 0x01 }, 3 },
		{ "tear scanline",
		  [](struct mipi_dsi_device *d) { return (ssize_t)mipi_dsi_dcs_set_tear_scanline(d, 0x0203); },
		  0x29, { 0x44, 0x02, 0x03 }, 3 },
	};
	for (const auto &c : cases) {
		int before = fh.transfers;
		ssize_t r = c.call(dsi);
		if (fh.transfers != before + 1 || r < 0) {
			ktest_fail(t, __FILE__, __LINE__, "%s: result %zd, %d transfers", c.what, r,
				   fh.transfers - before);
			continue;
		}
		if (fh.last.type != c.type || fh.last.tx_len != c.len || fh.last.channel != 2 ||
		    memcmp(fh.tx, c.bytes, c.len) || fh.last.flags)
			ktest_fail(t, __FILE__, __LINE__,
				   "%s: type 0x%02x len %zu channel %u flags %u bytes %02x %02x %02x",
				   c.what, fh.last.type, fh.last.tx_len, fh.last.channel, fh.last.flags,
				   fh.tx[0], fh.tx[1], fh.tx[2]);
	}
	KTEST_EXPECT_EQ(t, mipi_dsi_dcs_write_buffer(dsi, "x", 0), -EINVAL);
	KTEST_EXPECT_EQ(t, mipi_dsi_generic_read(dsi, "abc", 3, fh.reply, 1), -EINVAL);

	/* Results: byte counts for the raw calls, zero for commands; errors pass through. */
	fh.result = 5;
	KTEST_EXPECT_EQ(t, mipi_dsi_turn_on_peripheral(dsi), 5);
	KTEST_EXPECT_EQ(t, mipi_dsi_dcs_set_display_on(dsi), 0);
	fh.result = -EIO;
	KTEST_EXPECT_EQ(t, mipi_dsi_dcs_set_display_on(dsi), -EIO);
	KTEST_EXPECT_EQ(t, mipi_dsi_generic_write(dsi, "ab", 2), -EIO);
	fh.result = 0;

	/* Low-power mode reaches the message flags. */
	dsi->mode_flags = MIPI_DSI_MODE_LPM;
	mipi_dsi_dcs_nop(dsi);
	KTEST_EXPECT_EQ(t, fh.last.flags, MIPI_DSI_MSG_USE_LPM);
	dsi->mode_flags = 0;

	/* A host without a transfer operation. */
	fh.host.ops = &no_transfer_ops;
	KTEST_EXPECT_EQ(t, mipi_dsi_dcs_nop(dsi), -ENOSYS);
	KTEST_EXPECT_EQ(t, mipi_dsi_attach(dsi), -ENOSYS);
	KTEST_EXPECT_EQ(t, mipi_dsi_detach(dsi), -ENOSYS);
	fh.host.ops = nullptr;
	KTEST_EXPECT_EQ(t, mipi_dsi_turn_on_peripheral(dsi), -ENOSYS);
	fh.host.ops = &fake_ops;

	host_down();
}

/* Reads: the reply lands in the caller's buffer; an empty reply is -ENODATA. */
void reads(struct ktest *t)
{
	KTEST_ASSERT(t, host_up("ktdsi1"));
	struct mipi_dsi_device *dsi = add_panel("ktpanel", 0);
	KTEST_ASSERT(t, dsi);

	fh.reply[0] = 0x9c;
	fh.reply[1] = 0x12;
	fh.reply_len = 2;
	u8 mode = 0;
	KTEST_EXPECT_EQ(t, mipi_dsi_dcs_get_power_mode(dsi, &mode), 0);
	KTEST_EXPECT_EQ(t, mode, 0x9c);
	KTEST_EXPECT_EQ(t, fh.last.type, 0x06);
	KTEST_EXPECT_EQ(t, fh.tx[0], 0x0a);
	KTEST_EXPECT_EQ(t, fh.last.rx_len, 1);

	u8 fmt = 0;
	KTEST_EXPECT_EQ(t, mipi_dsi_dcs_get_pixel_format(dsi, &fmt), 0);
	KTEST_EXPECT_EQ(t, fh.tx[0], 0x0c);

	u16 level = 0;
	KTEST_EXPECT_EQ(t, mipi_dsi_dcs_get_display_brightness(dsi, &level), 0);
	KTEST_EXPECT_EQ(t, fh.tx[0], 0x52);
	KTEST_EXPECT_EQ(t, fh.last.rx_len, 2);
	KTEST_EXPECT_EQ(t, level, 0x129c); /* the bytes as received */

	fh.reply_len = 0;
	KTEST_EXPECT_EQ(t, mipi_dsi_dcs_get_power_mode(dsi, &mode), -ENODATA);
	fh.result = -ETIMEDOUT;
	KTEST_EXPECT_EQ(t, mipi_dsi_dcs_get_power_mode(dsi, &mode), -ETIMEDOUT);
	fh.result = 0;

	const u8 params[2] = { 0xda, 0x01 };
	u8 out[2] = {};
	fh.reply_len = 2;
	KTEST_EXPECT_EQ(t, mipi_dsi_generic_read(dsi, params, 2, out, sizeof(out)), 2);
	KTEST_EXPECT_EQ(t, fh.last.type, 0x24);
	KTEST_EXPECT_EQ(t, fh.tx[0], 0xda);
	KTEST_EXPECT_EQ(t, out[0], 0x9c);
	KTEST_EXPECT_EQ(t, mipi_dsi_generic_read(dsi, nullptr, 0, out, 1), 1);
	KTEST_EXPECT_EQ(t, fh.last.type, 0x04);

	host_down();
}

struct FakeDriver {
	struct mipi_dsi_driver drv;
	int probed, removed;
	struct mipi_dsi_device *bound;
};

constinit FakeDriver fdrv;

int fdrv_probe(struct mipi_dsi_device *dsi)
{
	fdrv.probed++;
	fdrv.bound = dsi;
	dsi->lanes = 4;
	return mipi_dsi_attach(dsi);
}

int fdrv_remove(struct mipi_dsi_device *dsi)
{
	fdrv.removed++;
	return mipi_dsi_detach(dsi);
}

/* Registration checks, names, binding by name, lookups by node, and a host going away. */
void registration_and_binding(struct ktest *t)
{
	static char text[4096], dict[64];
	KTEST_ASSERT(t, host_up("ktdsi2"));

	u64 seq = ktest_log::seq_now();
	struct mipi_dsi_device_info info = {};
	strscpy(info.type, "ktpanel", sizeof(info.type));
	info.channel = 4;
	struct mipi_dsi_device *bad = mipi_dsi_device_register_full(&fh.host, &info);
	KTEST_EXPECT(t, IS_ERR(bad) && PTR_ERR(bad) == -EINVAL);
	bad = mipi_dsi_device_register_full(&fh.host, nullptr);
	KTEST_EXPECT(t, IS_ERR(bad) && PTR_ERR(bad) == -EINVAL);
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(text, "invalid virtual channel: 4"));
	KTEST_EXPECT(t, strstr(text, "invalid mipi_dsi_device_info pointer"));

	memset(&fdrv, 0, sizeof(fdrv));
	fdrv.drv.driver.name = "ktpanel";
	fdrv.drv.probe = fdrv_probe;
	fdrv.drv.remove = fdrv_remove;
	KTEST_ASSERT(t, mipi_dsi_driver_register(&fdrv.drv) == 0);

	struct mipi_dsi_device *other = add_panel("ktother-with-a-long-name", 0);
	struct mipi_dsi_device *panel = add_panel("ktpanel", 1, &node_b);
	KTEST_ASSERT(t, other && panel);
	KTEST_EXPECT_STREQ(t, dev_name(&panel->dev), "ktdsi2.1");
	KTEST_EXPECT_STREQ(t, other->name, "ktother-with-a-long");
	KTEST_EXPECT(t, panel->dev.parent == fh.dev);

	/* Only the device of the driver's name was bound, and it attached to the host. */
	KTEST_EXPECT_EQ(t, fdrv.probed, 1);
	KTEST_EXPECT(t, fdrv.bound == panel);
	KTEST_EXPECT_EQ(t, fh.attached, 1);
	KTEST_EXPECT(t, fh.attached_dev == panel);
	KTEST_EXPECT(t, other->dev.driver == nullptr);

	KTEST_EXPECT(t, of_find_mipi_dsi_host_by_node(&node_a) == &fh.host);
	KTEST_EXPECT(t, of_find_mipi_dsi_host_by_node(&node_b) == nullptr);
	struct mipi_dsi_device *found = of_find_mipi_dsi_device_by_node(&node_b);
	KTEST_EXPECT(t, found == panel);
	if (found)
		put_device(&found->dev);

	/* The host going away takes its peripherals: the bound one is removed first. */
	mipi_dsi_host_unregister(&fh.host);
	KTEST_EXPECT_EQ(t, fdrv.removed, 1);
	KTEST_EXPECT_EQ(t, fh.detached, 1);
	KTEST_EXPECT(t, of_find_mipi_dsi_host_by_node(&node_a) == nullptr);
	KTEST_EXPECT(t, of_find_mipi_dsi_device_by_node(&node_b) == nullptr);
	root_device_unregister(fh.dev);

	mipi_dsi_driver_unregister(&fdrv.drv);
}

} // namespace

KTEST_SUITE(mipi_dsi, KTEST_CASE(packets), KTEST_CASE(message_bytes), KTEST_CASE(reads),
	    KTEST_CASE(registration_and_binding));
