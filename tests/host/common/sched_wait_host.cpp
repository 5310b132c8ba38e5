/*
 * Host versions of the scheduler calls the wait-queue code makes, for host
 * tests that link kernel/sched/wait_queue.cpp to get real wait queues. No host
 * test sleeps on a queue: their entries bring their own wake functions, so
 * the task side here is inert (no current task, nothing is ever woken).
 * Weak, so an area with its own versions wins.
 */
struct task_struct;
struct __wait_queue;

extern "C" {

[[gnu::weak]] struct task_struct *current_task;

[[gnu::weak]] int default_wake_function(struct __wait_queue *, unsigned int, int, void *)
{
	return 0;
}

[[gnu::weak]] int try_to_wake_up(struct task_struct *, unsigned int, int)
{
	return 0;
}

[[gnu::weak]] bool kthread_should_stop(void)
{
	return false;
}

[[gnu::weak]] long schedule_timeout(long timeout)
{
	return timeout;
}

[[gnu::weak]] long io_schedule_timeout(long timeout)
{
	return schedule_timeout(timeout);
}

} // extern "C"
