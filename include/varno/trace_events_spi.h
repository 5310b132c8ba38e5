/*
 * SPI tracepoints (system "spi"): a controller going busy and idle,
 * messages submitted, started and done, and each transfer of the default
 * runner.
 */
#pragma once
#include <varno/tracepoint.h>

struct spi_master;
struct spi_message;
struct spi_transfer;

DECLARE_TRACE(spi_master_busy, TP_PROTO(struct spi_master *master), TP_ARGS(master))
DECLARE_TRACE(spi_master_idle, TP_PROTO(struct spi_master *master), TP_ARGS(master))
DECLARE_TRACE(spi_message_submit, TP_PROTO(struct spi_message *msg), TP_ARGS(msg))
DECLARE_TRACE(spi_message_start, TP_PROTO(struct spi_message *msg), TP_ARGS(msg))
DECLARE_TRACE(spi_message_done, TP_PROTO(struct spi_message *msg), TP_ARGS(msg))
DECLARE_TRACE(spi_transfer_start, TP_PROTO(struct spi_message *msg, struct spi_transfer *xfer), TP_ARGS(msg, xfer))
DECLARE_TRACE(spi_transfer_stop, TP_PROTO(struct spi_message *msg, struct spi_transfer *xfer), TP_ARGS(msg, xfer))
