#include "update_support.h"
