// The instantiations declared at the end of config.h.

#include "config/portix/config.h"

namespace portix::config {
template void Describe(conf::detail::DefaultsVisitor& v, Config& c);
template void Describe(conf::detail::TreeVisitor& v, Config& c);
}  // namespace portix::config

namespace portix::conf {
template Result<config::Config> Load<config::Config>(const LoadOptions& options);
}  // namespace portix::conf
