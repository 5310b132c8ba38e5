/*
 * The AT keyboard driver: on the machine's own i8042 (the keyboard was
 * found, probed as a translated set-2 keyboard and acknowledges an LED
 * command), and on made-up serio ports whose write callback answers like a
 * keyboard, where scancode bytes go in and key events come out at an input
 * handle of this suite.
 */
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/serio.h>
#include <varno/libps2.h>
#include <varno/input.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include "../../drivers/input/serio/i8042_internal.h"

/* ------------------------------------------------------ the made-up keyboard */

struct fake_kbd {
	struct serio *port;
	unsigned char scanset; /* what it answers when asked for its set (0: the get-set query is refused) */
	unsigned char written[64];
	unsigned int nwritten;
};
static constinit struct fake_kbd fake_raw, fake_xl;

/*
 * Answers like a keyboard: every byte acknowledged, get ID with a set-2
 * keyboard's identity; the two-byte identity query 0xe8 refused; the set
 * query (0xf0 0x00) answered with the set of the script.
 */
static int fake_kbd_write(struct serio *serio, unsigned char byte)
{
	auto *k = static_cast<struct fake_kbd *>(serio->port_data);
	bool set_query = k->nwritten && k->written[k->nwritten - 1] == 0xf0 && byte == 0x00;
	if (k->nwritten < ARRAY_SIZE(k->written))
		k->written[k->nwritten++] = byte;
	if (byte == 0xe8 || (set_query && !k->scanset)) {
		serio_interrupt(serio, 0xfe, 0);
		return 0;
	}
	serio_interrupt(serio, 0xfa, 0);
	if (set_query)
		serio_interrupt(serio, k->scanset, 0);
	if (byte == 0xf2) {
		serio_interrupt(serio, 0xab, 0);
		serio_interrupt(serio, 0x83, 0);
	}
	return 0;
}

static struct serio *fake_kbd_port(struct fake_kbd *k, unsigned char type, const char *phys, unsigned char scanset)
{
	auto *serio = static_cast<struct serio *>(kzalloc(sizeof(struct serio), GFP_KERNEL));
	if (!serio)
		return nullptr;
	serio->id.type = type;
	serio->write = fake_kbd_write;
	serio->port_data = k;
	strlcpy(serio->name, "atkbd test port", sizeof(serio->name));
	strlcpy(serio->phys, phys, sizeof(serio->phys));
	k->port = serio;
	k->scanset = scanset;
	k->nwritten = 0;
	return serio;
}

/* ------------------------------------------------------------ our handler */

struct key_event {
	unsigned int type, code;
	int value;
};

static constinit struct {
	struct input_handle *raw, *xl;
	struct key_event ev[32];
	unsigned int nev;
	char real_name[64];
	u16 real_bustype, real_product;
	bool real_seen;
} rec;

static void rec_event(struct input_handle *, unsigned int type, unsigned int code, int value)
{
	if (type != EV_KEY || rec.nev >= ARRAY_SIZE(rec.ev))
		return;
	rec.ev[rec.nev++] = { type, code, value };
}

static int rec_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
	if (dev->phys && !strcmp(dev->phys, "isa0060/serio0/input0")) {
		strlcpy(rec.real_name, dev->name, sizeof(rec.real_name));
		rec.real_bustype = dev->id.bustype;
		rec.real_product = dev->id.product;
		rec.real_seen = true;
		return -ENODEV;
	}
	bool raw = dev->phys && !strcmp(dev->phys, "ktest/kbd0/input0");
	bool xl = dev->phys && !strcmp(dev->phys, "ktest/kbd1/input0");
	if (!raw && !xl)
		return -ENODEV;

	auto *handle = static_cast<struct input_handle *>(kzalloc(sizeof(struct input_handle), GFP_KERNEL));
	if (!handle)
		return -ENOMEM;
	handle->dev = dev;
	handle->handler = handler;
	handle->name = "atkbd_ktest";
	int err = input_register_handle(handle);
	if (!err) {
		err = input_open_device(handle);
		if (err)
			input_unregister_handle(handle);
	}
	if (err) {
		kfree(handle);
		return err;
	}
	(raw ? rec.raw : rec.xl) = handle;
	return 0;
}

static void rec_disconnect(struct input_handle *handle)
{
	if (handle == rec.raw)
		rec.raw = nullptr;
	if (handle == rec.xl)
		rec.xl = nullptr;
	input_close_device(handle);
	input_unregister_handle(handle);
	kfree(handle);
}

