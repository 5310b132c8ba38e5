/*
 * Notifier chains on the host: the walk (priority order, stop bit, bounded
 * and counted calls) for every kind of chain, removal, conditional
 * registration, the error-number encoding, the blocking chain's semaphore
 * (and its absence while booting), the atomic chain's wait for walkers on
 * removal, and the die chain's event record.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/init.h>
#include <varno/kdebug.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/rwsem.h>
#include <varno/srcu.h>
#include <varno/errno.h>
#include "host_unprefix.h"

extern "C" {
DEFINE_PER_CPU(int, __preempt_count);
}

namespace {

using namespace std::chrono_literals;

/* ---- Blocks that record their calls ---- */

struct TestBlock {
	struct notifier_block nb;
	int index;
	int result;
};

std::string calls; /* indices of the blocks called, in order */

int record_call(struct notifier_block *nb, unsigned long event, void *data)
{
	auto *b = reinterpret_cast<TestBlock *>(nb);
	calls += static_cast<char>('0' + b->index);
	return b->result;
}

/* ---- The three kinds behind one table ---- */

struct atomic_notifier_head atomic_head = ATOMIC_NOTIFIER_INIT(atomic_head);
struct blocking_notifier_head blocking_head = BLOCKING_NOTIFIER_INIT(blocking_head);
struct raw_notifier_head raw_head = RAW_NOTIFIER_INIT(raw_head);

struct Kind {
	const char *name;
	void (*reset)();
	int (*reg)(struct notifier_block *nb);
	int (*unreg)(struct notifier_block *nb);
	int (*call)(unsigned long val, void *v, int nr_to_call, int *nr_calls);
	int (*call_all)(unsigned long val, void *v);
};

const Kind KINDS[] = {
	{ "atomic", [] { ATOMIC_INIT_NOTIFIER_HEAD(&atomic_head); },
	  [](struct notifier_block *nb) { return atomic_notifier_chain_register(&atomic_head, nb); },
	  [](struct notifier_block *nb) { return atomic_notifier_chain_unregister(&atomic_head, nb); },
	  [](unsigned long val, void *v, int n, int *nr) {
		  return __atomic_notifier_call_chain(&atomic_head, val, v, n, nr);
	  },
	  [](unsigned long val, void *v) { return atomic_notifier_call_chain(&atomic_head, val, v); } },
	{ "blocking", [] { BLOCKING_INIT_NOTIFIER_HEAD(&blocking_head); },
	  [](struct notifier_block *nb) { return blocking_notifier_chain_register(&blocking_head, nb); },
	  [](struct notifier_block *nb) {
		  return blocking_notifier_chain_unregister(&blocking_head, nb);
	  },
	  [](unsigned long val, void *v, int n, int *nr) {
		  return __blocking_notifier_call_chain(&blocking_head, val, v, n, nr);
	  },
	  [](unsigned long val, void *v) {
		  return blocking_notifier_call_chain(&blocking_head, val, v);
	  } },
	{ "raw", [] { RAW_INIT_NOTIFIER_HEAD(&raw_head); },
	  [](struct notifier_block *nb) { return raw_notifier_chain_register(&raw_head, nb); },
	  [](struct notifier_block *nb) { return raw_notifier_chain_unregister(&raw_head, nb); },
	  [](unsigned long val, void *v, int n, int *nr) {
		  return __raw_notifier_call_chain(&raw_head, val, v, n, nr);
	  },
	  [](unsigned long val, void *v) { return raw_notifier_call_chain(&raw_head, val, v); } },
};

/* Blocks i = 0..n-1 with the given priorities and results, registered in index order. */
std::vector<TestBlock> make_blocks(const std::vector<int> &priorities, const std::vector<int> &results)
{
	std::vector<TestBlock> blocks(priorities.size());
	for (size_t i = 0; i < blocks.size(); i++)
		blocks[i] = { { record_call, nullptr, priorities[i] }, (int)i,
			      i < results.size() ? results[i] : NOTIFIER_RESULT_OK };
	return blocks;
}

