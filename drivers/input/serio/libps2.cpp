/*
 * PS/2 command protocol over a serio port.
 *
 * The command state (flags, cmdbuf, cmdcnt, nak) is shared with the port's
 * receive path and changes only under the port's lock, which the driver's
 * interrupt callback holds while it calls ps2_handle_ack and
 * ps2_handle_response. The sender sleeps on ps2dev->wait without it.
 */
#include <varno/libps2.h>
#include <varno/jiffies.h>
#include <varno/sched.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/atomic.h>
#include <varno/kernel.h>

// Sends a command byte and its parameters one at a time, waiting for each to be acknowledged, then
// waits for the answer bytes. ps2_sendbyte raises PS2_FLAG_ACK and sleeps; on the interrupt side
// ps2_handle_ack settles nak and opens the answer phase, and ps2_handle_response fills cmdbuf and
// wakes the sender. The command mutex keeps two commands from using this state at once.
#define PS2_ACK_TIMEOUT_MS 200
#define PS2_RESET_ACK_TIMEOUT_MS 1000
#define PS2_ANSWER_TIMEOUT_MS 500
#define PS2_RESET_ANSWER_TIMEOUT_MS 4000
#define PS2_RESET_REST_TIMEOUT_MS 100

static bool ps2_flag(struct ps2dev *ps2dev, unsigned long flag)
{
	// Read without the port's lock, as the condition a sleeping sender tests; the sender takes the
	// lock again before it copies nak or the answer.
	return AtomicRef(ps2dev->flags).load(MemoryOrder::Acquire) & flag;
}

extern "C" void ps2_init(struct ps2dev *ps2dev, struct serio *serio)
{
	mutex_init(&ps2dev->cmd_mutex);
	init_waitqueue_head(&ps2dev->wait);
	ps2dev->serio = serio;
}
EXPORT_SYMBOL(ps2_init);

static struct mutex *ps2_cmd_mutex(struct ps2dev *ps2dev)
{
	// Devices on ports that were given the same mutex run their commands one after another. Begin
	// and end each look it up afresh, so the pointer must not change between them.
	return ps2dev->serio->ps2_cmd_mutex ? ps2dev->serio->ps2_cmd_mutex : &ps2dev->cmd_mutex;
}

extern "C" void ps2_begin_command(struct ps2dev *ps2dev)
{
	mutex_lock(ps2_cmd_mutex(ps2dev));
}
EXPORT_SYMBOL(ps2_begin_command);

extern "C" void ps2_end_command(struct ps2dev *ps2dev)
{
	mutex_unlock(ps2_cmd_mutex(ps2dev));
}
EXPORT_SYMBOL(ps2_end_command);

extern "C" int ps2_sendbyte(struct ps2dev *ps2dev, u8 byte, unsigned int timeout)
{
	serio_pause_rx(ps2dev->serio);
	// Prepared before the write, since the reply may come at once. With nak preset to 1, a failed
	// write or an unanswered byte returns -1; a refusal returns the negated reply code.
	ps2dev->nak = 1;
	ps2dev->flags |= PS2_FLAG_ACK;
	serio_continue_rx(ps2dev->serio);

	if (serio_write(ps2dev->serio, byte) == 0)
		wait_event_timeout(ps2dev->wait, !ps2_flag(ps2dev, PS2_FLAG_ACK), msecs_to_jiffies(timeout));

	serio_pause_rx(ps2dev->serio);
	ps2dev->flags &= ~PS2_FLAG_ACK;
	int nak = ps2dev->nak;
	serio_continue_rx(ps2dev->serio);
	return -nak;
}
EXPORT_SYMBOL(ps2_sendbyte);

extern "C" void ps2_drain(struct ps2dev *ps2dev, unsigned int maxbytes, unsigned int timeout)
{
	// cmdcnt also serves as the index into cmdbuf, so it must not exceed the buffer's size.
	if (maxbytes > sizeof(ps2dev->cmdbuf)) {
		WARN_ON(1);
		maxbytes = sizeof(ps2dev->cmdbuf);
	}

	ps2_begin_command(ps2dev);

	serio_pause_rx(ps2dev->serio);
	ps2dev->flags = PS2_FLAG_CMD;
	ps2dev->cmdcnt = (u8)maxbytes;
	serio_continue_rx(ps2dev->serio);

	wait_event_timeout(ps2dev->wait, !ps2_flag(ps2dev, PS2_FLAG_CMD), msecs_to_jiffies(timeout));

	ps2_end_command(ps2dev);
}
EXPORT_SYMBOL(ps2_drain);

