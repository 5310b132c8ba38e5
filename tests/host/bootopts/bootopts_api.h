/*
 * The boot-option interface as the host test sees it: the kernel's own
 * headers (start-up's internal one included), with the names the host C
 * library also has renamed (host_prefix.h).
 */
#pragma once
#include "../params/params_api.h"

#include "host_prefix.h"
#include <varno/init.h>
#include <asm/cmdline.h>
#include "../../../init/internal.h"
#include "host_unprefix.h"
