/* CUBIC's integer cube root (net/ipv4/tcp_cubic_root.cpp), pure arithmetic the host tests build too. */
#pragma once
#include <varno/types.h>

u32 cubic_root(u64 a);
