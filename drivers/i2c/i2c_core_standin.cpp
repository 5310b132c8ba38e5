/*
 * I2C transfers handed straight to the adapter's algorithm.
 *
 * STAND-IN until the I2C core exists: no adapter locking, retries or
 * emulation of SMBus over plain transfers; an adapter without the routine
 * a call needs answers -EOPNOTSUPP.
 */
#include <varno/i2c.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/export.h>

namespace {

// Gives clients register and block access through one direct call of the adapter's algorithm. The
// register and block helpers fill an i2c_smbus_data union and go through smbus_xfer, while
// i2c_master_send wraps its buffer in one message for i2c_transfer. Negative results are passed
// back unchanged; otherwise the read helpers return the value or the byte count.
s32 smbus_xfer(const struct i2c_client *client, char read_write, u8 command, int size,
	       union i2c_smbus_data *data)
{
	struct i2c_adapter *adap = client->adapter;

	if (!adap->algo->smbus_xfer)
		return -EOPNOTSUPP;
	return adap->algo->smbus_xfer(adap, client->addr, client->flags, read_write, command, size, data);
}

} // namespace

extern "C" {

// The result is the algorithm's own; i2c_master_send takes 1 to mean that its single message was
// done.
int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	if (!adap->algo->master_xfer)
		return -EOPNOTSUPP;
	return adap->algo->master_xfer(adap, msgs, num);
}
EXPORT_SYMBOL(i2c_transfer);

int i2c_master_send(const struct i2c_client *client, const char *buf, int count)
{
	// Flags of 0 make this a plain write; the client's own flags are not passed on.
	struct i2c_msg msg = { client->addr, 0, (u16)count, reinterpret_cast<u8 *>(const_cast<char *>(buf)) };
	int ret = i2c_transfer(client->adapter, &msg, 1);

	return ret == 1 ? count : ret;
}
EXPORT_SYMBOL(i2c_master_send);

s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command)
{
	union i2c_smbus_data data;
	s32 ret = smbus_xfer(client, I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data);

	return ret < 0 ? ret : data.byte;
}
EXPORT_SYMBOL(i2c_smbus_read_byte_data);

s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value)
{
	union i2c_smbus_data data;

	data.byte = value;
	return smbus_xfer(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_BYTE_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_byte_data);

s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command)
{
	union i2c_smbus_data data;
	s32 ret = smbus_xfer(client, I2C_SMBUS_READ, command, I2C_SMBUS_WORD_DATA, &data);

	return ret < 0 ? ret : data.word;
}
EXPORT_SYMBOL(i2c_smbus_read_word_data);

s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value)
{
	union i2c_smbus_data data;

	data.word = value;
	return smbus_xfer(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_WORD_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_word_data);

s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command, u8 length,
				  u8 *values)
{
	union i2c_smbus_data data;

	if (length > I2C_SMBUS_BLOCK_MAX)
		length = I2C_SMBUS_BLOCK_MAX;
	data.block[0] = length;
	s32 ret = smbus_xfer(client, I2C_SMBUS_READ, command, I2C_SMBUS_I2C_BLOCK_DATA, &data);
	if (ret < 0)
		return ret;
	// The adapter may have stored its own count. It is cut to the length asked for, since values
	// need not hold more: asked for 8 and told 12, the copy takes 8 bytes and 8 is returned.
	if (data.block[0] > length)
		data.block[0] = length;
	memcpy(values, &data.block[1], data.block[0]);
	return data.block[0];
}
EXPORT_SYMBOL(i2c_smbus_read_i2c_block_data);

s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command, u8 length,
				   const u8 *values)
{
	union i2c_smbus_data data;

	if (length > I2C_SMBUS_BLOCK_MAX)
		length = I2C_SMBUS_BLOCK_MAX;
	// block[0] carries the count and the data starts at block[1]. Input past 32 bytes has been
	// dropped, and the result does not tell the caller.
	data.block[0] = length;
	memcpy(&data.block[1], values, length);
	return smbus_xfer(client, I2C_SMBUS_WRITE, command, I2C_SMBUS_I2C_BLOCK_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_i2c_block_data);

} // extern "C"
