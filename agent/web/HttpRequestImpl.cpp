/*
 * Forwards both client identity calls to the connection, which must outlive this object.
 */
#include "HttpRequestImpl.h"

#include "Connection.h"

void HttpRequestImpl::AuthenticateClient() const { connection_->AuthenticateClient(); }

std::string HttpRequestImpl::IdentifyClient() const { return connection_->GetClientName(); }
