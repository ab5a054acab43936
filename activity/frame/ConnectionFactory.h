// The connection types that DLL_Connect can create: a table from type number to a create function.
// The library fills it at load with its built-in types (0 network check, 1 CAN trace, 2 data-set reader,
// 3 checking sequences) as each becomes available; a type without an entry answers 5 in DLL_Connect.
// Tests register types of their own through the same table; it is not reachable from outside the
// library.
#pragma once

#include <cstdint>
#include <memory>

#include "activity/frame/Protocol.h"

// Creates one connection object; runs with the table mutex held. Returning NULL (or throwing) leaves
// the slot taken without an object, as a failed allocation does.
using ConnectionCreateFunction = std::unique_ptr<CProtocol> (*)();

// Sets the create function of a type (NULL removes it) and returns the one it replaces.
ConnectionCreateFunction RegisterConnectionType(std::int32_t type, ConnectionCreateFunction create);
// The create function of a type; NULL when the type is not supported.
ConnectionCreateFunction FindConnectionType(std::int32_t type);
