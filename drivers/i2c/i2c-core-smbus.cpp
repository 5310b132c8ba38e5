/*
 * I2C transfers: raw message arrays through the adapter's algorithm under
 * its bus lock, checked against the adapter's limits and retried while it
 * answers -EAGAIN; the SMBus transactions, done by an adapter that speaks
 * SMBus or emulated as one or two raw messages, with the packet error
 * check computed here.
 */
#include <varno/i2c.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/string.h>
#include <varno/trace_events_i2c.h>

// Carries raw message arrays and SMBus transactions from a client to its adapter. The client
// helpers pack their arguments into a message or an i2c_smbus_data union and call i2c_transfer or
// i2c_smbus_xfer. An SMBus call tries the adapter's own smbus_xfer first and is otherwise built
// from messages that go through i2c_transfer, which takes the bus lock and leaves the quirk check,
// tracing and retries to __i2c_transfer. The static key counts users of the four i2c trace events
// and keeps message tracing switched off while there are none.
DEFINE_STATIC_KEY_FALSE(i2c_trace_msg);

extern "C" void i2c_transfer_trace_reg(void)
{
	static_key_slow_inc(&i2c_trace_msg.key);
}

extern "C" void i2c_transfer_trace_unreg(void)
{
	static_key_slow_dec(&i2c_trace_msg.key);
}

DEFINE_TRACE_FN(i2c_write, i2c_transfer_trace_reg, i2c_transfer_trace_unreg);
DEFINE_TRACE_FN(i2c_read, i2c_transfer_trace_reg, i2c_transfer_trace_unreg);
DEFINE_TRACE_FN(i2c_reply, i2c_transfer_trace_reg, i2c_transfer_trace_unreg);
DEFINE_TRACE_FN(i2c_result, i2c_transfer_trace_reg, i2c_transfer_trace_unreg);
DEFINE_TRACE(smbus_write);
DEFINE_TRACE(smbus_read);
DEFINE_TRACE(smbus_reply);
DEFINE_TRACE(smbus_result);

namespace {

/* CRC-8, x^8 + x^2 + x + 1, most significant bit first, one byte into the running value. */
u8 crc8(u16 data)
{
	// The byte sits in the upper half. 0x1070 << 3 is 0x8380, the polynomial 0x107 aligned to bit
	// 15, so each XOR clears the bit about to be shifted out. For 0x01 that happens at the eighth
	// step: 0x8000 ^ 0x8380 = 0x0380, shifted to 0x0700, giving 0x07.
	for (int i = 0; i < 8; i++) {
		if (data & 0x8000)
			data = data ^ (0x1070U << 3);
		data = (u16)(data << 1);
	}
	return (u8)(data >> 8);
}

// The result can be fed back in as crc, so a transaction split over two messages still gives one
// value. A count of zero returns crc unchanged.
u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count)
{
	for (size_t i = 0; i < count; i++)
		crc = crc8((u16)((crc ^ p[i]) << 8));
	return crc;
}

u8 i2c_8bit_addr_from_msg(const struct i2c_msg *msg)
{
	// The address byte as sent on the wire: 0x50 gives 0xa0 for a write and 0xa1 for a read.
	return (u8)((msg->addr << 1) | (msg->flags & I2C_M_RD));
}

/* Appends the PEC of a write-only transaction to its message. */
void i2c_smbus_add_pec(struct i2c_msg *msg)
{
	// The buffer needs a free byte after len. A 32-byte block write has len 34 with command and
	// count, so its PEC lands in msgbuf0[34], the last element.
	msg->buf[msg->len] = i2c_smbus_msg_pec(0, msg);
	msg->len++;
}

/* The last byte of a read is its PEC: -EBADMSG when it is not the one computed from the partial value. */
int i2c_smbus_check_pec(u8 cpec, struct i2c_msg *msg)
{
	// len is lowered first, so the PEC byte itself stays out of the sum.
	u8 rpec = msg->buf[--msg->len];
	cpec = i2c_smbus_msg_pec(cpec, msg);
	if (rpec != cpec) {
		pr_debug("i2c-core: Bad PEC 0x%02x vs. 0x%02x\n", rpec, cpec);
		return -EBADMSG;
	}
	return 0;
}

