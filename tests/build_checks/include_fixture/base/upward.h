// A base header that reaches up into the driver, which includes it back.
#pragma once
#include "driver/on_top.h"