static const struct input_device_id rec_ids[] = {
	{ .flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = { BIT_MASK(EV_KEY) } },
	{},
};

static constinit struct input_handler rec_handler = {
	.event = rec_event,
	.connect = rec_connect,
	.disconnect = rec_disconnect,
	.name = "atkbd_ktest",
	.id_table = rec_ids,
};

static bool wait_until(bool (*cond)(void), unsigned int ms)
{
	for (unsigned int i = 0; i < ms / 10; i++) {
		if (cond())
			return true;
		msleep(10);
	}
	return cond();
}

static bool both_connected(void)
{
	return rec.raw && rec.xl;
}

static bool both_gone(void)
{
	return !rec.raw && !rec.xl;
}

#define FEED(port, ...)                                                   \
	do {                                                              \
		static const unsigned char b_[] = { __VA_ARGS__ };        \
		for (unsigned char b : b_)                                \
			serio_interrupt((port), b, 0);                    \
	} while (0)

/* The key events recorded since the last check, compared with the expected ones. */
static void keys_are(struct ktest *t, const char *what, const struct key_event *want, unsigned int n)
{
	bool ok = rec.nev == n;
	for (unsigned int i = 0; ok && i < n; i++)
		ok = rec.ev[i].code == want[i].code && rec.ev[i].value == want[i].value;
	if (!ok) {
		pr_info("atkbd ktest: %s: %u key events:\n", what, rec.nev);
		for (unsigned int i = 0; i < rec.nev; i++)
			pr_info("atkbd ktest:   key %u value %d\n", rec.ev[i].code, rec.ev[i].value);
	}
	rec.nev = 0;
	KTEST_EXPECT(t, ok);
}

#define KEYS(t, what, ...)                                                \
	do {                                                              \
		static const struct key_event w_[] = { __VA_ARGS__ };     \
		keys_are((t), (what), w_, ARRAY_SIZE(w_));                \
	} while (0)
#define NO_KEYS(t, what) keys_are((t), (what), nullptr, 0)
#define K(code, value) { EV_KEY, (code), (value) }

/* ------------------------------------------------------------------ cases */

/*
 * Bound and done: the driver is set while its connect still runs (talking
 * to the keyboard), the bus's bound notice comes when the probe is over.
 */
static bool real_keyboard_bound(void)
{
	struct serio *kbd = i8042_ports[I8042_KBD_PORT_NO].serio;
	return kbd && kbd->drv && READ_ONCE(i8042_ports[I8042_KBD_PORT_NO].driver_bound);
}

static void real_keyboard(struct ktest *t)
{
	/* The bus binds in its worker: give it time. */
	KTEST_EXPECT(t, wait_until(real_keyboard_bound, 5000));
	struct serio *kbd = i8042_ports[I8042_KBD_PORT_NO].serio;
	KTEST_ASSERT(t, kbd);
	KTEST_EXPECT(t, i8042_ports[I8042_KBD_PORT_NO].exists);
	KTEST_EXPECT_STREQ(t, kbd->name, "i8042 KBD port");
	KTEST_EXPECT_STREQ(t, kbd->phys, "isa0060/serio0");
	KTEST_EXPECT_EQ(t, kbd->id.type, SERIO_8042_XL);
	KTEST_ASSERT(t, kbd->drv);
	KTEST_EXPECT_STREQ(t, kbd->drv->driver.name, "atkbd");
	KTEST_EXPECT(t, i8042_ports[I8042_KBD_PORT_NO].driver_bound);

	/* The keyboard acknowledges an LED command (caps lock on, then all off). */
	auto *ps2dev = static_cast<struct ps2dev *>(serio_get_drvdata(kbd));
	KTEST_ASSERT(t, ps2dev);
	unsigned char param = 0x04;
	KTEST_EXPECT_EQ(t, ps2_command(ps2dev, &param, 0x10ed), 0);
	param = 0;
	KTEST_EXPECT_EQ(t, ps2_command(ps2dev, &param, 0x10ed), 0);

	/* Its input device, as any handler sees it. */
	KTEST_ASSERT(t, input_register_handler(&rec_handler) == 0);
	KTEST_EXPECT(t, rec.real_seen);
	KTEST_EXPECT_STREQ(t, rec.real_name, "AT Translated Set 2 keyboard");
	KTEST_EXPECT_EQ(t, rec.real_bustype, BUS_I8042);
	KTEST_EXPECT_EQ(t, rec.real_product, 1);
	input_unregister_handler(&rec_handler);
}

