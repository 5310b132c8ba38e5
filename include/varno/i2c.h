/*
 * I2C clients and adapters as register maps reach them.
 *
 * STAND-IN until the I2C core exists: an adapter is its algorithm table
 * (plain transfers, SMBus transfers, what it can do); the calls below pass
 * straight to it (drivers/i2c/i2c_core_standin.cpp). No bus, no drivers,
 * no device registration.
 */
#pragma once
#include <varno/types.h>
#include <varno/device.h>

/* Message flags. */
#define I2C_M_RD		0x0001
#define I2C_M_NOSTART		0x4000

/* What an adapter can do. */
#define I2C_FUNC_I2C				0x00000001
#define I2C_FUNC_NOSTART			0x00000010
#define I2C_FUNC_SMBUS_READ_BYTE_DATA		0x00080000
#define I2C_FUNC_SMBUS_WRITE_BYTE_DATA		0x00100000
#define I2C_FUNC_SMBUS_READ_WORD_DATA		0x00200000
#define I2C_FUNC_SMBUS_WRITE_WORD_DATA		0x00400000
#define I2C_FUNC_SMBUS_READ_I2C_BLOCK		0x04000000
#define I2C_FUNC_SMBUS_WRITE_I2C_BLOCK		0x08000000
#define I2C_FUNC_SMBUS_BYTE_DATA \
	(I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_WRITE_BYTE_DATA)
#define I2C_FUNC_SMBUS_WORD_DATA \
	(I2C_FUNC_SMBUS_READ_WORD_DATA | I2C_FUNC_SMBUS_WRITE_WORD_DATA)
#define I2C_FUNC_SMBUS_I2C_BLOCK \
	(I2C_FUNC_SMBUS_READ_I2C_BLOCK | I2C_FUNC_SMBUS_WRITE_I2C_BLOCK)

/* SMBus transfer directions and kinds. */
#define I2C_SMBUS_WRITE		0
#define I2C_SMBUS_READ		1
#define I2C_SMBUS_BYTE_DATA	2
#define I2C_SMBUS_WORD_DATA	3
#define I2C_SMBUS_I2C_BLOCK_DATA 8
#define I2C_SMBUS_BLOCK_MAX	32

struct i2c_msg {
	u16 addr;
	u16 flags;
	u16 len;
	u8 *buf;
};

union i2c_smbus_data {
	u8 byte;
	u16 word;
	u8 block[I2C_SMBUS_BLOCK_MAX + 2]; /* block[0] is the length */
};

struct i2c_adapter;

struct i2c_algorithm {
	/* The number of messages transferred, or an error. */
	int (*master_xfer)(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
	int (*smbus_xfer)(struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write,
			  u8 command, int size, union i2c_smbus_data *data);
	u32 (*functionality)(struct i2c_adapter *adap);
};

struct i2c_adapter {
	const struct i2c_algorithm *algo;
	void *algo_data;
};

struct i2c_client {
	unsigned short flags;
	unsigned short addr;
	struct i2c_adapter *adapter;
	struct device dev;
};

static inline struct i2c_client *to_i2c_client(struct device *dev)
{
	return container_of(dev, struct i2c_client, dev);
}

static inline u32 i2c_get_functionality(struct i2c_adapter *adap)
{
	return adap->algo->functionality(adap);
}

static inline bool i2c_check_functionality(struct i2c_adapter *adap, u32 func)
{
	return (i2c_get_functionality(adap) & func) == func;
}

extern "C" {
int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
int i2c_master_send(const struct i2c_client *client, const char *buf, int count);
s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value);
s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value);
s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command, u8 length,
				  u8 *values);
s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command, u8 length,
				   const u8 *values);
}
