/*
 * The serio bus, the PS/2 command protocol and the i8042's decisions, on
 * made-up ports and devices: a port whose write callback answers like a
 * PS/2 device, a bus port with a test driver bound to it, and the i8042's
 * byte decoding and PnP corrections as pure functions.
 */
#include <varno/ktest.h>
#include <varno/printk.h>
#include <varno/serio.h>
#include <varno/libps2.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/errno.h>
#include "../../drivers/input/serio/i8042_internal.h"

/* ------------------------------------------------- PS/2 on a scripted device */

/*
 * The device answers each written byte with the next script line, delivered
 * at once through the receive path a driver would run (under the port lock).
 */
struct fake_ps2 {
	// Embedded by value because the write callback receives only the serio and recovers the
	// enclosing device from it with container_of.
	struct serio serio;
	struct ps2dev ps2dev;
	// Indexed by write number, not by command: answers[1] replies to the second byte written. A
	// length of 0, as kzalloc leaves it, means the device stays silent for that write.
	const unsigned char *answers[6];
	unsigned int answer_len[6];
	// Counts every write, including those past the end of answers and written; such bytes get no
	// reply or are not recorded, but still show up here.
	unsigned int writes;
	unsigned char written[8];
};

// Offers the byte as an acknowledgement first. If none is awaited, or ps2_handle_ack does not
// consume it, a running command gets it as response data; otherwise it is dropped. With 0xfa 0xab
// 0x83 the first byte ends the wait for the acknowledgement and the other two land in the
// parameter buffer.
static void fake_ps2_receive(struct fake_ps2 *f, unsigned char b)
{
	serio_pause_rx(&f->serio);
	if (!((f->ps2dev.flags & PS2_FLAG_ACK) && ps2_handle_ack(&f->ps2dev, b)))
		if (f->ps2dev.flags & PS2_FLAG_CMD)
			ps2_handle_response(&f->ps2dev, b);
	serio_continue_rx(&f->serio);
}

// Replies before it returns, so the sender finds the answer already in place when it starts to
// wait. The receive path takes the port lock, so the lock must not be held around the write.
static int fake_ps2_write(struct serio *serio, unsigned char byte)
{
	struct fake_ps2 *f = container_of(serio, struct fake_ps2, serio);
	unsigned int n = f->writes++;
	if (n < ARRAY_SIZE(f->written))
		f->written[n] = byte;
	if (n < ARRAY_SIZE(f->answers))
		for (unsigned int i = 0; i < f->answer_len[n]; i++)
			fake_ps2_receive(f, f->answers[n][i]);
	// Success even when the script has no reply: the byte went out, and silence has to show up as
	// a timeout in the sender.
	return 0;
}

// The port never joins the bus, so the caller releases the whole device with a plain kfree.
// Returns null when the allocation fails. Without writable the write callback stays null from
// kzalloc, which makes a port that cannot be written.
static struct fake_ps2 *fake_ps2_new(bool writable)
{
	auto *f = static_cast<struct fake_ps2 *>(kzalloc(sizeof(struct fake_ps2), GFP_KERNEL));
	if (!f)
		return nullptr;
	// Nothing registers this port, so its lock is set up by hand before fake_ps2_receive can take
	// it.
	spin_lock_init(&f->serio.lock);
	if (writable)
		f->serio.write = fake_ps2_write;
	ps2_init(&f->ps2dev, &f->serio);
	return f;
}

// Each use has its own static array, so the stored pointer outlives the block and nothing has to
// be freed. The array is initialised once, so the bytes must be constants. n is not checked and
// must be below 6. sizeof gives the reply length because the elements are single bytes.
#define ANSWER(f, n, ...)                                                        \
	do {                                                                     \
		static const unsigned char a_[] = { __VA_ARGS__ };               \
		(f)->answers[n] = a_;                                            \
		(f)->answer_len[n] = sizeof(a_);                                 \
	} while (0)

