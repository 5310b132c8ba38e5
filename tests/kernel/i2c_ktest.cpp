/*
 * The I2C core on a fake adapter: a bus of register-file devices whose
 * every message the adapter records. Numbering, client names and address
 * checks, binding and detection, deletion order, the adapter's limits,
 * retries, SMBus over plain messages with its packet error check, and the
 * adapter's new_device/delete_device files.
 */
#include <varno/i2c.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/property.h>
#include "devres_ktest_dev.h"
#include "ktest_sysfs_files.h"
#include "ktest_log.h"
#include "ktest_uprog.h"
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/trace_events_i2c.h>
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"
#include <varno/gpio.h>
#include <varno/gpio/driver.h>

namespace {

constexpr int MAX_LOG = 8;

// A copy taken after the message was carried out, so for a read buf holds the answer and len the
// final length. At most 40 bytes of data are kept.
struct WireMsg {
	u16 addr, flags, len;
	u8 buf[40];
};

/* Devices at the addresses marked present: 256 registers and a pointer each. */
struct FakeBus {
	// The core is handed this member and bus_of finds the way back from it, so the whole FakeBus
	// must stay allocated while the adapter is registered.
	struct i2c_adapter adap;
	// Room for every 10-bit address. A 7-bit and a 10-bit address with the same number share one
	// slot here, and with it the registers.
	bool present[0x400];
	u8 regs[0x400][256];
	u8 ptr[0x400];
	bool pec_device;     /* appends a correct PEC byte to reads */
	bool corrupt_pec;    /* ... or a wrong one */
	int eagain_left;     /* answers -EAGAIN this many times */
	// fake_func takes these bits out of its answer, which lets a test switch abilities off on a
	// live adapter.
	u32 func_off;        /* what it claims it cannot do */
	// Counts every entry into fake_xfer, including those answered with -EAGAIN, so retries can be
	// counted.
	int calls;
	// Starts again from 0 with each transfer that gets past the -EAGAIN stage: the log describes
	// the latest transfer only.
	int nlog;
	WireMsg log[MAX_LOG];
};

FakeBus *bus_of(struct i2c_adapter *adap)
{
	return container_of(adap, FakeBus, adap);
}

/* CRC-8 (x^8 + x^2 + x + 1) computed bit by bit: the reference the PEC must match. */
u8 crc8_ref(const u8 *p, size_t n, u8 crc = 0)
{
	// Passing an earlier result as crc continues the sum, which is how fake_xfer runs one check
	// over several messages.
	for (size_t i = 0; i < n; i++) {
		crc ^= p[i];
		// Eight shifts a byte, folding in 0x07 when the top bit falls out: a lone 0x01 reaches
		// 0x80 after seven steps and the eighth leaves 0x07.
		for (int b = 0; b < 8; b++)
			crc = (u8)(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
	}
	return crc;
}

// Plays the messages in order against the register files and returns their number. An absent
// address ends it with -ENXIO, after earlier messages have already taken effect and been logged.
int fake_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	FakeBus *f = bus_of(adap);
	f->calls++;
	// Checked before the log is reset, so a try-again answer leaves the previous transfer's record
	// in place.
	if (f->eagain_left > 0) {
		f->eagain_left--;
		return -EAGAIN;
	}
	f->nlog = 0;
	u8 crc = 0;
	for (int i = 0; i < num; i++) {
		struct i2c_msg *m = &msgs[i];
		if (!f->present[m->addr & 0x3ff])
			return -ENXIO;
		// The address as it appears on the wire, with the direction in bit 0: 0x50 becomes 0xa0
		// for a write and 0xa1 for a read.
		u8 abyte = (u8)((m->addr << 1) | (m->flags & I2C_M_RD));
		// The sum starts once per transfer, not per message, because the check byte of a command
		// followed by a read covers both, address bytes included.
		crc = crc8_ref(&abyte, 1, crc);
		u8 *regs = f->regs[m->addr & 0x3ff];
		// The pointer is kept between transfers and reads do not move it, so a read without a
		// command starts at the register the last write named.
		u8 &ptr = f->ptr[m->addr & 0x3ff];
		if (m->flags & I2C_M_RD) {
			u16 len = m->len;
			if (m->flags & I2C_M_RECV_LEN) {
				/* The count comes first; the adapter reads that many more (and the PEC). */
				m->buf[0] = regs[ptr];
				// One byte for the count, the data, and one more if the caller left room for a
				// check byte: a count of 32 gives 33, or 34 with the check.
				len = (u16)(1 + m->buf[0] + (m->len > 1 ? 1 : 0));
				/* A device may claim more than 32; the adapter fills no more than a block's room. */
				if (len > I2C_SMBUS_BLOCK_MAX + 2)
					len = I2C_SMBUS_BLOCK_MAX + 2;
				// The cast wraps the register number at 256, so a read that runs past the last
				// register continues at 0 and stays inside the array.
				for (u16 k = 1; k < len; k++)
					m->buf[k] = regs[(u8)(ptr + k)];
				// The caller learns the real length from the message, as it could not know it
				// beforehand.
				m->len = len;
			} else {
				for (u16 k = 0; k < len; k++)
					m->buf[k] = regs[(u8)(ptr + k)];
			}
			// The check takes the place of the last byte read, so it is summed over everything
			// before that byte. Complementing it gives a value that is certain to differ.
			if (f->pec_device && len > 0) {
				crc = crc8_ref(m->buf, len - 1u, crc);
				m->buf[len - 1] = (u8)(f->corrupt_pec ? ~crc : crc);
			}
		} else {
			// The first byte written selects the register and the rest are stored from there: 10
			// 01 02 puts 01 in register 0x10 and 02 in 0x11. An empty message leaves the pointer
			// alone.
			if (m->len > 0)
				ptr = m->buf[0];
			for (u16 k = 1; k < m->len; k++)
				regs[(u8)(ptr + k - 1)] = m->buf[k];
			crc = crc8_ref(m->buf, m->len, crc);
		}
		// Messages beyond the log's size are still carried out, just not recorded.
		if (f->nlog < MAX_LOG) {
			WireMsg &w = f->log[f->nlog++];
			w.addr = m->addr;
			w.flags = m->flags;
			w.len = m->len;
			// Bounded by the record's own buffer, since a message may be longer than 40 bytes.
			memcpy(w.buf, m->buf, m->len < sizeof(w.buf) ? m->len : sizeof(w.buf));
		}
	}
	return num;
}

u32 fake_func(struct i2c_adapter *adap)
{
	// Claims plain I2C, 10-bit addresses and what the core can emulate over messages, less
	// whatever the test has switched off.
	return (I2C_FUNC_I2C | I2C_FUNC_10BIT_ADDR | I2C_FUNC_SMBUS_EMUL) & ~bus_of(adap)->func_off;
}

size_t count_nodes(const struct list_head *head)
{
	// The list is circular: an empty head points to itself and counts as 0.
	size_t n = 0;
	for (const struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

// The empty second slot means no SMBus entry of its own, so SMBus calls on this adapter arrive in
// fake_xfer as messages.
const struct i2c_algorithm FAKE_ALGO = { fake_xfer, nullptr, fake_func };

/* An adapter speaking SMBus itself whose block reads claim 40 bytes. */
int overlong_block_xfer(struct i2c_adapter *, u16, unsigned short, char, u8, int, union i2c_smbus_data *data)
{
	// The count is above the 32 a block may carry, but the fill stays within the union's block
	// array. Only the claim is wrong, and it is the core that must notice.
	data->block[0] = 40;
	memset(&data->block[1], 0x11, sizeof(data->block) - 1);
	return 0;
}

const struct i2c_algorithm OVERLONG_BLOCK_ALGO = { fake_xfer, overlong_block_xfer, fake_func };

/* A registered adapter; a device at present (when not 0) answers from the start. */
FakeBus *new_bus(int nr = -1, unsigned int cls = 0, u16 present = 0)
{
	// Allocated, since the registers alone take 1024 * 256 bytes, far too much for a kernel stack.
	// Zeroing leaves every address absent and every switch off.
	auto *f = static_cast<FakeBus *>(kzalloc(sizeof(FakeBus), GFP_KERNEL));
	if (!f)
		return nullptr;
	f->adap.algo = &FAKE_ALGO;
	// With -1 the core picks the number; any other value asks for exactly that bus.
	f->adap.nr = nr;
	f->adap.class_ = cls;
	strscpy(f->adap.name, "fake bus", sizeof(f->adap.name));
	// Has to be set before the adapter is added, because registration already lets drivers scan
	// the bus for devices.
	if (present)
		f->present[present] = true;
	// On failure nothing is left registered by this helper, so the memory is freed here and the
	// caller sees only a null pointer.
	if (i2c_add_numbered_adapter(&f->adap)) {
		kfree(f);
		return nullptr;
	}
	return f;
}

void del_bus(FakeBus *f)
{
	// The adapter lives inside f, so it must be out of the core before the memory goes.
	i2c_del_adapter(&f->adap);
	kfree(f);
}

// Gives null when the core refuses the client, which the tests use to check bad or busy addresses.
struct i2c_client *client_at(FakeBus *f, const char *type, u16 addr, u16 flags = 0)
{
	struct i2c_board_info info = {};
	strscpy(info.type, type, sizeof(info.type));
	info.addr = addr;
	info.flags = flags;
	return i2c_new_device(&f->adap, &info);
}

/* ---- numbering, names, addresses ---- */

void clients_are_named_and_checked(struct ktest *t)
{
	FakeBus *f = new_bus();
	KTEST_ASSERT(t, f);
	char want[24];

	struct i2c_client *c7 = client_at(f, "chip", 0x50);
	KTEST_ASSERT(t, c7);
	// A client is named after its bus number and its address in four hex digits.
	snprintf(want, sizeof(want), "%d-0050", f->adap.nr);
	KTEST_EXPECT_STREQ(t, dev_name(&c7->dev), want);
	KTEST_EXPECT_EQ(t, client_at(f, "again", 0x50), nullptr);
	/* The same number in the 10-bit space is another address. */
	struct i2c_client *c10 = client_at(f, "wide", 0x50, I2C_CLIENT_TEN);
	KTEST_ASSERT(t, c10);
	// For a 10-bit client 0xa000 is added to the address in the name, so 0x50 becomes a050 and
	// cannot clash with the 7-bit client's 0050.
	snprintf(want, sizeof(want), "%d-a050", f->adap.nr);
	KTEST_EXPECT_STREQ(t, dev_name(&c10->dev), want);
	struct i2c_client *top = client_at(f, "top", 0x3ff, I2C_CLIENT_TEN);
	KTEST_EXPECT(t, top != nullptr);

	// Zero, and the first number past each address space: 7-bit addresses end at 0x7f and 10-bit
	// ones at 0x3ff, which was accepted just above.
	static const struct {
		u16 addr, flags;
	} bad[] = { { 0x00, 0 }, { 0x80, 0 }, { 0x400, I2C_CLIENT_TEN } };
	for (const auto &b : bad)
		KTEST_EXPECT_EQ(t, client_at(f, "bad", b.addr, b.flags), nullptr);

	// Clients and adapters both contain a plain device; these helpers must tell which one it is
	// and give null for the wrong kind.
	KTEST_EXPECT_EQ(t, i2c_verify_client(&c7->dev), c7);
	KTEST_EXPECT_EQ(t, i2c_verify_adapter(&c7->dev), nullptr);
	KTEST_EXPECT_EQ(t, i2c_verify_adapter(&f->adap.dev), &f->adap);
	KTEST_EXPECT_EQ(t, i2c_adapter_depth(&f->adap), 0);

	struct i2c_adapter *got = i2c_get_adapter(f->adap.nr);
	KTEST_EXPECT_EQ(t, got, &f->adap);
	// The lookup took a reference, which has to be returned before the bus is deleted and freed.
	i2c_put_adapter(got);
	del_bus(f);
}

void board_info_numbers_buses(struct ktest *t)
{
	/* A bus number far above what the boot's own adapters use. */
	constexpr int BUS = 60;
	static const struct i2c_board_info board[] = { { I2C_BOARD_INFO("eeprom", 0x51) },
						       { I2C_BOARD_INFO("sensor", 0x48) } };
	// Registered before any bus of this test exists: the table's clients are made when bus 60 is
	// added, and the number must be reserved before the dynamic bus asks for one.
	KTEST_ASSERT(t, i2c_register_board_info(BUS, board, 2) == 0);
	KTEST_EXPECT(t, __i2c_first_dynamic_bus_num > BUS);

	// Added first on purpose: number 60 is still unused, yet a bus that leaves the choice to the
	// core must get one above it.
	FakeBus *dynamic = new_bus();
	KTEST_ASSERT(t, dynamic);
	KTEST_EXPECT(t, dynamic->adap.nr > BUS);
	FakeBus *numbered = new_bus(BUS);
	KTEST_ASSERT(t, numbered);
	KTEST_EXPECT_EQ(t, numbered->adap.nr, BUS);

	char path[64], name[32];
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	snprintf(path, sizeof(path), "bus/i2c/devices/%d-0051/name", BUS);
	// Seven is the length of "eeprom" and its newline.
	KTEST_EXPECT_EQ(t, ktest_sysfs::read_at(path, name, sizeof(name)), 7);
	KTEST_EXPECT_STREQ(t, name, "eeprom\n");
	snprintf(path, sizeof(path), "bus/i2c/devices/%d-0048/modalias", BUS);
	KTEST_EXPECT(t, ktest_sysfs::read_at(path, name, sizeof(name)) > 0);
	KTEST_EXPECT_STREQ(t, name, "i2c:sensor\n");
	/* The table's clients are only for their own bus. */
	snprintf(path, sizeof(path), "bus/i2c/devices/%d-0051", dynamic->adap.nr);
	KTEST_EXPECT(t, !ktest_sysfs::exists(path));
	del_bus(numbered);
	del_bus(dynamic);
}

/* ---- drivers ---- */

struct Seen {
	// Filled in by rec_probe and rec_remove. Several drivers in this file share rec_probe, so a
	// test that reads the counts clears them first.
	int probes, removes;
	unsigned long data;
	char order[8][I2C_NAME_SIZE];
	int nremoved;
};
Seen seen;

int rec_probe(struct i2c_client *c, const struct i2c_device_id *id)
{
	seen.probes++;
	// Keeps the latest match only: 1 for "rec-a", 2 for "rec-b", or 0 without an id.
	seen.data = id ? id->driver_data : 0;
	return 0;
}

int rec_remove(struct i2c_client *c)
{
	seen.removes++;
	return 0;
}

// The empty entry ends the table.
const struct i2c_device_id rec_ids[] = { { "rec-a", 1 }, { "rec-b", 2 }, {} };

/* A reserved address ends the scan: 0x22 is never tried. */
const unsigned short detect_addrs[] = { 0x20, 0x21, 0x05, 0x22, I2C_CLIENT_END };

/* Claims what answers at 0x21 and 0x22: the scan goes on past the others. */
int rec_detect(struct i2c_client *c, struct i2c_board_info *info)
{
	// Refusing with -ENODEV lets the scan go on to the next address. On success the type filled in
	// below names the client the core makes, and "rec-b" then matches rec_ids.
	if (c->addr != 0x21 && c->addr != 0x22)
		return -ENODEV;
	strscpy(info->type, "rec-b", sizeof(info->type));
	return 0;
}

void drivers_bind_by_name_and_detect(struct ktest *t)
{
	struct i2c_driver drv = {};
	drv.class_ = I2C_CLASS_HWMON;
	drv.probe = rec_probe;
	drv.remove = rec_remove;
	drv.driver.name = "ktest-rec";
	drv.id_table = rec_ids;
	drv.detect = rec_detect;
	drv.address_list = detect_addrs;
	// Other tests use the same counters, so they start from zero here.
	seen = {};

	// One bus of the driver's class, one with no class and one marked deprecated. The same three
	// addresses answer on each, so only the class can explain where a client is detected.
	FakeBus *hw = new_bus(-1, I2C_CLASS_HWMON);
	FakeBus *plain = new_bus(-1, 0);
	FakeBus *dropped = new_bus(-1, I2C_CLASS_DEPRECATED);
	KTEST_ASSERT(t, hw && plain && dropped);
	for (FakeBus *f : (FakeBus *[]){ hw, plain, dropped })
		f->present[0x20] = f->present[0x21] = f->present[0x22] = true;

	// Made before the driver exists, so it must be bound when the driver is registered.
	struct i2c_client *a = client_at(plain, "rec-b", 0x30);
	KTEST_ASSERT(t, a);
	KTEST_ASSERT(t, i2c_register_driver(nullptr, &drv) == 0);
	/* The named client and the one detected on the class-matching bus alone. */
	KTEST_EXPECT_EQ(t, seen.probes, 2);
	// Both clients are named "rec-b", so the value is 2 whichever was probed last.
	KTEST_EXPECT_EQ(t, seen.data, 2);
	KTEST_EXPECT(t, a->dev.driver == &drv.driver);
	// The driver's list holds detected clients only; the named client is bound to the same driver
	// but not on it.
	KTEST_EXPECT_EQ(t, count_nodes(&drv.clients), 1);
	struct i2c_client *found = list_first_entry(&drv.clients, struct i2c_client, detected);
	KTEST_EXPECT_EQ(t, found->adapter, &hw->adap);
	KTEST_EXPECT_EQ(t, found->addr, 0x21);

	/* An adapter registered later meets the driver too. */
	FakeBus *late = new_bus(-1, I2C_CLASS_HWMON, 0x21);
	KTEST_ASSERT(t, late);
	// Adding the bus was enough for the driver to scan it and find the device at 0x21.
	KTEST_EXPECT_EQ(t, count_nodes(&drv.clients), 2);
	// Deleting the bus must also take its client off the driver's list, which drops back to one
	// entry, or the list would point into freed memory.
	del_bus(late);
	KTEST_EXPECT_EQ(t, seen.probes, 3);
	KTEST_EXPECT_EQ(t, seen.removes, 1);
	KTEST_EXPECT_EQ(t, count_nodes(&drv.clients), 1);

	i2c_del_driver(&drv);
	// One removal came from the late bus; the other two are the detected client, which disappears,
	// and the named one, which only loses its driver.
	KTEST_EXPECT_EQ(t, seen.removes, 3);
	KTEST_EXPECT(t, list_empty(&drv.clients));
	/* The named client stays, unbound. */
	KTEST_EXPECT(t, a->dev.driver == nullptr);
	del_bus(dropped);
	del_bus(plain);
	del_bus(hw);
}

// Written by order_remove while the adapter is being deleted and read by the test afterwards.
struct Order {
	char names[4][I2C_NAME_SIZE];
	int n;
	struct i2c_client *placeholder;
	bool placeholder_there;
};
Order order;

int order_remove(struct i2c_client *c)
{
	// The bound keeps an unexpected extra removal from writing past the four names.
	if (order.n < 4)
		strscpy(order.names[order.n++], c->name, I2C_NAME_SIZE);
	// Asks, at the moment the real client goes, whether the placeholder is still registered. The
	// test must set the pointer before any bound client is removed.
	order.placeholder_there = device_is_registered(&order.placeholder->dev);
	return 0;
}

const struct i2c_device_id order_ids[] = { { "multi", 0 }, {} };

void deletion_removes_placeholders_last(struct ktest *t)
{
	struct i2c_driver drv = {};
	drv.probe = rec_probe;
	drv.remove = order_remove;
	drv.driver.name = "ktest-order";
	drv.id_table = order_ids;
	KTEST_ASSERT(t, i2c_register_driver(nullptr, &drv) == 0);
	order = {};

	FakeBus *f = new_bus();
	KTEST_ASSERT(t, f);
	// A placeholder only occupies an address: it is bound to the core's own "dummy" driver, not to
	// this test's.
	struct i2c_client *dummy = i2c_new_dummy(&f->adap, 0x10);
	KTEST_ASSERT(t, dummy);
	KTEST_EXPECT_STREQ(t, dummy->name, "dummy");
	KTEST_ASSERT(t, dummy->dev.driver != nullptr);
	KTEST_EXPECT_STREQ(t, dummy->dev.driver->name, "dummy");
	struct i2c_client *multi = client_at(f, "multi", 0x11);
	KTEST_ASSERT(t, multi);
	struct i2c_client *second = i2c_new_secondary_device(multi, "second", 0x12);
	KTEST_ASSERT(t, second);
	/* A reference of the caller keeps a client's memory past its removal. */
	KTEST_EXPECT_EQ(t, i2c_use_client(second), second);
	// The reference taken above lets the test ask about this device even after the adapter has
	// been deleted.
	order.placeholder = second;

	// Deleted directly and not through del_bus, as the extra reference on a client of this bus is
	// released before the bus's memory is freed.
	i2c_del_adapter(&f->adap);
	// Just one name, because the two placeholders belong to another driver and never reach
	// order_remove.
	KTEST_EXPECT_EQ(t, order.n, 1);
	KTEST_EXPECT_STREQ(t, order.names[0], "multi");
	KTEST_EXPECT(t, order.placeholder_there);
	KTEST_EXPECT(t, !device_is_registered(&second->dev));
	i2c_release_client(second);
	kfree(f);
	i2c_del_driver(&drv);
}

/* A client whose removal stops the adapter's deletion half-way until the test lets it go. */
struct Hold {
	// The removal signals entered and then waits for go, so the test knows the deletion is under
	// way and decides when it may continue.
	struct completion entered, go;
};
Hold hold;

int hold_remove(struct i2c_client *)
{
	complete(&hold.entered);
	// The time limit keeps the deleting thread from hanging for good should the test stop before
	// it signals.
	wait_for_completion_timeout(&hold.go, 10 * HZ);
	return 0;
}

const struct i2c_device_id hold_ids[] = { { "holder", 0 }, {} };
// Matches no client here, so a client detected by the late driver would stay unbound and show up
// only on the lists.
const struct i2c_device_id never_ids[] = { { "never", 0 }, {} };
const unsigned short late_addrs[] = { 0x21, I2C_CLIENT_END };

int late_detect(struct i2c_client *, struct i2c_board_info *info)
{
	// Accepts whatever answers, so nothing but the core's refusal to scan the bus can keep a
	// client from being made.
	strscpy(info->type, "late", sizeof(info->type));
	return 0;
}

// Lives on the stack of the test, which therefore waits for done before it returns.
struct Deleter {
	FakeBus *f;
	struct completion done;
};

int delete_fn(void *arg)
{
	auto *d = static_cast<Deleter *>(arg);
	i2c_del_adapter(&d->f->adap);
	// The thread's last use of d: once this is signalled the test may leave the frame that holds
	// it.
	complete(&d->done);
	return 0;
}

/*
 * While an adapter is being deleted (stopped here in the removal of its
 * clients) it is out of reach: it cannot be looked up, a driver registered
 * meanwhile detects nothing on it, and its new_device file makes nothing.
 * Before, those clients were removed with the adapter but stayed on the
 * driver's and the adapter's lists, pointing at freed memory.
 */
void deletion_shuts_out_late_clients(struct ktest *t)
{
	struct i2c_driver holder = {};
	holder.probe = rec_probe;
	holder.remove = hold_remove;
	holder.driver.name = "ktest-holder";
	holder.id_table = hold_ids;
	// Registered before the client is made, so that "holder" is bound and its removal runs
	// hold_remove.
	KTEST_ASSERT(t, i2c_register_driver(nullptr, &holder) == 0);
	struct i2c_driver late = {};
	late.class_ = I2C_CLASS_HWMON;
	late.probe = rec_probe;
	late.driver.name = "ktest-late";
	late.id_table = never_ids;
	late.detect = late_detect;
	late.address_list = late_addrs;

	FakeBus *f = new_bus(-1, I2C_CLASS_HWMON, 0x21);
	KTEST_ASSERT(t, f);
	KTEST_ASSERT(t, client_at(f, "holder", 0x40));
	// The completions must be ready before the thread starts, as it may reach hold_remove at once.
	init_completion(&hold.entered);
	init_completion(&hold.go);
	Deleter d = { f, {} };
	init_completion(&d.done);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(delete_fn, &d, "ktest-i2c-del")));
	// From here the deletion is known to stand inside hold_remove, so the checks below all meet an
	// adapter that is half gone.
	KTEST_ASSERT(t, wait_for_completion_timeout(&hold.entered, 10 * HZ) > 0);

	int nr = f->adap.nr;
	struct i2c_adapter *got = i2c_get_adapter(nr);
	KTEST_EXPECT_EQ(t, got, nullptr);
	i2c_put_adapter(got);
	// The registration itself succeeds; the dying adapter is merely passed over, which the empty
	// client list confirms later.
	KTEST_EXPECT_EQ(t, i2c_register_driver(nullptr, &late), 0);
	char nd[64];
	snprintf(nd, sizeof(nd), "bus/i2c/devices/i2c-%d/new_device", nr);
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(nd, "late 0x30\n", 10), -ENODEV);