extern "C" bool ps2_is_keyboard_id(u8 id_byte)
{
	static constexpr u8 keyboard_ids[] = { 0xab, 0xac, 0x2b, 0x5d, 0x60, 0x47 };
	for (u8 id : keyboard_ids)
		if (id == id_byte)
			return true;
	return false;
}
EXPORT_SYMBOL(ps2_is_keyboard_id);

/*
 * After the first answer byte: a reset's second byte comes soon or not at
 * all (keyboards send only 0xaa); a get ID answered by something other than
 * a keyboard identity has nothing more to come.
 */
static long ps2_adjust_timeout(struct ps2dev *ps2dev, unsigned int command, long timeout)
{
	switch (command) {
	case PS2_CMD_RESET_BAT:
		if (timeout > (long)msecs_to_jiffies(PS2_RESET_REST_TIMEOUT_MS))
			timeout = (long)msecs_to_jiffies(PS2_RESET_REST_TIMEOUT_MS);
		break;
	case PS2_CMD_GETID:
		// The first of the two answer bytes lies at index 1, because the buffer fills from its
		// end. Clearing cmdcnt makes __ps2_command accept the short answer as complete.
		if (!ps2_is_keyboard_id(ps2dev->cmdbuf[1])) {
			serio_pause_rx(ps2dev->serio);
			ps2dev->flags = 0;
			ps2dev->cmdcnt = 0;
			serio_continue_rx(ps2dev->serio);
			timeout = 0;
		}
		break;
	default:
		break;
	}
	return timeout;
}

extern "C" int __ps2_command(struct ps2dev *ps2dev, u8 *param, unsigned int command)
{
	// The command word packs both counts above the byte to send: 0x02f2 sends 0xf2 with no
	// parameters and expects two bytes back. The caller must hold the command mutex, as
	// ps2_command does.
	unsigned int send = (command >> 12) & 0xf;
	unsigned int receive = (command >> 8) & 0xf;
	int rc = -1;

	if (receive > sizeof(ps2dev->cmdbuf)) {
		WARN_ON(1);
		return -1;
	}
	if (send && !param) {
		WARN_ON(1);
		return -1;
	}

	serio_pause_rx(ps2dev->serio);
	ps2dev->flags = command == PS2_CMD_GETID ? PS2_FLAG_WAITID : 0;
	ps2dev->cmdcnt = (u8)receive;
	/* The caller's defaults sit where the answer bytes would land. */
	if (receive && param)
		for (unsigned int i = 0; i < receive; i++)
			ps2dev->cmdbuf[receive - 1 - i] = param[i];
	serio_continue_rx(ps2dev->serio);

	if (ps2_sendbyte(ps2dev, command & 0xff,
			 command == PS2_CMD_RESET_BAT ? PS2_RESET_ACK_TIMEOUT_MS : PS2_ACK_TIMEOUT_MS))
		goto out;

	for (unsigned int i = 0; i < send; i++)
		if (ps2_sendbyte(ps2dev, param[i], PS2_ACK_TIMEOUT_MS))
			goto out;

	{
		long timeout = (long)msecs_to_jiffies(command == PS2_CMD_RESET_BAT ? PS2_RESET_ANSWER_TIMEOUT_MS
										   : PS2_ANSWER_TIMEOUT_MS);
		// Returns at once if no answer is expected, as the flag was not raised. Otherwise the
		// result is the time left, so both waits draw on one allowance.
		timeout = wait_event_timeout(ps2dev->wait, !ps2_flag(ps2dev, PS2_FLAG_CMD1), timeout);

		if (ps2dev->cmdcnt && !ps2_flag(ps2dev, PS2_FLAG_CMD1)) {
			timeout = ps2_adjust_timeout(ps2dev, command, timeout);
			wait_event_timeout(ps2dev->wait, !ps2_flag(ps2dev, PS2_FLAG_CMD), timeout);
		}
	}

	serio_pause_rx(ps2dev->serio);
	if (param)
		for (unsigned int i = 0; i < receive; i++)
			param[i] = ps2dev->cmdbuf[receive - 1 - i];
	/* A keyboard answers a reset with one byte of the two. */
	if (ps2dev->cmdcnt && (command != PS2_CMD_RESET_BAT || ps2dev->cmdcnt != 1))
		rc = -1;
	else
		rc = 0;
	serio_continue_rx(ps2dev->serio);

out:
	serio_pause_rx(ps2dev->serio);
	ps2dev->flags = 0;
	serio_continue_rx(ps2dev->serio);
	return rc;
}
EXPORT_SYMBOL(__ps2_command);

