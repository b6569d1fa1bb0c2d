#pragma once
// UtilEnvironment: install layout and application paths, the service-stop event, environment facts
// and the service-monitor task. Each group lives in its own translation unit.

#include <windows.h>

#include <string>

namespace UtilEnvironment {

// ---- Install layout, application paths and the service-stop event (Environment.cpp) ----

// ---- Environment facts (EnvironmentFacts.cpp) and the service-monitor task (MonitorTask.cpp) ----

}  // namespace UtilEnvironment
