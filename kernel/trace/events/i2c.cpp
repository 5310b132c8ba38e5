/*
 * Trace events of the I2C core (system "i2c"): plain transfers message by
 * message (walked only while one of their events has a probe: the
 * tracepoints' registration hooks count them), and SMBus transfers.
 */
#include "../trace_event_class.h"

#include <varno/i2c.h>
#include <varno/sprintf.h>
#include <varno/trace_events_i2c.h>

namespace {

// System name shared by the plain and the SMBus classes.
const char I2C[] = "i2c";

/* ---- plain transfers ---- */

struct trace_event_raw_i2c_read {
	struct trace_entry ent;
	int adapter_nr;
	// Position of the message within its transfer, which is what ties the lines of one transfer
	// together.
	u16 msg_nr;
	u16 addr;
	u16 flags;
	u16 len;
};
static_assert(sizeof(trace_event_raw_i2c_read) == 28);

// Records address, flags and length but no data: when a read is requested, its bytes have not
// arrived yet. They show up in the i2c_reply event.
void fill_i2c_read(trace_event_raw_i2c_read *e, const struct i2c_adapter *adap, const struct i2c_msg *msg, int num)
{
	e->adapter_nr = adap->nr;
	e->msg_nr = (u16)num;
	e->addr = msg->addr;
	e->flags = msg->flags;
	e->len = msg->len;
}

void output_i2c_read(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_i2c_read>(ent);
	trace_seq_printf(s, "i2c-%d #%u a=%03x f=%04x l=%u\n", e->adapter_nr, e->msg_nr, e->addr, e->flags, e->len);
}

const struct ftrace_event_field i2c_read_fields[] = {
	TRACE_FIELD(trace_event_raw_i2c_read, "int", adapter_nr, 1),
	TRACE_FIELD(trace_event_raw_i2c_read, "__u16", msg_nr, 0),
	TRACE_FIELD(trace_event_raw_i2c_read, "__u16", addr, 0),
	TRACE_FIELD(trace_event_raw_i2c_read, "__u16", flags, 0),
	TRACE_FIELD(trace_event_raw_i2c_read, "__u16", len, 0),
};
const char print_fmt_i2c_read[] =
	"\"i2c-%d #%u a=%03x f=%04x l=%u\", REC->adapter_nr, REC->msg_nr, REC->addr, REC->flags, REC->len";

/* A message with its data: the bytes written, or those the device returned. */
struct trace_event_raw_i2c_write {
	struct trace_entry ent;
	int adapter_nr;
	u16 msg_nr;
	u16 addr;
	u16 flags;
	u16 len;
	// Locates the message bytes stored behind the fixed part; w.bytes is given it to fill in, and
	// output_i2c_write finds the bytes through it.
	u32 __data_loc_buf;
	char __data[0];
};
// No padding at the end, so the data begins right at byte 32 and a 4-byte message needs 36 bytes.
static_assert(sizeof(trace_event_raw_i2c_write) == 32);
using trace_event_raw_i2c_reply = trace_event_raw_i2c_write;

// Tells how much room the data needs. It must give the same length that fill_i2c_write copies, as
// the room is set aside before the fill. The unused parameters keep its argument list equal to the
// fill's.
u32 size_i2c_write(const struct i2c_adapter *, const struct i2c_msg *msg, int) { return msg->len; }
// A reply is handled exactly like a write. The aliases here and below give the i2c_reply class its
// own set of names without a second copy of the code.
constexpr auto size_i2c_reply = size_i2c_write;

void fill_i2c_write(trace_event_raw_i2c_write *e, trace_dyn_writer &w, const struct i2c_adapter *adap,
		    const struct i2c_msg *msg, int num)
{
	e->adapter_nr = adap->nr;
	e->msg_nr = (u16)num;
	e->addr = msg->addr;
	e->flags = msg->flags;
	e->len = msg->len;
	// The bytes are copied, as the caller may reuse msg->buf long before the trace is read.
	w.bytes(e->__data_loc_buf, msg->buf, msg->len);
}
constexpr auto fill_i2c_reply = fill_i2c_write;

void output_i2c_write(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_i2c_write>(ent);
	// len is passed twice: once for l=%u and once as the width that %*phD takes to know how many
	// bytes to dump.
	trace_seq_printf(s, "i2c-%d #%u a=%03x f=%04x l=%u [%*phD]\n", e->adapter_nr, e->msg_nr, e->addr, e->flags,
			 e->len, e->len, trace_event_str(e, e->__data_loc_buf));
}
constexpr auto output_i2c_reply = output_i2c_write;

const struct ftrace_event_field i2c_write_fields[] = {
	TRACE_FIELD(trace_event_raw_i2c_write, "int", adapter_nr, 1),
	TRACE_FIELD(trace_event_raw_i2c_write, "__u16", msg_nr, 0),
	TRACE_FIELD(trace_event_raw_i2c_write, "__u16", addr, 0),
	TRACE_FIELD(trace_event_raw_i2c_write, "__u16", flags, 0),
	TRACE_FIELD(trace_event_raw_i2c_write, "__u16", len, 0),
	TRACE_FIELD_DYN(trace_event_raw_i2c_write, "__u8", buf, 0),
};
constexpr auto &i2c_reply_fields = i2c_write_fields;
const char print_fmt_i2c_write[] = "\"i2c-%d #%u a=%03x f=%04x l=%u [%*phD]\", REC->adapter_nr, REC->msg_nr, "
				   "REC->addr, REC->flags, REC->len, REC->len, __get_dynamic_array(buf)";
// A second copy of the text of print_fmt_i2c_write, under the name the reply class needs; keep the
// two equal.
const char print_fmt_i2c_reply[] = "\"i2c-%d #%u a=%03x f=%04x l=%u [%*phD]\", REC->adapter_nr, REC->msg_nr, "
				   "REC->addr, REC->flags, REC->len, REC->len, __get_dynamic_array(buf)";

struct trace_event_raw_i2c_result {
	struct trace_entry ent;
	int adapter_nr;
	u16 nr_msgs;
	// Signed, so that negative error codes survive: -5 is stored and printed as -5.
	s16 ret;
};
static_assert(sizeof(trace_event_raw_i2c_result) == 24);

void fill_i2c_result(trace_event_raw_i2c_result *e, const struct i2c_adapter *adap, int num, int ret)
{
	e->adapter_nr = adap->nr;
	e->nr_msgs = (u16)num;
	// Cutting to 16 bits keeps results from -32768 to 32767 unchanged.
	e->ret = (s16)ret;
}

void output_i2c_result(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_i2c_result>(ent);
	trace_seq_printf(s, "i2c-%d n=%u ret=%d\n", e->adapter_nr, e->nr_msgs, e->ret);
}

const struct ftrace_event_field i2c_result_fields[] = {
	TRACE_FIELD(trace_event_raw_i2c_result, "int", adapter_nr, 1),
	TRACE_FIELD(trace_event_raw_i2c_result, "__u16", nr_msgs, 0),
	TRACE_FIELD(trace_event_raw_i2c_result, "__s16", ret, 1),
};
const char print_fmt_i2c_result[] = "\"i2c-%d n=%u ret=%d\", REC->adapter_nr, REC->nr_msgs, REC->ret";

/* ---- SMBus transfers ---- */

const char *const smbus_protocol_names[] = {
	"QUICK", "BYTE", "BYTE_DATA", "WORD_DATA", "PROC_CALL", "BLOCK_DATA", "I2C_BLOCK_BROKEN", "BLOCK_PROC_CALL",
	"I2C_BLOCK_DATA",
};

// Pairs each protocol number with its name for the print format. The numbers are the positions in
// smbus_protocol_names, so an entry added there needs its number here.
#define SMBUS_PROTOCOL_SYMBOLS                                                                      \
	"__print_symbolic(REC->protocol, { 0, \"QUICK\" }, { 1, \"BYTE\" }, { 2, \"BYTE_DATA\" }, { 3, " \
	"\"WORD_DATA\" }, { 4, \"PROC_CALL\" }, { 5, \"BLOCK_DATA\" }, { 6, \"I2C_BLOCK_BROKEN\" }, { 7, " \
	"\"BLOCK_PROC_CALL\" }, { 8, \"I2C_BLOCK_DATA\" })"


struct trace_event_raw_smbus_read {
	struct trace_entry ent;
	int adapter_nr;
	// flags stands before addr, the reverse of the write record, so the two layouts cannot be
	// exchanged although both take 68 bytes.
	u16 flags;
	u16 addr;
	u8 command;
	u32 protocol;
	u8 buf[32 + 2];
};
static_assert(sizeof(trace_event_raw_smbus_read) == 68);

// The unnamed char is the transfer's direction. It is accepted to match the tracepoint's arguments
// and not stored, as the event's name already gives it.
void fill_smbus_read(trace_event_raw_smbus_read *e, const struct i2c_adapter *adap, u16 addr, unsigned short flags,
		     char, u8 command, int protocol)
{
	e->adapter_nr = adap->nr;
	e->flags = flags;
	e->addr = addr;
	e->command = command;
	e->protocol = (u32)protocol;
}

void output_smbus_read(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_smbus_read>(ent);
	// Scratch room for trace_symbol_name; it has to live until the line is printed.
	char tmp[24];
	trace_seq_printf(s, "i2c-%d a=%03x f=%04x c=%x %s\n", e->adapter_nr, e->addr, e->flags, e->command,
			 trace_symbol_name(e->protocol, smbus_protocol_names, tmp));
}

const struct ftrace_event_field smbus_read_fields[] = {
	TRACE_FIELD(trace_event_raw_smbus_read, "int", adapter_nr, 1),
	TRACE_FIELD(trace_event_raw_smbus_read, "__u16", flags, 0),
	TRACE_FIELD(trace_event_raw_smbus_read, "__u16", addr, 0),
	TRACE_FIELD(trace_event_raw_smbus_read, "__u8", command, 0),
	TRACE_FIELD(trace_event_raw_smbus_read, "__u32", protocol, 0),
	TRACE_FIELD(trace_event_raw_smbus_read, "__u8[32 + 2]", buf, 0),
};
const char print_fmt_smbus_read[] = "\"i2c-%d a=%03x f=%04x c=%x %s\", REC->adapter_nr, REC->addr, REC->flags, "
				    "REC->command, " SMBUS_PROTOCOL_SYMBOLS;

struct trace_event_raw_smbus_write {
	struct trace_entry ent;
	int adapter_nr;
	u16 addr;
	u16 flags;
	u8 command;
	// The length the transfer claims, which can be larger than buf.
	u8 len;
	u32 protocol;
	// Room for 34 bytes within the record, so the size is fixed and no separate data area is
	// needed.
	u8 buf[32 + 2];
};
// buf runs from byte 32 to 66, and alignment to 4 rounds that up to 68.
static_assert(sizeof(trace_event_raw_smbus_write) == 68);
using trace_event_raw_smbus_reply = trace_event_raw_smbus_write;

/* Bytes of the data union a write or a reply of the protocol carries. */
u8 smbus_data_len(int protocol, const union i2c_smbus_data *data, bool reply)
{
	switch (protocol) {
	case I2C_SMBUS_BYTE:
		// When a single byte is sent, it travels in the command field and the data union has
		// nothing to add; a received byte does arrive in the union.
		return reply ? 1 : 0;
	case I2C_SMBUS_BYTE_DATA:
		return 1;
	case I2C_SMBUS_WORD_DATA:
	case I2C_SMBUS_PROC_CALL:
		// A process call sends one word and gets one back, so both directions carry two bytes.
		return 2;
	case I2C_SMBUS_BLOCK_DATA:
	case I2C_SMBUS_BLOCK_PROC_CALL:
	case I2C_SMBUS_I2C_BLOCK_DATA:
		// block[0] is the count and is shown along with the data, hence the 1: a count of 5 gives
		// 6 bytes. The sum is cut to 8 bits, so a count of 255 gives 0.
		return (u8)(data->block[0] + 1);
	default:
		// Quick commands and unknown protocols carry no data, and the union is not looked at for
		// them.
		return 0;
	}
}

// Common part of the write and reply fills. reply matters for the single-byte protocol alone; the
// other protocols give the same length both ways.
void fill_smbus_data(trace_event_raw_smbus_write *e, const struct i2c_adapter *adap, u16 addr, unsigned short flags,
		     u8 command, int protocol, const union i2c_smbus_data *data, bool reply)
{
	e->adapter_nr = adap->nr;
	e->addr = addr;
	e->flags = flags;
	e->command = command;
	e->protocol = (u32)protocol;
	/* The count byte of a block is the device's: the copy never passes the record's room. */
	e->len = smbus_data_len(protocol, data, reply);
	// A count of 40 makes len 41, of which 34 bytes are copied. len keeps the 41, so the line
	// still shows what was claimed.
	memcpy(e->buf, data, e->len < sizeof(e->buf) ? e->len : sizeof(e->buf));
}

// Called with the data about to be sent; a block's count byte is then the caller's.
void fill_smbus_write(trace_event_raw_smbus_write *e, const struct i2c_adapter *adap, u16 addr, unsigned short flags,
		      char, u8 command, int protocol, const union i2c_smbus_data *data)
{
	fill_smbus_data(e, adap, addr, flags, command, protocol, data, false);
}

// Must run after the transfer has finished, since it takes the length and the bytes from what was
// returned in data.
void fill_smbus_reply(trace_event_raw_smbus_write *e, const struct i2c_adapter *adap, u16 addr, unsigned short flags,
		      char, u8 command, int protocol, const union i2c_smbus_data *data)
{
	fill_smbus_data(e, adap, addr, flags, command, protocol, data, true);
}

void output_smbus_write(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_smbus_write>(ent);
	char tmp[24];
	/* A device's block count can claim more than the record holds: the dump stays inside buf. */
	const int shown = e->len < sizeof(e->buf) ? e->len : (int)sizeof(e->buf);
	// l= shows the claimed length while the dump is limited to shown, so l=41 can stand before 34
	// bytes. shown is an int because the * in %*phD takes one.
	trace_seq_printf(s, "i2c-%d a=%03x f=%04x c=%x %s l=%u [%*phD]\n", e->adapter_nr, e->addr, e->flags,
			 e->command, trace_symbol_name(e->protocol, smbus_protocol_names, tmp), e->len, shown, e->buf);
}
constexpr auto output_smbus_reply = output_smbus_write;

const struct ftrace_event_field smbus_write_fields[] = {
	TRACE_FIELD(trace_event_raw_smbus_write, "int", adapter_nr, 1),
	TRACE_FIELD(trace_event_raw_smbus_write, "__u16", addr, 0),
	TRACE_FIELD(trace_event_raw_smbus_write, "__u16", flags, 0),
	TRACE_FIELD(trace_event_raw_smbus_write, "__u8", command, 0),
	TRACE_FIELD(trace_event_raw_smbus_write, "__u8", len, 0),
	TRACE_FIELD(trace_event_raw_smbus_write, "__u32", protocol, 0),
	TRACE_FIELD(trace_event_raw_smbus_write, "__u8[32 + 2]", buf, 0),
};
constexpr auto &smbus_reply_fields = smbus_write_fields;
const char print_fmt_smbus_write[] = "\"i2c-%d a=%03x f=%04x c=%x %s l=%u [%*phD]\", REC->adapter_nr, REC->addr, "
				     "REC->flags, REC->command, " SMBUS_PROTOCOL_SYMBOLS ", REC->len, REC->len, "
				     "REC->buf";
const char print_fmt_smbus_reply[] = "\"i2c-%d a=%03x f=%04x c=%x %s l=%u [%*phD]\", REC->adapter_nr, REC->addr, "
				     "REC->flags, REC->command, " SMBUS_PROTOCOL_SYMBOLS ", REC->len, REC->len, "
				     "REC->buf";

struct trace_event_raw_smbus_result {
	struct trace_entry ent;
	int adapter_nr;
	u16 addr;
	u16 flags;
	// Stored here, unlike in the other SMBus records, because one result event serves both
	// directions.
	u8 read_write;
	u8 command;
	s16 res;
	u32 protocol;
};
// The members pack without gaps: res fills bytes 26 and 27, and protocol starts at 28.
static_assert(sizeof(trace_event_raw_smbus_result) == 32);

void fill_smbus_result(trace_event_raw_smbus_result *e, const struct i2c_adapter *adap, u16 addr,
		       unsigned short flags, char read_write, u8 command, int protocol, int res)
{
	e->adapter_nr = adap->nr;
	e->addr = addr;
	e->flags = flags;
	e->read_write = (u8)read_write;
	e->command = command;
	// Keeps the sign of an error code; values outside 16 bits would be cut.
	e->res = (s16)res;
	e->protocol = (u32)protocol;
}

void output_smbus_result(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_smbus_result>(ent);
	char tmp[24];
	// 0 prints as wr and any other value as rd, the same test that the print format carries.
	trace_seq_printf(s, "i2c-%d a=%03x f=%04x c=%x %s %s res=%d\n", e->adapter_nr, e->addr, e->flags, e->command,
			 trace_symbol_name(e->protocol, smbus_protocol_names, tmp), e->read_write == 0 ? "wr" : "rd", e->res);
}

const struct ftrace_event_field smbus_result_fields[] = {
	TRACE_FIELD(trace_event_raw_smbus_result, "int", adapter_nr, 1),
	TRACE_FIELD(trace_event_raw_smbus_result, "__u16", addr, 0),
	TRACE_FIELD(trace_event_raw_smbus_result, "__u16", flags, 0),
	TRACE_FIELD(trace_event_raw_smbus_result, "__u8", read_write, 0),
	TRACE_FIELD(trace_event_raw_smbus_result, "__u8", command, 0),
	TRACE_FIELD(trace_event_raw_smbus_result, "__s16", res, 1),
	TRACE_FIELD(trace_event_raw_smbus_result, "__u32", protocol, 0),
};
const char print_fmt_smbus_result[] = "\"i2c-%d a=%03x f=%04x c=%x %s %s res=%d\", REC->adapter_nr, REC->addr, "
				      "REC->flags, REC->command, " SMBUS_PROTOCOL_SYMBOLS
				      ", REC->read_write == 0 ? \"wr\" : \"rd\", REC->res";

#undef SMBUS_PROTOCOL_SYMBOLS

} // namespace

