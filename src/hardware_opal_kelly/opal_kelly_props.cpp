#include "hardware_opal_kelly/opal_kelly_props.h"
