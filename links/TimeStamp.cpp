#include "TimeStamp.h"
