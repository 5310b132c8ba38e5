/*
 * Trace events of the SPI core (system "spi"): messages submitted,
 * started and finished, transfers started and stopped, and controllers
 * going busy and idle.
 */
#include "../trace_event_class.h"

#include <varno/spi.h>
#include <varno/trace_events_spi.h>

namespace {

const char SPI[] = "spi";

struct trace_event_raw_spi_master {
	struct trace_entry ent;
	int bus_num;
};
static_assert(sizeof(trace_event_raw_spi_master) == 20);

void fill_spi_master(trace_event_raw_spi_master *e, struct spi_master *master) { e->bus_num = master->bus_num; }

void output_spi_master(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "spi%d\n", trace_event_rec<trace_event_raw_spi_master>(ent)->bus_num);
}

const struct ftrace_event_field spi_master_fields[] = {
	TRACE_FIELD(trace_event_raw_spi_master, "int", bus_num, 1),
};
const char print_fmt_spi_master[] = "\"spi%d\", (int)REC->bus_num";

struct trace_event_raw_spi_message {
	struct trace_entry ent;
	int bus_num;
	int chip_select;
	struct spi_message *msg;
};
static_assert(sizeof(trace_event_raw_spi_message) == 32);

void fill_spi_message(trace_event_raw_spi_message *e, struct spi_message *msg)
{
	e->bus_num = msg->spi->master->bus_num;
	e->chip_select = msg->spi->chip_select;
	e->msg = msg;
}

void output_spi_message(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_spi_message>(ent);
	trace_seq_printf(s, "spi%d.%d %p\n", e->bus_num, e->chip_select, e->msg);
}

const struct ftrace_event_field spi_message_fields[] = {
	TRACE_FIELD(trace_event_raw_spi_message, "int", bus_num, 1),
	TRACE_FIELD(trace_event_raw_spi_message, "int", chip_select, 1),
	TRACE_FIELD(trace_event_raw_spi_message, "struct spi_message *", msg, 0),
};
const char print_fmt_spi_message[] =
	"\"spi%d.%d %p\", (int)REC->bus_num, (int)REC->chip_select, (struct spi_message *)REC->msg";

struct trace_event_raw_spi_message_done {
	struct trace_entry ent;
	int bus_num;
	int chip_select;
	struct spi_message *msg;
	unsigned frame;
	unsigned actual;
};
static_assert(sizeof(trace_event_raw_spi_message_done) == 40);

void fill_spi_message_done(trace_event_raw_spi_message_done *e, struct spi_message *msg)
{
	e->bus_num = msg->spi->master->bus_num;
	e->chip_select = msg->spi->chip_select;
	e->msg = msg;
	e->frame = msg->frame_length;
	e->actual = msg->actual_length;
}

void output_spi_message_done(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_spi_message_done>(ent);
	trace_seq_printf(s, "spi%d.%d %p len=%u/%u\n", e->bus_num, e->chip_select, e->msg, e->actual, e->frame);
}

const struct ftrace_event_field spi_message_done_fields[] = {
	TRACE_FIELD(trace_event_raw_spi_message_done, "int", bus_num, 1),
	TRACE_FIELD(trace_event_raw_spi_message_done, "int", chip_select, 1),
	TRACE_FIELD(trace_event_raw_spi_message_done, "struct spi_message *", msg, 0),
	TRACE_FIELD(trace_event_raw_spi_message_done, "unsigned", frame, 0),
	TRACE_FIELD(trace_event_raw_spi_message_done, "unsigned", actual, 0),
};
const char print_fmt_spi_message_done[] =
	"\"spi%d.%d %p len=%u/%u\", (int)REC->bus_num, (int)REC->chip_select, (struct spi_message *)REC->msg, "
	"(unsigned)REC->actual, (unsigned)REC->frame";

struct trace_event_raw_spi_transfer {
	struct trace_entry ent;
	int bus_num;
	int chip_select;
	struct spi_transfer *xfer;
	int len;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_spi_transfer) == 40);

void fill_spi_transfer(trace_event_raw_spi_transfer *e, struct spi_message *msg, struct spi_transfer *xfer)
{
	e->bus_num = msg->spi->master->bus_num;
	e->chip_select = msg->spi->chip_select;
	e->xfer = xfer;
	e->len = (int)xfer->len;
}

void output_spi_transfer(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_spi_transfer>(ent);
	trace_seq_printf(s, "spi%d.%d %p len=%d\n", e->bus_num, e->chip_select, e->xfer, e->len);
}

const struct ftrace_event_field spi_transfer_fields[] = {
	TRACE_FIELD(trace_event_raw_spi_transfer, "int", bus_num, 1),
	TRACE_FIELD(trace_event_raw_spi_transfer, "int", chip_select, 1),
	TRACE_FIELD(trace_event_raw_spi_transfer, "struct spi_transfer *", xfer, 0),
	TRACE_FIELD(trace_event_raw_spi_transfer, "int", len, 1),
};
const char print_fmt_spi_transfer[] =
	"\"spi%d.%d %p len=%d\", (int)REC->bus_num, (int)REC->chip_select, (struct spi_message *)REC->xfer, "
	"(int)REC->len";

} // namespace

TRACE_EVENT_CLASS(SPI, spi_master);
TRACE_EVENT_DEFINE(spi_master_idle, spi_master);
TRACE_EVENT_DEFINE(spi_master_busy, spi_master);
TRACE_EVENT_CLASS(SPI, spi_message);
TRACE_EVENT_DEFINE(spi_message_submit, spi_message);
TRACE_EVENT_DEFINE(spi_message_start, spi_message);
TRACE_EVENT_CLASS(SPI, spi_message_done);
TRACE_EVENT_DEFINE(spi_message_done, spi_message_done);
TRACE_EVENT_CLASS(SPI, spi_transfer);
TRACE_EVENT_DEFINE(spi_transfer_start, spi_transfer);
TRACE_EVENT_DEFINE(spi_transfer_stop, spi_transfer);
