#ifndef TOVRA_APP_CHECKCONFIG_H
#define TOVRA_APP_CHECKCONFIG_H

#include "app/Options.h"

/// tovra --check-config: reads and checks the service's config (--config,
/// else /etc/tovra/tovra.conf), its password source and its resolver
/// settings, sending nothing. Each fault is a "FILE:LINE: what" line on
/// standard error, each warning a "warning: FILE:LINE: what" line; 0 when
/// the service could start with them, 2 when not.
int RunCheckConfig(const Options& options);

#endif
