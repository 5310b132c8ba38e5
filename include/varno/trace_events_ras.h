/*
 * Hardware-error tracepoints: every machine-check record logged (system
 * "mce"); a PCI Express error reported, a memory error of the firmware's
 * extended error log, a page's memory-failure recovery and a memory
 * controller's error report (system "ras").
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>
#include <varno/uuid.h>

struct mce;
struct cper_sec_mem_err;

DECLARE_TRACE(mce_record, TP_PROTO(struct mce *m), TP_ARGS(m))
/* Every error reported by a device: its name, the unmasked status bits and the severity. */
DECLARE_TRACE(aer_event, TP_PROTO(const char *dev_name, u32 status, u8 severity), TP_ARGS(dev_name, status, severity))
/*
 * A memory error section of the firmware's extended error log: the log's
 * sequence number, the unit's identifier and text, the section's severity.
 * Fired by the log's reader (loadable code too).
 */
DECLARE_TRACE(extlog_mem_event,
	      TP_PROTO(struct cper_sec_mem_err *mem, u32 err_seq, const uuid_le *fru_id, const char *fru_text, u8 sev),
	      TP_ARGS(mem, err_seq, fru_id, fru_text, sev))
DECLARE_TRACE(memory_failure_event, TP_PROTO(unsigned long pfn, int type, int result), TP_ARGS(pfn, type, result))
/* Fired by memory-controller drivers (loadable ones too). */
DECLARE_TRACE(mc_event,
	      TP_PROTO(const unsigned int err_type, const char *error_msg, const char *label, const int error_count,
		       const u8 mc_index, const s8 top_layer, const s8 mid_layer, const s8 low_layer,
		       unsigned long address, const u8 grain_bits, unsigned long syndrome, const char *driver_detail),
	      TP_ARGS(err_type, error_msg, label, error_count, mc_index, top_layer, mid_layer, low_layer, address,
		      grain_bits, syndrome, driver_detail))
