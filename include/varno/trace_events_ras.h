/*
 * Hardware-error tracepoints: every machine-check record logged (system
 * "mce"); a PCI Express error reported, a page's memory-failure recovery
 * and a memory controller's error report (system "ras").
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

struct mce;

DECLARE_TRACE(mce_record, TP_PROTO(struct mce *m), TP_ARGS(m))
/* Every error reported by a device: its name, the unmasked status bits and the severity. */
DECLARE_TRACE(aer_event, TP_PROTO(const char *dev_name, u32 status, u8 severity), TP_ARGS(dev_name, status, severity))
DECLARE_TRACE(memory_failure_event, TP_PROTO(unsigned long pfn, int type, int result), TP_ARGS(pfn, type, result))
/* Fired by memory-controller drivers (loadable ones too). */
DECLARE_TRACE(mc_event,
	      TP_PROTO(const unsigned int err_type, const char *error_msg, const char *label, const int error_count,
		       const u8 mc_index, const s8 top_layer, const s8 mid_layer, const s8 low_layer,
		       unsigned long address, const u8 grain_bits, unsigned long syndrome, const char *driver_detail),
	      TP_ARGS(err_type, error_msg, label, error_count, mc_index, top_layer, mid_layer, low_layer, address,
		      grain_bits, syndrome, driver_detail))
