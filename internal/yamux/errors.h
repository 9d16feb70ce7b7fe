/*
 * Defines one shared error value per kind of failure, so that code such as FdLink can return it
 * through base::Fail and a caller can tell the cause without comparing message text.
 */
#pragma once

#include "internal/base/error.h"

namespace belmoric::yamux {

// Identities of the ways a session or a stream fails, for base::Is.
inline const base::Error ErrSessionShutdown("session shutdown");
inline const base::Error ErrProtocol("protocol error");
inline const base::Error ErrRemoteGoAway("remote end is not accepting streams");
inline const base::Error ErrRemoteFailed("remote end ended the session");
// LinkReader returns this when a read gives 0 bytes, even if part of the requested amount had
// arrived.
inline const base::Error ErrEndOfInput("end of input");
inline const base::Error ErrKeepAliveTimeout("keep-alive timed out");
inline const base::Error ErrWriteTimeout("connection write timed out");
inline const base::Error ErrStreamsExhausted("stream ids exhausted");
inline const base::Error ErrStreamClosed("stream closed");
inline const base::Error ErrStreamReset("stream reset");
inline const base::Error ErrOpenTimeout("stream open timed out");
inline const base::Error ErrCloseTimeout("stream close timed out");
inline const base::Error ErrDeadline("i/o deadline reached");

}  // namespace belmoric::yamux
