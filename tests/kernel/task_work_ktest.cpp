/*
 * Task work on the running task: newest first, re-queueing from an item
 * runs in the same call, cancelling takes the newest match.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/task_work.h>

namespace {

struct recorded_work {
	struct callback_head head;
	char name;
};

char work_order[8];
int work_count;
struct recorded_work requeued = { {}, 'R' };

void record_work(struct callback_head *head)
{
	auto *w = container_of(head, struct recorded_work, head);
	if (work_count < (int)sizeof(work_order) - 1)
		work_order[work_count++] = w->name;
}

void record_and_requeue(struct callback_head *head)
{
	record_work(head);
	init_task_work(&requeued.head, record_work);
	task_work_add(current, &requeued.head, false);
}

void reset_record(void)
{
	work_count = 0;
	for (auto &c : work_order)
		c = 0;
}

void task_work_runs_newest_first(struct ktest *t)
{
	struct recorded_work a = { {}, 'A' }, b = { {}, 'B' };

	reset_record();
	init_task_work(&a.head, record_work);
	init_task_work(&b.head, record_work);
	KTEST_EXPECT_EQ(t, task_work_add(current, &a.head, false), 0);
	KTEST_EXPECT_EQ(t, task_work_add(current, &b.head, false), 0);
	task_work_run();
	KTEST_EXPECT_STREQ(t, work_order, "BA");
	KTEST_EXPECT(t, current->task_works == nullptr);

	/* An item that queues another causes a second round in the same call. */
	reset_record();
	struct recorded_work c = { {}, 'C' };
	init_task_work(&c.head, record_and_requeue);
	task_work_add(current, &c.head, false);
	task_work_run();
	KTEST_EXPECT_STREQ(t, work_order, "CR");
}

void task_work_cancel_takes_the_newest_match(struct ktest *t)
{
	struct recorded_work x = { {}, 'X' }, y = { {}, 'Y' }, z = { {}, 'Z' };

	reset_record();
	init_task_work(&x.head, record_work);
	init_task_work(&y.head, record_and_requeue);
	init_task_work(&z.head, record_work);
	task_work_add(current, &x.head, false);
	task_work_add(current, &y.head, false);
	task_work_add(current, &z.head, false);

	KTEST_EXPECT_EQ(t, task_work_cancel(current, record_work), &z.head);
	KTEST_EXPECT_EQ(t, task_work_cancel(current, record_and_requeue), &y.head);
	KTEST_EXPECT(t, task_work_cancel(current, record_and_requeue) == nullptr);
	task_work_run();
	KTEST_EXPECT_STREQ(t, work_order, "X");
	KTEST_EXPECT(t, task_work_cancel(current, record_work) == nullptr);
}

} // namespace

KTEST_SUITE(task_work, KTEST_CASE(task_work_runs_newest_first),
	    KTEST_CASE(task_work_cancel_takes_the_newest_match));
