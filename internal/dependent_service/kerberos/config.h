#pragma once

#include "pkg/clientutil/config.h"

namespace portix::kerberos {

// Settings of the Kerberos user client: the gRPC client settings as they are. The configuration
// fills them from the section `kerberos_client` (config::GetXrtUserClientConfig).
struct Config : clientutil::Config {};

}  // namespace portix::kerberos