static void ps2_get_id_answers(struct ktest *t)
{
	/* A keyboard: acknowledgement and two identity bytes. */
	struct fake_ps2 *f = fake_ps2_new(true);
	KTEST_ASSERT(t, f);
	ANSWER(f, 0, 0xfa, 0xab, 0x83);
	// The 0xa5 filler appears in none of the replies, so a slot that still holds it was not
	// written by the command.
	unsigned char param[2] = { 0xa5, 0xa5 };
	KTEST_EXPECT_EQ(t, ps2_command(&f->ps2dev, param, PS2_CMD_GETID), 0);
	KTEST_EXPECT_EQ(t, param[0], 0xab);
	KTEST_EXPECT_EQ(t, param[1], 0x83);
	KTEST_EXPECT_EQ(t, f->written[0], 0xf2);
	kfree(f);

	/* A mouse: one identity byte; the second keeps the caller's default. */
	f = fake_ps2_new(true);
	KTEST_ASSERT(t, f);
	ANSWER(f, 0, 0xfa, 0x00);
	// Both slots are refilled, since the keyboard case left 0xab 0x83 in them.
	param[0] = param[1] = 0xa5;
	KTEST_EXPECT_EQ(t, ps2_command(&f->ps2dev, param, PS2_CMD_GETID), 0);
	KTEST_EXPECT_EQ(t, param[0], 0x00);
	KTEST_EXPECT_EQ(t, param[1], 0xa5);
	kfree(f);

	/* A mouse whose identity stands in for the acknowledgement. */
	f = fake_ps2_new(true);
	KTEST_ASSERT(t, f);
	ANSWER(f, 0, 0x03);
	param[0] = param[1] = 0xa5;
	KTEST_EXPECT_EQ(t, ps2_command(&f->ps2dev, param, PS2_CMD_GETID), 0);
	KTEST_EXPECT_EQ(t, param[0], 0x03);
	kfree(f);

	/* 0xaa is no keyboard identity: the command ends after it instead of waiting for more. */
	f = fake_ps2_new(true);
	KTEST_ASSERT(t, f);
	ANSWER(f, 0, 0xfa, 0xaa);
	param[0] = param[1] = 0xa5;
	unsigned long start = jiffies;
	KTEST_EXPECT_EQ(t, ps2_command(&f->ps2dev, param, PS2_CMD_GETID), 0);
	// The return value cannot show an early end: the mouse case above also yields 0 with its
	// second byte missing. Only the elapsed time tells the two apart.
	KTEST_EXPECT(t, time_before(jiffies, start + msecs_to_jiffies(400)));
	KTEST_EXPECT_EQ(t, param[0], 0xaa);
	kfree(f);
}

static void ps2_reset_answers(struct ktest *t)
{
	/* A keyboard sends only 0xaa: one byte missing of two still succeeds. */
	struct fake_ps2 *f = fake_ps2_new(true);
	KTEST_ASSERT(t, f);
	ANSWER(f, 0, 0xfa, 0xaa);
	unsigned char param[2] = { 0, 0 };
	KTEST_EXPECT_EQ(t, ps2_command(&f->ps2dev, param, PS2_CMD_RESET_BAT), 0);
	KTEST_EXPECT_EQ(t, param[0], 0xaa);
	kfree(f);

	/* A mouse sends 0xaa 0x00. */
	f = fake_ps2_new(true);
	KTEST_ASSERT(t, f);
	ANSWER(f, 0, 0xfa, 0xaa, 0x00);
	// Filled with a nonzero value so that the 0x00 expected in param[1] must have come from the
	// device.
	param[0] = param[1] = 0x55;
	KTEST_EXPECT_EQ(t, ps2_command(&f->ps2dev, param, PS2_CMD_RESET_BAT), 0);
	KTEST_EXPECT_EQ(t, param[0], 0xaa);
	KTEST_EXPECT_EQ(t, param[1], 0x00);
	kfree(f);
}