DEFINE_RATELIMIT_STATE(quirk_ratelimit, 5 * HZ, 10);

int i2c_quirk_error(struct i2c_adapter *adap, const struct i2c_msg *msg, const char *err_msg)
{
	if (__ratelimit(&quirk_ratelimit))
		dev_err(&adap->dev, "adapter quirk: %s (addr 0x%04x, size %u, %s)\n", err_msg, msg->addr, msg->len,
			msg->flags & I2C_M_RD ? "read" : "write");
	return -EOPNOTSUPP;
}

// The caller has made sure that adap->quirks is set. A limit of zero means no limit.
int i2c_check_for_quirks(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	const struct i2c_adapter_quirks *q = adap->quirks;
	int max_num = q->max_num_msgs;
	bool do_len_check = true;

	if (q->flags & I2C_AQ_COMB) {
		max_num = 2;
		if (num == 2) {
			if (q->flags & I2C_AQ_COMB_WRITE_FIRST && msgs[0].flags & I2C_M_RD)
				return i2c_quirk_error(adap, &msgs[0], "1st comb msg must be write");
			if (q->flags & I2C_AQ_COMB_READ_SECOND && !(msgs[1].flags & I2C_M_RD))
				return i2c_quirk_error(adap, &msgs[1], "2nd comb msg must be read");
			if (q->flags & I2C_AQ_COMB_SAME_ADDR && msgs[0].addr != msgs[1].addr)
				return i2c_quirk_error(adap, &msgs[0], "comb msg only to same addr");
			if (q->max_comb_1st_msg_len && msgs[0].len > q->max_comb_1st_msg_len)
				return i2c_quirk_error(adap, &msgs[0], "msg too long");
			if (q->max_comb_2nd_msg_len && msgs[1].len > q->max_comb_2nd_msg_len)
				return i2c_quirk_error(adap, &msgs[1], "msg too long");
			// A pair has its own two length limits; the general read and write limits then apply
			// only to other transfers, such as a single message.
			do_len_check = false;
		}
	}
	if (max_num && num > max_num)
		return i2c_quirk_error(adap, &msgs[0], "too many messages");

	for (int i = 0; do_len_check && i < num; i++) {
		u16 len = msgs[i].len;
		if (msgs[i].flags & I2C_M_RD) {
			if (q->max_read_len && len > q->max_read_len)
				return i2c_quirk_error(adap, &msgs[i], "msg too long");
		} else if (q->max_write_len && len > q->max_write_len) {
			return i2c_quirk_error(adap, &msgs[i], "msg too long");
		}
	}
	return 0;
}

/* Attempts 0..retries while the adapter answers -EAGAIN and the time-out has not passed. */
template <typename Attempt> int with_retries(struct i2c_adapter *adap, Attempt attempt)
{
	int ret = 0;
	unsigned long orig_jiffies = jiffies;
	// retries counts the extra attempts: 0 gives one call, 3 up to four. The time-out is looked at
	// only between attempts, so it does not cut one short.
	for (int tries = 0; tries <= adap->retries; tries++) {
		ret = attempt();
		if (ret != -EAGAIN)
			break;
		if (time_after(jiffies, orig_jiffies + (unsigned long)adap->timeout))
			break;
	}
	return ret;
}

