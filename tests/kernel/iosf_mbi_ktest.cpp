/*
 * The sideband mailbox on a host bridge of our own making whose
 * configuration accesses are recorded in order: which IDs bind, the
 * register sequence of reads, writes and read-modify-writes, a failing
 * access ending the transaction, and a bridge binding in the middle of one.
 */
#include <asm/iosf_mbi.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/string.h>
#include "fake_pci_ktest.h"

namespace {

// One logged configuration access. For a read, `value` is what the fake returned; `bus` tells the
// two bridges apart when both share the recorder.
struct Access {
	bool write;
	int where;
	u32 value;
	const struct pci_bus *bus;
};

// Shared by both test cases and filled from the bus callbacks, so `reset()` has to run before each
// measured transaction. Once 16 entries are logged, `n` stops growing while accesses still go
// through.
struct Recorder {
	Access log[16];
	unsigned n;
	int fail_where; /* this offset's accesses fail */
	int wake_where; /* a write here wakes `waker`, once */
	struct task_struct *waker;
};
Recorder rec;

int rec_read(struct pci_bus *b, unsigned int devfn, int where, int size, u32 *val)
{
	// The failure check comes before logging, so a refused access leaves no entry and the expected
	// step lists omit it.
	if (where == rec.fail_where)
		return PCIBIOS_DEVICE_NOT_FOUND;
	// The read has to happen before logging, since the entry stores the value it delivers. Offsets
	// below the mailbox registers are passed on unlogged, which keeps other configuration accesses
	// out of the sequence.
	int ret = FakePci::read(b, devfn, where, size, val);
	if (where >= MBI_MCR_OFFSET && rec.n < 16)
		rec.log[rec.n++] = { false, where, *val, b };
	return ret;
}

int rec_write(struct pci_bus *b, unsigned int devfn, int where, int size, u32 val)
{
	if (where == rec.fail_where)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (where >= MBI_MCR_OFFSET && rec.n < 16)
		rec.log[rec.n++] = { true, where, val, b };
	// The wake comes after the entry is logged but before the write reaches the fake, so the woken
	// thread can run while the caller is still inside its transaction. Clearing `waker` limits
	// this to one wake.
	if (where == rec.wake_where && rec.waker) {
		wake_up_process(rec.waker);
		rec.waker = nullptr;
	}
	return FakePci::write(b, devfn, where, size, val);
}

struct pci_ops rec_ops = { .read = rec_read, .write = rec_write };

// Offset 0 is a valid configuration offset, so a zeroed field would still match; -1 makes both
// triggers inactive.
void reset()
{
	memset(&rec, 0, sizeof(rec));
	rec.fail_where = -1;
	rec.wake_where = -1;
}

void mailbox_transactions(struct ktest *t)
{
	u32 v = 0;

	/* Nothing bound: every transaction is refused. */
	KTEST_EXPECT(t, !iosf_mbi_available());
	KTEST_EXPECT_EQ(t, iosf_mbi_read(0x04, 0x10, 0x1234, &v), -ENODEV);
	KTEST_EXPECT_EQ(t, iosf_mbi_write(0x04, 0x11, 0x10, 1), -ENODEV);
	KTEST_EXPECT_EQ(t, iosf_mbi_modify(0x04, 0x11, 0x10, 1, 1), -ENODEV);

	struct Id {
		u16 device;
		bool bound;
	};
	static const Id ids[] = { { 0x0F00, true }, { 0x2280, true }, { 0x0958, true }, { 0x1170, true },
				  { 0x0F01, false }, { 0x29C0, false } };
	for (const Id &id : ids) {
		FakePciDev d(0x8086, id.device);
		KTEST_ASSERT(t, d.f);
		KTEST_CASE_EQ(t, "id", pci_match_id(iosf_mbi_pci_driver.id_table, d.dev()) != nullptr, id.bound);
	}

	FakePciDev bridge(0x8086, 0x0F00);
	KTEST_ASSERT(t, bridge.f);
	// Swapped in before the probe, so the driver's accesses to this bridge go through the
	// recorder.
	bridge.f->bus.ops = &rec_ops;
	const struct pci_device_id *id = pci_match_id(iosf_mbi_pci_driver.id_table, bridge.dev());
	KTEST_ASSERT(t, id);
	KTEST_ASSERT(t, iosf_mbi_pci_driver.probe(bridge.dev(), id) == 0);
	KTEST_EXPECT(t, iosf_mbi_available());

	struct Step {
		bool write;
		int where;
		u32 value;
	};
	struct Case {
		const char *what;
		int op; /* 0 read, 1 write, 2 modify */
		u8 port, opcode;
		// `old` is preloaded into the data register; in read cases it is also the value the caller
		// must get back.
		u32 offset, value, mask, old;
		int fail_where;
		int ret;
		Step steps[5];
		unsigned nsteps;
	};
	// Control word by example: opcode 0x10, port 0x04 and offset 0x1234 give 0x100434F0, holding
	// opcode, port, the offset's low byte and 0xF0. The rest of the offset, 0x1200, goes to 0xD8
	// beforehand. In the modify case, 0xABCD1230 with mask 0xF and value 0x5 becomes 0xABCD1235,
	// and opcode 0x11 is used as 0x10 for the read half.
	static const Case cases[] = {
		{ "read with an extended offset", 0, 0x04, 0x10, 0x1234, 0, 0, 0xCAFE, -1, 0,
		  { { true, 0xD8, 0x1200 }, { true, 0xD0, 0x100434F0 }, { false, 0xD4, 0xCAFE } }, 3 },
		{ "read below 0x100 leaves the extended register", 0, 0x03, 0x06, 0x7C, 0, 0, 0x5A, -1, 0,
		  { { true, 0xD0, 0x06037CF0 }, { false, 0xD4, 0x5A } }, 2 },
		{ "write: data first, control last", 1, 0x04, 0x11, 0x2345, 0xBEEF, 0, 0, -1, 0,
		  { { true, 0xD4, 0xBEEF }, { true, 0xD8, 0x2300 }, { true, 0xD0, 0x110445F0 } }, 3 },
		{ "modify reads even and writes odd", 2, 0x04, 0x11, 0x34, 0x5, 0xF, 0xABCD1230, -1, 0,
		  { { true, 0xD0, 0x100434F0 }, { false, 0xD4, 0xABCD1230 }, { true, 0xD4, 0xABCD1235 },
		    { true, 0xD0, 0x110434F0 } },
		  4 },
		{ "a failed access ends the transaction", 2, 0x04, 0x11, 0x34, 0x5, 0xF, 0, 0xD4,
		  PCIBIOS_DEVICE_NOT_FOUND, { { true, 0xD0, 0x100434F0 } }, 1 },
	};
	for (const Case &c : cases) {
		reset();
		rec.fail_where = c.fail_where;
		bridge.f->set32(MBI_MDR_OFFSET, c.old);
		int ret;
		switch (c.op) {
		case 0:
			v = 0;
			ret = iosf_mbi_read(c.port, c.opcode, c.offset, &v);
			KTEST_CASE_EQ(t, c.what, v, c.old);
			break;
		case 1:
			ret = iosf_mbi_write(c.port, c.opcode, c.offset, c.value);
			break;
		default:
			ret = iosf_mbi_modify(c.port, c.opcode, c.offset, c.value, c.mask);
			break;
		}
		KTEST_CASE_EQ(t, c.what, ret, c.ret);
		KTEST_CASE_EQ(t, c.what, rec.n, c.nsteps);
		// Also bounded by `rec.n`, so a short log is reported once by the count check and not
		// again for entries never recorded.
		for (unsigned i = 0; i < c.nsteps && i < rec.n; i++) {
			KTEST_CASE_EQ(t, c.what, rec.log[i].write, c.steps[i].write);
			KTEST_CASE_EQ(t, c.what, rec.log[i].where, c.steps[i].where);
			KTEST_CASE_EQ(t, c.what, rec.log[i].value, c.steps[i].value);
		}
	}

	/* Unbinding drops the device: the mailbox is gone again (the driver comes back for later boots' users). */
	iosf_mbi_exit();
	KTEST_EXPECT(t, !iosf_mbi_available());
	KTEST_EXPECT_EQ(t, iosf_mbi_read(0x04, 0x10, 0x1234, &v), -ENODEV);
	KTEST_EXPECT_EQ(t, pci_register_driver(&iosf_mbi_pci_driver), 0);
}

// Lives on the test's stack, so the thread must have exited before the test returns.
struct Rebind {
	struct pci_dev *pdev;
	const struct pci_device_id *id;
	int ret;
	struct completion done;
};

int rebind_fn(void *arg)
{
	auto *r = static_cast<Rebind *>(arg);
	r->ret = iosf_mbi_pci_driver.probe(r->pdev, r->id);
	// `ret` is stored first, so whoever waits on `done` sees the probe's result.
	complete(&r->done);
	// The thread stays alive until `kthread_stop()`, keeping the task pointer valid for the test.
	// Setting the state before rechecking means a stop arriving in between is not lost: its wake
	// makes the thread runnable again.
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
	}
	// The loop can end with the state still set to interruptible, when the stop is seen at the
	// inner check.
	__set_current_state(TASK_RUNNING);
	return 0;
}