static void ps2_parameters_and_refusals(struct ktest *t)
{
	/* Set LEDs: the command byte and its parameter, each acknowledged. */
	struct fake_ps2 *f = fake_ps2_new(true);
	KTEST_ASSERT(t, f);
	ANSWER(f, 0, 0xfa);
	ANSWER(f, 1, 0xfa);
	unsigned char param[2] = { 0x04, 0 };
	// The command number carries its own counts: the low byte 0xed is what goes out, and the 1 in
	// bits 12 to 15 asks for one byte from param. That makes two writes, 0xed and then 0x04;
	// param[1] is not sent.
	KTEST_EXPECT_EQ(t, ps2_command(&f->ps2dev, param, 0x10ed), 0);
	KTEST_EXPECT_EQ(t, f->writes, 2u);
	KTEST_EXPECT_EQ(t, f->written[0], 0xed);
	KTEST_EXPECT_EQ(t, f->written[1], 0x04);
	kfree(f);

	/* A refused parameter fails the command. */
	f = fake_ps2_new(true);
	KTEST_ASSERT(t, f);
	ANSWER(f, 0, 0xfa);
	ANSWER(f, 1, 0xfe);
	// ps2_command reduces the refusal to -1, whereas ps2_sendbyte below returns the negated answer
	// byte.
	KTEST_EXPECT_EQ(t, ps2_command(&f->ps2dev, param, 0x10ed), -1);
	kfree(f);

	/* After a refusal, 0xfc is an error answer rather than a stray byte. */
	f = fake_ps2_new(true);
	KTEST_ASSERT(t, f);
	ANSWER(f, 0, 0xfe);
	ANSWER(f, 1, 0xfc);
	ANSWER(f, 2, 0xfa);
	// ps2_sendbyte is called directly here, so the test has to open and close the command itself.
	// All three sends share one bracket, which lets the second be judged in the light of the
	// refusal before it; the third shows that an earlier error does not stick.
	ps2_begin_command(&f->ps2dev);
	KTEST_EXPECT_EQ(t, ps2_sendbyte(&f->ps2dev, 0xed, 200), -0xfe);
	KTEST_EXPECT_EQ(t, ps2_sendbyte(&f->ps2dev, 0xed, 200), -0xfc);
	KTEST_EXPECT_EQ(t, ps2_sendbyte(&f->ps2dev, 0xed, 200), 0);
	ps2_end_command(&f->ps2dev);
	kfree(f);
}

static void ps2_silent_and_unwritable(struct ktest *t)
{
	/* Nobody answers: no acknowledgement within the limit. */
	struct fake_ps2 *f = fake_ps2_new(true);
	KTEST_ASSERT(t, f);
	ps2_begin_command(&f->ps2dev);
	// No script line was set, so the write succeeds and only the wait can fail. The limit of 20 ms
	// keeps the test short, and -1 differs from a refusal, which would give -0xfe.
	KTEST_EXPECT_EQ(t, ps2_sendbyte(&f->ps2dev, 0xf4, 20), -1);
	ps2_end_command(&f->ps2dev);
	kfree(f);

	/* A port that cannot be written fails at once, without waiting. */
	f = fake_ps2_new(false);
	KTEST_ASSERT(t, f);
	unsigned char param[2] = { 0xa5, 0xa5 };
	unsigned long start = jiffies;
	KTEST_EXPECT_EQ(t, ps2_command(&f->ps2dev, param, PS2_CMD_GETID), -1);
	// A timeout would return -1 as well, so the time limit is what proves that no wait took place.
	KTEST_EXPECT(t, time_before(jiffies, start + msecs_to_jiffies(100)));
	kfree(f);
}

static void ps2_keyboard_ids(struct ktest *t)
{
	// The false rows include 0xfa, the acknowledgement, and 0xaa, the reset answer: neither may
	// pass for a keyboard.
	static const struct {
		unsigned char id;
		bool keyboard;
	} cases[] = {
		{ 0xab, true }, { 0xac, true },	 { 0x2b, true },  { 0x5d, true },  { 0x60, true },
		{ 0x47, true }, { 0x00, false }, { 0x03, false }, { 0xaa, false }, { 0xfa, false },
	};
	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, ps2_is_keyboard_id(c.id), c.keyboard);
}

