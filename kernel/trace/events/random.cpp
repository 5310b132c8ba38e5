/*
 * Trace events of the random-number generator (system "random"): input
 * mixed into the pools, entropy credited to and debited from a pool and
 * moved into the blocking pool, and entropy extracted by the kernel and by
 * readers of the devices. A pool's name is recorded by its address (the
 * names live as long as the system) and printed as text; a caller's
 * address prints as a symbol with offset.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_random.h>

namespace {

// Records what enters and leaves the entropy pools and prints each record as one line. Each fill
// function stores plain numbers and addresses in a record of fixed size, so no class here needs a
// size function or a string tail. Pool names and caller symbols are looked up only when the output
// function runs. The field table and print_fmt string repeat the layout and the text for outside
// readers and have to stay in step with the struct and the output function.
const char RANDOM[] = "random";

struct trace_event_raw_add_device_randomness {
	struct trace_entry ent;
	int bytes;
	unsigned long IP;
};
// bytes ends at 20, and the unsigned long behind it needs 8-byte alignment, so IP sits at 24 after
// four bytes of padding.
static_assert(sizeof(trace_event_raw_add_device_randomness) == 32);

void fill_add_device_randomness(trace_event_raw_add_device_randomness *e, int bytes, unsigned long IP)
{
	e->bytes = bytes;
	// Only the raw address is stored, which keeps the recording path short. %pS searches for the
	// symbol when the line is printed, so the caller's code has to be still loaded then for a name
	// to appear.
	e->IP = IP;
}
void output_add_device_randomness(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_add_device_randomness>(ent);
	trace_seq_printf(s, "bytes %d caller %pS\n", e->bytes, (void *)e->IP);
}
const struct ftrace_event_field add_device_randomness_fields[] = {
	TRACE_FIELD(trace_event_raw_add_device_randomness, "int", bytes, 1),
	TRACE_FIELD(trace_event_raw_add_device_randomness, "unsigned long", IP, 0),
};
const char print_fmt_add_device_randomness[] = "\"bytes %d caller %pS\", REC->bytes, (void *)REC->IP";

struct trace_event_raw_add_disk_randomness {
	struct trace_entry ent;
	dev_t dev;
	int input_bits;
};
// Two 4-byte members after the 16-byte header give 24, which also pins dev_t to four bytes.
static_assert(sizeof(trace_event_raw_add_disk_randomness) == 24);

void fill_add_disk_randomness(trace_event_raw_add_disk_randomness *e, dev_t dev, int input_bits)
{
	e->dev = dev;
	e->input_bits = input_bits;
}
void output_add_disk_randomness(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_add_disk_randomness>(ent);
	// Splits the device number into major and minor: the upper 12 bits and the lower 20. For
	// 8388609, which is 8 * 1048576 + 1, this prints "dev 8,1". Both parts fit in an int, so the
	// signed casts here and the unsigned ones in the format string give the same digits.
	trace_seq_printf(s, "dev %d,%d input_pool_bits %d\n", (int)(e->dev >> 20), (int)(e->dev & ((1U << 20) - 1)), e->input_bits);
}
// The device number is offered as one unsigned field, so a filter on dev compares the packed value
// and not the major or minor part.
const struct ftrace_event_field add_disk_randomness_fields[] = {
	TRACE_FIELD(trace_event_raw_add_disk_randomness, "dev_t", dev, 0),
	TRACE_FIELD(trace_event_raw_add_disk_randomness, "int", input_bits, 1),
};
const char print_fmt_add_disk_randomness[] = "\"dev %d,%d input_pool_bits %d\", ((unsigned int) ((REC->dev) >> 20)), ((unsigned int) ((REC->dev) & ((1U << 20) - 1))), REC->input_bits";

struct trace_event_raw_add_input_randomness {
	struct trace_entry ent;
	int input_bits;
};
static_assert(sizeof(trace_event_raw_add_input_randomness) == 20);

void fill_add_input_randomness(trace_event_raw_add_input_randomness *e, int input_bits)
{
	e->input_bits = input_bits;
}
void output_add_input_randomness(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_add_input_randomness>(ent);
	// The text says input_pool_bits, but the field is input_bits; the table below gives that
	// shorter name.
	trace_seq_printf(s, "input_pool_bits %d\n", e->input_bits);
}
const struct ftrace_event_field add_input_randomness_fields[] = {
	TRACE_FIELD(trace_event_raw_add_input_randomness, "int", input_bits, 1),
};
const char print_fmt_add_input_randomness[] = "\"input_pool_bits %d\", REC->input_bits";

// The pointer at 16 is followed by three ints that end at 36. Padding then moves IP to 40, for a
// total of 48.
struct trace_event_raw_credit_entropy_bits {
	struct trace_entry ent;
	const char * pool_name;
	int bits;
	int entropy_count;
	int entropy_total;
	unsigned long IP;
};
static_assert(sizeof(trace_event_raw_credit_entropy_bits) == 48);

// Three ints in a row mean that swapped arguments still compile. The tracepoint's argument order
// must stay bits, entropy_count, entropy_total.
void fill_credit_entropy_bits(trace_event_raw_credit_entropy_bits *e, const char * pool_name, int bits, int entropy_count, int entropy_total, unsigned long IP)
{
	e->pool_name = pool_name;
	e->bits = bits;
	e->entropy_count = entropy_count;
	e->entropy_total = entropy_total;
	e->IP = IP;
}
void output_credit_entropy_bits(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_credit_entropy_bits>(ent);
	// Reads the pool name through the stored pointer at print time, possibly long after the event.
	// A pool whose name sits in memory that can be freed would break this line.
	trace_seq_printf(s, "%s pool: bits %d entropy_count %d entropy_total %d caller %pS\n", e->pool_name, e->bits, e->entropy_count, e->entropy_total, (void *)e->IP);
}
// The name is listed as a pointer, so the raw record gives an outside reader an address and not
// the text.
const struct ftrace_event_field credit_entropy_bits_fields[] = {
	TRACE_FIELD(trace_event_raw_credit_entropy_bits, "const char *", pool_name, 0),
	TRACE_FIELD(trace_event_raw_credit_entropy_bits, "int", bits, 1),
	TRACE_FIELD(trace_event_raw_credit_entropy_bits, "int", entropy_count, 1),
	TRACE_FIELD(trace_event_raw_credit_entropy_bits, "int", entropy_total, 1),
	TRACE_FIELD(trace_event_raw_credit_entropy_bits, "unsigned long", IP, 0),
};
const char print_fmt_credit_entropy_bits[] = "\"%s pool: bits %d entropy_count %d entropy_total %d caller %pS\", REC->pool_name, REC->bits, REC->entropy_count, REC->entropy_total, (void *)REC->IP";

struct trace_event_raw_debit_entropy {
	struct trace_entry ent;
	const char * pool_name;
	int debit_bits;
};
// The data ends at 28; the pointer's alignment rounds the size up to 32.
static_assert(sizeof(trace_event_raw_debit_entropy) == 32);

void fill_debit_entropy(trace_event_raw_debit_entropy *e, const char * pool_name, int debit_bits)
{
	e->pool_name = pool_name;
	e->debit_bits = debit_bits;
}
void output_debit_entropy(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_debit_entropy>(ent);
	// Here the name is followed by a bare colon, while the credit line says "pool:" after it.
	// Scripts that match the text need a pattern for each.
	trace_seq_printf(s, "%s: debit_bits %d\n", e->pool_name, e->debit_bits);
}
const struct ftrace_event_field debit_entropy_fields[] = {
	TRACE_FIELD(trace_event_raw_debit_entropy, "const char *", pool_name, 0),
	TRACE_FIELD(trace_event_raw_debit_entropy, "int", debit_bits, 1),
};
const char print_fmt_debit_entropy[] = "\"%s: debit_bits %d\", REC->pool_name, REC->debit_bits";

struct trace_event_raw_push_to_pool {
	struct trace_entry ent;
	const char * pool_name;
	int pool_bits;
	int input_bits;
};
// The two ints fill bytes 24 to 31 behind the pointer, so this record has the same size as
// debit_entropy but no padding at the end.
static_assert(sizeof(trace_event_raw_push_to_pool) == 32);

void fill_push_to_pool(trace_event_raw_push_to_pool *e, const char * pool_name, int pool_bits, int input_bits)
{
	e->pool_name = pool_name;
	e->pool_bits = pool_bits;
	e->input_bits = input_bits;
}
void output_push_to_pool(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_push_to_pool>(ent);
	// pool_bits concerns the named pool, while input_bits is labelled input_pool_bits and concerns
	// the input pool. Both are ints, so only their order keeps them apart.
	trace_seq_printf(s, "%s: pool_bits %d input_pool_bits %d\n", e->pool_name, e->pool_bits, e->input_bits);
}
const struct ftrace_event_field push_to_pool_fields[] = {
	TRACE_FIELD(trace_event_raw_push_to_pool, "const char *", pool_name, 0),
	TRACE_FIELD(trace_event_raw_push_to_pool, "int", pool_bits, 1),
	TRACE_FIELD(trace_event_raw_push_to_pool, "int", input_bits, 1),
};
const char print_fmt_push_to_pool[] = "\"%s: pool_bits %d input_pool_bits %d\", REC->pool_name, REC->pool_bits, REC->input_bits";

// Shared by extract_entropy and extract_entropy_user. The record does not say which of the two it
// was; that follows from the event it was recorded under.
struct trace_event_raw_random__extract_entropy {
	struct trace_entry ent;
	const char * pool_name;
	int nbytes;
	int entropy_count;
	unsigned long IP;
};
// nbytes and entropy_count together fill the eight bytes before IP, which lands at 32 without
// padding.
static_assert(sizeof(trace_event_raw_random__extract_entropy) == 40);

void fill_random__extract_entropy(trace_event_raw_random__extract_entropy *e, const char * pool_name, int nbytes, int entropy_count, unsigned long IP)
{
	e->pool_name = pool_name;
	e->nbytes = nbytes;
	e->entropy_count = entropy_count;
	e->IP = IP;
}
void output_random__extract_entropy(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_random__extract_entropy>(ent);
	// The amount asked for is in bytes, unlike the bit counts of the credit and debit lines: 32
	// here corresponds to 256 bits there.
	trace_seq_printf(s, "%s pool: nbytes %d entropy_count %d caller %pS\n", e->pool_name, e->nbytes, e->entropy_count, (void *)e->IP);
}
const struct ftrace_event_field random__extract_entropy_fields[] = {
	TRACE_FIELD(trace_event_raw_random__extract_entropy, "const char *", pool_name, 0),
	TRACE_FIELD(trace_event_raw_random__extract_entropy, "int", nbytes, 1),
	TRACE_FIELD(trace_event_raw_random__extract_entropy, "int", entropy_count, 1),
	TRACE_FIELD(trace_event_raw_random__extract_entropy, "unsigned long", IP, 0),
};
const char print_fmt_random__extract_entropy[] = "\"%s pool: nbytes %d entropy_count %d caller %pS\", REC->pool_name, REC->nbytes, REC->entropy_count, (void *)REC->IP";

struct trace_event_raw_random__get_random_bytes {
	struct trace_entry ent;
	int nbytes;
	unsigned long IP;
};
// Same shape as the add_device_randomness record: an int, four bytes of padding and the address at
// 24.
static_assert(sizeof(trace_event_raw_random__get_random_bytes) == 32);

void fill_random__get_random_bytes(trace_event_raw_random__get_random_bytes *e, int nbytes, unsigned long IP)
{
	e->nbytes = nbytes;
	e->IP = IP;
}
void output_random__get_random_bytes(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_random__get_random_bytes>(ent);
	// No pool is named, since the record has none; the caller's symbol is what tells two requests
	// of equal size apart.
	trace_seq_printf(s, "nbytes %d caller %pS\n", e->nbytes, (void *)e->IP);
}
const struct ftrace_event_field random__get_random_bytes_fields[] = {
	TRACE_FIELD(trace_event_raw_random__get_random_bytes, "int", nbytes, 1),
	TRACE_FIELD(trace_event_raw_random__get_random_bytes, "unsigned long", IP, 0),
};
const char print_fmt_random__get_random_bytes[] = "\"nbytes %d caller %pS\", REC->nbytes, (void *)REC->IP";

// Serves the locked and the nolock event alike, with the same arguments. The padding after bytes
// puts IP at 32.
struct trace_event_raw_random__mix_pool_bytes {
	struct trace_entry ent;
	const char * pool_name;
	int bytes;
	unsigned long IP;
};
static_assert(sizeof(trace_event_raw_random__mix_pool_bytes) == 40);

void fill_random__mix_pool_bytes(trace_event_raw_random__mix_pool_bytes *e, const char * pool_name, int bytes, unsigned long IP)
{
	e->pool_name = pool_name;
	e->bytes = bytes;
	e->IP = IP;
}
void output_random__mix_pool_bytes(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_random__mix_pool_bytes>(ent);
	// The count is in bytes of input mixed in. It says nothing about entropy, which has its own
	// records in the credit event.
	trace_seq_printf(s, "%s pool: bytes %d caller %pS\n", e->pool_name, e->bytes, (void *)e->IP);
}
const struct ftrace_event_field random__mix_pool_bytes_fields[] = {
	TRACE_FIELD(trace_event_raw_random__mix_pool_bytes, "const char *", pool_name, 0),
	TRACE_FIELD(trace_event_raw_random__mix_pool_bytes, "int", bytes, 1),
	TRACE_FIELD(trace_event_raw_random__mix_pool_bytes, "unsigned long", IP, 0),
};
const char print_fmt_random__mix_pool_bytes[] = "\"%s pool: bytes %d caller %pS\", REC->pool_name, REC->bytes, (void *)REC->IP";

struct trace_event_raw_random_read {
	struct trace_entry ent;
	int got_bits;
	int need_bits;
	int pool_left;
	int input_left;
};
static_assert(sizeof(trace_event_raw_random_read) == 32);

// All four arguments are ints, and the first two describe the request while the last two describe
// the pools. A swap within the list would compile and only show up as odd numbers in the trace.
void fill_random_read(trace_event_raw_random_read *e, int got_bits, int need_bits, int pool_left, int input_left)
{
	e->got_bits = got_bits;
	e->need_bits = need_bits;
	e->pool_left = pool_left;
	e->input_left = input_left;
}
void output_random_read(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_random_read>(ent);
	// The labels are longer than the field names: need_bits prints as still_needed_bits, pool_left
	// as blocking_pool_entropy_left and input_left as input_entropy_left. Filters go by the field
	// names.
	trace_seq_printf(s, "got_bits %d still_needed_bits %d blocking_pool_entropy_left %d input_entropy_left %d\n", e->got_bits, e->need_bits, e->pool_left, e->input_left);
}
const struct ftrace_event_field random_read_fields[] = {
	TRACE_FIELD(trace_event_raw_random_read, "int", got_bits, 1),
	TRACE_FIELD(trace_event_raw_random_read, "int", need_bits, 1),
	TRACE_FIELD(trace_event_raw_random_read, "int", pool_left, 1),
	TRACE_FIELD(trace_event_raw_random_read, "int", input_left, 1),
};
const char print_fmt_random_read[] = "\"got_bits %d still_needed_bits %d blocking_pool_entropy_left %d input_entropy_left %d\", REC->got_bits, REC->need_bits, REC->pool_left, REC->input_left";

// Three ints end the record at 28. It lacks the need_bits of random_read, so the two layouts
// differ from the second int onward and cannot share a class.
struct trace_event_raw_urandom_read {
	struct trace_entry ent;
	int got_bits;
	int pool_left;
	int input_left;
};
static_assert(sizeof(trace_event_raw_urandom_read) == 28);

void fill_urandom_read(trace_event_raw_urandom_read *e, int got_bits, int pool_left, int input_left)
{
	e->got_bits = got_bits;
	e->pool_left = pool_left;
	e->input_left = input_left;
}
void output_urandom_read(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_urandom_read>(ent);
	// pool_left is the nonblocking pool here, though random_read uses the same field name for the
	// blocking one. The label in the text makes the difference clear.
	trace_seq_printf(s, "got_bits %d nonblocking_pool_entropy_left %d input_entropy_left %d\n", e->got_bits, e->pool_left, e->input_left);
}
const struct ftrace_event_field urandom_read_fields[] = {
	TRACE_FIELD(trace_event_raw_urandom_read, "int", got_bits, 1),
	TRACE_FIELD(trace_event_raw_urandom_read, "int", pool_left, 1),
	TRACE_FIELD(trace_event_raw_urandom_read, "int", input_left, 1),
};
const char print_fmt_urandom_read[] = "\"got_bits %d nonblocking_pool_entropy_left %d input_entropy_left %d\", REC->got_bits, REC->pool_left, REC->input_left";

struct trace_event_raw_xfer_secondary_pool {
	struct trace_entry ent;
	const char * pool_name;
	int xfer_bits;
	int request_bits;
	int pool_entropy;
	int input_entropy;
};
// The pointer and four ints fill 16 to 39 exactly, so there is no padding.
static_assert(sizeof(trace_event_raw_xfer_secondary_pool) == 40);

// xfer_bits comes before request_bits, and the named pool's entropy before the input pool's. The
// types give no protection against mixing these up.
void fill_xfer_secondary_pool(trace_event_raw_xfer_secondary_pool *e, const char * pool_name, int xfer_bits, int request_bits, int pool_entropy, int input_entropy)
{
	e->pool_name = pool_name;
	e->xfer_bits = xfer_bits;
	e->request_bits = request_bits;
	e->pool_entropy = pool_entropy;
	e->input_entropy = input_entropy;
}
void output_xfer_secondary_pool(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xfer_secondary_pool>(ent);
	// This line puts the word "pool" before the name, unlike "%s pool:" in the credit, extract and
	// mix lines.
	trace_seq_printf(s, "pool %s xfer_bits %d request_bits %d pool_entropy %d input_entropy %d\n", e->pool_name, e->xfer_bits, e->request_bits, e->pool_entropy, e->input_entropy);
}
const struct ftrace_event_field xfer_secondary_pool_fields[] = {
	TRACE_FIELD(trace_event_raw_xfer_secondary_pool, "const char *", pool_name, 0),
	TRACE_FIELD(trace_event_raw_xfer_secondary_pool, "int", xfer_bits, 1),
	TRACE_FIELD(trace_event_raw_xfer_secondary_pool, "int", request_bits, 1),
	TRACE_FIELD(trace_event_raw_xfer_secondary_pool, "int", pool_entropy, 1),
	TRACE_FIELD(trace_event_raw_xfer_secondary_pool, "int", input_entropy, 1),
};
const char print_fmt_xfer_secondary_pool[] = "\"pool %s xfer_bits %d request_bits %d pool_entropy %d input_entropy %d\", REC->pool_name, REC->xfer_bits, REC->request_bits, REC->pool_entropy, REC->input_entropy";

} // namespace

// Each class is declared ahead of the events that use it. The helpers above are in the unnamed
// namespace and so cannot clash with equal names elsewhere, while these macros stand outside it.
TRACE_EVENT_CLASS(RANDOM, add_device_randomness);
TRACE_EVENT_DEFINE(add_device_randomness, add_device_randomness);
TRACE_EVENT_CLASS(RANDOM, add_disk_randomness);
TRACE_EVENT_DEFINE(add_disk_randomness, add_disk_randomness);
TRACE_EVENT_CLASS(RANDOM, add_input_randomness);
TRACE_EVENT_DEFINE(add_input_randomness, add_input_randomness);
TRACE_EVENT_CLASS(RANDOM, credit_entropy_bits);
TRACE_EVENT_DEFINE(credit_entropy_bits, credit_entropy_bits);
TRACE_EVENT_CLASS(RANDOM, debit_entropy);
TRACE_EVENT_DEFINE(debit_entropy, debit_entropy);
TRACE_EVENT_CLASS(RANDOM, push_to_pool);
TRACE_EVENT_DEFINE(push_to_pool, push_to_pool);
TRACE_EVENT_CLASS(RANDOM, random__extract_entropy);
// The event names drop the random__ prefix of their class. The prefix belongs to the suffix that
// the struct, functions, field table and format string share, so it has to appear in the second
// argument.
TRACE_EVENT_DEFINE(extract_entropy, random__extract_entropy);
TRACE_EVENT_DEFINE(extract_entropy_user, random__extract_entropy);
TRACE_EVENT_CLASS(RANDOM, random__get_random_bytes);
TRACE_EVENT_DEFINE(get_random_bytes, random__get_random_bytes);
// Both get_random_bytes events print the same text after their event name, so a change to the
// shared output function alters both.
TRACE_EVENT_DEFINE(get_random_bytes_arch, random__get_random_bytes);
TRACE_EVENT_CLASS(RANDOM, random__mix_pool_bytes);
TRACE_EVENT_DEFINE(mix_pool_bytes, random__mix_pool_bytes);
TRACE_EVENT_DEFINE(mix_pool_bytes_nolock, random__mix_pool_bytes);
TRACE_EVENT_CLASS(RANDOM, random_read);
TRACE_EVENT_DEFINE(random_read, random_read);
TRACE_EVENT_CLASS(RANDOM, urandom_read);
TRACE_EVENT_DEFINE(urandom_read, urandom_read);
TRACE_EVENT_CLASS(RANDOM, xfer_secondary_pool);
TRACE_EVENT_DEFINE(xfer_secondary_pool, xfer_secondary_pool);
