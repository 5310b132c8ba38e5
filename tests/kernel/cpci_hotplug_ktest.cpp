/*
 * The CompactPCI hot-swap core with a test-only controller on a made-up
 * bus: slot registration and names, a board's insertion, a repeated INS,
 * the extraction handshake and power-off, checks that find nothing to
 * explain ENUM#, a poll thread that ends by itself and is stopped or
 * restarted afterwards, an ENUM# interrupt that comes while the event
 * thread is unmasking it or while no thread runs, a slot powered off
 * through sysfs while its bus is unregistered, and slot files read while
 * the controller is unregistered.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/string.h>
#include <varno/atomic.h>
#include <varno/delay.h>
#include <varno/rcupdate.h>
#include <varno/irq.h>
#include <varno/interrupt.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/numa.h>
#include <varno/completion.h>
#include <varno/fcntl.h>
#include <varno/kthread.h>
#include <varno/syscalls.h>
#include <varno/rw.h>
#include "fake_pci_tree_ktest.h"
#include "ktest_user_page.h"
#include "ktest_vfs.h"
#include "../../drivers/pci/hotplug/cpci_hotplug.h"

namespace {

constexpr int HS = 0x50;
constexpr u16 INS = 0x0080, EXT = 0x0040, LOO = 0x0008;

struct TestController {
	int powered_on, powered_off;
	int irq_enables, irq_disables;
};
TestController tc;

int tc_query_enum() { return 0; }
int tc_enable_irq() { return ++tc.irq_enables, 0; }
int tc_set_power(struct slot *, int value)
{
	if (value)
		tc.powered_on++;
	else
		tc.powered_off++;
	return 0;
}

struct cpci_hp_controller_ops tc_ops = {
	.query_enum = tc_query_enum, .enable_irq = nullptr, .disable_irq = nullptr, .check_irq = nullptr,
	.hardware_test = nullptr,   .get_power = nullptr,  .set_power = tc_set_power,
};
struct cpci_hp_controller tc_controller = {.irq = 0, .irq_flags = 0, .devname = nullptr, .dev_id = nullptr,
					   .name = const_cast<char *>("test cPCI"), .ops = &tc_ops};

/* A board with the hot-swap capability: INS and EXT are write-1-to-clear, LOO is writable. */
int add_board(FakeTree *t, unsigned int devfn)
{
	int f = t->add(-1, devfn, 0x1234, 0x0c0c, 0x078000 << 8, PCI_HEADER_TYPE_NORMAL);
	t->put(f, PCI_STATUS, PCI_STATUS_CAP_LIST, 2);
	t->put(f, PCI_CAPABILITY_LIST, HS, 1);
	t->put(f, HS, 0x06, 2);
	t->set_wmask(f, HS, LOO << 16);
	t->set_w1c(f, HS, (INS | EXT) << 16);
	return f;
}

u16 csr(FakeTree *t, int f) { return static_cast<u16>(t->get32(f, HS) >> 16); }
void set_csr(FakeTree *t, int f, u16 v) { t->put(f, HS + 2, v, 2); }

struct slot *slot_named(struct pci_bus *bus, u8 number)
{
	struct pci_slot *ps;
	list_for_each_entry(ps, &bus->slots, list)
		if (ps->number == number && ps->hotplug)
			return static_cast<struct slot *>(ps->hotplug->private_);
	return nullptr;
}

