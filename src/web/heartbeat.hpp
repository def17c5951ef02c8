// Signs of life: every request for the application and every heartbeat call from a window.
#pragma once

#include "core/launcher.hpp"

namespace bureau {

// Records a sign of life now. Lock-free; any task.
void beat(launcher& l);

}  // namespace bureau