	// The lists are looked at, and f is freed, only after the thread reports that the deletion has
	// finished.
	complete(&hold.go);
	KTEST_ASSERT(t, wait_for_completion_timeout(&d.done, 10 * HZ) > 0);
	KTEST_EXPECT(t, list_empty(&late.clients));
	KTEST_EXPECT(t, list_empty(&f->adap.userspace_clients));
	/* What a failing run left there is freed memory: not walked again. */
	INIT_LIST_HEAD(&late.clients);
	i2c_del_driver(&late);
	i2c_del_driver(&holder);
	kfree(f);
}

/* ---- transfers ---- */

void limits_and_retries(struct ktest *t)
{
	FakeBus *f = new_bus();
	KTEST_ASSERT(t, f);
	f->present[0x50] = f->present[0x51] = true;
	u8 b0[4] = { 0 }, b1[4], b2[4];
	// Each message is given as address, flags, length and buffer. Only r2 goes to a second address
	// and only long_w has four bytes.
	struct i2c_msg w = { 0x50, 0, 1, b0 }, r = { 0x50, I2C_M_RD, 2, b1 }, r2 = { 0x51, I2C_M_RD, 2, b2 },
		       long_w = { 0x50, 0, 4, b0 };

	// Allows one write followed by one read at the same address, the first of at most 2 bytes.
	// That limit concerns pairs only, so the four-byte write passes when sent alone. The zero
	// fields set no limit.
	static const struct i2c_adapter_quirks comb = { I2C_AQ_COMB | I2C_AQ_COMB_WRITE_FIRST |
								I2C_AQ_COMB_READ_SECOND | I2C_AQ_COMB_SAME_ADDR,
							0, 0, 0, 2, 0 };
	// At most two messages and 3 bytes per write, with reads left unlimited.
	static const struct i2c_adapter_quirks lens = { 0, 2, 3, 0, 0, 0 };
	const struct {
		const char *what;
		const struct i2c_adapter_quirks *q;
		struct i2c_msg m[3];
		int n, want;
	} cases[] = {
		{ "combined pair", &comb, { w, r }, 2, 2 },
		{ "three messages", &comb, { w, r, r }, 3, -EOPNOTSUPP },
		{ "read first", &comb, { r, w }, 2, -EOPNOTSUPP },
		{ "second a write", &comb, { w, w }, 2, -EOPNOTSUPP },
		{ "two addresses", &comb, { w, r2 }, 2, -EOPNOTSUPP },
		{ "first too long", &comb, { long_w, r }, 2, -EOPNOTSUPP },
		{ "single long write", &comb, { long_w }, 1, 1 },
		{ "write over the limit", &lens, { long_w }, 1, -EOPNOTSUPP },
		{ "too many", &lens, { w, r, r }, 3, -EOPNOTSUPP },
		{ "within limits", &lens, { w, r }, 2, 2 },
		{ "no limits", nullptr, { w, r, r2 }, 3, 3 },
	};
	for (const auto &c : cases) {
		// The table is const while the core takes messages it may modify, so each row works on a
		// copy.
		struct i2c_msg m[3];
		memcpy(m, c.m, sizeof(m));
		f->adap.quirks = c.q;
		f->calls = 0;
		KTEST_CASE_EQ(t, c.what, i2c_transfer(&f->adap, m, c.n), c.want);
		// A refused transfer must be stopped in the core, before the adapter's function is called
		// even once.
		KTEST_CASE_EQ(t, c.what, f->calls, c.want < 0 ? 0 : 1);
	}
	f->adap.quirks = nullptr;

	/* Try-again answers: up to retries + 1 attempts. */
	f->adap.retries = 3;
	// Long enough that the number of retries, and not the time limit, ends the attempts.
	f->adap.timeout = 10 * HZ;
	f->calls = 0;
	f->eagain_left = 100;
	KTEST_EXPECT_EQ(t, i2c_transfer(&f->adap, &w, 1), -EAGAIN);
	// The first attempt and three retries, all answered with -EAGAIN.
	KTEST_EXPECT_EQ(t, f->calls, 4);
	f->calls = 0;
	// Two refusals and then a success make three calls, still within the four allowed.
	f->eagain_left = 2;
	KTEST_EXPECT_EQ(t, i2c_transfer(&f->adap, &w, 1), 1);
	KTEST_EXPECT_EQ(t, f->calls, 3);
	f->eagain_left = 0;
	// A negative count leaves no attempt at all: the result is 0 messages and the adapter is never
	// called.
	f->adap.retries = -1;
	f->calls = 0;
	KTEST_EXPECT_EQ(t, i2c_transfer(&f->adap, &w, 1), 0);
	KTEST_EXPECT_EQ(t, f->calls, 0);
	f->adap.retries = 0;

	struct i2c_client *c = client_at(f, "chip", 0x50);
	KTEST_ASSERT(t, c);
	// Selects register 0x10 and stores 01 and 02 from there. The fake's pointer stays at 0x10, so
	// the plain receive below reads the same two bytes back.
	KTEST_EXPECT_EQ(t, i2c_master_send(c, "\x10\x01\x02", 3), 3);
	char back[2];
	KTEST_EXPECT_EQ(t, i2c_master_recv(c, back, 2), 2);
	KTEST_EXPECT_EQ(t, back[0], 0x01);
	KTEST_EXPECT_EQ(t, back[1], 0x02);
	// A client can be made where no device answers; the absence shows only when a message is sent.
	struct i2c_client *absent = client_at(f, "none", 0x60);
	KTEST_ASSERT(t, absent);
	KTEST_EXPECT_EQ(t, i2c_master_send(absent, "x", 1), -ENXIO);
	del_bus(f);
}

