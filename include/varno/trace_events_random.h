/*
 * The random-number generator's tracepoints: input mixed into the pools,
 * entropy credited, debited and moved from the input pool to the blocking
 * pool, and entropy extracted by the kernel and by readers of the devices.
 * A pool is named by its name's address ("input", "blocking"); IP is the
 * return address of the function that fires the event.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>
#include <varno/kdev_t.h>

DECLARE_TRACE(add_device_randomness, TP_PROTO(int bytes, unsigned long IP), TP_ARGS(bytes, IP))
DECLARE_TRACE(add_disk_randomness, TP_PROTO(dev_t dev, int input_bits), TP_ARGS(dev, input_bits))
DECLARE_TRACE(add_input_randomness, TP_PROTO(int input_bits), TP_ARGS(input_bits))
DECLARE_TRACE(credit_entropy_bits,
	      TP_PROTO(const char *pool_name, int bits, int entropy_count, int entropy_total, unsigned long IP),
	      TP_ARGS(pool_name, bits, entropy_count, entropy_total, IP))
DECLARE_TRACE(debit_entropy, TP_PROTO(const char *pool_name, int debit_bits), TP_ARGS(pool_name, debit_bits))
DECLARE_TRACE(push_to_pool, TP_PROTO(const char *pool_name, int pool_bits, int input_bits),
	      TP_ARGS(pool_name, pool_bits, input_bits))
DECLARE_TRACE(extract_entropy, TP_PROTO(const char *pool_name, int nbytes, int entropy_count, unsigned long IP),
	      TP_ARGS(pool_name, nbytes, entropy_count, IP))
DECLARE_TRACE(extract_entropy_user,
	      TP_PROTO(const char *pool_name, int nbytes, int entropy_count, unsigned long IP),
	      TP_ARGS(pool_name, nbytes, entropy_count, IP))
DECLARE_TRACE(get_random_bytes, TP_PROTO(int nbytes, unsigned long IP), TP_ARGS(nbytes, IP))
DECLARE_TRACE(get_random_bytes_arch, TP_PROTO(int nbytes, unsigned long IP), TP_ARGS(nbytes, IP))
DECLARE_TRACE(mix_pool_bytes, TP_PROTO(const char *pool_name, int bytes, unsigned long IP),
	      TP_ARGS(pool_name, bytes, IP))
DECLARE_TRACE(mix_pool_bytes_nolock, TP_PROTO(const char *pool_name, int bytes, unsigned long IP),
	      TP_ARGS(pool_name, bytes, IP))
DECLARE_TRACE(xfer_secondary_pool,
	      TP_PROTO(const char *pool_name, int xfer_bits, int request_bits, int pool_entropy, int input_entropy),
	      TP_ARGS(pool_name, xfer_bits, request_bits, pool_entropy, input_entropy))
DECLARE_TRACE(random_read, TP_PROTO(int got_bits, int need_bits, int pool_left, int input_left),
	      TP_ARGS(got_bits, need_bits, pool_left, input_left))
DECLARE_TRACE(urandom_read, TP_PROTO(int got_bits, int pool_left, int input_left),
	      TP_ARGS(got_bits, pool_left, input_left))