/* ------------------------------------------------------- i8042 decisions */

static void i8042_byte_decoding(struct ktest *t)
{
	const unsigned char AUX = I8042_STR_AUXDATA, MUXERR = I8042_STR_MUXERR;
	// Without MUX, status bit 0x40 means timeout and 0x80 parity. With MUX, the top two bits of an
	// AUX byte give the port instead: 0xc0 is port 3, 0x40 port 1. When MUXERR is set the data
	// byte is an error code: 0xff becomes parity and 0xfd timeout, both delivered as 0xfe.
	static const struct {
		const char *what;
		unsigned char str, data;
		bool mux, notimeout;
		unsigned long since_last_mux; /* ticks since the previous MUX byte */
		// Status of the previous MUX byte. It decides the port when an unknown error code follows
		// closely: 0x42 after 10 ticks is passed on as data for port 2, taken from 0x80 here,
		// although its own status says port 1. After 30 ticks it is a timeout on port 1.
		unsigned char last_str;
		int port_no;
		unsigned char out;
		unsigned int dfl;
	} cases[] = {
		{ "keyboard byte", 0x01, 0x1e, false, false, 0, 0, I8042_KBD_PORT_NO, 0x1e, 0 },
		{ "aux byte", 0x21, 0x08, false, false, 0, 0, I8042_AUX_PORT_NO, 0x08, 0 },
		{ "timeout", 0x41, 0x00, false, false, 0, 0, I8042_KBD_PORT_NO, 0x00, SERIO_TIMEOUT },
		{ "timeout ignored", 0x41, 0x00, false, true, 0, 0, I8042_KBD_PORT_NO, 0x00, 0 },
		{ "parity kept with notimeout", 0x81, 0x00, false, true, 0, 0, I8042_KBD_PORT_NO, 0x00, SERIO_PARITY },
		{ "MUX port 3", (unsigned char)(0xc0 | AUX), 0x08, true, false, 100, 0, I8042_MUX_PORT_NO + 3, 0x08,
		  0 },
		{ "MUX parity error", (unsigned char)(AUX | MUXERR), 0xff, true, false, 100, 0, I8042_MUX_PORT_NO,
		  0xfe, SERIO_PARITY },
		{ "MUX timeout code", (unsigned char)(0x40 | AUX | MUXERR), 0xfd, true, false, 100, 0,
		  I8042_MUX_PORT_NO + 1, 0xfe, SERIO_TIMEOUT },
		{ "MUX error soon after a good byte", (unsigned char)(0x40 | AUX | MUXERR), 0x42, true, false, 10,
		  (unsigned char)(0x80 | AUX), I8042_MUX_PORT_NO + 2, 0x42, 0 },
		{ "MUX error late", (unsigned char)(0x40 | AUX | MUXERR), 0x42, true, false, 30,
		  (unsigned char)(0x80 | AUX), I8042_MUX_PORT_NO + 1, 0xfe, SERIO_TIMEOUT },
		{ "keyboard byte with MUX", 0x01, 0x1e, true, false, 0, 0, I8042_KBD_PORT_NO, 0x1e, 0 },
	};
	for (const auto &c : cases) {
		// A fixed time keeps the rows independent of the real clock, and it exceeds the largest
		// gap of 100, so the subtraction below does not wrap.
		unsigned long now = 100000;
		// Built afresh for each row because i8042_decode gets it by pointer; state from one row
		// must not reach the next.
		struct i8042_mux_state mux = { .last_transmit = now - c.since_last_mux, .last_str = c.last_str };
		struct i8042_rx rx = i8042_decode(c.str, c.data, c.mux, c.notimeout, now, &mux);
		if (rx.port_no != c.port_no || rx.data != c.out || rx.dfl != c.dfl)
			pr_info("serio ktest: %s: port %d data %02x flags %u\n", c.what, rx.port_no, rx.data, rx.dfl);
		KTEST_EXPECT_EQ(t, rx.port_no, c.port_no);
		KTEST_EXPECT_EQ(t, rx.data, c.out);
		KTEST_EXPECT_EQ(t, rx.dfl, c.dfl);
	}
}