void hot_swap(struct ktest *t)
{
	/* With an interrupt, both mask operations are needed: refused before any interrupt is asked for. */
	struct cpci_hp_controller_ops half = tc_ops;
	half.enable_irq = tc_enable_irq;
	struct cpci_hp_controller with_irq = tc_controller;
	with_irq.irq = 5;
	with_irq.ops = &half;
	KTEST_EXPECT_EQ(t, cpci_hp_register_controller(&with_irq), -EINVAL);
	KTEST_EXPECT_EQ(t, cpci_hp_register_controller(nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, cpci_hp_start(), -ENODEV);

	Scan s;
	KTEST_ASSERT(t, s.t);
	KTEST_ASSERT(t, s.scan());
	tc = {};
	KTEST_ASSERT(t, cpci_hp_register_controller(&tc_controller) == 0);
	KTEST_EXPECT_EQ(t, cpci_hp_register_controller(&tc_controller), -1);
	KTEST_ASSERT(t, cpci_hp_register_bus(s.root, 0x0a, 0x0c) == 0);
	static const char *const names[] = {"00:0a", "00:0b", "00:0c"};
	for (u8 n = 0x0a; n <= 0x0c; n++) {
		struct slot *sl = slot_named(s.root, n);
		KTEST_ASSERT(t, sl);
		KTEST_EXPECT_STREQ(t, hotplug_slot_name(sl->hotplug_slot), names[n - 0x0a]);
	}
	struct slot *sl = slot_named(s.root, 0x0a);
	/* No board in 0b: its LED cannot be set. */
	struct slot *empty = slot_named(s.root, 0x0b);
	KTEST_EXPECT_EQ(t, empty->hotplug_slot->ops->set_attention_status(empty->hotplug_slot, 1), -ENODEV);
	KTEST_EXPECT_EQ(t, cpci_hp_start(), 0);
	KTEST_EXPECT_EQ(t, cpci_hp_stop(), 0);

	/* A board arrives: INS, the LED on while it is not in use. */
	int f = add_board(s.t, PCI_DEVFN(0x0a, 0));
	set_csr(s.t, f, INS | LOO);
	KTEST_EXPECT_EQ(t, check_slots(), 0);
	KTEST_ASSERT(t, sl->dev != nullptr);
	KTEST_EXPECT(t, sl->dev->is_added);
	KTEST_EXPECT_EQ(t, csr(s.t, f), 0);
	KTEST_EXPECT_EQ(t, sl->hotplug_slot->info->adapter_status, 1);
	KTEST_EXPECT_EQ(t, sl->hotplug_slot->info->latch_status, 1);
	struct pci_dev *first = sl->dev;
	/* INS again: counted, not configured a second time. */
	set_csr(s.t, f, INS);
	KTEST_EXPECT_EQ(t, check_slots(), 0);
	KTEST_EXPECT(t, sl->dev == first);

	/* The ejector opens: an extraction, reported until user space powers the slot off. */
	set_csr(s.t, f, EXT);
	KTEST_EXPECT_EQ(t, check_slots(), 1);
	KTEST_EXPECT_EQ(t, sl->extracting, 1u);
	KTEST_EXPECT_EQ(t, sl->hotplug_slot->info->latch_status, 0);
	KTEST_EXPECT_EQ(t, check_slots(), 1);
	KTEST_EXPECT_EQ(t, sl->hotplug_slot->ops->disable_slot(sl->hotplug_slot), 0);
	KTEST_EXPECT(t, sl->dev == nullptr);
	KTEST_EXPECT(t, s.dev(0, PCI_DEVFN(0x0a, 0)) == nullptr);
	KTEST_EXPECT_EQ(t, csr(s.t, f), LOO);
	KTEST_EXPECT_EQ(t, tc.powered_off, 1);
	KTEST_EXPECT_EQ(t, sl->extracting, 0u);
	KTEST_EXPECT_EQ(t, sl->hotplug_slot->info->adapter_status, 0);
	/* Powering it on again goes to the controller. */
	KTEST_EXPECT_EQ(t, sl->hotplug_slot->ops->enable_slot(sl->hotplug_slot), 0);
	KTEST_EXPECT_EQ(t, tc.powered_on, 1);
	/* Nothing inserted, nothing extracted, nothing pending: ENUM# has no source. */
	KTEST_EXPECT_EQ(t, check_slots(), -1);

	KTEST_EXPECT_EQ(t, cpci_hp_unregister_bus(s.root), 0);
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_bus(s.root), -1);
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_controller(&tc_controller), 0);
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_controller(&tc_controller), -ENODEV);
}

/* ENUM# asserted while no slot explains it: the poll thread ends by itself. */
atomic_t enum_queries;
int asserted_enum() { return atomic_inc(&enum_queries), 1; }

/*
 * The thread that ended by itself is stopped and started again later (its
 * record must outlive it), and the controller goes away after it ended.
 */
void thread_ends_by_itself(struct ktest *t)
{
	struct cpci_hp_controller_ops ops = tc_ops;
	ops.query_enum = asserted_enum;
	struct cpci_hp_controller c = tc_controller;
	c.ops = &ops;
	Scan s;
	KTEST_ASSERT(t, s.t);
	KTEST_ASSERT(t, s.scan());
	KTEST_ASSERT(t, cpci_hp_register_controller(&c) == 0);
	KTEST_ASSERT(t, cpci_hp_register_bus(s.root, 0x0a, 0x0a) == 0);
	for (int round = 0; round < 3; round++) {
		atomic_set(&enum_queries, 0);
		KTEST_ASSERT(t, cpci_hp_start() == 0);
		for (int i = 0; i < 200 && !atomic_read(&enum_queries); i++)
			msleep(10);
		KTEST_EXPECT_EQ(t, atomic_read(&enum_queries), 1);
		/* Long enough for the exited thread to be reaped and freed. */
		msleep(100);
		rcu_barrier();
		rcu_barrier();
		KTEST_EXPECT_EQ(t, atomic_read(&enum_queries), 1);
		if (round == 1)
			KTEST_EXPECT_EQ(t, cpci_hp_stop(), 0);
	}
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_bus(s.root), 0);
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_controller(&c), 0);
}

