/*
 * Per-processor memory in use, for suites that check that what an object
 * took from the per-processor allocator comes back when it goes.
 */
#pragma once
#include <varno/delay.h>
#include <varno/list.h>
#include <varno/lock_guard.h>
#include "../../mm/percpu-internal.h"

namespace ktest_pcpu {

/* Bytes of every processor's unit handed out by the per-processor allocator's chunks. */
inline long pcpu_used_bytes()
{
	long used = 0;

	SpinLockIrqSave guard(pcpu_lock);
	for (int slot = 0; slot < pcpu_nr_slots; slot++) {
		struct pcpu_chunk *chunk;

		list_for_each_entry(chunk, &pcpu_slot[slot], list)
			used += pcpu_unit_size - chunk->free_size;
	}
	return used;
}

/* The count once it has stopped changing (frees deferred by earlier work done), waiting at most 2 s. */
inline long pcpu_used_bytes_settled()
{
	long before = pcpu_used_bytes();

	for (int i = 0; i < 200; i++) {
		msleep(10);
		const long again = pcpu_used_bytes();
		if (again == before)
			break;
		before = again;
	}
	return before;
}

} // namespace ktest_pcpu