/* Each SMBus transaction as it goes over the wire when the adapter speaks plain I2C. */
void smbus_is_emulated_over_messages(struct ktest *t)
{
	FakeBus *f = new_bus();
	KTEST_ASSERT(t, f);
	f->present[0x50] = true;
	struct i2c_client *c = client_at(f, "chip", 0x50);
	KTEST_ASSERT(t, c);
	// Gives each register a value of its own, 0x4a in register 0x10 for instance, so a read from
	// the wrong register is noticed.
	for (int i = 0; i < 256; i++)
		f->regs[0x50][i] = (u8)(i ^ 0x5a);

	KTEST_EXPECT_EQ(t, i2c_smbus_write_byte_data(c, 0x10, 0xab), 0);
	KTEST_EXPECT_EQ(t, f->nlog, 1);
	// The command byte and the data byte in a single message.
	KTEST_EXPECT_EQ(t, f->log[0].len, 2);
	KTEST_EXPECT_EQ(t, f->regs[0x50][0x10], 0xab);
	KTEST_EXPECT_EQ(t, i2c_smbus_read_byte_data(c, 0x10), 0xab);
	// A read takes two messages: one writes the command, the next fetches the data.
	KTEST_EXPECT_EQ(t, f->nlog, 2);
	KTEST_EXPECT_EQ(t, f->log[1].flags, I2C_M_RD);
	KTEST_EXPECT_EQ(t, f->log[1].len, 1);

	/* Words go low byte first. */
	KTEST_EXPECT_EQ(t, i2c_smbus_write_word_data(c, 0x20, 0x1234), 0);
	KTEST_EXPECT_EQ(t, f->log[0].len, 3);
	// Byte 0 is the command, so the word occupies bytes 1 and 2.
	KTEST_EXPECT_EQ(t, f->log[0].buf[1], 0x34);
	KTEST_EXPECT_EQ(t, f->log[0].buf[2], 0x12);
	KTEST_EXPECT_EQ(t, i2c_smbus_read_word_data(c, 0x20), 0x1234);

	/* A command byte alone; a byte received with no command. */
	KTEST_EXPECT_EQ(t, i2c_smbus_write_byte(c, 0x20), 0);
	KTEST_EXPECT_EQ(t, f->log[0].len, 1);
	// The command just sent left the pointer at 0x20, where the low byte of 0x1234 was stored.
	KTEST_EXPECT_EQ(t, i2c_smbus_read_byte(c), 0x34);
	KTEST_EXPECT_EQ(t, f->nlog, 1);
	KTEST_EXPECT_EQ(t, f->log[0].flags, I2C_M_RD);

	/* Block writes carry their count and are cut to 32 bytes. */
	u8 forty[40];
	for (int i = 0; i < 40; i++)
		forty[i] = (u8)(0x80 + i);
	KTEST_EXPECT_EQ(t, i2c_smbus_write_block_data(c, 0x40, 40, forty), 0);
	// The command, the count and 32 bytes of data.
	KTEST_EXPECT_EQ(t, f->log[0].len, 34);
	KTEST_EXPECT_EQ(t, f->log[0].buf[1], 32);
	KTEST_EXPECT_EQ(t, f->regs[0x50][0x40], 32);
	// The count occupies register 0x40 and the data starts at 0x41, so the last of the 32 bytes is
	// in 0x60.
	KTEST_EXPECT_EQ(t, f->regs[0x50][0x40 + 32], 0x80 + 31);
	union i2c_smbus_data d;
	// The helper above shortens a long block; the general entry does not and must refuse a count
	// of 33.
	d.block[0] = 33;
	KTEST_EXPECT_EQ(t, i2c_smbus_xfer(&f->adap, 0x50, 0, I2C_SMBUS_WRITE, 0x40, I2C_SMBUS_BLOCK_DATA, &d),
			-EINVAL);
	u8 block[32];
	KTEST_EXPECT_EQ(t, i2c_smbus_read_block_data(c, 0x40, block), 32);
	KTEST_EXPECT_EQ(t, block[0], 0x80);
	KTEST_EXPECT_EQ(t, block[31], 0x80 + 31);
	KTEST_EXPECT(t, f->log[1].flags & I2C_M_RECV_LEN);
	/* A device whose count byte says more than 32 is refused, the record left alone. */
	struct {
		union i2c_smbus_data d;
		u8 guard[16];
	} rec;
	// The pattern covers both the record and the guard behind it, so any byte written by the
	// refused read can be seen.
	memset(&rec, 0xa5, sizeof(rec));
	f->regs[0x50][0x60] = 40;
	KTEST_EXPECT_EQ(t, i2c_smbus_xfer(&f->adap, 0x50, 0, I2C_SMBUS_READ, 0x60, I2C_SMBUS_BLOCK_DATA, &rec.d),
			-EPROTO);
	KTEST_EXPECT_EQ(t, rec.d.block[0], 0xa5);
	KTEST_EXPECT_EQ(t, rec.guard[0], 0xa5);
	KTEST_EXPECT_EQ(t, i2c_smbus_read_block_data(c, 0x60, block), -EPROTO);
	/* The same count from an adapter's own SMBus entry: the caller's 32 bytes stay its limit. */
	struct {
		u8 values[I2C_SMBUS_BLOCK_MAX];
		u8 guard[16];
	} out;
	// From here SMBus calls go to the adapter's own entry and skip the emulation.
	f->adap.algo = &OVERLONG_BLOCK_ALGO;
	memset(&out, 0xa5, sizeof(out));
	KTEST_EXPECT_EQ(t, i2c_smbus_read_block_data(c, 0x60, out.values), -EPROTO);
	// Here the caller asked for 8 bytes and the adapter still claims 40.
	KTEST_EXPECT_EQ(t, i2c_smbus_read_i2c_block_data(c, 0x60, 8, out.values), -EPROTO);
	KTEST_EXPECT_EQ(t, out.guard[0], 0xa5);
	// Put back at once, because the checks that follow look at messages only fake_xfer records.
	f->adap.algo = &FAKE_ALGO;

	/* I2C blocks have no count on the wire. */
	KTEST_EXPECT_EQ(t, i2c_smbus_write_i2c_block_data(c, 0x70, 3, forty), 0);
	// The command and three data bytes, with no count between them.
	KTEST_EXPECT_EQ(t, f->log[0].len, 4);
	KTEST_EXPECT_EQ(t, f->regs[0x50][0x70], 0x80);
	KTEST_EXPECT_EQ(t, i2c_smbus_read_i2c_block_data(c, 0x70, 3, block), 3);
	KTEST_EXPECT_EQ(t, block[2], 0x82);
	KTEST_EXPECT_EQ(t, f->log[1].len, 3);
	/* Read by a word and a byte where the adapter cannot read blocks: the same bytes. */
	u8 pieces[5];
	// Without block reads the three bytes are fetched as a word from 0x70 and a byte from 0x72, so
	// the last message read has length 1.
	f->func_off = I2C_FUNC_SMBUS_READ_I2C_BLOCK;
	KTEST_EXPECT_EQ(t, i2c_smbus_read_i2c_block_data_or_emulated(c, 0x70, 3, pieces), 3);
	KTEST_EXPECT_EQ(t, memcmp(pieces, block, 3), 0);
	KTEST_EXPECT_EQ(t, f->log[1].len, 1);
	// With byte reads switched off as well, the call is refused instead of returning part of the
	// data.
	f->func_off = I2C_FUNC_SMBUS_READ_BYTE_DATA | I2C_FUNC_SMBUS_READ_I2C_BLOCK;
	KTEST_EXPECT_EQ(t, i2c_smbus_read_i2c_block_data_or_emulated(c, 0x70, 3, pieces), -EOPNOTSUPP);
	f->func_off = 0;

	/* A quick write: the address alone; a process call writes a word and reads one. */
	KTEST_EXPECT_EQ(t, i2c_smbus_xfer(&f->adap, 0x50, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr), 0);
	KTEST_EXPECT_EQ(t, f->log[0].len, 0);
	// Nothing is marked present at 0x51, so even a message without data reports -ENXIO.
	KTEST_EXPECT_EQ(t, i2c_smbus_xfer(&f->adap, 0x51, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr), -ENXIO);
	d.word = 0xbeef;
	KTEST_EXPECT_EQ(t, i2c_smbus_xfer(&f->adap, 0x50, 0, I2C_SMBUS_WRITE, 0x90, I2C_SMBUS_PROC_CALL, &d), 0);
	KTEST_EXPECT_EQ(t, f->nlog, 2);
	// The fake stores the word in registers 0x90 and 0x91 and then reads from the same pointer, so
	// the same word returns.
	KTEST_EXPECT_EQ(t, d.word, 0xbeef);
	// This older block form has no translation into messages and is refused by the emulation.
	KTEST_EXPECT_EQ(t, i2c_smbus_xfer(&f->adap, 0x50, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_I2C_BLOCK_BROKEN, &d),
			-EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, i2c_probe_func_quick_read(&f->adap, 0x50), 1);
	KTEST_EXPECT_EQ(t, i2c_probe_func_quick_read(&f->adap, 0x51), 0);
	del_bus(f);
}

