// The name this host gives itself (the kernel's node name), as the panel shows it in texts meant
// for people: the account label of an authenticator entry, for one. Only read, so both host forms
// read it alike.
#pragma once

#include <string>

namespace korvel::system {

// The host's name; "" when the kernel does not give it.
std::string HostName();

}  // namespace korvel::system
