#include "platform/elevated.hpp"

#include <unistd.h>

namespace lan {

bool Elevated() { return ::geteuid() == 0; }

}  // namespace lan