void packet_error_check(struct ktest *t)
{
	/* The reference CRC itself: its check value. */
	KTEST_EXPECT_EQ(t, crc8_ref(reinterpret_cast<const u8 *>("123456789"), 9), 0xf4);
	u8 bytes[2] = { 0x10, 0x20 };
	struct i2c_msg m = { 0x50, 0, 2, bytes };
	// The bytes as sent: the address byte for a write to 0x50, then the two data bytes. The
	// message's check must cover the address too.
	const u8 wire[3] = { 0xa0, 0x10, 0x20 };
	KTEST_EXPECT_EQ(t, i2c_smbus_msg_pec(0, &m), crc8_ref(wire, 3));

	FakeBus *f = new_bus();
	KTEST_ASSERT(t, f);
	f->present[0x50] = true;
	// The device's side of the check; the client's flag below is what makes the core ask for that
	// byte and compare it.
	f->pec_device = true;
	f->regs[0x50][0x10] = 0x77;
	struct i2c_client *c = client_at(f, "pec", 0x50, I2C_CLIENT_PEC);
	KTEST_ASSERT(t, c);
	/* The command, then two bytes read: the data and its check. */
	KTEST_EXPECT_EQ(t, i2c_smbus_read_byte_data(c, 0x10), 0x77);
	KTEST_EXPECT_EQ(t, f->nlog, 2);
	KTEST_EXPECT_EQ(t, f->log[0].len, 1);
	// The byte asked for and the check byte, which the core removes before it returns 0x77.
	KTEST_EXPECT_EQ(t, f->log[1].len, 2);
	f->corrupt_pec = true;
	// The data itself is still right, so only the comparison of check bytes can cause this error.
	KTEST_EXPECT_EQ(t, i2c_smbus_read_byte_data(c, 0x10), -EBADMSG);
	f->corrupt_pec = false;
	/* A write carries its own check byte. */
	f->pec_device = false;
	KTEST_EXPECT_EQ(t, i2c_smbus_write_byte_data(c, 0x11, 0x42), 0);
	KTEST_EXPECT_EQ(t, f->log[0].len, 3);
	const u8 wire_w[3] = { 0xa0, 0x11, 0x42 };
	// The core computed this byte; the bitwise reference over address, command and data must
	// agree.
	KTEST_EXPECT_EQ(t, f->log[0].buf[2], crc8_ref(wire_w, 3));
	del_bus(f);
}