static void made_up_keyboards_bind(struct ktest *t)
{
	KTEST_ASSERT(t, input_register_handler(&rec_handler) == 0);
	struct serio *raw = fake_kbd_port(&fake_raw, SERIO_8042, "ktest/kbd0", 2);
	struct serio *xl = fake_kbd_port(&fake_xl, SERIO_8042_XL, "ktest/kbd1", 2);
	KTEST_ASSERT(t, raw && xl);
	serio_register_port(raw);
	serio_register_port(xl);
	KTEST_ASSERT(t, wait_until(both_connected, 3000));

	KTEST_EXPECT_STREQ(t, rec.raw->dev->name, "AT Raw Set 2 keyboard");
	KTEST_EXPECT_STREQ(t, rec.xl->dev->name, "AT Translated Set 2 keyboard");
	KTEST_EXPECT_EQ(t, rec.raw->dev->id.version, 0xab83);
	/* Hardware repeat: the core is told the keyboard's own delay and period. */
	KTEST_EXPECT_EQ(t, rec.raw->dev->rep[REP_DELAY], 250);
	KTEST_EXPECT_EQ(t, rec.raw->dev->rep[REP_PERIOD], 33);

	/* Identify, deactivate, LEDs off, fastest rate, enable. */
	static const unsigned char probe_seq[] = { 0xf2, 0xf5, 0xed, 0x00, 0xf3, 0x00, 0xf4 };
	KTEST_EXPECT_EQ(t, fake_raw.nwritten, (unsigned int)sizeof(probe_seq));
	KTEST_EXPECT(t, !memcmp(fake_raw.written, probe_seq, sizeof(probe_seq)));
	rec.nev = 0;
}

static void raw_set2_decoding(struct ktest *t)
{
	KTEST_ASSERT(t, rec.raw);
	struct serio *port = fake_raw.port;

	FEED(port, 0x1c, 0xf0, 0x1c);
	KEYS(t, "A", K(KEY_A, 1), K(KEY_A, 0));

	FEED(port, 0xe0, 0x4a, 0xe0, 0xf0, 0x4a);
	KEYS(t, "keypad slash", K(KEY_KPSLASH, 1), K(KEY_KPSLASH, 0));

	FEED(port, 0x83, 0xf0, 0x83);
	KEYS(t, "F7 above 0x80", K(KEY_F7, 1), K(KEY_F7, 0));

	/* Pause: the first two bytes after 0xe1 produce nothing. */
	FEED(port, 0xe1, 0x14);
	NO_KEYS(t, "pause prefix");
	FEED(port, 0x77, 0xe1, 0xf0, 0x14, 0xf0, 0x77);
	KEYS(t, "pause", K(KEY_PAUSE, 1), K(KEY_PAUSE, 0));

	/* Hangeul sends no release: one is made up at once. */
	FEED(port, 0xf2);
	KEYS(t, "hangeul", K(KEY_HANGEUL, 1), K(KEY_HANGEUL, 0));

	/* An unknown code is reported in the log, never as a key. */
	FEED(port, 0x08, 0xf0, 0x08);
	NO_KEYS(t, "unknown key");
}

static void translated_decoding(struct ktest *t)
{
	KTEST_ASSERT(t, rec.xl);
	struct serio *port = fake_xl.port;

	FEED(port, 0x1e, 0x9e);
	KEYS(t, "translated A", K(KEY_A, 1), K(KEY_A, 0));

	FEED(port, 0xe0, 0x35, 0xe0, 0xb5);
	KEYS(t, "translated keypad slash", K(KEY_KPSLASH, 1), K(KEY_KPSLASH, 0));

	/* 0xaa right after left shift's make code is its break code, not a self-test result. */
	FEED(port, 0x2a, 0xaa);
	KEYS(t, "shift break looking like 0xaa", K(KEY_LEFTSHIFT, 1), K(KEY_LEFTSHIFT, 0));

	/* An acknowledgement nobody waits for is no key. */
	FEED(port, 0xfa);
	NO_KEYS(t, "spurious ACK");

	FEED(port, 0x2a, 0xaa);
	KEYS(t, "decoding goes on", K(KEY_LEFTSHIFT, 1), K(KEY_LEFTSHIFT, 0));
}

static void repeat_values(struct ktest *t)
{
	KTEST_ASSERT(t, rec.raw);
	struct serio *port = fake_raw.port;

	/*
	 * A repeated make code within half the delay still counts as a press
	 * (which the core drops for a key that is down), later as a repeat.
	 */
	FEED(port, 0x1c, 0x1c);
	KEYS(t, "early repeat", K(KEY_A, 1));
	msleep(300);
	FEED(port, 0x1c, 0xf0, 0x1c);
	KEYS(t, "late repeat", K(KEY_A, 2), K(KEY_A, 0));
}