class NotifierChain : public ::testing::Test {
protected:
	void SetUp() override
	{
		system_state = SYSTEM_RUNNING;
		calls.clear();
		for (const Kind &k : KINDS)
			k.reset();
	}
};

TEST_F(NotifierChain, WalkOrderStopAndBounds)
{
	const int ERRNO_RESULT = notifier_from_errno(-12);
	struct Case {
		const char *name;
		std::vector<int> priorities, results;
		int nr_to_call;
		const char *order;
		int ret, nr_calls;
	} cases[] = {
		{ "higher priority first, equal in registration order", { 0, 10, 0 }, {}, -1, "102",
		  NOTIFIER_RESULT_OK, 3 },
		{ "negative priorities last", { -5, 3, -5, 3 }, {}, -1, "1302", NOTIFIER_RESULT_OK, 4 },
		{ "veto stops the walk", { 3, 2, 1 }, { 1, NOTIFIER_RESULT_BAD, 1 }, -1, "01",
		  NOTIFIER_RESULT_BAD, 2 },
		{ "handled-and-stop stops the walk", { 0, 0, 0 }, { 0, 0x8001, 1 }, -1, "01",
		  NOTIFIER_RESULT_STOP, 2 },
		{ "an error stops the walk", { 0, 0 }, { ERRNO_RESULT, 1 }, -1, "0", ERRNO_RESULT, 1 },
		{ "the last result, not the best", { 0, 0 }, { 1, 0 }, -1, "01", NOTIFIER_RESULT_DONE, 2 },
		{ "bounded to two of five", { 0, 0, 0, 0, 0 }, {}, 2, "01", NOTIFIER_RESULT_OK, 2 },
		{ "bound larger than the chain", { 0, 0 }, {}, 7, "01", NOTIFIER_RESULT_OK, 2 },
		{ "nothing to call", { 0, 0 }, {}, 0, "", NOTIFIER_RESULT_DONE, 0 },
		{ "empty chain", {}, {}, -1, "", NOTIFIER_RESULT_DONE, 0 },
	};
	for (const Kind &k : KINDS) {
		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(k.name) + ": " + c.name);
			k.reset();
			std::vector<TestBlock> blocks = make_blocks(c.priorities, c.results);
			for (TestBlock &b : blocks)
				ASSERT_EQ(k.reg(&b.nb), 0);

			calls.clear();
			int nr_calls = 5; /* counted on top of what the caller had */
			EXPECT_EQ(k.call(7, nullptr, c.nr_to_call, &nr_calls), c.ret);
			EXPECT_EQ(calls, c.order);
			EXPECT_EQ(nr_calls, 5 + c.nr_calls);

			/* The unbounded form walks the same blocks without a counter. */
			if (c.nr_to_call == -1) {
				calls.clear();
				EXPECT_EQ(k.call_all(7, nullptr), c.ret);
				EXPECT_EQ(calls, c.order);
			}
		}
	}
}

TEST_F(NotifierChain, EventAndDataReachEveryBlock)
{
	static unsigned long seen_event;
	static void *seen_data;
	static int seen;
	auto check = [](struct notifier_block *nb, unsigned long event, void *data) {
		seen_event = event;
		seen_data = data;
		seen++;
		return NOTIFIER_RESULT_OK;
	};
	for (const Kind &k : KINDS) {
		SCOPED_TRACE(k.name);
		k.reset();
		struct notifier_block a = { check, nullptr, 0 }, b = { check, nullptr, 0 };
		ASSERT_EQ(k.reg(&a), 0);
		ASSERT_EQ(k.reg(&b), 0);
		int cookie;
		seen = 0;
		EXPECT_EQ(k.call_all(0xdeadUL, &cookie), NOTIFIER_RESULT_OK);
		EXPECT_EQ(seen, 2);
		EXPECT_EQ(seen_event, 0xdeadUL);
		EXPECT_EQ(seen_data, &cookie);
	}
}

