/*
 * Task work on the running task: newest first, re-queueing from an item
 * runs in the same call, cancelling takes the newest match; adds and
 * cancels from another task racing a thread that runs its work.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/task_work.h>
#include <varno/kthread.h>
#include <varno/sched/task.h>
#include <varno/err.h>
#include "ktest_threads.h"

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

/*
 * Another task adds items to a thread that runs its work in a loop, and
 * cancels some of them at once: each item is either run once or handed
 * back by exactly one cancel, none lost or run twice, up to the thread's
 * exit (which runs what is left).
 */
constexpr int RACE_ITEMS = 3000;

struct race_item {
	struct callback_head head;
	atomic_t ran;
	atomic_t cancelled;
};

race_item race_items[RACE_ITEMS];

void race_work(struct callback_head *head)
{
	atomic_inc(&container_of(head, struct race_item, head)->ran);
}

int run_work_until_stopped(void *)
{
	while (!kthread_should_stop()) {
		task_work_run();
		schedule();
	}
	return 0;
}

void task_work_add_and_cancel_race_a_running_thread(struct ktest *t)
{
	struct task_struct *k = kthread_run(run_work_until_stopped, nullptr, "ktest-twrace");
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);

	int added = 0;
	for (int i = 0; i < RACE_ITEMS; i++) {
		race_item *it = &race_items[i];
		atomic_set(&it->ran, 0);
		atomic_set(&it->cancelled, 0);
		init_task_work(&it->head, race_work);
		if (task_work_add(k, &it->head, i & 1) != 0)
			break;
		added++;
		if (i % 3 == 0) {
			struct callback_head *back = task_work_cancel(k, race_work);
			if (back)
				atomic_inc(&container_of(back, struct race_item, head)->cancelled);
		}
		if (i % 64 == 0)
			schedule();
	}
	kthread_stop(k);
	/* The stop returns once the address space is gone; the exit-time run comes after that. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(k->exit_state) != 0; }));
	put_task_struct(k);

	KTEST_EXPECT_EQ(t, added, RACE_ITEMS);
	int bad = 0;
	for (int i = 0; i < added; i++) {
		int ran = atomic_read(&race_items[i].ran), cancelled = atomic_read(&race_items[i].cancelled);
		if (ran + cancelled != 1 && bad++ < 4)
			ktest_fail(t, __FILE__, __LINE__, "item %d: ran %d times, cancelled %d times", i, ran,
				   cancelled);
	}
}

} // namespace

KTEST_SUITE(task_work, KTEST_CASE(task_work_runs_newest_first),
	    KTEST_CASE(task_work_cancel_takes_the_newest_match),
	    KTEST_CASE(task_work_add_and_cancel_race_a_running_thread));
