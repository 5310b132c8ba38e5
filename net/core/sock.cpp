/*
 * Protocol-side sockets.
 */
#include <varno/sock.h>
#include <varno/export.h>

/* Raised and lowered as sockets take and give up the right to the reserves. */
constinit struct static_key memalloc_socks = { ATOMIC_INIT(0) };
EXPORT_SYMBOL_GPL(memalloc_socks);