/* ---- the adapter's files ---- */

void clients_made_and_deleted_by_hand(struct ktest *t)
{
	FakeBus *f = new_bus();
	KTEST_ASSERT(t, f);
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	char nd[64], dd[64], path[64], name[32];
	snprintf(nd, sizeof(nd), "bus/i2c/devices/i2c-%d/new_device", f->adap.nr);
	snprintf(dd, sizeof(dd), "bus/i2c/devices/i2c-%d/delete_device", f->adap.nr);
	// Sends the text without its terminator, so a successful write returns exactly the length of
	// the string.
	auto write = [&](const char *file, const char *text) {
		return ktest_sysfs::write_at(file, text, strlen(text));
	};

	// The rows run in order on one adapter: the first makes the client that causes the later one
	// to find 0x50 busy. The third needs an address, and the fourth name is refused for its 20
	// characters.
	static const struct {
		const char *text;
		ssize_t want;
	} news[] = {
		{ "handmade 0x50\n", 14 },
		{ "handmade 0x51 extra\n", -EINVAL },
		{ "handmade\n", -EINVAL },
		{ "twentycharactername1 0x52\n", -EINVAL },
		{ "handmade nothex\n", -EINVAL },
		{ "handmade 0x50\n", -EINVAL },     /* busy */
		{ "wide 0xa050\n", 12 },            /* the 10-bit 0x050 */
	};
	for (const auto &n : news)
		KTEST_CASE_EQ(t, n.text, write(nd, n.text), n.want);

	snprintf(path, sizeof(path), "bus/i2c/devices/%d-0050/name", f->adap.nr);
	KTEST_EXPECT_EQ(t, ktest_sysfs::read_at(path, name, sizeof(name)), 9);
	KTEST_EXPECT_STREQ(t, name, "handmade\n");
	snprintf(path, sizeof(path), "bus/i2c/devices/%d-a050", f->adap.nr);
	KTEST_EXPECT(t, ktest_sysfs::exists(path));

	// Made by kernel code and not through new_device, so delete_device must answer -ENOENT for it
	// although it exists.
	struct i2c_client *other = client_at(f, "other", 0x53);
	KTEST_ASSERT(t, other);
	// Order matters here too: the first row deletes the client at 0x50, which is why the same text
	// then finds nothing.
	static const struct {
		const char *text;
		ssize_t want;
	} dels[] = {
		{ "0x50\n", 5 }, { "0x50\n", -ENOENT }, { "0x53\n", -ENOENT }, { "0x53 x\n", -EINVAL },
		{ "zz\n", -EINVAL }, { "0xa050\n", 7 },
	};
	for (const auto &d : dels)
		KTEST_CASE_EQ(t, d.text, write(dd, d.text), d.want);
	snprintf(path, sizeof(path), "bus/i2c/devices/%d-0050", f->adap.nr);
	KTEST_EXPECT(t, !ktest_sysfs::exists(path));

	/* What is left by hand goes with the adapter. */
	KTEST_EXPECT_EQ(t, write(nd, "left 0x54\n"), 10);
	del_bus(f);
	snprintf(path, sizeof(path), "bus/i2c/devices/%d-0054", f->adap.nr);
	KTEST_EXPECT(t, !ktest_sysfs::exists(path));
}

