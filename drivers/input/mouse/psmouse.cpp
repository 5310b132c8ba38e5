/*
 * PS/2 mice on a serio port, the plain protocol only: the mouse is reset,
 * identified, set to 100 reports a second and streams 3-byte packets
 * (buttons and 9-bit relative motion), or 4-byte packets with a wheel when
 * it answers the IntelliMouse knock (sample rates 200, 100, 80).
 *
 * The receive path runs under the port's lock in the i8042 interrupt
 * thread; enabled and the packet state change only there or with the port
 * paused.
 */
#include <varno/serio.h>
#include <varno/libps2.h>
#include <varno/input.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/jiffies.h>
#include <varno/init.h>
#include <varno/errno.h>
#include <varno/kernel.h>

#define PSMOUSE_CMD_SETRATE 0x10f3
#define PSMOUSE_CMD_GETID 0x02f2
#define PSMOUSE_CMD_ENABLE 0x00f4
#define PSMOUSE_CMD_DISABLE 0x00f5
#define PSMOUSE_CMD_RESET_DIS 0x00f6
#define PSMOUSE_CMD_RESET_BAT 0x02ff

#define PSMOUSE_PS2 1
#define PSMOUSE_IMPS 3

struct psmouse {
	struct ps2dev ps2dev; /* first */
	struct input_dev *dev;
	char phys[32];
	const char *name;
	unsigned int type; /* PSMOUSE_PS2 or PSMOUSE_IMPS */
	bool enabled;
	unsigned char packet[4];
	unsigned int pktcnt;
	unsigned int pktsize;
	unsigned long last; /* time of the last byte */
};

static void psmouse_set_enabled(struct psmouse *psmouse, bool on)
{
	serio_pause_rx(psmouse->ps2dev.serio);
	psmouse->enabled = on;
	psmouse->pktcnt = 0;
	serio_continue_rx(psmouse->ps2dev.serio);
}

static void psmouse_report_packet(struct psmouse *psmouse)
{
	struct input_dev *dev = psmouse->dev;
	const unsigned char *p = psmouse->packet;

	input_report_key(dev, BTN_LEFT, p[0] & 0x01);
	input_report_key(dev, BTN_RIGHT, p[0] & 0x02);
	input_report_key(dev, BTN_MIDDLE, p[0] & 0x04);
	/* 9-bit two's complement: the sign bits are in the first byte; up is positive on the wire. */
	input_report_rel(dev, REL_X, (int)p[1] - (int)((p[0] << 4) & 0x100));
	input_report_rel(dev, REL_Y, (int)((p[0] << 3) & 0x100) - (int)p[2]);
	if (psmouse->type == PSMOUSE_IMPS)
		input_report_rel(dev, REL_WHEEL, -(signed char)p[3]);
	input_sync(dev);
}

static irqreturn_t psmouse_interrupt(struct serio *serio, unsigned char data, unsigned int flags)
{
	auto *psmouse = static_cast<struct psmouse *>(serio_get_drvdata(serio));

	if ((psmouse->ps2dev.flags & PS2_FLAG_ACK) && ps2_handle_ack(&psmouse->ps2dev, data))
		return IRQ_HANDLED;
	if ((psmouse->ps2dev.flags & PS2_FLAG_CMD) && ps2_handle_response(&psmouse->ps2dev, data))
		return IRQ_HANDLED;
	if (!psmouse->enabled)
		return IRQ_HANDLED;

	if (flags & (SERIO_TIMEOUT | SERIO_PARITY)) {
		psmouse->pktcnt = 0;
		return IRQ_HANDLED;
	}

	/* A packet half a second old is lost: start again with this byte. */
	if (psmouse->pktcnt && time_after(jiffies, psmouse->last + HZ / 2))
		psmouse->pktcnt = 0;
	psmouse->last = jiffies;

	/* The first byte of every packet has bit 3 set: resynchronise on it. */
	if (psmouse->pktcnt == 0 && !(data & 0x08))
		return IRQ_HANDLED;

	psmouse->packet[psmouse->pktcnt++] = data;
	if (psmouse->pktcnt == psmouse->pktsize) {
		psmouse_report_packet(psmouse);
		psmouse->pktcnt = 0;
	}
	return IRQ_HANDLED;
}

static int psmouse_set_rate(struct psmouse *psmouse, unsigned char rate)
{
	return ps2_command(&psmouse->ps2dev, &rate, PSMOUSE_CMD_SETRATE);
}

/* Resets and identifies the mouse; -19 when what answers is not a mouse. */
static int psmouse_probe(struct psmouse *psmouse)
{
	struct ps2dev *ps2dev = &psmouse->ps2dev;
	unsigned char param[2];

	/* A keyboard on a direct (untranslated) port answers with a keyboard identity. */
	param[0] = param[1] = 0xa5;
	if (ps2_command(ps2dev, param, PSMOUSE_CMD_GETID))
		return -ENODEV;
	if (param[0] != 0x00 && param[0] != 0x03 && param[0] != 0x04)
		return -ENODEV;

	param[0] = param[1] = 0;
	if (ps2_command(ps2dev, param, PSMOUSE_CMD_RESET_BAT))
		dev_warn(&ps2dev->serio->dev, "Failed to reset mouse on %s\n", ps2dev->serio->phys);

	/* The IntelliMouse knock: a wheel mouse then reports identity 3. */
	psmouse->type = PSMOUSE_PS2;
	if (!psmouse_set_rate(psmouse, 200) && !psmouse_set_rate(psmouse, 100) && !psmouse_set_rate(psmouse, 80)) {
		param[0] = 0;
		if (!ps2_command(ps2dev, param, PSMOUSE_CMD_GETID) && param[0] == 3)
			psmouse->type = PSMOUSE_IMPS;
	}
	psmouse_set_rate(psmouse, 100);
	return 0;
}

