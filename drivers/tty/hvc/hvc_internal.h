/*
 * Between the hypervisor console's files (and its in-kernel suite): one
 * poll round as the "khvcd" thread makes it, and its back-off rule.
 */
#pragma once
#include <varno/types.h>

/*
 * Polls every channel under hvc_structs_lock and returns the OR of their
 * masks; a busy round not cut short by a kick lengthens the interval,
 * which *interval receives (ms).
 */
int hvc_poll_round(uint32_t *interval);

/* The interval after a busy round: +1/64 +1 ms, until it reaches 2 s. */
uint32_t hvc_back_off(uint32_t interval);