/* ---- recovery and timings ---- */

/* The two lines of a stuck bus: the slave lets SDA go after sda_after SCL pulses. */
struct Lines {
	// scl_stuck_low overrides what is driven when the line is read back.
	int scl_driven, scl_stuck_low;
	// sets counts calls to set_scl and falls counts high-to-low steps, which are the pulses the
	// slave sees.
	int sets, falls, sda_after;
};
Lines lines;

int get_scl(struct i2c_adapter *)
{
	return lines.scl_stuck_low ? 0 : lines.scl_driven;
}

void set_scl(struct i2c_adapter *, int val)
{
	// Only a change from high to low counts; driving a low line low again is no pulse.
	if (lines.scl_driven && !val)
		lines.falls++;
	lines.scl_driven = val;
	lines.sets++;
}

int get_sda(struct i2c_adapter *)
{
	// High once enough pulses have passed, so an sda_after of 0 is a bus that was never stuck.
	return lines.falls >= lines.sda_after;
}

void bus_recovery(struct ktest *t)
{
	// Clock pulses need a way to drive SCL. Without one the adapter is registered all the same,
	// but its recovery information is dropped and recovery reports -EOPNOTSUPP.
	struct i2c_bus_recovery_info no_set = { i2c_generic_scl_recovery, get_scl, nullptr, nullptr, nullptr,
						 nullptr, -1, -1 };
	struct i2c_bus_recovery_info bri = { i2c_generic_scl_recovery, get_scl, set_scl, get_sda, nullptr,
					      nullptr, -1, -1 };
	// Built by hand because the recovery information is checked during registration, and new_bus
	// registers at once.
	auto *f = static_cast<FakeBus *>(kzalloc(sizeof(FakeBus), GFP_KERNEL));
	KTEST_ASSERT(t, f);
	f->adap.algo = &FAKE_ALGO;
	f->adap.nr = -1;
	strscpy(f->adap.name, "stuck bus", sizeof(f->adap.name));
	f->adap.bus_recovery_info = &no_set;
	KTEST_ASSERT(t, i2c_add_adapter(&f->adap) == 0);
	KTEST_EXPECT_EQ(t, f->adap.bus_recovery_info, nullptr);
	KTEST_EXPECT_EQ(t, i2c_recover_bus(&f->adap), -EOPNOTSUPP);
	i2c_del_adapter(&f->adap);

	f->adap.bus_recovery_info = &bri;
	KTEST_ASSERT(t, i2c_add_adapter(&f->adap) == 0);
	// The counts are one initial setting of SCL to high and two settings per pulse: three pulses
	// give 1 + 6 and the limit of nine gives 1 + 18. A slave that never lets go still yields 0.
	static const struct {
		const char *what;
		int sda_after, stuck, ret, sets;
		bool with_sda;
	} cases[] = {
		{ "released after three pulses", 3, 0, 0, 1 + 6, true },
		{ "already released", 0, 0, 0, 1, true },
		{ "never released", 100, 0, 0, 1 + 18, true },
		{ "SDA not readable: nine pulses", 0, 0, 0, 1 + 18, false },
		{ "SCL stuck low", 100, 1, -EBUSY, 1, true },
	};
	for (const auto &c : cases) {
		// Clearing leaves SCL driven low, so the initial step to high is not counted as a fall.
		lines = {};
		lines.sda_after = c.sda_after;
		lines.scl_stuck_low = c.stuck;
		// bri is the structure the adapter points to, so the change holds from the next recovery
		// on.
		bri.get_sda = c.with_sda ? get_sda : nullptr;
		KTEST_CASE_EQ(t, c.what, i2c_recover_bus(&f->adap), c.ret);
		KTEST_CASE_EQ(t, c.what, lines.sets, c.sets);
	}
	del_bus(f);
}

/*
 * The same bus on two GPIO lines of a fake chip: SCL (line 0) is pulled up
 * unless driven low, SDA (line 1) rises after sda_after falling edges.
 */
struct GpioLines {
	// The callbacks reach this state through glines and ignore their chip argument, which is why
	// gl_set and gl_output may pass null to gl_get. Only one such chip can exist at a time.
	struct gpio_chip chip;
	bool scl_out;
	int scl_level, falls, sda_after;
};
GpioLines *glines;

bool log_has(u64 seq, const char *text)
{
	// Static to keep 4 KiB off the stack, so calls must not overlap.
	static char buf[4096], dict[64];
	ktest_log::since(seq, buf, sizeof(buf), dict, sizeof(dict));
	return strstr(buf, text) != nullptr;
}

int gl_get(struct gpio_chip *, unsigned off)
{
	if (off == 1)
		return glines->falls >= glines->sda_after;
	// As an input the clock line is pulled up and reads 1; as an output it reads the level last
	// set.
	return glines->scl_out ? glines->scl_level : 1;
}

void gl_set(struct gpio_chip *, unsigned off, int v)
{
	if (off == 0) {
		// While the line is an input a set value only becomes the stored level; it is not driven,
		// so nothing falls.
		if (gl_get(nullptr, 0) && glines->scl_out && !v)
			glines->falls++;
		glines->scl_level = v;
	}
}

int gl_output(struct gpio_chip *, unsigned off, int v)
{
	if (off == 0) {
		// Switching from input to output low also pulls the line down from its pull-up, so it
		// counts as a falling edge.
		if (gl_get(nullptr, 0) && !v)
			glines->falls++;
		glines->scl_out = true;
		glines->scl_level = v;
	}
	return 0;
}

int gl_input(struct gpio_chip *, unsigned off)
{
	if (off == 0)
		glines->scl_out = false;
	return 0;
}

void gpio_bus_recovery(struct ktest *t)
{
	glines = static_cast<GpioLines *>(kzalloc(sizeof(GpioLines), GFP_KERNEL));
	KTEST_ASSERT(t, glines);
	glines->chip.label = "i2c-lines";
	// Two lines from 496 make the clock GPIO 496 and the data GPIO 497 in the numbers used below.
	glines->chip.base = 496;
	glines->chip.ngpio = 2;
	glines->chip.get = gl_get;
	glines->chip.set = gl_set;
	glines->chip.direction_output = gl_output;
	glines->chip.direction_input = gl_input;
	KTEST_ASSERT(t, gpiochip_add_data(&glines->chip, nullptr) == 0);
	auto *f = static_cast<FakeBus *>(kzalloc(sizeof(FakeBus), GFP_KERNEL));
	KTEST_ASSERT(t, f);
	f->adap.algo = &FAKE_ALGO;
	f->adap.nr = -1;
	strscpy(f->adap.name, "gpio bus", sizeof(f->adap.name));

	/* An invalid clock line is refused at registration. */
	struct i2c_bus_recovery_info bad = {};
	bad.recover_bus = i2c_generic_gpio_recovery;
	bad.scl_gpio = 512;
	bad.sda_gpio = 497;
	f->adap.bus_recovery_info = &bad;
	// Taken before the adapter is added, so that the search covers only messages logged from here
	// on.
	u64 seq = ktest_log::seq_now();
	// The adapter itself is accepted; only its recovery is refused, with the reason in the log.
	KTEST_ASSERT(t, i2c_add_adapter(&f->adap) == 0);
	KTEST_EXPECT(t, f->adap.bus_recovery_info == nullptr);
	KTEST_EXPECT(t, log_has(seq, "Not using recovery: invalid SCL gpio"));
	i2c_del_adapter(&f->adap);

	struct i2c_bus_recovery_info bri = {};
	bri.recover_bus = i2c_generic_gpio_recovery;
	bri.scl_gpio = 496;
	bri.sda_gpio = 497;
	f->adap.bus_recovery_info = &bri;
	KTEST_ASSERT(t, i2c_add_adapter(&f->adap) == 0);
	// The test set only the function and the line numbers; registration supplied the three
	// accessors.
	KTEST_EXPECT(t, bri.get_scl != nullptr && bri.set_scl != nullptr && bri.get_sda != nullptr);
	// The rows depend on their order. With the data line taken, recovery drops get_sda and sends
	// all nine pulses blindly, and the last row shows that it stays dropped although the line is
	// free again.
	static const struct {
		const char *what;
		int sda_after;
		int held; /* a line someone else holds: -1 none */
		int ret, falls;
		bool sda_kept;
	} cases[] = {
		{ "released after three pulses", 3, -1, 0, 3, true },
		{ "never released: nine pulses", 100, -1, 0, 9, true },
		{ "clock line taken", 3, 496, -EBUSY, 0, true },
		{ "data line taken: nine pulses without watching it", 3, 497, 0, 9, false },
		{ "and without watching it from then on", 3, -1, 0, 9, false },
	};
	for (const auto &c : cases) {
		glines->falls = 0;
		glines->sda_after = c.sda_after;
		// Holding the line makes the recovery's own request for it fail.
		if (c.held >= 0)
			KTEST_ASSERT(t, gpio_request(c.held, "someone") == 0);
		KTEST_CASE_EQ(t, c.what, i2c_recover_bus(&f->adap), c.ret);
		KTEST_CASE_EQ(t, c.what, glines->falls, c.falls);
		KTEST_CASE_EQ(t, c.what, bri.get_sda != nullptr, c.sda_kept);
		// Freed before the check below, which would otherwise fail on the test's own hold of the
		// clock line.
		if (c.held >= 0)
			gpio_free(c.held);
		/* The lines are given back after each recovery. */
		KTEST_CASE_EQ(t, c.what, gpio_request(496, "after"), 0);
		gpio_free(496);
	}
	// The bus goes first because its recovery works on the chip's lines.
	del_bus(f);
	gpiochip_remove(&glines->chip);
	kfree(glines);
}

