#include "hardware_opal_kelly/hardware_opal_kelly.h"
