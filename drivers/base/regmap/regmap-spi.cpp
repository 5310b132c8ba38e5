/*
 * Register maps on SPI devices: writes as one or two transmit transfers,
 * reads as write-then-read, and asynchronous writes whose message
 * completion reports to the map core.
 */
#include "internal.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/spi.h>

struct regmap_async_spi {
	struct regmap_async core;
	struct spi_message m;
	struct spi_transfer t[2];
};

namespace {

void regmap_spi_complete(void *data)
{
	struct regmap_async_spi *async = static_cast<struct regmap_async_spi *>(data);

	regmap_async_complete_cb(&async->core, async->m.status);
}

int regmap_spi_write(void *context, const void *data, size_t count)
{
	struct spi_device *spi = static_cast<struct spi_device *>(context);
	struct spi_message m;
	struct spi_transfer t = {};

	t.tx_buf = data;
	t.len = (unsigned int)count;
	spi_message_init(&m);
	spi_message_add_tail(&t, &m);
	return spi_sync(spi, &m);
}

int regmap_spi_gather_write(void *context, const void *reg, size_t reg_len, const void *val,
			    size_t val_len)
{
	struct spi_device *spi = static_cast<struct spi_device *>(context);
	struct spi_message m;
	struct spi_transfer t[2] = {};

	t[0].tx_buf = reg;
	t[0].len = (unsigned int)reg_len;
	t[1].tx_buf = val;
	t[1].len = (unsigned int)val_len;
	spi_message_init(&m);
	spi_message_add_tail(&t[0], &m);
	spi_message_add_tail(&t[1], &m);
	return spi_sync(spi, &m);
}

int regmap_spi_async_write(void *context, const void *reg, size_t reg_len, const void *val,
			   size_t val_len, struct regmap_async *a)
{
	auto *async = container_of(a, struct regmap_async_spi, core);
	struct spi_device *spi = static_cast<struct spi_device *>(context);

	async->t[0] = {};
	async->t[1] = {};
	async->t[0].tx_buf = reg;
	async->t[0].len = (unsigned int)reg_len;
	async->t[1].tx_buf = val;
	async->t[1].len = (unsigned int)val_len;
	spi_message_init(&async->m);
	spi_message_add_tail(&async->t[0], &async->m);
	if (val)
		spi_message_add_tail(&async->t[1], &async->m);
	async->m.complete = regmap_spi_complete;
	async->m.context = async;
	return spi_async(spi, &async->m);
}

struct regmap_async *regmap_spi_async_alloc(void)
{
	struct regmap_async_spi *async = static_cast<struct regmap_async_spi *>(kzalloc(sizeof(struct regmap_async_spi), GFP_KERNEL));
	return async ? &async->core : nullptr;
}

int regmap_spi_read(void *context, const void *reg, size_t reg_size, void *val, size_t val_size)
{
	return spi_write_then_read(static_cast<struct spi_device *>(context), reg,
				   (unsigned int)reg_size, val, (unsigned int)val_size);
}

constexpr struct regmap_bus regmap_spi = {
	.write = regmap_spi_write,
	.gather_write = regmap_spi_gather_write,
	.async_write = regmap_spi_async_write,
	.read = regmap_spi_read,
	.async_alloc = regmap_spi_async_alloc,
	.read_flag_mask = 0x80,
	.reg_format_endian_default = REGMAP_ENDIAN_BIG,
	.val_format_endian_default = REGMAP_ENDIAN_BIG,
};

} // namespace

extern "C" {

struct regmap *__regmap_init_spi(struct spi_device *spi, const struct regmap_config *config,
				 struct lock_class_key *lock_key, const char *lock_name)
{
	return __regmap_init(&spi->dev, &regmap_spi, spi, config, lock_key, lock_name);
}
EXPORT_SYMBOL_GPL(__regmap_init_spi);

struct regmap *__devm_regmap_init_spi(struct spi_device *spi, const struct regmap_config *config,
				      struct lock_class_key *lock_key, const char *lock_name)
{
	return __devm_regmap_init(&spi->dev, &regmap_spi, spi, config, lock_key, lock_name);
}
EXPORT_SYMBOL_GPL(__devm_regmap_init_spi);

} // extern "C"