/* A transfer as the trace probes see it; the per-message key is on only while they listen. */
struct I2cSeen {
	char text[256];
	size_t len;
};
I2cSeen i2c_seen;

// Moves len on by what snprintf reports, which is the full length wanted, so one run's text has to
// fit in the 256 bytes.
#define SEEN(...) \
	(i2c_seen.len += (size_t)snprintf(i2c_seen.text + i2c_seen.len, sizeof(i2c_seen.text) - i2c_seen.len, __VA_ARGS__))

void seen_i2c_msg(void *data, const struct i2c_adapter *, const struct i2c_msg *msg, int num)
{
	// One function serves three events; the data pointer given at registration is the word that
	// tells them apart.
	SEEN("%s #%d a=%03x l=%u;", static_cast<const char *>(data), num, msg->addr, msg->len);
}

void seen_i2c_result(void *, const struct i2c_adapter *, int num, int ret)
{
	SEEN("result n=%d ret=%d;", num, ret);
}

void seen_smbus_data(void *data, const struct i2c_adapter *, u16 addr, unsigned short, char rw, u8 cmd, int proto,
		     const union i2c_smbus_data *d)
{
	SEEN("%s a=%02x %s c=%u p=%d v=%02x;", static_cast<const char *>(data), addr, rw ? "rd" : "wr", cmd, proto,
	     d ? d->byte : 0);
}

void seen_smbus_read(void *, const struct i2c_adapter *, u16 addr, unsigned short, char, u8 cmd, int proto)
{
	SEEN("smbus_read a=%02x c=%u p=%d;", addr, cmd, proto);
}

void seen_smbus_result(void *, const struct i2c_adapter *, u16, unsigned short, char, u8, int, int res)
{
	SEEN("smbus_result %d;", res);
}

void transfers_are_traced(struct ktest *t)
{
	FakeBus *f = new_bus(-1, 0, 0x50);
	KTEST_ASSERT(t, f);
	f->regs[0x50][5] = 0xab;
	// These labels also identify the probes: each must be unregistered with the same function and
	// pointer it was registered with.
	static char wr[] = "write", rd[] = "read", rp[] = "reply", sw[] = "smbus_write", sr[] = "smbus_reply";
	memset(&i2c_seen, 0, sizeof(i2c_seen));
	KTEST_EXPECT(t, !static_key_enabled(&i2c_trace_msg.key));
	KTEST_ASSERT(t, register_trace_i2c_write(seen_i2c_msg, wr) == 0);
	KTEST_ASSERT(t, register_trace_i2c_read(seen_i2c_msg, rd) == 0);
	KTEST_ASSERT(t, register_trace_i2c_reply(seen_i2c_msg, rp) == 0);
	KTEST_ASSERT(t, register_trace_i2c_result(seen_i2c_result, nullptr) == 0);
	KTEST_ASSERT(t, register_trace_smbus_write(seen_smbus_data, sw) == 0);
	KTEST_ASSERT(t, register_trace_smbus_read(seen_smbus_read, nullptr) == 0);
	KTEST_ASSERT(t, register_trace_smbus_reply(seen_smbus_data, sr) == 0);
	KTEST_ASSERT(t, register_trace_smbus_result(seen_smbus_result, nullptr) == 0);
	KTEST_EXPECT(t, static_key_enabled(&i2c_trace_msg.key));

	union i2c_smbus_data data = {};
	KTEST_EXPECT_EQ(t, i2c_smbus_xfer(&f->adap, 0x50, 0, I2C_SMBUS_READ, 5, I2C_SMBUS_BYTE_DATA, &data), 0);
	// The emulated transfer is nested in the SMBus one: request, two messages, a reply for the
	// read message only, the result of both, and then the SMBus reply and result. Protocol 2 is
	// the byte-data form.
	KTEST_EXPECT_STREQ(t, i2c_seen.text,
			   "smbus_read a=50 c=5 p=2;write #0 a=050 l=1;read #1 a=050 l=1;reply #1 a=050 l=1;"
			   "result n=2 ret=2;smbus_reply a=50 rd c=5 p=2 v=ab;smbus_result 0;");
	// Empties the text and its length, so the second transfer is compared by itself.
	memset(&i2c_seen, 0, sizeof(i2c_seen));
	data.byte = 0x12;
	KTEST_EXPECT_EQ(t, i2c_smbus_xfer(&f->adap, 0x51, 0, I2C_SMBUS_WRITE, 7, I2C_SMBUS_BYTE_DATA, &data), -ENXIO);
	// Nothing answers at 0x51, so there is no reply event and both results carry -6, the value of
	// -ENXIO.
	KTEST_EXPECT_STREQ(t, i2c_seen.text,
			   "smbus_write a=51 wr c=7 p=2 v=12;write #0 a=051 l=2;result n=0 ret=-6;smbus_result -6;");

	unregister_trace_smbus_result(seen_smbus_result, nullptr);
	unregister_trace_smbus_reply(seen_smbus_data, sr);
	unregister_trace_smbus_read(seen_smbus_read, nullptr);
	unregister_trace_smbus_write(seen_smbus_data, sw);
	unregister_trace_i2c_result(seen_i2c_result, nullptr);
	unregister_trace_i2c_reply(seen_i2c_msg, rp);
	unregister_trace_i2c_read(seen_i2c_msg, rd);
	// The write probe is still registered, and one listener is enough to keep the per-message key
	// on.
	KTEST_EXPECT(t, static_key_enabled(&i2c_trace_msg.key));
	unregister_trace_i2c_write(seen_i2c_msg, wr);
	KTEST_EXPECT(t, !static_key_enabled(&i2c_trace_msg.key));
	del_bus(f);
}

void firmware_timings(struct ktest *t)
{
	// Gives only the frequency, so the other times must come from defaults chosen for that speed:
	// 120 ns here, against 300 ns for the rise at 400 kHz.
	static const struct property_entry fast[] = { PROPERTY_ENTRY_U32("clock-frequency", 1000000), {} };
	static const struct property_entry given[] = { PROPERTY_ENTRY_U32("clock-frequency", 400000),
						       PROPERTY_ENTRY_U32("i2c-scl-falling-time-ns", 80),
						       PROPERTY_ENTRY_U32("i2c-scl-internal-delay-ns", 7), {} };
	// In the last row the SDA fall time is not given and follows the SCL fall time of 80, not the
	// 300 of the default.
	static const struct {
		const char *what;
		const struct property_entry *props;
		bool defaults;
		struct i2c_timings want;
	} cases[] = {
		{ "nothing, defaults", nullptr, true, { 100000, 1000, 300, 0, 300 } },
		{ "nothing, no defaults", nullptr, false, { 0, 0, 0, 0, 0 } },
		{ "a fast bus", fast, true, { 1000000, 120, 120, 0, 120 } },
		{ "given values", given, true, { 400000, 300, 80, 7, 80 } },
	};
	for (const auto &c : cases) {
		// A new device for each row, so no properties are carried over from the one before.
		TestDevice d;
		KTEST_ASSERT(t, d.dev);
		if (c.props)
			KTEST_CASE_EQ(t, c.what, device_add_properties(d.dev, c.props), 0);
		// Left unset on purpose: the parser has to fill every field, with zeros where there is
		// neither a property nor a default.
		struct i2c_timings got;
		i2c_parse_fw_timings(d.dev, &got, c.defaults);
		KTEST_CASE_EQ(t, c.what, got.bus_freq_hz, c.want.bus_freq_hz);
		KTEST_CASE_EQ(t, c.what, got.scl_rise_ns, c.want.scl_rise_ns);
		KTEST_CASE_EQ(t, c.what, got.scl_fall_ns, c.want.scl_fall_ns);
		KTEST_CASE_EQ(t, c.what, got.scl_int_delay_ns, c.want.scl_int_delay_ns);
		KTEST_CASE_EQ(t, c.what, got.sda_fall_ns, c.want.sda_fall_ns);
		if (c.props)
			device_remove_properties(d.dev);
	}
}

/* ---- the character device ---- */

int user_probe(struct i2c_client *, const struct i2c_device_id *)
{
	return 0;
}

const struct i2c_device_id user_ids[] = { { "i2cdev-held", 0 }, {} };

