/* The font interface as the host test sees it (see host_prefix.h). */
#pragma once

#include "host_prefix.h"
#include <varno/font.h>
#include "font_data.h"
#include "host_unprefix.h"