// msg[0] normally sends the command and msg[1] fetches the answer. Received counts and PECs are
// checked before anything is copied to data. Returns 0 on success, not the message count.
s32 i2c_smbus_xfer_emulated(struct i2c_adapter *adapter, u16 addr, unsigned short flags, char read_write,
			    u8 command, int size, union i2c_smbus_data *data)
{
	/* Command, count, 32 bytes and PEC; the read side has no command. */
	u8 msgbuf0[I2C_SMBUS_BLOCK_MAX + 3];
	u8 msgbuf1[I2C_SMBUS_BLOCK_MAX + 2];
	int num = read_write == I2C_SMBUS_READ ? 2 : 1;
	struct i2c_msg msg[2] = { { addr, flags, 1, msgbuf0 }, { addr, (u16)(flags | I2C_M_RD), 0, msgbuf1 } };
	u8 partial_pec = 0;

	msgbuf0[0] = command;
	switch (size) {
	case I2C_SMBUS_QUICK:
		// No data moves; the read/write bit of the address byte is the whole payload.
		msg[0].len = 0;
		msg[0].flags = (u16)(flags | (read_write == I2C_SMBUS_READ ? I2C_M_RD : 0));
		num = 1;
		break;
	// A byte write needs nothing more: the command is the data byte and msg[0] already has length
	// 1. A byte read is a single message received into msgbuf0.
	case I2C_SMBUS_BYTE:
		if (read_write == I2C_SMBUS_READ) {
			msg[0].flags = (u16)(I2C_M_RD | flags);
			num = 1;
		}
		break;
	case I2C_SMBUS_BYTE_DATA:
		if (read_write == I2C_SMBUS_READ)
			msg[1].len = 1;
		else {
			msg[0].len = 2;
			msgbuf0[1] = data->byte;
		}
		break;
	case I2C_SMBUS_WORD_DATA:
		if (read_write == I2C_SMBUS_READ)
			msg[1].len = 2;
		else {
			msg[0].len = 3;
			// The low byte goes first: 0x1234 is sent as 0x34, 0x12.
			msgbuf0[1] = (u8)(data->word & 0xff);
			msgbuf0[2] = (u8)(data->word >> 8);
		}
		break;
	case I2C_SMBUS_PROC_CALL:
		num = 2;
		// A process call writes and then reads, whatever direction was passed; setting READ makes
		// the copy to data at the end run.
		read_write = I2C_SMBUS_READ;
		msg[0].len = 3;
		msg[1].len = 2;
		msgbuf0[1] = (u8)(data->word & 0xff);
		msgbuf0[2] = (u8)(data->word >> 8);
		break;
	case I2C_SMBUS_BLOCK_DATA:
		if (read_write == I2C_SMBUS_READ) {
			// The length is not known yet: one byte is asked for, the count, and the adapter
			// extends the message by what it says.
			msg[1].flags |= I2C_M_RECV_LEN;
			msg[1].len = 1;
		} else {
			// Two more than the count, for the command and the count byte: block[0] = 3 gives len
			// 5, and the loop copies block[0..3] behind the command. The limit is tested before
			// the copy because msgbuf0 holds just 32 data bytes.
			msg[0].len = (u16)(data->block[0] + 2);
			if (msg[0].len > I2C_SMBUS_BLOCK_MAX + 2) {
				dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
				return -EINVAL;
			}
			for (int i = 1; i < msg[0].len; i++)
				msgbuf0[i] = data->block[i - 1];
		}
		break;
	case I2C_SMBUS_BLOCK_PROC_CALL:
		num = 2;
		read_write = I2C_SMBUS_READ;
		if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
			dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
			return -EINVAL;
		}
		msg[0].len = (u16)(data->block[0] + 2);
		for (int i = 1; i < msg[0].len; i++)
			msgbuf0[i] = data->block[i - 1];
		msg[1].flags |= I2C_M_RECV_LEN;
		msg[1].len = 1;
		break;
	case I2C_SMBUS_I2C_BLOCK_DATA:
		if (data->block[0] > I2C_SMBUS_BLOCK_MAX) {
			dev_err(&adapter->dev, "Invalid block write size %d\n", data->block[0]);
			return -EINVAL;
		}
		if (read_write == I2C_SMBUS_READ)
			msg[1].len = data->block[0];
		else {
			// No count byte goes on the wire here, so 3 bytes make a message of 4 and copying
			// starts at block[1].
			msg[0].len = (u16)(data->block[0] + 1);
			for (int i = 1; i <= data->block[0]; i++)
				msgbuf0[i] = data->block[i];
		}
		break;
	default:
		dev_err(&adapter->dev, "Unsupported transaction %d\n", size);
		return -EOPNOTSUPP;
	}

	// Quick has no data byte to protect, and I2C block transfers carry no PEC even when the client
	// asks for it.
	bool pec = (flags & I2C_CLIENT_PEC) && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;
	if (pec) {
		// A transaction has one PEC, at its very end: a lone write gets it appended, while the
		// write before a read only contributes to the running value checked later.
		if (!(msg[0].flags & I2C_M_RD)) {
			if (num == 1)
				i2c_smbus_add_pec(&msg[0]);
			else
				partial_pec = i2c_smbus_msg_pec(0, &msg[0]);
		}
		if (msg[num - 1].flags & I2C_M_RD)
			msg[num - 1].len++;
	}

	int status = i2c_transfer(adapter, msg, num);
	if (status < 0)
		return status;
	/*
	 * The device chose a block read's count: more than 32 would be copied
	 * past the caller's record (and past this buffer).
	 */
	if ((msg[num - 1].flags & I2C_M_RECV_LEN) && msgbuf1[0] > I2C_SMBUS_BLOCK_MAX) {
		dev_err(&adapter->dev, "Invalid block size returned: %d\n", msgbuf1[0]);
		return -EPROTO;
	}

	// This follows the count check because the length used for the sum depends on that count. For
	// a block read of 4 bytes len has grown from 2 to 6 and the PEC is buf[5].
	if (pec && (msg[num - 1].flags & I2C_M_RD)) {
		status = i2c_smbus_check_pec(partial_pec, &msg[num - 1]);
		if (status < 0)
			return status;
	}

	if (read_write == I2C_SMBUS_READ) {
		switch (size) {
		case I2C_SMBUS_BYTE:
			data->byte = msgbuf0[0];
			break;
		case I2C_SMBUS_BYTE_DATA:
			data->byte = msgbuf1[0];
			break;
		case I2C_SMBUS_WORD_DATA:
		case I2C_SMBUS_PROC_CALL:
			data->word = (u16)(msgbuf1[0] | (msgbuf1[1] << 8));
			break;
		case I2C_SMBUS_I2C_BLOCK_DATA:
			// block[0] still holds the length the caller asked for; the block reads below
			// overwrite it with the device's count.
			for (int i = 0; i < data->block[0]; i++)
				data->block[i + 1] = msgbuf1[i];
			break;
		case I2C_SMBUS_BLOCK_DATA:
		case I2C_SMBUS_BLOCK_PROC_CALL:
			for (int i = 0; i < msgbuf1[0] + 1; i++)
				data->block[i] = msgbuf1[i];
			break;
		}
	}
	return 0;
}

} // namespace

