/*
 * Defines the error value that every operation of a closed broker returns.
 */
#include "pkg/pubsub/broker.h"

namespace portix::pubsub {

const Error kErrBrokerClosed = Error::New("broker is closed");

}  // namespace portix::pubsub
