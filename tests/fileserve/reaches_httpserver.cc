// Must not compile: handlers describe responses and never see the machinery
// that sends them. The test beside it checks that the include is refused.
#include "httpserver/event_loop.h"