static void i8042_pnp_corrections(struct ktest *t)
{
	// Values are data port, command port, keyboard and AUX interrupt, nokbd, noaux. A missing AUX
	// interrupt depends on the rest: with plausible ports it is believed and sets noaux, but once
	// a port had to be corrected, as 0x61 to 0x60, the report is distrusted and 12 is filled in.
	// 0x160 lies outside the block of 0x60 and is kept.
	static const struct {
		const char *what;
		struct i8042_pnp_result in, out;
		bool busted;
	} cases[] = {
		{ "plausible", { 0x60, 0x64, 1, 12, false, false }, { 0x60, 0x64, 1, 12, false, false }, false },
		{ "data port in the default's block", { 0x62, 0x64, 1, 12, false, false },
		  { 0x60, 0x64, 1, 12, false, false }, true },
		{ "data port elsewhere", { 0x160, 0x164, 1, 12, false, false }, { 0x160, 0x164, 1, 12, false, false },
		  false },
		{ "no command port", { 0x60, 0, 1, 12, false, false }, { 0x60, 0x64, 1, 12, false, false }, true },
		/* Only the AUX device found: it reports no ports, which stay unset (-1). */
		{ "no ports reported", { -1, -1, 0, 12, false, false }, { 0x60, 0x64, 1, 12, false, false }, true },
		{ "no data port reported", { -1, 0x64, 1, 12, false, false }, { 0x60, 0x64, 1, 12, false, false },
		  true },
		{ "no AUX interrupt", { 0x60, 0x64, 1, 0, false, false }, { 0x60, 0x64, 1, 0, false, true }, false },
		{ "no AUX interrupt, data corrected", { 0x61, 0x64, 1, 0, false, false },
		  { 0x60, 0x64, 1, 12, false, false }, true },
		{ "no KBD interrupt", { 0x60, 0x64, 0, 12, false, false }, { 0x60, 0x64, 1, 12, false, false }, true },
		{ "no KBD interrupt with nokbd", { 0x60, 0x64, 0, 12, true, false }, { 0x60, 0x64, 0, 12, true, false },
		  false },
	};
	for (const auto &c : cases) {
		// Works on a copy because the correction happens in place and the table is const.
		struct i8042_pnp_result r = c.in;
		bool busted = i8042_pnp_correct(&r);
		bool ok = busted == c.busted && r.data_reg == c.out.data_reg && r.command_reg == c.out.command_reg &&
			  r.kbd_irq == c.out.kbd_irq && r.aux_irq == c.out.aux_irq && r.noaux == c.out.noaux;
		if (!ok)
			pr_info("serio ktest: %s: %#x,%#x irq %d,%d noaux %d busted %d\n", c.what, r.data_reg, r.command_reg,
				  r.kbd_irq, r.aux_irq, r.noaux, busted);
		KTEST_EXPECT(t, ok);
	}
}

// Two filters with equal bodies, because the slot tells them apart by address alone. Returning
// false lets a byte through, so a real keyboard keeps working while one is installed.
static bool pass_all_filter(unsigned char, unsigned char, struct serio *)
{
	return false;
}

static bool other_filter(unsigned char, unsigned char, struct serio *)
{
	return false;
}

static void i8042_filter_slot(struct ktest *t)
{
	/* One platform filter at a time; only the installed one can be removed. */
	KTEST_ASSERT(t, i8042_install_filter(pass_all_filter) == 0);
	KTEST_EXPECT_EQ(t, i8042_install_filter(other_filter), -EBUSY);
	KTEST_EXPECT_EQ(t, i8042_remove_filter(other_filter), -EINVAL);
	KTEST_EXPECT_EQ(t, i8042_remove_filter(pass_all_filter), 0);
	// The slot is empty by now, so even the former owner is refused, and the test leaves the slot
	// free.
	KTEST_EXPECT_EQ(t, i8042_remove_filter(pass_all_filter), -EINVAL);
}