extern "C" {

// Covers the address byte and then len bytes of buf. For a write followed by a read, pass the
// first result in as pec for the second message.
u8 i2c_smbus_msg_pec(u8 pec, struct i2c_msg *msg)
{
	u8 addr = i2c_8bit_addr_from_msg(msg);
	pec = i2c_smbus_pec(pec, &addr, 1);
	return i2c_smbus_pec(pec, msg->buf, msg->len);
}

// For callers that already hold the bus lock and know that master_xfer exists; neither is checked
// here. Returns the algorithm's result, the number of messages done or a negative error.
int __i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	int ret;

	if (adap->quirks && i2c_check_for_quirks(adap, msgs, num))
		return -EOPNOTSUPP;
	/* Looking at each message costs something: only while someone listens. */
	if (static_branch_unlikely(&i2c_trace_msg)) {
		for (int i = 0; i < num; i++) {
			if (msgs[i].flags & I2C_M_RD)
				trace_i2c_read(adap, &msgs[i], i);
			else
				trace_i2c_write(adap, &msgs[i], i);
		}
	}
	ret = with_retries(adap, [&] { return adap->algo->master_xfer(adap, msgs, num); });
	if (static_branch_unlikely(&i2c_trace_msg)) {
		int i;
		// Only the first ret messages count as done; on an error the loop does not run.
		for (i = 0; i < ret; i++)
			if (msgs[i].flags & I2C_M_RD)
				trace_i2c_reply(adap, &msgs[i], i);
		trace_i2c_result(adap, ret > 0 ? i : 0, ret);
	}
	return ret;
}
EXPORT_SYMBOL(__i2c_transfer);

