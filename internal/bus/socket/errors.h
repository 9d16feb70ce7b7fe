#pragma once

#include "internal/base/error.h"

namespace belmoric::bus::socket {

// The facility's own error values. Callers test them with base::Is; the bus and its consumers
// rely on the texts of the first four.
inline const base::Error ErrClosed("object closed");
inline const base::Error ErrRecvTimeout("receive time out");
inline const base::Error ErrSendTimeout("send time out");
inline const base::Error ErrInvalidValue("invalid option value");
inline const base::Error ErrBadType("incorrect option type");
inline const base::Error ErrNotSupported("operation not supported");
inline const base::Error ErrState("incorrect state");
inline const base::Error ErrAddressInvalid("address invalid");
inline const base::Error ErrAddressInUse("address in use");
inline const base::Error ErrConnectionRefused("connection refused");
inline const base::Error ErrIncompatible("incompatible protocol");
inline const base::Error ErrBacklogFull("too many requests waiting");
inline const base::Error ErrInterrupted("interrupted");

}  // namespace belmoric::bus::socket
