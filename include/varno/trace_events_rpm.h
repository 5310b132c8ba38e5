/*
 * Runtime power management's tracepoints: an idle, suspend or resume of a
 * device starting, with its runtime state, and each of them returning.
 */
#pragma once
#include <varno/tracepoint.h>

struct device;

DECLARE_TRACE(rpm_idle, TP_PROTO(struct device *dev, int flags), TP_ARGS(dev, flags))
DECLARE_TRACE(rpm_suspend, TP_PROTO(struct device *dev, int flags), TP_ARGS(dev, flags))
DECLARE_TRACE(rpm_resume, TP_PROTO(struct device *dev, int flags), TP_ARGS(dev, flags))
DECLARE_TRACE(rpm_return_int, TP_PROTO(struct device *dev, unsigned long ip, int ret), TP_ARGS(dev, ip, ret))
