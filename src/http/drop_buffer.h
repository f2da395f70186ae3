// Room for body bytes that are read only to be dropped: an upload that is
// counted, an unread body discarded before the next request. Internal to the
// server.
#pragma once

#include <span>

namespace http {

// The calling thread's own buffer (64 KiB, made on first use). Every drop on
// the thread writes into it, so what it holds means nothing once the call
// that filled it has returned.
std::span<char> DropBuffer();

}  // namespace http