/*
 * An ENUM# interrupt controller whose line fires again the moment the
 * event thread unmasks it after a check: a second board arrives just then.
 */
struct IrqController {
	unsigned int irq;
	FakeTree *tree;
	int second_board;
	int enables, disables;
};
IrqController ic;

void fire_enum()
{
	unsigned long flags;
	local_irq_save(flags);
	generic_handle_irq(ic.irq);
	local_irq_restore(flags);
}

int ic_disable_irq() { return ++ic.disables, 0; }
int ic_enable_irq()
{
	/* The first unmask is the start's, the second the thread's after its first check. */
	if (++ic.enables == 2) {
		set_csr(ic.tree, ic.second_board, INS);
		fire_enum();
		/* Serviced at once, as on another processor, before the thread goes to sleep. */
		synchronize_irq(ic.irq);
	}
	return 0;
}

void enum_while_thread_busy(struct ktest *t)
{
	struct cpci_hp_controller_ops ops = tc_ops;
	ops.enable_irq = ic_enable_irq;
	ops.disable_irq = ic_disable_irq;
	struct cpci_hp_controller c = tc_controller;
	c.ops = &ops;
	Scan s;
	KTEST_ASSERT(t, s.t);
	KTEST_ASSERT(t, s.scan());
	int irq = irq_alloc_desc(NUMA_NO_NODE);
	KTEST_ASSERT(t, irq > 0);
	irq_set_chip_and_handler(static_cast<unsigned int>(irq), &dummy_irq_chip, handle_simple_irq);
	ic = {};
	ic.irq = static_cast<unsigned int>(irq);
	ic.tree = s.t;
	c.irq = ic.irq;
	c.dev_id = &ic;
	KTEST_ASSERT(t, cpci_hp_register_controller(&c) == 0);
	KTEST_ASSERT(t, cpci_hp_register_bus(s.root, 0x0a, 0x0b) == 0);
	KTEST_ASSERT(t, cpci_hp_start() == 0);
	KTEST_EXPECT_EQ(t, ic.enables, 1);
	/* Let the event thread go to sleep. */
	msleep(50);

	int a = add_board(s.t, PCI_DEVFN(0x0a, 0));
	ic.second_board = add_board(s.t, PCI_DEVFN(0x0b, 0));
	set_csr(s.t, a, INS);
	fire_enum();
	struct slot *sa = slot_named(s.root, 0x0a), *sb = slot_named(s.root, 0x0b);
	KTEST_ASSERT(t, sa && sb);
	for (int i = 0; i < 200 && !READ_ONCE(sb->dev); i++)
		msleep(10);
	KTEST_EXPECT(t, sa->dev != nullptr);
	/* The interrupt that came while the thread was unmasking is not lost. */
	KTEST_EXPECT(t, READ_ONCE(sb->dev) != nullptr);
	KTEST_EXPECT_EQ(t, csr(s.t, ic.second_board) & INS, 0);
	KTEST_EXPECT_EQ(t, ic.disables, 2);

	KTEST_EXPECT_EQ(t, cpci_hp_stop(), 0);
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_bus(s.root), 0);
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_controller(&c), 0);
	irq_free_desc(static_cast<unsigned int>(irq));
}

int ic_check_irq(void *dev_id) { return dev_id == &ic; }

/*
 * A shared ENUM# line the controller claims while no thread runs (before
 * the start, after a stop): handled with ENUM# left masked, nothing woken.
 */
