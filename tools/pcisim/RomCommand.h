// pcisim rom: see FvCommand.h for the inspectors' entry points.
#pragma once
#include "FvCommand.h"