static bool raw_rate_sent(void)
{
	for (unsigned int i = 0; i + 1 < fake_raw.nwritten; i++)
		if (fake_raw.written[i] == 0xf3 && fake_raw.written[i + 1] == 0x22)
			return true;
	return false;
}

static bool raw_leds_sent(void)
{
	for (unsigned int i = 0; i + 1 < fake_raw.nwritten; i++)
		if (fake_raw.written[i] == 0xed && fake_raw.written[i + 1] == 0x04)
			return true;
	return false;
}

static void leds_and_rate(struct ktest *t)
{
	KTEST_ASSERT(t, rec.raw);
	struct input_dev *dev = rec.raw->dev;

	fake_raw.nwritten = 0;
	input_inject_event(rec.raw, EV_LED, LED_CAPSL, 1);
	input_inject_event(rec.raw, EV_SYN, SYN_REPORT, 0);
	KTEST_EXPECT(t, wait_until(raw_leds_sent, 2000));

	/* 300 ms and 40 ms become the keyboard's 500 and 42: index 2 | 1 << 5. */
	fake_raw.nwritten = 0;
	input_inject_event(rec.raw, EV_REP, REP_DELAY, 300);
	input_inject_event(rec.raw, EV_REP, REP_PERIOD, 40);
	KTEST_EXPECT(t, wait_until(raw_rate_sent, 2000));
	KTEST_EXPECT_EQ(t, dev->rep[REP_DELAY], 500);
	KTEST_EXPECT_EQ(t, dev->rep[REP_PERIOD], 42);
}

static void made_up_keyboards_go(struct ktest *t)
{
	if (fake_raw.port)
		serio_unregister_port(fake_raw.port);
	if (fake_xl.port)
		serio_unregister_port(fake_xl.port);
	fake_raw.port = fake_xl.port = nullptr;
	KTEST_EXPECT(t, both_gone());
	input_unregister_handler(&rec_handler);
}

KTEST_SUITE(atkbd, KTEST_CASE(real_keyboard), KTEST_CASE(made_up_keyboards_bind), KTEST_CASE(raw_set2_decoding),
	    KTEST_CASE(translated_decoding), KTEST_CASE(repeat_values), KTEST_CASE(leds_and_rate),
	    KTEST_CASE(made_up_keyboards_go));

/*
 * With "atkbd.set=3" a keyboard that takes set 3 is driven in set 3; one
 * that stays in set 2 when asked is driven in set 2 (its own bytes).
 */
static void set3_selection(struct ktest *t)
{
	if (!ktest_named("atkbd_set3"))
		KTEST_SKIP(t, "needs atkbd.set=3");
	KTEST_ASSERT(t, input_register_handler(&rec_handler) == 0);
	struct serio *takes3 = fake_kbd_port(&fake_raw, SERIO_8042, "ktest/kbd0", 3);
	struct serio *stays2 = fake_kbd_port(&fake_xl, SERIO_8042, "ktest/kbd1", 2);
	KTEST_ASSERT(t, takes3 && stays2);
	serio_register_port(takes3);
	serio_register_port(stays2);
	KTEST_ASSERT(t, wait_until(both_connected, 5000));

	KTEST_EXPECT_STREQ(t, rec.raw->dev->name, "AT Raw Set 3 keyboard");
	KTEST_EXPECT_EQ(t, rec.raw->dev->id.product, 3);
	KTEST_EXPECT_STREQ(t, rec.xl->dev->name, "AT Raw Set 2 keyboard");
	KTEST_EXPECT_EQ(t, rec.xl->dev->id.product, 2);
	rec.nev = 0;

	/* 0x07 is F1 in set 3 and F12 in set 2. */
	FEED(takes3, 0x07, 0xf0, 0x07);
	KEYS(t, "set 3 F1", K(KEY_F1, 1), K(KEY_F1, 0));
	FEED(stays2, 0x07, 0xf0, 0x07);
	KEYS(t, "set 2 F12", K(KEY_F12, 1), K(KEY_F12, 0));

	serio_unregister_port(takes3);
	serio_unregister_port(stays2);
	fake_raw.port = fake_xl.port = nullptr;
	KTEST_EXPECT(t, both_gone());
	input_unregister_handler(&rec_handler);
}

KTEST_SUITE(atkbd_set3, KTEST_CASE(set3_selection));