/*
 * A second bridge binding while a transaction is between its register
 * writes: a real-time thread woken by the transaction's first write runs
 * the probe at once on this processor. The transaction ends on the
 * device it started on; the next one uses the new device.
 */
void rebinding_waits_for_transaction(struct ktest *t)
{
	FakePciDev first(0x8086, 0x0F00), second(0x8086, 0x2280);
	KTEST_ASSERT(t, first.f && second.f);
	first.f->bus.ops = &rec_ops;
	second.f->bus.ops = &rec_ops;
	const struct pci_device_id *id = pci_match_id(iosf_mbi_pci_driver.id_table, first.dev());
	KTEST_ASSERT(t, id && iosf_mbi_pci_driver.probe(first.dev(), id) == 0);

	// `ret` starts at -1, so a probe that never ran cannot pass for success.
	Rebind r = { second.dev(), pci_match_id(iosf_mbi_pci_driver.id_table, second.dev()), -1, {} };
	KTEST_ASSERT(t, r.id);
	init_completion(&r.done);
	struct task_struct *k = kthread_create(rebind_fn, &r, "ktest-iosf-rebind");
	KTEST_ASSERT(t, !IS_ERR(k));
	struct sched_param sp = { .sched_priority = 10 };
	// A created thread does not run until woken, so the priority is in place before `rec_write`
	// wakes it.
	sched_setscheduler_nocheck(k, SCHED_FIFO, &sp);

	reset();
	// Offset 0x1234 needs the extended register, which is written first; the control write and the
	// data read are still to come when the thread wakes.
	rec.wake_where = MBI_MCRX_OFFSET;
	rec.waker = k;
	// Different data on each bridge lets the value read show which device served the transaction.
	first.f->set32(MBI_MDR_OFFSET, 0x1111);
	second.f->set32(MBI_MDR_OFFSET, 0x2222);
	u32 v = 0;
	KTEST_EXPECT_EQ(t, iosf_mbi_read(0x04, 0x10, 0x1234, &v), 0);
	wait_for_completion(&r.done);
	kthread_stop(k);
	KTEST_EXPECT_EQ(t, r.ret, 0);
	KTEST_EXPECT_EQ(t, v, 0x1111U);
	KTEST_EXPECT_EQ(t, rec.n, 3U);
	for (unsigned i = 0; i < rec.n; i++)
		KTEST_CASE_EQ(t, "access on the first bridge", rec.log[i].bus == &first.f->bus, true);

	reset();
	KTEST_EXPECT_EQ(t, iosf_mbi_read(0x04, 0x10, 0x1234, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x2222U);
	KTEST_EXPECT(t, rec.n > 0 && rec.log[0].bus == &second.f->bus);

	iosf_mbi_exit();
	KTEST_EXPECT_EQ(t, pci_register_driver(&iosf_mbi_pci_driver), 0);
}

} // namespace

KTEST_SUITE(iosf_mbi, KTEST_CASE(mailbox_transactions), KTEST_CASE(rebinding_waits_for_transaction));
