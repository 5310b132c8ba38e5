/*
 * The hardware latency detector's hook in the NMI handler: while a sample
 * runs, NMIs on the sampled processor are counted and timed.
 */
#pragma once

extern bool trace_hwlat_callback_enabled;
void trace_hwlat_callback(bool enter);