int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	if (!adap->algo->master_xfer) {
		dev_dbg(&adap->dev, "I2C level transfers not supported\n");
		return -EOPNOTSUPP;
	}
	/* Ordinary locks sleep here: from atomic context only a free bus will do. */
	if (in_atomic() || irqs_disabled()) {
		// A busy bus gives -EAGAIN at once: the retry loop runs under the lock and does not cover
		// this.
		if (!adap->lock_ops->trylock_bus(adap, I2C_LOCK_SEGMENT))
			return -EAGAIN;
	} else {
		i2c_lock_bus(adap, I2C_LOCK_SEGMENT);
	}
	int ret = __i2c_transfer(adap, msgs, num);
	i2c_unlock_bus(adap, I2C_LOCK_SEGMENT);
	return ret;
}
EXPORT_SYMBOL(i2c_transfer);

int i2c_master_send(const struct i2c_client *client, const char *buf, int count)
{
	// Only the ten-bit flag is passed on, so a client's PEC setting has no effect on plain
	// transfers.
	struct i2c_msg msg = { client->addr, (u16)(client->flags & I2C_M_TEN), (u16)count,
			       reinterpret_cast<u8 *>(const_cast<char *>(buf)) };
	int ret = i2c_transfer(client->adapter, &msg, 1);
	return ret == 1 ? count : ret;
}
EXPORT_SYMBOL(i2c_master_send);

int i2c_master_recv(const struct i2c_client *client, char *buf, int count)
{
	struct i2c_msg msg = { client->addr, (u16)((client->flags & I2C_M_TEN) | I2C_M_RD), (u16)count,
			       reinterpret_cast<u8 *>(buf) };
	int ret = i2c_transfer(client->adapter, &msg, 1);
	return ret == 1 ? count : ret;
}
EXPORT_SYMBOL(i2c_master_recv);

s32 i2c_smbus_xfer(struct i2c_adapter *adapter, u16 addr, unsigned short flags, char read_write, u8 command,
		   int protocol, union i2c_smbus_data *data)
{
	s32 res;

	if (read_write == I2C_SMBUS_WRITE || protocol == I2C_SMBUS_PROC_CALL || protocol == I2C_SMBUS_BLOCK_PROC_CALL)
		trace_smbus_write(adapter, addr, flags, read_write, command, protocol, data);
	else
		trace_smbus_read(adapter, addr, flags, read_write, command, protocol);

	flags &= I2C_M_TEN | I2C_CLIENT_PEC | I2C_CLIENT_SCCB;
	if (adapter->algo->smbus_xfer) {
		// The native routine bypasses i2c_transfer, so the lock is taken here. It must be released
		// before the fallback, which takes the same lock inside i2c_transfer.
		i2c_lock_bus(adapter, I2C_LOCK_SEGMENT);
		res = with_retries(adapter, [&] {
			return adapter->algo->smbus_xfer(adapter, addr, flags, read_write, command, protocol, data);
		});
		i2c_unlock_bus(adapter, I2C_LOCK_SEGMENT);
		// Fall back only when the adapter refused this transaction and can do raw messages; other
		// results are final.
		if (res != -EOPNOTSUPP || !adapter->algo->master_xfer)
			goto trace;
	}
	res = i2c_smbus_xfer_emulated(adapter, addr, flags, read_write, command, protocol, data);
trace:
	if (read_write == I2C_SMBUS_READ)
		trace_smbus_reply(adapter, addr, flags, read_write, command, protocol, data);
	trace_smbus_result(adapter, addr, flags, read_write, command, protocol, res);
	return res;
}
EXPORT_SYMBOL(i2c_smbus_xfer);

s32 i2c_smbus_read_byte(const struct i2c_client *client)
{
	union i2c_smbus_data data;
	s32 status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE,
				    &data);
	// 0 to 255 or a negative error; data is looked at only on success.
	return status < 0 ? status : data.byte;
}
EXPORT_SYMBOL(i2c_smbus_read_byte);

s32 i2c_smbus_write_byte(const struct i2c_client *client, u8 value)
{
	// The value travels in the command argument, so there is no data union to pass.
	return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, value, I2C_SMBUS_BYTE,
			      nullptr);
}
EXPORT_SYMBOL(i2c_smbus_write_byte);

s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command)
{
	union i2c_smbus_data data;
	s32 status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
				    I2C_SMBUS_BYTE_DATA, &data);
	return status < 0 ? status : data.byte;
}
EXPORT_SYMBOL(i2c_smbus_read_byte_data);