void shared_enum_without_thread(struct ktest *t)
{
	struct cpci_hp_controller_ops ops = tc_ops;
	ops.enable_irq = tc_enable_irq;
	ops.disable_irq = ic_disable_irq;
	ops.check_irq = ic_check_irq;
	struct cpci_hp_controller c = tc_controller;
	c.ops = &ops;
	Scan s;
	KTEST_ASSERT(t, s.t);
	KTEST_ASSERT(t, s.scan());
	int irq = irq_alloc_desc(NUMA_NO_NODE);
	KTEST_ASSERT(t, irq > 0);
	irq_set_chip_and_handler(static_cast<unsigned int>(irq), &dummy_irq_chip, handle_simple_irq);
	ic = {};
	ic.irq = static_cast<unsigned int>(irq);
	c.irq = ic.irq;
	c.irq_flags = IRQ_REQ_SHARED;
	c.dev_id = &ic;
	KTEST_ASSERT(t, cpci_hp_register_controller(&c) == 0);
	KTEST_ASSERT(t, cpci_hp_register_bus(s.root, 0x0a, 0x0a) == 0);
	fire_enum();
	synchronize_irq(ic.irq);
	KTEST_EXPECT_EQ(t, ic.disables, 1);
	KTEST_EXPECT_EQ(t, cpci_hp_start(), 0);
	KTEST_EXPECT_EQ(t, cpci_hp_stop(), 0);
	fire_enum();
	synchronize_irq(ic.irq);
	KTEST_EXPECT_EQ(t, ic.disables, 3);
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_bus(s.root), 0);
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_controller(&c), 0);
	irq_free_desc(static_cast<unsigned int>(irq));
}

/* Slot files are written through sysfs itself, mounted here. */
constexpr const char *MNT = "/ktcpci";

struct Step {
	struct completion started, done;
	long ret;
};

Step check_step, unregister_step, power_step;
struct pci_bus *unregister_bus_of;
char power_path[96];

int run_check(void *)
{
	complete(&check_step.started);
	check_step.ret = check_slots();
	complete(&check_step.done);
	return 0;
}

int run_unregister_bus(void *)
{
	complete(&unregister_step.started);
	unregister_step.ret = cpci_hp_unregister_bus(unregister_bus_of);
	complete(&unregister_step.done);
	return 0;
}

int write_power_off(void *)
{
	struct file *f = filp_open(power_path, O_WRONLY, 0);
	if (IS_ERR(f)) {
		power_step.ret = PTR_ERR(f);
	} else {
		complete(&power_step.started);
		loff_t pos = 0;
		{
			ktest_user::KernelAccess ka;
			power_step.ret = vfs_write(f, "0", 1, &pos);
		}
		filp_close(f, nullptr);
	}
	complete(&power_step.started);
	complete(&power_step.done);
	return 0;
}

bool sysfs_mounted()
{
	static bool mounted;
	if (!mounted && ktest_vfs::make_dir(MNT) == 0) {
		ktest_user::KernelAccess ka;
		mounted = !sys_mount(const_cast<char *>("sysfs"), const_cast<char *>(MNT), const_cast<char *>("sysfs"), 0,
				     nullptr);
	}
	return mounted;
}

bool start(struct ktest *t, int (*fn)(void *), Step *step, const char *name, void *arg = nullptr)
{
	init_completion(&step->started);
	init_completion(&step->done);
	struct task_struct *task = kthread_run(fn, arg, "%s", name);
	if (IS_ERR(task))
		return false;
	wait_for_completion(&step->started);
	/* Let it run on into the lock it waits for. */
	msleep(50);
	return true;
}

/*
 * A user powering a slot off while its bus is unregistered: the write waits
 * for the slot list in disable_slot, and the slot's deregistration waits
 * for the write to leave the file, so the unregistration must not hold the
 * list then. A check blocked on the rescan lock holds the list for reading
 * until the unregistration has queued first.
 */
void power_off_during_unregister(struct ktest *t)
{
	KTEST_ASSERT(t, sysfs_mounted());
	Scan s;
	KTEST_ASSERT(t, s.t);
	KTEST_ASSERT(t, s.scan());
	tc = {};
	KTEST_ASSERT(t, cpci_hp_register_controller(&tc_controller) == 0);
	KTEST_ASSERT(t, cpci_hp_register_bus(s.root, 0x0a, 0x0b) == 0);
	int f = add_board(s.t, PCI_DEVFN(0x0a, 0));
	set_csr(s.t, f, INS);
	snprintf(power_path, sizeof(power_path), "%s/bus/pci/slots/%s/power", MNT,
		 hotplug_slot_name(slot_named(s.root, 0x0b)->hotplug_slot));
	unregister_bus_of = s.root;

	pci_lock_rescan_remove();
	bool started = start(t, run_check, &check_step, "ktest-cpci-check") &&
		       start(t, run_unregister_bus, &unregister_step, "ktest-cpci-unreg") &&
		       start(t, write_power_off, &power_step, "ktest-cpci-power");
	pci_unlock_rescan_remove();
	KTEST_ASSERT(t, started);
	KTEST_ASSERT(t, wait_for_completion_timeout(&unregister_step.done, 5 * HZ) > 0);
	KTEST_EXPECT_EQ(t, unregister_step.ret, 0);
	wait_for_completion(&power_step.done);
	wait_for_completion(&check_step.done);
	/* No board in that slot: there was nothing to unconfigure. */
	KTEST_EXPECT_EQ(t, power_step.ret, static_cast<long>(-ENODEV));
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_bus(s.root), -1);
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_controller(&tc_controller), 0);
}