TRACE_EVENT_CLASS(I2C, i2c_read);
TRACE_EVENT_DEFINE(i2c_read, i2c_read);
// The DYN form goes with a record of varying length: it is used for the two classes that have a
// size_ function and whose fill takes a trace_dyn_writer.
TRACE_EVENT_CLASS_DYN(I2C, i2c_write);
TRACE_EVENT_DEFINE(i2c_write, i2c_write);
TRACE_EVENT_CLASS_DYN(I2C, i2c_reply);
TRACE_EVENT_DEFINE(i2c_reply, i2c_reply);
TRACE_EVENT_CLASS(I2C, i2c_result);
TRACE_EVENT_DEFINE(i2c_result, i2c_result);
TRACE_EVENT_CLASS(I2C, smbus_write);
TRACE_EVENT_DEFINE(smbus_write, smbus_write);
TRACE_EVENT_CLASS(I2C, smbus_read);
TRACE_EVENT_DEFINE(smbus_read, smbus_read);
// The fixed form is enough, although the record carries data, because buf is a member of constant
// size.
TRACE_EVENT_CLASS(I2C, smbus_reply);
TRACE_EVENT_DEFINE(smbus_reply, smbus_reply);
TRACE_EVENT_CLASS(I2C, smbus_result);
TRACE_EVENT_DEFINE(smbus_result, smbus_result);
