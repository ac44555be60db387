// Everything of the UEFI core the image uses.
#pragma once
#include "Base.h"
#include "Uefi/Status.h"
#include "Uefi/MemoryTypes.h"
#include "Uefi/BootServices.h"
#include "Uefi/RuntimeServices.h"
#include "Uefi/SystemTable.h"