/* A "power" read through sysfs that the controller holds up until released. */
struct HeldRead {
	bool armed;
	struct completion inside, release;
};
HeldRead held_read;
char read_paths[2][96];
Step read_steps[2];
char read_text[2][8];

u8 held_get_power(struct slot *)
{
	if (READ_ONCE(held_read.armed)) {
		WRITE_ONCE(held_read.armed, false);
		complete(&held_read.inside);
		wait_for_completion(&held_read.release);
	}
	return 1;
}

int read_power(long i)
{
	struct file *f = filp_open(read_paths[i], O_RDONLY, 0);
	complete(&read_steps[i].started);
	if (IS_ERR(f)) {
		read_steps[i].ret = PTR_ERR(f);
	} else {
		loff_t pos = 0;
		{
			ktest_user::KernelAccess ka;
			read_steps[i].ret = vfs_read(f, read_text[i], sizeof(read_text[i]) - 1, &pos);
		}
		filp_close(f, nullptr);
	}
	complete(&read_steps[i].done);
	return 0;
}
int read_power_0(void *) { return read_power(0); }
int read_power_1(void *) { return read_power(1); }
int run_unregister_controller(void *arg)
{
	complete(&unregister_step.started);
	unregister_step.ret = cpci_hp_unregister_controller(static_cast<struct cpci_hp_controller *>(arg));
	complete(&unregister_step.done);
	return 0;
}

/*
 * The controller unregistered while slot files are read: the slots are
 * deregistered first (each waiting for its readers) and the controller is
 * forgotten only then, so a read of another slot's "power" meanwhile still
 * finds it. The first slot deregistered (the last registered) is read and
 * held inside the controller while the other is read.
 */
void read_during_controller_unregister(struct ktest *t)
{
	KTEST_ASSERT(t, sysfs_mounted());
	struct cpci_hp_controller_ops ops = tc_ops;
	ops.get_power = held_get_power;
	struct cpci_hp_controller c = tc_controller;
	c.ops = &ops;
	Scan s;
	KTEST_ASSERT(t, s.t);
	KTEST_ASSERT(t, s.scan());
	KTEST_ASSERT(t, cpci_hp_register_controller(&c) == 0);
	KTEST_ASSERT(t, cpci_hp_register_bus(s.root, 0x0a, 0x0b) == 0);
	for (int i = 0; i < 2; i++) {
		snprintf(read_paths[i], sizeof(read_paths[i]), "%s/bus/pci/slots/%s/power", MNT,
			 hotplug_slot_name(slot_named(s.root, static_cast<u8>(0x0b - i))->hotplug_slot));
		memset(read_text[i], 0, sizeof(read_text[i]));
	}
	init_completion(&held_read.inside);
	init_completion(&held_read.release);
	WRITE_ONCE(held_read.armed, true);
	init_completion(&read_steps[0].started);
	init_completion(&read_steps[0].done);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(read_power_0, nullptr, "ktest-cpci-read0")));
	wait_for_completion(&held_read.inside);
	KTEST_ASSERT(t, start(t, run_unregister_controller, &unregister_step, "ktest-cpci-unreg", &c));
	bool read = start(t, read_power_1, &read_steps[1], "ktest-cpci-read1") &&
		    wait_for_completion_timeout(&read_steps[1].done, 5 * HZ) > 0;
	complete(&held_read.release);
	KTEST_ASSERT(t, read);
	KTEST_EXPECT_EQ(t, read_steps[1].ret, 2L);
	KTEST_EXPECT_STREQ(t, read_text[1], "1\n");
	wait_for_completion(&read_steps[0].done);
	KTEST_EXPECT_STREQ(t, read_text[0], "1\n");
	KTEST_ASSERT(t, wait_for_completion_timeout(&unregister_step.done, 5 * HZ) > 0);
	KTEST_EXPECT_EQ(t, unregister_step.ret, 0L);
	KTEST_EXPECT_EQ(t, cpci_hp_unregister_controller(&c), -ENODEV);
}

} // namespace

KTEST_SUITE(cpci_hotplug, KTEST_CASE(hot_swap), KTEST_CASE(thread_ends_by_itself), KTEST_CASE(enum_while_thread_busy),
	    KTEST_CASE(shared_enum_without_thread), KTEST_CASE(power_off_during_unregister),
	    KTEST_CASE(read_during_controller_unregister));
