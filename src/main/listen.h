// Opening the listeners of the serving modes, with errors that tell the
// operator what to do.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "http/listener.h"

namespace tarvelo {

// Opens a TCP listener (IPv4 and IPv6) on address; an empty host means every
// local address. option is the option's name with its dashes ("--listen")
// and hint the advice for an address in use; both only shape the error:
//   address in use: "OPTION ADDRESS: LISTEN ERROR; HINT"
//   other failures: "OPTION ADDRESS: LISTEN ERROR"
base::Result<http::Listener> listen(std::string_view option, std::string_view address,
                                    std::string_view hint);

// The numeric port of a listen address "host:port" (empty host allowed, an
// IPv6 host in brackets); the port may be a decimal number or a service
// name of the system's table ("https"). Returns the splitter's or the
// lookup's error unchanged.
base::Result<uint16_t> listenPort(std::string_view address);

}  // namespace tarvelo
