/*
 * Waiting for one bit of a word in memory, or for an atomic_t to reach 0,
 * on one of the scheduler's shared queues chosen by the word's address.
 */
#pragma once
#include <varno/wait.h>
#include <varno/atomic.h>
#include <varno/bitops.h>

typedef int wait_bit_action_f(struct wait_bit_key *key, int mode);

#ifdef __cplusplus
extern "C" {
#endif

/* One of the shared queues; provided by the scheduler core. */
wait_queue_head_t *bit_waitqueue(void *word, int bit);

void __wake_up_bit(wait_queue_head_t *wq, void *word, int bit);
void wake_up_bit(void *word, int bit);
void wake_up_atomic_t(atomic_t *p);

int __wait_on_bit(wait_queue_head_t *wq, struct wait_bit_queue *q, wait_bit_action_f *action, unsigned int mode);
int __wait_on_bit_lock(wait_queue_head_t *wq, struct wait_bit_queue *q, wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned int mode,
				    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_atomic_t(atomic_t *p, int (*action)(atomic_t *), unsigned int mode);

int bit_wait(struct wait_bit_key *key, int mode);
int bit_wait_io(struct wait_bit_key *key, int mode);
int bit_wait_timeout(struct wait_bit_key *key, int mode);
int bit_wait_io_timeout(struct wait_bit_key *key, int mode);

#ifdef __cplusplus
}
#endif

/* Needs <varno/sched.h> (current) at the point of use. */
#define DEFINE_WAIT_BIT(name, word, bit)                                \
	struct wait_bit_queue name = {                                  \
		.key = __WAIT_BIT_KEY_INITIALIZER(word, bit),           \
		.wait = {                                               \
			.flags = 0,                                     \
			.private_data = current,                        \
			.func = wake_bit_function,                      \
			.task_list = LIST_HEAD_INIT((name).wait.task_list), \
		},                                                      \
	}

static inline bool __wait_test_bit(int bit, const void *word)
{
	const unsigned long *w = (const unsigned long *)word;

	return (__atomic_load_n(&w[bit / 64], __ATOMIC_ACQUIRE) >> (bit % 64)) & 1;
}

/* Sleep until the bit is clear; 0, or the action's error. */
static inline int wait_on_bit(unsigned long *word, int bit, unsigned int mode)
{
	if (!__wait_test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}

static inline int wait_on_bit_io(unsigned long *word, int bit, unsigned int mode)
{
	if (!__wait_test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait_io, mode);
}

static inline int wait_on_bit_timeout(unsigned long *word, int bit, unsigned int mode, unsigned long timeout)
{
	if (!__wait_test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_timeout(word, bit, bit_wait_timeout, mode, timeout);
}

static inline int wait_on_bit_action(unsigned long *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	if (!__wait_test_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit(word, bit, action, mode);
}

/* Take the bit as a lock: 0 once this caller set it, or the action's error. */
static inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned int mode)
{
	if (!test_and_set_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}

static inline int wait_on_bit_lock_io(unsigned long *word, int bit, unsigned int mode)
{
	if (!test_and_set_bit(bit, word))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait_io, mode);
}

static inline int wait_on_atomic_t(atomic_t *val, int (*action)(atomic_t *), unsigned int mode)
{
	if (atomic_read(val) == 0)
		return 0;
	return out_of_line_wait_on_atomic_t(val, action, mode);
}
