#ifndef TOVRA_SERVICE_COMMONNAMES_H
#define TOVRA_SERVICE_COMMONNAMES_H

// The front ends' shared config and control protocol, named as the service
// has always named them.
#include "common/Config.h"
#include "common/ControlProtocol.h"

namespace service {

using common::ApplyConfig;
using common::Config;
using common::ConfigEntry;
using common::ControlCommand;
using common::ControlCommandName;
using common::ControlErrorReply;
using common::ControlExchange;
using common::ControlPathSources;
using common::ControlRequest;
using common::ControlSocketPath;
using common::DefaultControlSocketPath;
using common::IsServiceKey;
using common::kMaxControlRequest;
using common::NumericDoubt;
using common::NumericDoubts;
using common::ParseConfig;
using common::ParseControlRequest;
using common::ReadConfigFile;
using common::ServiceSettings;
using common::UnixSocketAddress;

}  // namespace service

#endif