/* ----------------------------------------------------- the bus, made up */

#define FAKE_TYPE SERIO_PS_PSTHRU
// fake_ids matches this id exactly: a port with 0xe7 binds, while FAKE_ID + 1 and FAKE_ID + 2 give
// ports that the test drivers leave alone.
#define FAKE_ID 0xe7

// Written by the driver callbacks and read by the tests. Each bus test clears it first, so the
// counts it expects start from zero.
struct fake_drv_state {
	// Null while nothing is bound. It holds one port only, so with two ports bound it names the
	// latest and the counters have to be used instead.
	struct serio *connected;
	unsigned int connects, disconnects, cleanups;
	unsigned char last_byte;
	unsigned int last_flags;
	unsigned int bytes;
};
static constinit struct fake_drv_state fake_state;

static irqreturn_t fake_interrupt(struct serio *, unsigned char data, unsigned int flags)
{
	fake_state.last_byte = data;
	fake_state.last_flags = flags;
	fake_state.bytes++;
	return IRQ_HANDLED;
}

// Opens the port before recording anything, so a failed open leaves the state as if no connect had
// happened.
static int fake_connect(struct serio *serio, struct serio_driver *drv)
{
	int err = serio_open(serio, drv);
	if (err)
		return err;
	fake_state.connected = serio;
	fake_state.connects++;
	return 0;
}

// Closes the port before clearing connected, since fake_unbound takes the null pointer as the sign
// that the port was let go.
static void fake_disconnect(struct serio *serio)
{
	serio_close(serio);
	fake_state.connected = nullptr;
	fake_state.disconnects++;
}

// SERIO_ANY leaves extra and proto open, so type and id decide the match. The empty entry ends the
// table, which both test drivers share.
static const struct serio_device_id fake_ids[] = {
	{ .type = FAKE_TYPE, .extra = SERIO_ANY, .id = FAKE_ID, .proto = SERIO_ANY },
	{},
};

// Not const: registration works on the object itself, and manual_bind changes during the tests.
// The tests reuse this one object, so each must unregister it before the next registers it again.
static constinit struct serio_driver fake_drv = {
	.description = "serio test driver",
	.id_table = fake_ids,
	.interrupt = fake_interrupt,
	.connect = fake_connect,
	.disconnect = fake_disconnect,
	.driver = {
		.name = "serio_ktest",
	},
};

// Polls because the bus binds ports in the background. 200 rounds of 10 ms allow about 2 s, and
// the last call catches a change during the final sleep. It sleeps, so it needs process context.
static bool wait_for(bool (*cond)(void))
{
	for (int i = 0; i < 200; i++) {
		if (cond())
			return true;
		msleep(10);
	}
	return cond();
}

static bool fake_bound(void)
{
	return fake_state.connected != nullptr;
}

static bool fake_unbound(void)
{
	return fake_state.connected == nullptr;
}

// Returns an unregistered port, or null when out of memory. After serio_register_port the bus
// looks after the memory: the tests end with serio_unregister_port and never kfree it.
static struct serio *fake_port_new(unsigned char id)
{
	auto *serio = static_cast<struct serio *>(kzalloc(sizeof(struct serio), GFP_KERNEL));
	if (!serio)
		return nullptr;
	serio->id.type = FAKE_TYPE;
	serio->id.id = id;
	strlcpy(serio->name, "serio test port", sizeof(serio->name));
	strlcpy(serio->phys, "ktest/serio0", sizeof(serio->phys));
	return serio;
}

