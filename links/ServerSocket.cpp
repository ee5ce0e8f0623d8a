#include "ServerSocket.h"
