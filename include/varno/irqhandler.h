/*
 * The flow-handler type, kept apart so that headers needing only the
 * pointer type do not pull in the whole interrupt core.
 */
#pragma once

struct irq_desc;
typedef void (*irq_flow_handler_t)(struct irq_desc *desc);
