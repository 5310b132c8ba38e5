/*
 * SPI messages handed straight to the controller.
 *
 * STAND-IN until the SPI core exists: no message queue, no bus locking, no
 * transfer validation beyond an empty message.
 */
#include <varno/spi.h>
#include <varno/errno.h>
#include <varno/completion.h>
#include <varno/export.h>

namespace {

void spi_complete(void *arg)
{
	complete(static_cast<struct completion *>(arg));
}

} // namespace

extern "C" {

int spi_async(struct spi_device *spi, struct spi_message *message)
{
	if (list_empty(&message->transfers))
		return -EINVAL;
	message->spi = spi;
	message->status = -EINPROGRESS;
	return spi->master->transfer(spi, message);
}
EXPORT_SYMBOL_GPL(spi_async);

int spi_sync(struct spi_device *spi, struct spi_message *message)
{
	struct completion done;

	init_completion(&done);
	message->complete = spi_complete;
	message->context = &done;
	int ret = spi_async(spi, message);
	if (ret)
		return ret;
	wait_for_completion(&done);
	return message->status;
}
EXPORT_SYMBOL_GPL(spi_sync);

int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned int n_tx, void *rxbuf,
			unsigned int n_rx)
{
	struct spi_message m;
	struct spi_transfer x[2] = {};

	spi_message_init(&m);
	if (n_tx) {
		x[0].tx_buf = txbuf;
		x[0].len = n_tx;
		spi_message_add_tail(&x[0], &m);
	}
	if (n_rx) {
		x[1].rx_buf = rxbuf;
		x[1].len = n_rx;
		spi_message_add_tail(&x[1], &m);
	}
	return spi_sync(spi, &m);
}
EXPORT_SYMBOL_GPL(spi_write_then_read);

} // extern "C"
