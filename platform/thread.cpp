// thread.cpp: threads of the host (see thread.h).
#include "platform/thread.h"