TEST_F(NotifierChain, Unregister)
{
	struct Case {
		const char *name;
		std::vector<int> remove; /* -1: a block never registered */
		std::vector<int> rets;
		const char *order;
	} cases[] = {
		{ "first", { 0 }, { 0 }, "123" },
		{ "middle", { 2 }, { 0 }, "013" },
		{ "last", { 3 }, { 0 }, "012" },
		{ "every block", { 1, 3, 0, 2 }, { 0, 0, 0, 0 }, "" },
		{ "a stranger", { -1 }, { -2 }, "0123" },
		{ "twice", { 1, 1 }, { 0, -2 }, "023" },
	};
	for (const Kind &k : KINDS) {
		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(k.name) + ": " + c.name);
			k.reset();
			std::vector<TestBlock> blocks = make_blocks({ 9, 5, 5, 1 }, {});
			TestBlock stranger = { { record_call, nullptr, 5 }, 9, NOTIFIER_RESULT_OK };
			for (TestBlock &b : blocks)
				ASSERT_EQ(k.reg(&b.nb), 0);
			for (size_t i = 0; i < c.remove.size(); i++) {
				TestBlock &b = c.remove[i] < 0 ? stranger : blocks[c.remove[i]];
				EXPECT_EQ(k.unreg(&b.nb), c.rets[i]);
			}
			calls.clear();
			k.call_all(0, nullptr);
			EXPECT_EQ(calls, c.order);
		}
	}
}

/* A removed block can be registered again, and takes its place by priority anew. */
TEST_F(NotifierChain, ReregisterAfterRemoval)
{
	for (const Kind &k : KINDS) {
		SCOPED_TRACE(k.name);
		k.reset();
		std::vector<TestBlock> blocks = make_blocks({ 5, 5, 5 }, {});
		for (TestBlock &b : blocks)
			ASSERT_EQ(k.reg(&b.nb), 0);
		ASSERT_EQ(k.unreg(&blocks[0].nb), 0);
		ASSERT_EQ(k.reg(&blocks[0].nb), 0);
		calls.clear();
		k.call_all(0, nullptr);
		EXPECT_EQ(calls, "120");
	}
}

/*
 * Registering a block that is on the chain already is refused and leaves the
 * chain as it was: linking it a second time would point it at itself, and
 * every walk would loop. The walk is bounded so that a looping chain fails
 * the case instead of hanging it.
 */
TEST_F(NotifierChain, RegisterTwiceIsRefused)
{
	struct srcu_notifier_head srcu_head;
	srcu_init_notifier_head(&srcu_head);
	/* The three table kinds, then the SRCU kind (index 3). */
	for (int kind = 0; kind < 4; kind++) {
		const Kind *k = kind < 3 ? &KINDS[kind] : nullptr;
		for (int again : { 0, 1, 2 }) {
			SCOPED_TRACE(std::string(k ? k->name : "srcu") + ": again " + std::to_string(again));
			if (k)
				k->reset();
			srcu_head.head = nullptr;
			std::vector<TestBlock> blocks = make_blocks({ 9, 5, 1 }, {});
			auto reg = [&](TestBlock &b) {
				return k ? k->reg(&b.nb) : srcu_notifier_chain_register(&srcu_head, &b.nb);
			};
			for (TestBlock &b : blocks)
				ASSERT_EQ(reg(b), 0);
			EXPECT_EQ(reg(blocks[again]), -EEXIST);
			calls.clear();
			int nr = 0;
			if (k)
				k->call(0, nullptr, 10, &nr);
			else
				__srcu_notifier_call_chain(&srcu_head, 0, nullptr, 10, &nr);
			EXPECT_EQ(calls, "012");
			EXPECT_EQ(nr, 3);
		}
	}
	cleanup_srcu_struct(&srcu_head.srcu);
}

