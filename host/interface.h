// Published interfaces: what an object offers beyond the host's virtual
// calls, found by an interface ID through GetInterface.
#pragma once

#include "host/types.h"

/// The base of every published interface. An object answers GetInterface
/// with a pointer that stays valid as long as the object does.
class HOST_API BaseInterface {
 public:
  virtual ~BaseInterface() = default;
  /// The ID this interface is published under.
  virtual Interface_ID GetID() = 0;
};
