/*
 * Register maps on I2C clients: the bus table is chosen by what the
 * adapter can do -- plain I2C transfers, SMBus I2C-block transfers, or
 * SMBus word or byte data (word data swapped for big-endian devices).
 */
#include "internal.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/i2c.h>

namespace {

struct i2c_client *client_of(void *context)
{
	return to_i2c_client(static_cast<struct device *>(context));
}

/* Both messages of a two-message transfer went, or the error. */
int two_msg_result(int ret)
{
	if (ret == 2)
		return 0;
	return ret < 0 ? ret : -EIO;
}

int regmap_smbus_byte_reg_read(void *context, unsigned int reg, unsigned int *val)
{
	if (reg > 0xff)
		return -EINVAL;
	int ret = i2c_smbus_read_byte_data(client_of(context), (u8)reg);
	if (ret < 0)
		return ret;
	*val = (unsigned int)ret;
	return 0;
}

int regmap_smbus_byte_reg_write(void *context, unsigned int reg, unsigned int val)
{
	if (val > 0xff || reg > 0xff)
		return -EINVAL;
	return i2c_smbus_write_byte_data(client_of(context), (u8)reg, (u8)val);
}

int regmap_smbus_word_reg_read(void *context, unsigned int reg, unsigned int *val)
{
	if (reg > 0xff)
		return -EINVAL;
	int ret = i2c_smbus_read_word_data(client_of(context), (u8)reg);
	if (ret < 0)
		return ret;
	*val = (unsigned int)ret;
	return 0;
}

int regmap_smbus_word_reg_write(void *context, unsigned int reg, unsigned int val)
{
	if (val > 0xffff || reg > 0xff)
		return -EINVAL;
	return i2c_smbus_write_word_data(client_of(context), (u8)reg, (u16)val);
}

u16 swap16(unsigned int v)
{
	return (u16)(((v & 0xff) << 8) | ((v >> 8) & 0xff));
}

int regmap_smbus_word_read_swapped(void *context, unsigned int reg, unsigned int *val)
{
	if (reg > 0xff)
		return -EINVAL;
	int ret = i2c_smbus_read_word_data(client_of(context), (u8)reg);
	if (ret < 0)
		return ret;
	*val = swap16((unsigned int)ret);
	return 0;
}

int regmap_smbus_word_write_swapped(void *context, unsigned int reg, unsigned int val)
{
	if (val > 0xffff || reg > 0xff)
		return -EINVAL;
	return i2c_smbus_write_word_data(client_of(context), (u8)reg, swap16(val));
}

/*
 * An I2C message carries at most 65535 bytes; a longer part would be cut
 * short by the message's length field and the transfer still reported whole.
 */
constexpr size_t I2C_MSG_MAX = 0xffff;

int regmap_i2c_write(void *context, const void *data, size_t count)
{
	if (count > I2C_MSG_MAX)
		return -EINVAL;
	int ret = i2c_master_send(client_of(context), static_cast<const char *>(data), (int)count);

	if (ret == (int)count)
		return 0;
	return ret < 0 ? ret : -EIO;
}

int regmap_i2c_gather_write(void *context, const void *reg, size_t reg_size, const void *val,
			    size_t val_size)
{
	struct i2c_client *i2c = client_of(context);

	/* Without no-start support the core sends one linear buffer instead. */
	if (!i2c_check_functionality(i2c->adapter, I2C_FUNC_NOSTART))
		return -ENOTSUPP;
	if (reg_size > I2C_MSG_MAX || val_size > I2C_MSG_MAX)
		return -EINVAL;
	struct i2c_msg xfer[2] = {
		{ i2c->addr, 0, (u16)reg_size, static_cast<u8 *>(const_cast<void *>(reg)) },
		{ i2c->addr, I2C_M_NOSTART, (u16)val_size, static_cast<u8 *>(const_cast<void *>(val)) },
	};
	return two_msg_result(i2c_transfer(i2c->adapter, xfer, 2));
}

int regmap_i2c_read(void *context, const void *reg, size_t reg_size, void *val, size_t val_size)
{
	struct i2c_client *i2c = client_of(context);

	if (reg_size > I2C_MSG_MAX || val_size > I2C_MSG_MAX)
		return -EINVAL;
	struct i2c_msg xfer[2] = {
		{ i2c->addr, 0, (u16)reg_size, static_cast<u8 *>(const_cast<void *>(reg)) },
		{ i2c->addr, I2C_M_RD, (u16)val_size, static_cast<u8 *>(val) },
	};
	return two_msg_result(i2c_transfer(i2c->adapter, xfer, 2));
}

/*
 * SMBus I2C-block transfers carry up to I2C_SMBUS_BLOCK_MAX value bytes after
 * the register byte; the table announces that same limit to the core, so
 * bulk transfers are cut into blocks these routines take whole.
 */
int regmap_i2c_smbus_i2c_write(void *context, const void *data, size_t count)
{
	if (count < 1)
		return -EINVAL;
	if (count - 1 > I2C_SMBUS_BLOCK_MAX)
		return -E2BIG;
	const u8 *bytes = static_cast<const u8 *>(data);
	return i2c_smbus_write_i2c_block_data(client_of(context), bytes[0], (u8)(count - 1), bytes + 1);
}

int regmap_i2c_smbus_i2c_read(void *context, const void *reg, size_t reg_size, void *val,
			      size_t val_size)
{
	if (reg_size != 1 || val_size < 1)
		return -EINVAL;
	if (val_size > I2C_SMBUS_BLOCK_MAX)
		return -E2BIG;
	int ret = i2c_smbus_read_i2c_block_data(client_of(context), *static_cast<const u8 *>(reg),
						(u8)val_size, static_cast<u8 *>(val));
	if (ret == (int)val_size)
		return 0;
	return ret < 0 ? ret : -EIO;
}

constexpr struct regmap_bus regmap_smbus_byte = {
	.reg_write = regmap_smbus_byte_reg_write,
	.reg_read = regmap_smbus_byte_reg_read,
};

constexpr struct regmap_bus regmap_smbus_word = {
	.reg_write = regmap_smbus_word_reg_write,
	.reg_read = regmap_smbus_word_reg_read,
};

constexpr struct regmap_bus regmap_smbus_word_swapped = {
	.reg_write = regmap_smbus_word_write_swapped,
	.reg_read = regmap_smbus_word_read_swapped,
};

constexpr struct regmap_bus regmap_i2c = {
	.write = regmap_i2c_write,
	.gather_write = regmap_i2c_gather_write,
	.read = regmap_i2c_read,
	.reg_format_endian_default = REGMAP_ENDIAN_BIG,
	.val_format_endian_default = REGMAP_ENDIAN_BIG,
};

constexpr struct regmap_bus regmap_i2c_smbus_i2c_block = {
	.write = regmap_i2c_smbus_i2c_write,
	.read = regmap_i2c_smbus_i2c_read,
	.max_raw_read = I2C_SMBUS_BLOCK_MAX,
	.max_raw_write = I2C_SMBUS_BLOCK_MAX,
};

const struct regmap_bus *regmap_get_i2c_bus(struct i2c_client *i2c, const struct regmap_config *config)
{
	struct i2c_adapter *adap = i2c->adapter;

	if (i2c_check_functionality(adap, I2C_FUNC_I2C))
		return &regmap_i2c;
	if (config->val_bits == 8 && config->reg_bits == 8 &&
	    i2c_check_functionality(adap, I2C_FUNC_SMBUS_I2C_BLOCK))
		return &regmap_i2c_smbus_i2c_block;
	if (config->val_bits == 16 && config->reg_bits == 8 &&
	    i2c_check_functionality(adap, I2C_FUNC_SMBUS_WORD_DATA)) {
		switch (regmap_get_val_endian(&i2c->dev, nullptr, config)) {
		case REGMAP_ENDIAN_LITTLE:
			return &regmap_smbus_word;
		case REGMAP_ENDIAN_BIG:
			return &regmap_smbus_word_swapped;
		default:
			return static_cast<const struct regmap_bus *>(ERR_PTR(-ENOTSUPP));
		}
	}
	if (config->val_bits == 8 && config->reg_bits == 8 &&
	    i2c_check_functionality(adap, I2C_FUNC_SMBUS_BYTE_DATA))
		return &regmap_smbus_byte;
	return static_cast<const struct regmap_bus *>(ERR_PTR(-ENOTSUPP));
}

} // namespace

extern "C" {

struct regmap *__regmap_init_i2c(struct i2c_client *i2c, const struct regmap_config *config,
				 struct lock_class_key *lock_key, const char *lock_name)
{
	const struct regmap_bus *bus = regmap_get_i2c_bus(i2c, config);

	if (IS_ERR(bus))
		return static_cast<struct regmap *>(ERR_PTR(PTR_ERR(bus)));
	return __regmap_init(&i2c->dev, bus, &i2c->dev, config, lock_key, lock_name);
}
EXPORT_SYMBOL_GPL(__regmap_init_i2c);

struct regmap *__devm_regmap_init_i2c(struct i2c_client *i2c, const struct regmap_config *config,
				      struct lock_class_key *lock_key, const char *lock_name)
{
	const struct regmap_bus *bus = regmap_get_i2c_bus(i2c, config);

	if (IS_ERR(bus))
		return static_cast<struct regmap *>(ERR_PTR(PTR_ERR(bus)));
	return __devm_regmap_init(&i2c->dev, bus, &i2c->dev, config, lock_key, lock_name);
}
EXPORT_SYMBOL_GPL(__devm_regmap_init_i2c);

} // extern "C"