extern "C" int ps2_command(struct ps2dev *ps2dev, u8 *param, unsigned int command)
{
	ps2_begin_command(ps2dev);
	int rc = __ps2_command(ps2dev, param, command);
	ps2_end_command(ps2dev);
	return rc;
}
EXPORT_SYMBOL(ps2_command);

extern "C" int ps2_handle_ack(struct ps2dev *ps2dev, u8 data)
{
	switch (data) {
	case PS2_RET_ACK:
		ps2dev->nak = 0;
		break;
	case PS2_RET_NAK:
		ps2dev->flags |= PS2_FLAG_NAK;
		ps2dev->nak = PS2_RET_NAK;
		break;
	case PS2_RET_ERR:
		if (ps2dev->flags & PS2_FLAG_NAK) {
			ps2dev->flags &= ~PS2_FLAG_NAK;
			ps2dev->nak = PS2_RET_ERR;
			break;
		}
		[[fallthrough]];
	case 0x00: /* mice answer get ID with their identity and no acknowledgement */
	case 0x03:
	case 0x04:
		// Worked case: get ID expects two bytes and a mouse sends 0x03. It counts as the
		// acknowledgement here, then goes to ps2_handle_response as the first answer, leaving
		// cmdcnt at 1. ps2_adjust_timeout sees no keyboard identity and ends the command, so
		// param[0] becomes 0x03 and param[1] keeps the caller's default.
		if (ps2dev->flags & PS2_FLAG_WAITID) {
			ps2dev->nak = 0;
			break;
		}
		[[fallthrough]];
	default:
		return 0;
	}

	if (!ps2dev->nak) {
		ps2dev->flags &= ~PS2_FLAG_NAK;
		if (ps2dev->cmdcnt)
			ps2dev->flags |= PS2_FLAG_CMD | PS2_FLAG_CMD1;
	}
	ps2dev->flags &= ~PS2_FLAG_ACK;
	wake_up(&ps2dev->wait);

	if (data != PS2_RET_ACK)
		ps2_handle_response(ps2dev, data);
	return 1;
}
EXPORT_SYMBOL(ps2_handle_ack);

extern "C" int ps2_handle_response(struct ps2dev *ps2dev, u8 data)
{
	// With two bytes expected, the first goes to cmdbuf[1] and the second to cmdbuf[0];
	// __ps2_command reverses them when it copies. Bytes beyond the expected count are dropped.
	if (ps2dev->cmdcnt)
		ps2dev->cmdbuf[--ps2dev->cmdcnt] = data;

	if (ps2dev->flags & PS2_FLAG_CMD1) {
		ps2dev->flags &= ~PS2_FLAG_CMD1;
		if (ps2dev->cmdcnt)
			wake_up(&ps2dev->wait);
	}
	if (!ps2dev->cmdcnt) {
		ps2dev->flags &= ~PS2_FLAG_CMD;
		wake_up(&ps2dev->wait);
	}
	return 1;
}
EXPORT_SYMBOL(ps2_handle_response);

extern "C" void ps2_cmd_aborted(struct ps2dev *ps2dev)
{
	// A nak of 1 makes the waiting ps2_sendbyte return -1.
	if (ps2dev->flags & PS2_FLAG_ACK)
		ps2dev->nak = 1;
	if (ps2dev->flags & (PS2_FLAG_ACK | PS2_FLAG_CMD))
		wake_up(&ps2dev->wait);
	ps2dev->flags &= PS2_FLAG_NAK;
}
EXPORT_SYMBOL(ps2_cmd_aborted);
