#include "capture/capture_support.h"