static void serio_binds_and_delivers(struct ktest *t)
{
	memset(&fake_state, 0, sizeof(fake_state));
	// The driver comes first here, so it is the arrival of a port that triggers binding;
	// serio_child_ports covers the opposite order.
	KTEST_ASSERT(t, serio_register_driver(&fake_drv) == 0);

	/* A port nobody matches stays unbound. */
	struct serio *other = fake_port_new(FAKE_ID + 1);
	struct serio *port = fake_port_new(FAKE_ID);
	KTEST_ASSERT(t, other && port);
	serio_register_port(other);
	serio_register_port(port);

	KTEST_EXPECT(t, wait_for(fake_bound));
	KTEST_EXPECT(t, fake_state.connected == port);
	KTEST_EXPECT_EQ(t, fake_state.connects, 1u);
	KTEST_EXPECT(t, port->drv == &fake_drv);
	KTEST_EXPECT(t, other->drv == nullptr);
	// The binding is recorded twice, in the serio and in the generic device, and both must name
	// the same driver.
	KTEST_EXPECT(t, port->dev.driver == &fake_drv.driver);

	/* Bytes reach the bound driver with their flags. */
	KTEST_EXPECT_EQ(t, serio_interrupt(port, 0x5a, 0), IRQ_HANDLED);
	KTEST_EXPECT_EQ(t, fake_state.last_byte, 0x5a);
	KTEST_EXPECT_EQ(t, serio_interrupt(port, 0x11, SERIO_PARITY), IRQ_HANDLED);
	KTEST_EXPECT_EQ(t, fake_state.last_flags, (unsigned int)SERIO_PARITY);
	KTEST_EXPECT_EQ(t, fake_state.bytes, 2u);

	/* On an unbound port a clean byte asks for a rescan; a flagged one is not handled. */
	KTEST_EXPECT_EQ(t, serio_interrupt(other, 0x00, SERIO_TIMEOUT), IRQ_NONE);
	KTEST_EXPECT_EQ(t, serio_interrupt(other, 0x00, 0), IRQ_HANDLED);
	// Still the two bytes sent to port: neither byte for the unbound port reached fake_interrupt.
	KTEST_EXPECT_EQ(t, fake_state.bytes, 2u);

	/* A rescan of the bound port unbinds and binds it again. */
	serio_rescan(port);
	// fake_bound would be true at once, as the port is still connected when the rescan is merely
	// queued. The second connect is what shows that it was carried out.
	for (int i = 0; i < 200 && fake_state.connects < 2; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, fake_state.connects, 2u);
	KTEST_EXPECT_EQ(t, fake_state.disconnects, 1u);
	KTEST_EXPECT(t, fake_state.connected == port);

	/* Unregistering the driver unbinds it; no other driver takes the port. */
	serio_unregister_driver(&fake_drv);
	KTEST_EXPECT(t, wait_for(fake_unbound));
	// One disconnect from the rescan and one from unregistering the driver.
	KTEST_EXPECT_EQ(t, fake_state.disconnects, 2u);
	KTEST_EXPECT(t, port->drv == nullptr);

	serio_unregister_port(port);
	serio_unregister_port(other);
}

static void serio_child_ports(struct ktest *t)
{
	memset(&fake_state, 0, sizeof(fake_state));
	// This id matches no test driver, so the parent stays unbound and the counts below belong to
	// the child alone.
	struct serio *parent = fake_port_new(FAKE_ID + 2);
	KTEST_ASSERT(t, parent);
	serio_register_port(parent);

	struct serio *child = fake_port_new(FAKE_ID);
	KTEST_ASSERT(t, child);
	// Must be set before registration, which derives the depth (0 + 1 = 1) and the parent device
	// from it.
	child->parent = parent;
	serio_register_port(child);
	KTEST_EXPECT_EQ(t, child->depth, 1u);
	KTEST_EXPECT(t, child->dev.parent == &parent->dev);

	/* Unregistering left the driver in manual binding: ask for automatic binding again. */
	fake_drv.manual_bind = false;
	KTEST_ASSERT(t, serio_register_driver(&fake_drv) == 0);
	KTEST_EXPECT(t, wait_for(fake_bound));
	KTEST_EXPECT(t, fake_state.connected == child);
	KTEST_EXPECT(t, !list_empty(&parent->children));

	/* The parent takes its children with it, unbinding them first. */
	serio_unregister_port(parent);
	// Checked without waiting: the child must already be unbound when serio_unregister_port
	// returns.
	KTEST_EXPECT(t, fake_state.connected == nullptr);
	KTEST_EXPECT_EQ(t, fake_state.disconnects, 1u);

	// The child is not unregistered on its own, because it went with the parent and its pointer
	// may no longer be used.
	serio_unregister_driver(&fake_drv);
}

