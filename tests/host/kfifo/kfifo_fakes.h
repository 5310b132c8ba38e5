#pragma once
/* Bytes in [kfifo_fault_from, kfifo_fault_limit) of a user buffer fault; null: none. */
extern const char *kfifo_fault_from;
extern const char *kfifo_fault_limit;