/*
 * A callback may remove its own block, and even free it (a one-shot
 * notifier): the walk goes on to the block after it, and later walks no
 * longer see it. Only the raw kind allows this, as the other kinds' removal
 * waits for (or excludes) the walk it is called from.
 */
TEST_F(NotifierChain, CallbackRemovesItsOwnBlock)
{
	auto remove_self = [](struct notifier_block *nb, unsigned long event, void *data) {
		EXPECT_EQ(raw_notifier_chain_unregister(&raw_head, nb), 0);
		int ret = record_call(nb, event, data);
		delete reinterpret_cast<TestBlock *>(nb);
		return ret;
	};
	struct Case {
		const char *name;
		int removing; /* index of the block that removes itself */
		const char *first, *second;
	} cases[] = {
		{ "head", 0, "012", "12" },
		{ "middle", 1, "012", "02" },
		{ "tail", 2, "012", "01" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		RAW_INIT_NOTIFIER_HEAD(&raw_head);
		TestBlock *blocks[3];
		for (int i = 0; i < 3; i++) {
			blocks[i] = new TestBlock{ { record_call, nullptr, 3 - i }, i, NOTIFIER_RESULT_OK };
			ASSERT_EQ(raw_notifier_chain_register(&raw_head, &blocks[i]->nb), 0);
		}
		blocks[c.removing]->nb.notifier_call = remove_self;
		calls.clear();
		int nr_calls = 0;
		EXPECT_EQ(__raw_notifier_call_chain(&raw_head, 0, nullptr, -1, &nr_calls),
			  NOTIFIER_RESULT_OK);
		EXPECT_EQ(calls, c.first);
		EXPECT_EQ(nr_calls, 3);
		calls.clear();
		raw_notifier_call_chain(&raw_head, 0, nullptr);
		EXPECT_EQ(calls, c.second);
		for (int i = 0; i < 3; i++)
			if (i != c.removing)
				delete blocks[i];
	}
}

TEST_F(NotifierChain, ConditionalRegister)
{
	struct Case {
		const char *name;
		std::vector<int> plain;   /* registered first, unconditionally */
		std::vector<int> cond;    /* then conditionally, in this order */
		const char *order;
	} cases[] = {
		{ "new block goes by priority", { 0, 2 }, { 1 }, "102" },
		{ "equal priority after the others", { 0, 1 }, { 2 }, "102" },
		{ "already registered is left alone", { 0, 1, 2 }, { 1, 0, 2 }, "102" },
		{ "twice conditionally is once", {}, { 0, 0, 1, 1 }, "10" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		BLOCKING_INIT_NOTIFIER_HEAD(&blocking_head);
		std::vector<TestBlock> blocks = make_blocks({ 4, 4, 4 }, {});
		blocks[1].nb.priority = 7; /* block 1 outranks the others */
		for (int i : c.plain)
			ASSERT_EQ(blocking_notifier_chain_register(&blocking_head, &blocks[i].nb), 0);
		for (int i : c.cond)
			EXPECT_EQ(blocking_notifier_chain_cond_register(&blocking_head, &blocks[i].nb), 0);
		calls.clear();
		blocking_notifier_call_chain(&blocking_head, 0, nullptr);
		EXPECT_EQ(calls, c.order);
	}
}

TEST(NotifierErrno, EncodesBothWays)
{
	const struct {
		int err, encoded;
	} cases[] = {
		{ -1, 0x8002 }, /* the veto result is -EPERM */
		{ -2, 0x8003 },
		{ -12, 0x800d },
		{ -22, 0x8017 },
		{ -4095, 0x8000 | 4096 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.err);
		EXPECT_EQ(notifier_from_errno(c.err), c.encoded);
		EXPECT_EQ(notifier_to_errno(c.encoded), c.err);
		/* A publisher may also see it without the stop bit. */
		EXPECT_EQ(notifier_to_errno(c.encoded & ~NOTIFIER_STOP_BIT), c.err);
	}
	EXPECT_EQ(notifier_from_errno(0), NOTIFIER_RESULT_OK);

	const struct {
		int result, err;
	} plain[] = {
		{ NOTIFIER_RESULT_DONE, 0 },
		{ NOTIFIER_RESULT_OK, 0 },
		{ NOTIFIER_RESULT_STOP, 0 },
		{ NOTIFIER_STOP_BIT, 0 },
		{ NOTIFIER_RESULT_BAD, -1 },
	};
	for (const auto &c : plain) {
		SCOPED_TRACE(c.result);
		EXPECT_EQ(notifier_to_errno(c.result), c.err);
	}
}

/* ---- The blocking chain's semaphore ---- */

/* Runs fn on another thread; true when it finished within the time. */
class Async {
public:
	explicit Async(std::function<void()> fn) : fut_(std::async(std::launch::async, std::move(fn))) {}
	bool done_within(std::chrono::milliseconds d) { return fut_.wait_for(d) == std::future_status::ready; }
	~Async() { fut_.wait(); }

private:
	std::future<void> fut_;
};

TEST_F(NotifierChain, BlockingChainTakesItsSemaphore)
{
	TestBlock a = { { record_call, nullptr, 0 }, 0, NOTIFIER_RESULT_OK };
	TestBlock b = { { record_call, nullptr, 0 }, 1, NOTIFIER_RESULT_OK };

	/* Registration waits for a reader to leave. */
	down_read(&blocking_head.rwsem);
	{
		Async reg([&] { EXPECT_EQ(blocking_notifier_chain_register(&blocking_head, &a.nb), 0); });
		EXPECT_FALSE(reg.done_within(50ms));
		up_read(&blocking_head.rwsem);
		EXPECT_TRUE(reg.done_within(5000ms));
	}

	/* A walk waits for a writer; an empty chain does not even look. */
	struct blocking_notifier_head empty = BLOCKING_NOTIFIER_INIT(empty);
	down_write(&empty.rwsem);
	{
		Async call([&] { EXPECT_EQ(blocking_notifier_call_chain(&empty, 0, nullptr), 0); });
		EXPECT_TRUE(call.done_within(2000ms));
		up_write(&empty.rwsem); /* lets a wrong walk finish rather than hang */
	}

	down_write(&blocking_head.rwsem);
	{
		Async call([&] { blocking_notifier_call_chain(&blocking_head, 0, nullptr); });
		EXPECT_FALSE(call.done_within(50ms));
		EXPECT_EQ(calls, "");
		up_write(&blocking_head.rwsem);
		EXPECT_TRUE(call.done_within(5000ms));
		EXPECT_EQ(calls, "0");
	}

	/* Removal and conditional registration wait too. */
	const std::function<void()> writers[] = {
		[&] { EXPECT_EQ(blocking_notifier_chain_unregister(&blocking_head, &a.nb), 0); },
		[&] { EXPECT_EQ(blocking_notifier_chain_cond_register(&blocking_head, &b.nb), 0); },
	};
	for (const auto &w : writers) {
		down_read(&blocking_head.rwsem);
		Async op(w);
		EXPECT_FALSE(op.done_within(50ms));
		up_read(&blocking_head.rwsem);
		EXPECT_TRUE(op.done_within(5000ms));
	}
	EXPECT_FALSE(rwsem_is_locked(&blocking_head.rwsem));
}

/* While booting nothing else runs: (un)registration works without the semaphore. */
TEST_F(NotifierChain, BlockingChainWhileBooting)
{
	TestBlock a = { { record_call, nullptr, 1 }, 0, NOTIFIER_RESULT_OK };
	TestBlock b = { { record_call, nullptr, 2 }, 1, NOTIFIER_RESULT_OK };
	system_state = SYSTEM_BOOTING;

	/* A semaphore held elsewhere would stop any of these for good. */
	down_write(&blocking_head.rwsem);
	{
		Async ops([&] {
			EXPECT_EQ(blocking_notifier_chain_register(&blocking_head, &a.nb), 0);
			EXPECT_EQ(blocking_notifier_chain_cond_register(&blocking_head, &b.nb), 0);
			EXPECT_EQ(blocking_notifier_chain_cond_register(&blocking_head, &b.nb), 0);
			EXPECT_EQ(blocking_notifier_chain_unregister(&blocking_head, &a.nb), 0);
			EXPECT_EQ(blocking_notifier_chain_unregister(&blocking_head, &a.nb), -2);
		});
		EXPECT_TRUE(ops.done_within(2000ms));
		up_write(&blocking_head.rwsem); /* lets a wrong sequence finish rather than hang */
	}
	EXPECT_FALSE(rwsem_is_locked(&blocking_head.rwsem));

	/* Calling still takes the semaphore for reading. */
	calls.clear();
	EXPECT_EQ(blocking_notifier_call_chain(&blocking_head, 0, nullptr), NOTIFIER_RESULT_OK);
	EXPECT_EQ(calls, "1");
	system_state = SYSTEM_RUNNING;
}

/* ---- The atomic chain waits for its walkers ---- */

std::atomic<bool> walker_inside, walker_release;

int hold_the_walk(struct notifier_block *nb, unsigned long event, void *data)
{
	walker_inside = true;
	while (!walker_release)
		std::this_thread::yield();
	return NOTIFIER_RESULT_OK;
}

TEST_F(NotifierChain, AtomicRemovalWaitsForWalkers)
{
	struct notifier_block nb = { hold_the_walk, nullptr, 0 };
	walker_inside = false;
	walker_release = false;
	ASSERT_EQ(atomic_notifier_chain_register(&atomic_head, &nb), 0);

	Async walk([] { atomic_notifier_call_chain(&atomic_head, 0, nullptr); });
	while (!walker_inside)
		std::this_thread::yield();

	std::atomic<int> ret{ 1 };
	{
		Async remove([&] { ret = atomic_notifier_chain_unregister(&atomic_head, &nb); });
		/* Unlinked at once, but not returned while the walker may still use the block. */
		EXPECT_FALSE(remove.done_within(100ms));
		EXPECT_EQ(__atomic_load_n(&atomic_head.head, __ATOMIC_ACQUIRE), nullptr);
		walker_release = true;
		EXPECT_TRUE(remove.done_within(5000ms));
	}
	EXPECT_EQ(ret, 0);
	EXPECT_TRUE(walk.done_within(5000ms));
}

/* Walkers and a registering thread at once: every walk sees a whole chain. */
TEST_F(NotifierChain, AtomicWalksDuringRegistration)
{
	constexpr int BLOCKS = 200;
	static std::atomic<int> seen_this_walk;
	auto count = [](struct notifier_block *nb, unsigned long event, void *data) {
		seen_this_walk++;
		return NOTIFIER_RESULT_OK;
	};
	std::vector<struct notifier_block> blocks(BLOCKS);
	for (int i = 0; i < BLOCKS; i++)
		blocks[i] = { count, nullptr, i % 7 };

	std::atomic<bool> stop{ false };
	std::atomic<int> bad_walks{ 0 };
	Async walker([&] {
		int last = 0;
		while (!stop) {
			seen_this_walk = 0;
			int n = 0;
			__atomic_notifier_call_chain(&atomic_head, 0, nullptr, -1, &n);
			/* Registration only adds: a walk never sees fewer blocks than before. */
			if (n != seen_this_walk || n < last)
				bad_walks++;
			last = n;
		}
	});
	for (auto &b : blocks)
		ASSERT_EQ(atomic_notifier_chain_register(&atomic_head, &b), 0);
	stop = true;
	EXPECT_TRUE(walker.done_within(5000ms));
	EXPECT_EQ(bad_walks, 0);
	int n = 0;
	__atomic_notifier_call_chain(&atomic_head, 0, nullptr, -1, &n);
	EXPECT_EQ(n, BLOCKS);
	for (auto &b : blocks)
		ASSERT_EQ(atomic_notifier_chain_unregister(&atomic_head, &b), 0);
}

/* ---- The die chain ---- */

/* What the die chain's head was each time the kernel mappings were synced. */
std::vector<struct notifier_block *> die_heads_at_sync;

} // namespace

extern "C" void vmalloc_sync_all(void)
{
	die_heads_at_sync.push_back(die_chain.head);
}

namespace {

struct DieWatch {
	struct notifier_block nb;
	unsigned long event;
	struct die_args args;
	int calls;
	int result;
};

int watch_die(struct notifier_block *nb, unsigned long event, void *data)
{
	auto *w = reinterpret_cast<DieWatch *>(nb);
	w->event = event;
	w->args = *static_cast<struct die_args *>(data);
	w->calls++;
	return w->result;
}

TEST(DieChain, NotifyDieHandsOverTheEvent)
{
	DieWatch first = { { watch_die, nullptr, 1 }, 0, {}, 0, NOTIFIER_RESULT_DONE };
	DieWatch second = { { watch_die, nullptr, 0 }, 0, {}, 0, NOTIFIER_RESULT_STOP };
	die_heads_at_sync.clear();
	ASSERT_EQ(register_die_notifier(&second.nb), 0);
	ASSERT_EQ(register_die_notifier(&first.nb), 0);
	/* Each registration syncs the kernel mappings before the block is reachable. */
	ASSERT_EQ(die_heads_at_sync.size(), 2u);
	EXPECT_EQ(die_heads_at_sync[1], &second.nb);

	auto *regs = reinterpret_cast<struct pt_regs *>(0x1000);
	EXPECT_EQ(notify_die(DIE_GPF, "general protection fault", regs, 0x18, 13, 11),
		  NOTIFIER_RESULT_STOP);
	for (DieWatch *w : { &first, &second }) {
		EXPECT_EQ(w->calls, 1);
		EXPECT_EQ(w->event, (unsigned long)DIE_GPF);
		EXPECT_EQ(w->args.regs, regs);
		EXPECT_STREQ(w->args.str, "general protection fault");
		EXPECT_EQ(w->args.err, 0x18);
		EXPECT_EQ(w->args.trapnr, 13);
		EXPECT_EQ(w->args.signr, 11);
	}

	/* The handler stops the walk: a later block of lower priority is not asked. */
	DieWatch third = { { watch_die, nullptr, -1 }, 0, {}, 0, NOTIFIER_RESULT_OK };
	ASSERT_EQ(register_die_notifier(&third.nb), 0);
	EXPECT_EQ(notify_die(DIE_INT3, "int3", regs, 0, 3, 5), NOTIFIER_RESULT_STOP);
	EXPECT_EQ(third.calls, 0);

	EXPECT_EQ(unregister_die_notifier(&second.nb), 0);
	EXPECT_EQ(unregister_die_notifier(&second.nb), -2);
	EXPECT_EQ(notify_die(DIE_OOPS, "oops", regs, 0, 14, 11), NOTIFIER_RESULT_OK);
	EXPECT_EQ(third.calls, 1);
	EXPECT_EQ(third.event, (unsigned long)DIE_OOPS);
	EXPECT_EQ(unregister_die_notifier(&first.nb), 0);
	EXPECT_EQ(unregister_die_notifier(&third.nb), 0);
	EXPECT_EQ(notify_die(DIE_OOPS, "oops", regs, 0, 14, 11), NOTIFIER_RESULT_DONE);
}

} // namespace