/* A second driver for the same ports. */
static constinit unsigned int other_connects;

// Counts successful opens only, and keeps apart from fake_state so that the two drivers can be
// told from each other.
static int other_connect(struct serio *serio, struct serio_driver *drv)
{
	int err = serio_open(serio, drv);
	if (!err)
		other_connects++;
	return err;
}

static void other_disconnect(struct serio *serio)
{
	serio_close(serio);
}

// Shares fake_ids and so competes for the same ports, but needs a name of its own, as a bus does
// not take two drivers of one name.
static constinit struct serio_driver other_drv = {
	.description = "second serio test driver",
	.id_table = fake_ids,
	.interrupt = fake_interrupt,
	.connect = other_connect,
	.disconnect = other_disconnect,
	.driver = {
		.name = "serio_ktest_other",
	},
};

// At file scope because the conditions passed to wait_for take no arguments.
static struct serio *pass_ports[2];

static bool first_driver_has_both(void)
{
	return fake_state.connects == 2;
}

static bool other_driver_has_both(void)
{
	return pass_ports[0]->drv == &other_drv && pass_ports[1]->drv == &other_drv;
}

static void serio_ports_pass_to_other_driver(struct ktest *t)
{
	memset(&fake_state, 0, sizeof(fake_state));
	other_connects = 0;
	// The earlier tests unregistered fake_drv, which left it in manual binding; without this reset
	// it would not pick up the ports.
	fake_drv.manual_bind = false;
	KTEST_ASSERT(t, serio_register_driver(&fake_drv) == 0);
	pass_ports[0] = fake_port_new(FAKE_ID);
	pass_ports[1] = fake_port_new(FAKE_ID);
	KTEST_ASSERT(t, pass_ports[0] && pass_ports[1]);
	serio_register_port(pass_ports[0]);
	serio_register_port(pass_ports[1]);
	KTEST_EXPECT(t, wait_for(first_driver_has_both));

	/* The second driver binds nothing while the first holds both ports ... */
	KTEST_ASSERT(t, serio_register_driver(&other_drv) == 0);
	// That nothing happens cannot be polled for, so a fixed pause gives the bus time to make a
	// wrong binding.
	msleep(50);
	KTEST_EXPECT_EQ(t, other_connects, 0u);

	/* ... and takes each of them when the first goes. */
	serio_unregister_driver(&fake_drv);
	KTEST_EXPECT(t, wait_for(other_driver_has_both));
	KTEST_EXPECT_EQ(t, other_connects, 2u);
	KTEST_EXPECT_EQ(t, fake_state.disconnects, 2u);

	// The ports go while other_drv is still registered, so its disconnect closes them and the
	// driver has nothing left to release.
	serio_unregister_port(pass_ports[0]);
	serio_unregister_port(pass_ports[1]);
	serio_unregister_driver(&other_drv);
}

// serio_binds_and_delivers does not reset manual_bind and relies on its initial false, so it has
// to run ahead of the other cases that register and unregister fake_drv.
KTEST_SUITE(serio, KTEST_CASE(ps2_get_id_answers), KTEST_CASE(ps2_reset_answers),
	    KTEST_CASE(ps2_parameters_and_refusals), KTEST_CASE(ps2_silent_and_unwritable),
	    KTEST_CASE(ps2_keyboard_ids), KTEST_CASE(i8042_byte_decoding), KTEST_CASE(i8042_pnp_corrections),
	    KTEST_CASE(i8042_filter_slot), KTEST_CASE(serio_binds_and_delivers), KTEST_CASE(serio_child_ports),
	    KTEST_CASE(serio_ports_pass_to_other_driver));