/* A program drives the bus through /dev/i2c-N: see tests/user/i2c_dev.c for the device's layout. */
void user_program_i2c_dev(struct ktest *t)
{
	FakeBus *f = new_bus();
	KTEST_ASSERT(t, f);
	KTEST_ASSERT(t, f->adap.nr < 255);
	f->present[0x50] = true;
	// Contents the program can work out for itself from the register number.
	for (int r = 0; r < 256; r++)
		f->regs[0x50][r] = (u8)(r ^ 0x5a);
	// The probe does nothing but succeed, which is all it takes for the client at 0x51 to count as
	// held by a driver; the one at 0x52 has none.
	struct i2c_driver drv = {};
	drv.probe = user_probe;
	drv.driver.name = "i2cdev-held";
	drv.id_table = user_ids;
	KTEST_ASSERT(t, i2c_register_driver(nullptr, &drv) == 0);
	struct i2c_client *held = client_at(f, "i2cdev-held", 0x51);
	struct i2c_client *idle = client_at(f, "nobody", 0x52);
	KTEST_ASSERT(t, held && idle && held->dev.driver == &drv.driver);

	char nr[12], minor[12];
	snprintf(nr, sizeof(nr), "%d", f->adap.nr);
	snprintf(minor, sizeof(minor), "%d", f->adap.nr);
	// The bus number is passed twice, the second time as the minor number next to major 89.
	const char *const args[] = { nr, "89", minor, nullptr };
	static const char *const lines[] = { "i2c_dev: class device", "i2c_dev: addresses",
					     "i2c_dev: plain reads and writes", "i2c_dev: combined transfers",
					     "i2c_dev: smbus", "i2c_dev: passed", nullptr };
	ktest_uprog::check_run(t, { "i2c_dev", args, lines });
	/* The program's settings were the adapter's. */
	KTEST_EXPECT_EQ(t, f->adap.retries, 2);
	KTEST_EXPECT_EQ(t, f->adap.timeout, (int)msecs_to_jiffies(1000));

	i2c_del_driver(&drv);
	del_bus(f);
}

/*
 * The "i2c" trace events: a write then a read message, each with its data
 * where it has any, the reply and the result; SMBus reads and writes with
 * the protocol's data length, and a failed write's result.
 */
void events_record_transfers(struct ktest *t)
{
	FakeBus *f = new_bus(-1, 0, 0x50);
	KTEST_ASSERT(t, f);
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	// Events are collected while the function given here runs, and buf then holds their text for
	// the checks below.
	ktest_tracefs::record_system("i2c", buf, 16384, [&] {
		// Writes 1 and 2 to registers 5 and 6. The read that follows starts at register 5 again,
		// hence the 01-02 in the reply.
		u8 out[3] = { 5, 1, 2 }, in[2] = {};
		struct i2c_msg msgs[2] = { { 0x50, 0, 3, out }, { 0x50, I2C_M_RD, 2, in } };
		KTEST_EXPECT_EQ(t, i2c_transfer(&f->adap, msgs, 2), 2);
		union i2c_smbus_data data = {};
		// No command is sent, so the fake answers from register 5, where its pointer still stands,
		// and the reply is 01.
		KTEST_EXPECT_EQ(t, i2c_smbus_xfer(&f->adap, 0x50, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data), 0);
		// For a lone byte the command is the whole payload, so the event shows c=7 and a data
		// length of 0.
		KTEST_EXPECT_EQ(t, i2c_smbus_xfer(&f->adap, 0x51, 0, I2C_SMBUS_WRITE, 7, I2C_SMBUS_BYTE, &data), -ENXIO);
	});
	const int nr = f->adap.nr;
	char l[12][80];
	snprintf(l[0], 80, "i2c_write: i2c-%d #0 a=050 f=0000 l=3 [05-01-02]\n", nr);
	snprintf(l[1], 80, "i2c_read: i2c-%d #1 a=050 f=0001 l=2\n", nr);
	snprintf(l[2], 80, "i2c_reply: i2c-%d #1 a=050 f=0001 l=2 [01-02]\n", nr);
	snprintf(l[3], 80, "i2c_result: i2c-%d n=2 ret=2\n", nr);
	snprintf(l[4], 80, "smbus_read: i2c-%d a=050 f=0000 c=0 BYTE\n", nr);
	snprintf(l[5], 80, "smbus_reply: i2c-%d a=050 f=0000 c=0 BYTE l=1 [01]\n", nr);
	snprintf(l[6], 80, "smbus_result: i2c-%d a=050 f=0000 c=0 BYTE rd res=0\n", nr);
	snprintf(l[7], 80, "smbus_write: i2c-%d a=051 f=0000 c=7 BYTE l=0 []\n", nr);
	snprintf(l[8], 80, "i2c_result: i2c-%d n=0 ret=-6\n", nr);
	snprintf(l[9], 80, "smbus_result: i2c-%d a=051 f=0000 c=7 BYTE wr res=-6\n", nr);
	// Only their order is checked: the messages the emulation sends for the SMBus calls leave
	// lines of their own, which are not all listed.
	const char *const lines[] = { l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7], l[8], l[9] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	/* The failed write had no reply. */
	KTEST_EXPECT(t, strstr(strstr(buf, "smbus_write:"), "i2c_reply:") == nullptr);
	// Overwrites the recorded events, so the checks on them have to come first.
	ktest_tracefs::read("events/i2c/i2c_write/format", buf, 16384);
	KTEST_EXPECT(t, strstr(buf, "field:__data_loc __u8[] buf;\toffset:28;\tsize:4;\tsigned:0;") != nullptr);
	kfree(buf);
	del_bus(f);
}

/*
 * An SMBus block's count byte is the device's: the line shows the length it
 * gives (count plus one, in 8 bits) and at most the bytes the record holds.
 */
void smbus_block_lines_stay_inside_the_record(struct ktest *t)
{
	// The length is the count plus one in 8 bits: 200 gives 201 and 255 wraps to 0. The bytes
	// shown stop at 34, the size of the block array, however large the length.
	static const struct {
		const char *what;
		u8 count;
		unsigned int len;
		int shown;
	} cases[] = {
		{ "a full block", 32, 33, 33 },
		{ "a count past the block", 200, 201, 34 },
		{ "a count that wraps", 255, 0, 0 },
	};
	FakeBus *f = new_bus(-1, 0, 0x50);
	KTEST_ASSERT(t, f);
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(16384, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	for (const auto &c : cases) {
		union i2c_smbus_data data;
		// Each byte equals its index, so a line that shows the wrong bytes is noticed. Index 0
		// then takes the row's count.
		for (size_t i = 0; i < sizeof(data.block); i++)
			data.block[i] = (u8)i;
		data.block[0] = c.count;
		// The events are raised directly, without a transfer, so that counts the core would refuse
		// can be recorded.
		ktest_tracefs::record_system("i2c", buf, 16384, [&] {
			trace_smbus_write(&f->adap, 0x50, 0, I2C_SMBUS_WRITE, 9, I2C_SMBUS_BLOCK_DATA, &data);
			trace_smbus_reply(&f->adap, 0x50, 0, I2C_SMBUS_READ, 9, I2C_SMBUS_BLOCK_DATA, &data);
		});
		char want[200];
		size_t n = (size_t)snprintf(want, sizeof(want), "i2c-%d a=050 f=0000 c=9 BLOCK_DATA l=%u [", f->adap.nr,
					    c.len);
		// Dashes go between bytes only, so the first has none and a row that shows 0 bytes ends up
		// as "[]".
		for (int i = 0; i < c.shown; i++)
			n += (size_t)snprintf(want + n, sizeof(want) - n, "%s%02x", i ? "-" : "", data.block[i]);
		snprintf(want + n, sizeof(want) - n, "]\n");
		const char *w = strstr(buf, "smbus_write: ");
		const char *r = strstr(buf, "smbus_reply: ");
		// Both "smbus_write: " and "smbus_reply: " are 13 characters long. The expected text
		// includes the closing bracket, so a byte too many fails as well.
		KTEST_CASE_EQ(t, c.what, w && !strncmp(w + 13, want, strlen(want)), true);
		KTEST_CASE_EQ(t, c.what, r && !strncmp(r + 13, want, strlen(want)), true);
	}
	kfree(buf);
	del_bus(f);
}

} // namespace

KTEST_SUITE(i2c, KTEST_CASE(clients_are_named_and_checked), KTEST_CASE(board_info_numbers_buses),
	    KTEST_CASE(drivers_bind_by_name_and_detect), KTEST_CASE(deletion_removes_placeholders_last), KTEST_CASE(deletion_shuts_out_late_clients),
	    KTEST_CASE(limits_and_retries), KTEST_CASE(smbus_is_emulated_over_messages),
	    KTEST_CASE(packet_error_check), KTEST_CASE(clients_made_and_deleted_by_hand),
	    KTEST_CASE(bus_recovery), KTEST_CASE(gpio_bus_recovery), KTEST_CASE(firmware_timings),
	    KTEST_CASE(transfers_are_traced), KTEST_CASE(events_record_transfers),
	    KTEST_CASE(smbus_block_lines_stay_inside_the_record),
	    KTEST_CASE(user_program_i2c_dev));
