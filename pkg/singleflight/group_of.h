#pragma once

// The duplicate-suppression group behind a single flight of this package, for tests that must
// know when a caller has joined a running execution rather than guess it from elapsed time.

#include <memory>

#include "pkg/singleflight/group.h"
#include "pkg/singleflight/single_flight.h"

namespace portix::singleflight {

// The group of `sf`; null when `sf` was not made by this package's factory.
std::shared_ptr<Group> GroupOf(const SingleFlight& sf);

}  // namespace portix::singleflight