s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value)
{
	union i2c_smbus_data data;
	data.byte = value;
	return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
			      I2C_SMBUS_BYTE_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_byte_data);

s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command)
{
	union i2c_smbus_data data;
	s32 status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
				    I2C_SMBUS_WORD_DATA, &data);
	return status < 0 ? status : data.word;
}
EXPORT_SYMBOL(i2c_smbus_read_word_data);

s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value)
{
	union i2c_smbus_data data;
	data.word = value;
	return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
			      I2C_SMBUS_WORD_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_word_data);

// values needs room for 32 bytes, as the device picks the count, which is returned.
s32 i2c_smbus_read_block_data(const struct i2c_client *client, u8 command, u8 *values)
{
	union i2c_smbus_data data;
	s32 status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
				    I2C_SMBUS_BLOCK_DATA, &data);
	if (status)
		return status;
	/* An adapter that speaks SMBus itself may hand back a count past the caller's 32 bytes. */
	if (data.block[0] > I2C_SMBUS_BLOCK_MAX)
		return -EPROTO;
	memcpy(values, &data.block[1], data.block[0]);
	return data.block[0];
}
EXPORT_SYMBOL(i2c_smbus_read_block_data);

// Longer input is cut to 32 bytes without an error, and the result does not tell the caller.
s32 i2c_smbus_write_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values)
{
	union i2c_smbus_data data;
	if (length > I2C_SMBUS_BLOCK_MAX)
		length = I2C_SMBUS_BLOCK_MAX;
	data.block[0] = length;
	memcpy(&data.block[1], values, length);
	return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
			      I2C_SMBUS_BLOCK_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_block_data);

s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, u8 *values)
{
	union i2c_smbus_data data;
	if (length > I2C_SMBUS_BLOCK_MAX)
		length = I2C_SMBUS_BLOCK_MAX;
	// The length is an input here: the emulated path reads this many bytes and leaves block[0]
	// unchanged.
	data.block[0] = length;
	s32 status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
				    I2C_SMBUS_I2C_BLOCK_DATA, &data);
	if (status < 0)
		return status;
	if (data.block[0] > I2C_SMBUS_BLOCK_MAX)
		return -EPROTO;
	memcpy(values, &data.block[1], data.block[0]);
	return data.block[0];
}
EXPORT_SYMBOL(i2c_smbus_read_i2c_block_data);

s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values)
{
	union i2c_smbus_data data;
	if (length > I2C_SMBUS_BLOCK_MAX)
		length = I2C_SMBUS_BLOCK_MAX;
	data.block[0] = length;
	// The count in block[0] only sizes the transfer; unlike in a block write, the emulated path
	// does not send it.
	memcpy(data.block + 1, values, length);
	return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
			      I2C_SMBUS_I2C_BLOCK_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_i2c_block_data);

// Reads consecutive registers with the best access the adapter has: one block, else words with a
// byte for an odd tail, else bytes. The device must number its registers per byte. Length 5 at
// command 0x10 reads words at 0x10 and 0x12 and a byte at 0x14, then returns 5. A failure part way
// returns the error, with earlier bytes already in values.
s32 i2c_smbus_read_i2c_block_data_or_emulated(const struct i2c_client *client, u8 command, u8 length,
					      u8 *values)
{
	u8 i = 0;
	s32 status;

	if (length > I2C_SMBUS_BLOCK_MAX)
		length = I2C_SMBUS_BLOCK_MAX;
	if (i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_I2C_BLOCK))
		return i2c_smbus_read_i2c_block_data(client, command, length, values);
	if (!i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_BYTE_DATA))
		return -EOPNOTSUPP;

	if (i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_WORD_DATA)) {
		while ((i + 2) <= length) {
			status = i2c_smbus_read_word_data(client, (u8)(command + i));
			if (status < 0)
				return status;
			values[i] = (u8)(status & 0xff);
			values[i + 1] = (u8)(status >> 8);
			i += 2;
		}
	}
	while (i < length) {
		status = i2c_smbus_read_byte_data(client, (u8)(command + i));
		if (status < 0)
			return status;
		values[i] = (u8)status;
		i++;
	}
	return i;
}
EXPORT_SYMBOL(i2c_smbus_read_i2c_block_data_or_emulated);

} // extern "C"