static void psmouse_set_device_attrs(struct psmouse *psmouse)
{
	struct input_dev *dev = psmouse->dev;
	struct serio *serio = psmouse->ps2dev.serio;

	psmouse->name = psmouse->type == PSMOUSE_IMPS ? "ImPS/2 Generic Wheel Mouse" : "PS/2 Generic Mouse";
	psmouse->pktsize = psmouse->type == PSMOUSE_IMPS ? 4 : 3;
	snprintf(psmouse->phys, sizeof(psmouse->phys), "%s/input0", serio->phys);

	dev->name = psmouse->name;
	dev->phys = psmouse->phys;
	dev->id.bustype = BUS_I8042;
	dev->id.vendor = 0x0002;
	dev->id.product = (u16)psmouse->type;
	dev->id.version = 0;
	dev->dev.parent = &serio->dev;
	input_set_drvdata(dev, psmouse);

	input_set_capability(dev, EV_KEY, BTN_LEFT);
	input_set_capability(dev, EV_KEY, BTN_RIGHT);
	input_set_capability(dev, EV_KEY, BTN_MIDDLE);
	input_set_capability(dev, EV_REL, REL_X);
	input_set_capability(dev, EV_REL, REL_Y);
	if (psmouse->type == PSMOUSE_IMPS)
		input_set_capability(dev, EV_REL, REL_WHEEL);
}

static int psmouse_connect(struct serio *serio, struct serio_driver *drv)
{
	int err = -ENOMEM;
	auto *psmouse = static_cast<struct psmouse *>(kzalloc(sizeof(struct psmouse), GFP_KERNEL));
	struct input_dev *dev = input_allocate_device();
	if (!psmouse || !dev)
		goto fail_free;

	psmouse->dev = dev;
	ps2_init(&psmouse->ps2dev, serio);
	serio_set_drvdata(serio, psmouse);

	err = serio_open(serio, drv);
	if (err)
		goto fail_drvdata;

	err = psmouse_probe(psmouse);
	if (err)
		goto fail_close;

	psmouse_set_device_attrs(psmouse);
	err = input_register_device(dev);
	if (err)
		goto fail_close;

	psmouse_set_enabled(psmouse, true);
	if (ps2_command(&psmouse->ps2dev, nullptr, PSMOUSE_CMD_ENABLE))
		dev_warn(&serio->dev, "Failed to enable mouse on %s\n", serio->phys);
	return 0;

fail_close:
	serio_close(serio);
fail_drvdata:
	serio_set_drvdata(serio, nullptr);
fail_free:
	input_free_device(dev);
	kfree(psmouse);
	return err;
}

static void psmouse_disconnect(struct serio *serio)
{
	auto *psmouse = static_cast<struct psmouse *>(serio_get_drvdata(serio));

	psmouse_set_enabled(psmouse, false);
	ps2_command(&psmouse->ps2dev, nullptr, PSMOUSE_CMD_DISABLE);
	input_unregister_device(psmouse->dev);
	serio_close(serio);
	serio_set_drvdata(serio, nullptr);
	kfree(psmouse);
}

/* At shutdown and suspend: quiet, with the defaults back. */
static void psmouse_cleanup(struct serio *serio)
{
	auto *psmouse = static_cast<struct psmouse *>(serio_get_drvdata(serio));
	psmouse_set_enabled(psmouse, false);
	ps2_command(&psmouse->ps2dev, nullptr, PSMOUSE_CMD_RESET_DIS);
}

/* Identify the mouse again and carry on streaming; the bus rebinds the port if it is gone. */
static int psmouse_reconnect(struct serio *serio)
{
	auto *psmouse = static_cast<struct psmouse *>(serio_get_drvdata(serio));
	if (!psmouse)
		return -1;

	psmouse_set_enabled(psmouse, false);
	unsigned int old_type = psmouse->type;
	if (psmouse_probe(psmouse) || psmouse->type != old_type)
		return -1;
	psmouse_set_enabled(psmouse, true);
	ps2_command(&psmouse->ps2dev, nullptr, PSMOUSE_CMD_ENABLE);
	return 0;
}

static const struct serio_device_id psmouse_serio_ids[] = {
	{ .type = SERIO_8042, .extra = SERIO_ANY, .id = SERIO_ANY, .proto = SERIO_ANY },
	{ .type = SERIO_RS232, .extra = SERIO_ANY, .id = SERIO_ANY, .proto = SERIO_PS2SER },
	{},
};

static constinit struct serio_driver psmouse_drv = {
	.description = "PS/2 mouse driver",
	.id_table = psmouse_serio_ids,
	.interrupt = psmouse_interrupt,
	.connect = psmouse_connect,
	.reconnect = psmouse_reconnect,
	.disconnect = psmouse_disconnect,
	.cleanup = psmouse_cleanup,
	.driver = {
		.name = "psmouse",
	},
};

static int __init psmouse_init(void)
{
	return serio_register_driver(&psmouse_drv);
}
device_initcall(psmouse_init);
