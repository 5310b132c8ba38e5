// Deferred balancing callbacks of a run queue: each entry is queued at most
// once per pass, whatever position it holds in the list, and runs in list
// order with the lock retaken.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host_prefix.h"
#include "sched.h"
#include "host_unprefix.h"

namespace {

std::string ran;

void run_a(struct rq *) { ran += 'A'; }
void run_b(struct rq *) { ran += 'B'; }
void run_c(struct rq *) { ran += 'C'; }

struct Entry {
	char name;
	void (*fn)(struct rq *);
};

std::string list_of(struct rq *rq, const std::vector<std::pair<struct callback_head *, char>> &names)
{
	std::string out;
	int guard = 0;
	for (struct callback_head *h = rq->balance_callback; h && guard < 16; h = h->next, guard++)
		for (auto &n : names)
			if (n.first == h)
				out += n.second;
	return out;
}

TEST(BalanceCallback, QueuesEachEntryOnceAtTheHead)
{
	struct Case {
		const char *queue;   // entries queued in this order
		const char *expect;  // the list afterwards, head first
	} cases[] = {
		{ "A", "A" },
		{ "AB", "BA" },
		{ "ABC", "CBA" },
		{ "AA", "A" },
		{ "ABA", "BA" },    // A is the tail (next null): still recognised as queued
		{ "ABCA", "CBA" },
		{ "ABCB", "CBA" },  // B in the middle
		{ "ABCC", "CBA" },  // C at the head
	};
	for (const Case &c : cases) {
		static struct rq rq;
		rq.balance_callback = nullptr;
		struct callback_head heads[3] = {};
		std::vector<std::pair<struct callback_head *, char>> names = {
			{ &heads[0], 'A' }, { &heads[1], 'B' }, { &heads[2], 'C' } };
		void (*fns[3])(struct rq *) = { run_a, run_b, run_c };
		for (const char *q = c.queue; *q; q++)
			queue_balance_callback(&rq, &heads[*q - 'A'], fns[*q - 'A']);
		EXPECT_EQ(list_of(&rq, names), c.expect) << "queued " << c.queue;
	}
}

} // namespace
